#include "zuv/source/w_aes/aes_def.h"

#include <cstring>

#include "zuv/include/res_loader/aes_enc_dec.h"

namespace ZUV {

namespace {

std::uint32_t RotateRight(std::uint32_t v, int bits) {
  return bits == 0 ? v : (v >> bits) | (v << (32 - bits));
}

// The round tables, built from the field arithmetic once (a function-local static is built once even
// when two threads reach it together).
struct Tables {
  std::uint8_t sbox[256], inv_sbox[256];
  std::uint32_t te[4][256], td[4][256];

  static std::uint8_t Mul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t p = 0;
    for (; b; b >>= 1) {
      if (b & 1) p ^= a;
      a = static_cast<std::uint8_t>((a << 1) ^ (a & 0x80 ? 0x1b : 0));
    }
    return p;
  }
  Tables() {
    for (int x = 0; x < 256; ++x) {
      std::uint8_t inv = 0;  // multiplicative inverse, 0 for 0
      for (int y = 1; y < 256 && x != 0; ++y)
        if (Mul(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)) == 1)
          inv = static_cast<std::uint8_t>(y);
      std::uint8_t s = inv;
      for (int r = 1; r < 5; ++r) s ^= static_cast<std::uint8_t>((inv << r) | (inv >> (8 - r)));
      s ^= 0x63;
      sbox[x] = s;
      inv_sbox[s] = static_cast<std::uint8_t>(x);
    }
    for (int x = 0; x < 256; ++x) {
      const std::uint8_t s = sbox[x], i = inv_sbox[x];
      const std::uint32_t e =
          std::uint32_t(Mul(s, 2)) << 24 | std::uint32_t(s) << 16 | std::uint32_t(s) << 8 | Mul(s, 3);
      const std::uint32_t d = std::uint32_t(Mul(i, 14)) << 24 | std::uint32_t(Mul(i, 9)) << 16 |
                              std::uint32_t(Mul(i, 13)) << 8 | Mul(i, 11);
      for (int k = 0; k < 4; ++k) {
        te[k][x] = RotateRight(e, 8 * k);
        td[k][x] = RotateRight(d, 8 * k);
      }
    }
  }
};
const Tables& T() {
  static const Tables tables;
  return tables;
}

std::uint32_t Load(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
void Store(std::uint32_t v, std::uint8_t* p) {
  p[0] = static_cast<std::uint8_t>(v >> 24), p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8), p[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t SubWord(std::uint32_t w) {
  const auto& s = T().sbox;
  return std::uint32_t(s[w >> 24]) << 24 | s[(w >> 16) & 255] << 16 | s[(w >> 8) & 255] << 8 | s[w & 255];
}
int Rounds(const std::uint32_t* rk) { return static_cast<int>(rk[0]) + 6; }

void Xor16(std::uint8_t* a, const std::uint8_t* b) {
  for (int i = 0; i < 16; ++i) a[i] ^= b[i];
}

}  // namespace

bool RIJNDAEL_KeySchedule(const std::uint8_t* key, int key_bytes, std::uint32_t* rk) {
  if (key_bytes != 16 && key_bytes != 24 && key_bytes != 32) return false;
  const int nk = key_bytes / 4, words = 4 * (nk + 7);
  rk[0] = static_cast<std::uint32_t>(nk);
  std::uint32_t* w = rk + 1;
  for (int i = 0; i < nk; ++i) w[i] = Load(key + 4 * i);
  std::uint8_t rcon = 1;
  for (int i = nk; i < words; ++i) {
    std::uint32_t t = w[i - 1];
    if (i % nk == 0) {
      t = SubWord((t << 8) | (t >> 24)) ^ (std::uint32_t(rcon) << 24);
      rcon = Tables::Mul(rcon, 2);
    } else if (nk > 6 && i % nk == 4) {
      t = SubWord(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  return true;
}

void AES_Encrypt(const std::uint32_t* rk, std::uint8_t block[16]) {
  const auto& t = T();
  const int rounds = Rounds(rk);
  const std::uint32_t* w = rk + 1;
  std::uint32_t s[4], n[4];
  for (int c = 0; c < 4; ++c) s[c] = Load(block + 4 * c) ^ w[c];
  for (int r = 1; r < rounds; ++r) {
    for (int c = 0; c < 4; ++c)
      n[c] = t.te[0][s[c] >> 24] ^ t.te[1][(s[(c + 1) % 4] >> 16) & 255] ^
             t.te[2][(s[(c + 2) % 4] >> 8) & 255] ^ t.te[3][s[(c + 3) % 4] & 255] ^ w[4 * r + c];
    std::memcpy(s, n, sizeof(s));
  }
  for (int c = 0; c < 4; ++c) {
    n[c] = (std::uint32_t(t.sbox[s[c] >> 24]) << 24 | t.sbox[(s[(c + 1) % 4] >> 16) & 255] << 16 |
            t.sbox[(s[(c + 2) % 4] >> 8) & 255] << 8 | t.sbox[s[(c + 3) % 4] & 255]) ^
           w[4 * rounds + c];
  }
  for (int c = 0; c < 4; ++c) Store(n[c], block + 4 * c);
}

// The equivalent inverse cipher: round keys of the decryption schedule went through InvMixColumns.
void AES_Decrypt(const std::uint32_t* rk, std::uint8_t block[16]) {
  const auto& t = T();
  const int rounds = Rounds(rk);
  const std::uint32_t* w = rk + 1;
  std::uint32_t s[4], n[4];
  for (int c = 0; c < 4; ++c) s[c] = Load(block + 4 * c) ^ w[4 * rounds + c];
  for (int r = rounds - 1; r >= 1; --r) {
    for (int c = 0; c < 4; ++c)
      n[c] = t.td[0][s[c] >> 24] ^ t.td[1][(s[(c + 3) % 4] >> 16) & 255] ^
             t.td[2][(s[(c + 2) % 4] >> 8) & 255] ^ t.td[3][s[(c + 1) % 4] & 255] ^ w[4 * r + c];
    std::memcpy(s, n, sizeof(s));
  }
  for (int c = 0; c < 4; ++c) {
    n[c] = (std::uint32_t(t.inv_sbox[s[c] >> 24]) << 24 | t.inv_sbox[(s[(c + 3) % 4] >> 16) & 255] << 16 |
            t.inv_sbox[(s[(c + 2) % 4] >> 8) & 255] << 8 | t.inv_sbox[s[(c + 1) % 4] & 255]) ^
           w[c];
  }
  for (int c = 0; c < 4; ++c) Store(n[c], block + 4 * c);
}

void AES_SetAlgInfo(int mode, int padding, const std::uint8_t* iv, AES_ALG_INFO* info) {
  info->mode = mode;
  info->padding = padding;
  if (iv != nullptr)
    std::memcpy(info->iv, iv, 16);
  else
    std::memset(info->iv, 0, 16);
}

int AES_EncKeySchedule(const std::uint8_t* key, int key_bytes, AES_ALG_INFO* info) {
  info->decrypting = false;
  return RIJNDAEL_KeySchedule(key, key_bytes, info->round_keys) ? 0 : WAES_ERROR_KEY_LENGTH;
}

int AES_DecKeySchedule(const std::uint8_t* key, int key_bytes, AES_ALG_INFO* info) {
  if (!RIJNDAEL_KeySchedule(key, key_bytes, info->round_keys)) return WAES_ERROR_KEY_LENGTH;
  // OFB and CFB run the cipher forwards, so only ECB and CBC get the inverse keys.
  info->decrypting = info->mode == AES_ECB || info->mode == AES_CBC;
  if (!info->decrypting) return 0;
  const auto& t = T();
  std::uint32_t* w = info->round_keys + 1;
  const int rounds = Rounds(info->round_keys);
  for (int i = 4; i < 4 * rounds; ++i) {
    const std::uint32_t k = w[i];
    w[i] = t.td[0][t.sbox[k >> 24]] ^ t.td[1][t.sbox[(k >> 16) & 255]] ^ t.td[2][t.sbox[(k >> 8) & 255]] ^
           t.td[3][t.sbox[k & 255]];
  }
  return 0;
}

int AES_EncInit(AES_ALG_INFO* info) {
  info->buffered = 0;
  if (info->mode != AES_ECB) std::memcpy(info->chain, info->iv, 16);
  return 0;
}
int AES_DecInit(AES_ALG_INFO* info) { return AES_EncInit(info); }

namespace {

bool KnownMode(int mode) { return mode >= AES_ECB && mode <= AES_CFB; }

void EncryptBlock(AES_ALG_INFO* info, const std::uint8_t* in, std::uint8_t* out) {
  std::uint8_t b[16];
  std::memcpy(b, in, 16);
  switch (info->mode) {
    case AES_ECB:
      AES_Encrypt(info->round_keys, b);
      break;
    case AES_CBC:
      Xor16(b, info->chain);
      AES_Encrypt(info->round_keys, b);
      std::memcpy(info->chain, b, 16);
      break;
    case AES_OFB:
      AES_Encrypt(info->round_keys, info->chain);
      Xor16(b, info->chain);
      break;
    case AES_CFB:
      AES_Encrypt(info->round_keys, info->chain);
      Xor16(info->chain, b);
      std::memcpy(b, info->chain, 16);
      break;
  }
  std::memcpy(out, b, 16);
}

void DecryptBlock(AES_ALG_INFO* info, const std::uint8_t* in, std::uint8_t* out) {
  std::uint8_t b[16], c[16];
  std::memcpy(b, in, 16);
  std::memcpy(c, in, 16);
  switch (info->mode) {
    case AES_ECB:
      AES_Decrypt(info->round_keys, b);
      break;
    case AES_CBC:
      AES_Decrypt(info->round_keys, b);
      Xor16(b, info->chain);
      std::memcpy(info->chain, c, 16);
      break;
    case AES_OFB:
      AES_Encrypt(info->round_keys, info->chain);
      Xor16(b, info->chain);
      break;
    case AES_CFB:
      AES_Encrypt(info->round_keys, info->chain);
      Xor16(b, info->chain);
      std::memcpy(info->chain, c, 16);
      break;
  }
  std::memcpy(out, b, 16);
}

// Buffers and processes whole blocks; decryption keeps 1 to 16 bytes back for the final step.
int Update(AES_ALG_INFO* info, const std::uint8_t* in, std::uint32_t n, std::uint8_t* out,
           std::uint32_t* written, bool decrypt) {
  *written = 0;
  if (!KnownMode(info->mode) || in == out) return WAES_ERROR_MODE;
  auto block = decrypt ? DecryptBlock : EncryptBlock;
  const std::uint32_t keep_limit = decrypt ? 16 : 15;
  if (info->buffered + n <= keep_limit) {
    std::memcpy(info->buffer + info->buffered, in, n);
    info->buffered += n;
    return 0;
  }
  const std::uint32_t fill = 16 - info->buffered;
  std::memcpy(info->buffer + info->buffered, in, fill);
  in += fill, n -= fill;
  block(info, info->buffer, out);
  std::uint32_t done = 16;
  while (n > keep_limit) {
    block(info, in, out + done);
    in += 16, n -= 16, done += 16;
  }
  std::memcpy(info->buffer, in, n);
  info->buffered = n;
  *written = done;
  return 0;
}

}  // namespace

int AES_EncUpdate(AES_ALG_INFO* info, const std::uint8_t* in, std::uint32_t in_len, std::uint8_t* out,
                  std::uint32_t* out_len) {
  return Update(info, in, in_len, out, out_len, false);
}

int AES_DecUpdate(AES_ALG_INFO* info, const std::uint8_t* in, std::uint32_t in_len, std::uint8_t* out,
                  std::uint32_t* out_len) {
  return Update(info, in, in_len, out, out_len, true);
}

int AES_EncFinal(AES_ALG_INFO* info, std::uint8_t* out, std::uint32_t* out_len) {
  *out_len = 0;
  const std::uint32_t b = info->buffered;
  if (info->mode == AES_ECB || info->mode == AES_CBC) {
    if (info->padding == AES_NO_PADDING) return b == 0 ? 0 : WAES_ERROR_NOT_BLOCKS;
    if (info->padding != AES_PKCS7) return WAES_ERROR_MODE;
    std::memset(info->buffer + b, static_cast<int>(16 - b), 16 - b);
    EncryptBlock(info, info->buffer, out);
    *out_len = 16;
  } else if (info->mode == AES_OFB || info->mode == AES_CFB) {
    AES_Encrypt(info->round_keys, info->chain);
    for (std::uint32_t i = 0; i < b; ++i) out[i] = info->buffer[i] ^ info->chain[i];
    *out_len = b;
  } else {
    return WAES_ERROR_MODE;
  }
  info->buffered = 0;
  return 0;
}

int AES_DecFinal(AES_ALG_INFO* info, std::uint8_t* out, std::uint32_t* out_len) {
  *out_len = 0;
  const std::uint32_t b = info->buffered;
  if (info->mode == AES_OFB || info->mode == AES_CFB) {
    AES_Encrypt(info->round_keys, info->chain);
    for (std::uint32_t i = 0; i < b; ++i) out[i] = info->buffer[i] ^ info->chain[i];
    *out_len = b;
    return 0;
  }
  if (!KnownMode(info->mode)) return WAES_ERROR_MODE;
  if (b == 0) return 0;
  if (b != 16) return WAES_ERROR_CIPHER_LENGTH;
  std::uint8_t plain[16];
  DecryptBlock(info, info->buffer, plain);
  info->buffered = 0;
  if (info->padding == AES_NO_PADDING) {
    std::memcpy(out, plain, 16);
    *out_len = 16;
    return 0;
  }
  if (info->padding != AES_PKCS7) return WAES_ERROR_MODE;
  const std::uint8_t p = plain[15];
  if (p < 1 || p > 16) return WAES_ERROR_PADDING;
  for (int i = 16 - p; i < 16; ++i)
    if (plain[i] != p) return WAES_ERROR_PADDING;
  std::memcpy(out, plain, 16 - p);
  *out_len = 16 - p;
  return 0;
}

}  // namespace ZUV
