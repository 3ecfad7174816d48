/*
 * Checks the cipher code at three levels: the bare block cipher and its chaining modes against
 * published vectors, the framed cipher object built for the engine, and a separate descrambler.
 * The low-level calls need a fixed order: set the mode, expand the key, initialise, update as
 * often as needed, then finalise. The framed object puts a length in front of the padded
 * ciphertext, and its output is also compared with what the openssl program produces for the same
 * key.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zuv/include/res_loader/aes_enc_dec.h"
#include "zuv/source/w_aes/aes_def.h"

namespace {

// Turns two digits at a time into a byte; a single digit left at the end is ignored.
std::vector<std::uint8_t> Hex(const std::string& h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// FIPS-197, appendix C.
TEST(Aes, BlockCipherMatchesPublishedVectors) {
  const struct {
    const char *key, *cipher;
  } cases[] = {{"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
               {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                "8ea2b7ca516745bfeafc49904b496089"}};
  const auto plain = Hex("00112233445566778899aabbccddeeff");
  for (const auto& c : cases) {
    const auto key = Hex(c.key);
    // Encryption and decryption expand the same key into different round keys, so each direction
    // has its own structure.
    ZUV::AES_ALG_INFO enc, dec;
    ZUV::AES_SetAlgInfo(ZUV::AES_ECB, ZUV::AES_NO_PADDING, nullptr, &enc);
    ZUV::AES_SetAlgInfo(ZUV::AES_ECB, ZUV::AES_NO_PADDING, nullptr, &dec);
    ASSERT_EQ(ZUV::AES_EncKeySchedule(key.data(), static_cast<int>(key.size()), &enc), 0);
    ASSERT_EQ(ZUV::AES_DecKeySchedule(key.data(), static_cast<int>(key.size()), &dec), 0);
    auto block = plain;
    // The block is changed in place. The decryption below therefore starts from the ciphertext
    // just checked and has to lead back to the plain text.
    ZUV::AES_Encrypt(enc.round_keys, block.data());
    EXPECT_EQ(block, Hex(c.cipher)) << c.key;
    ZUV::AES_Decrypt(dec.round_keys, block.data());
    EXPECT_EQ(block, plain) << c.key;
  }
  ZUV::AES_ALG_INFO info;
  // AES keys have 16, 24 or 32 bytes, so 15 must be refused.
  EXPECT_EQ(ZUV::AES_EncKeySchedule(plain.data(), 15, &info), WAES_ERROR_KEY_LENGTH);
}

// NIST SP 800-38A, F.2.1, F.3.13 and F.4.1: two blocks, fed in uneven pieces.
TEST(Aes, ModesMatchPublishedVectors) {
  const auto key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  const auto iv = Hex("000102030405060708090a0b0c0d0e0f");
  const auto plain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const struct {
    int mode;
    const char* cipher;
  } cases[] = {{ZUV::AES_CBC, "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
               {ZUV::AES_CFB, "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"},
               {ZUV::AES_OFB, "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"}};
  for (const auto& c : cases) {
    ZUV::AES_ALG_INFO info;
    ZUV::AES_SetAlgInfo(c.mode, ZUV::AES_NO_PADDING, iv.data(), &info);
    ASSERT_EQ(ZUV::AES_EncKeySchedule(key.data(), 16, &info), 0);
    ZUV::AES_EncInit(&info);
    std::vector<std::uint8_t> out(64);
    std::uint32_t a = 0, b = 0, f = 0;
    // The pieces of 5 and 27 bytes do not fall on the 16-byte block boundary, so input has to be
    // carried from one update to the next. Each call reports how much it wrote, and the next one
    // writes behind that; the three counts together must give 32.
    ASSERT_EQ(ZUV::AES_EncUpdate(&info, plain.data(), 5, out.data(), &a), 0);
    ASSERT_EQ(ZUV::AES_EncUpdate(&info, plain.data() + 5, 27, out.data() + a, &b), 0);
    ASSERT_EQ(ZUV::AES_EncFinal(&info, out.data() + a + b, &f), 0);
    out.resize(a + b + f);
    EXPECT_EQ(out, Hex(c.cipher)) << c.mode;

    // The structure is set up again with the same initial vector, because decryption has to start
    // from the beginning of the chain and not from where encryption ended.
    ZUV::AES_SetAlgInfo(c.mode, ZUV::AES_NO_PADDING, iv.data(), &info);
    ASSERT_EQ(ZUV::AES_DecKeySchedule(key.data(), 16, &info), 0);
    ZUV::AES_DecInit(&info);
    std::vector<std::uint8_t> back(64);
    ASSERT_EQ(ZUV::AES_DecUpdate(&info, out.data(), 32, back.data(), &a), 0);
    ASSERT_EQ(ZUV::AES_DecFinal(&info, back.data() + a, &f), 0);
    back.resize(a + f);
    EXPECT_EQ(back, plain) << c.mode;
  }
}

// Owns one cipher object for a scope, so it is destroyed even when a failed assertion leaves the
// test early.
struct Cipher {
  AesEncDecInst* inst = nullptr;
  Cipher() { wAesCreateInst(&inst); }
  ~Cipher() { wAesDestroyInst(inst); }
};

TEST(AesEncDec, FramesPadsAndChecks) {
  Cipher c;
  int size = 0;
  // A null output only asks for the buffer size. It is a bound worked out from the length alone,
  // 20 / 16 * 16 + 40 = 56, so the text, which is shorter than 20 bytes here, need not be read.
  ASSERT_EQ(c.inst->aes_encode("x", 20, nullptr, &size), 0);
  EXPECT_EQ(size, 56);
  const std::string plain = "sixteen bytes!!!";
  std::vector<char> frame(plain.size() / 16 * 16 + 40);
  ASSERT_EQ(c.inst->aes_encode(plain.data(), 16, frame.data(), &size), 0);
  // A text of whole blocks still gets a full block of padding: 16 + 16 bytes plus the 4 of the
  // length field make 36.
  EXPECT_EQ(size, 36);
  std::int32_t total = 0;
  std::memcpy(&total, frame.data(), 4);
  // The length field counts itself and is stored in the byte order of the host.
  EXPECT_EQ(total, 36);
  ASSERT_EQ(c.inst->aes_decode(frame.data(), nullptr, &size), 0);
  // Again a bound and not the real length: it exceeds the 32 cipher bytes by 2, while the decoding
  // below sets size to the 16 bytes of text.
  EXPECT_EQ(size, 34);
  std::vector<char> back(34);
  ASSERT_EQ(c.inst->aes_decode(frame.data(), back.data(), &size), 0);
  EXPECT_EQ(std::string(back.data(), size), plain);

  ASSERT_EQ(c.inst->aes_encode("a", 1, frame.data(), &size), 0);
  // One byte is padded to a block of 16, and the length field adds 4.
  EXPECT_EQ(size, 20);
  ASSERT_EQ(c.inst->aes_decode(frame.data(), back.data(), &size), 0);
  EXPECT_EQ(size, 1);
  frame[20] = 0;  // a frame of 21 bytes: not whole blocks
  // Less the length field, 17 bytes remain, which is no multiple of 16.
  total = 21;
  std::memcpy(frame.data(), &total, 4);
  EXPECT_EQ(c.inst->aes_decode(frame.data(), back.data(), &size), WAES_ERROR_CIPHER_LENGTH);
  total = 20;
  std::memcpy(frame.data(), &total, 4);
  // Changing one cipher bit scrambles the whole block on decryption. The scrambled end can look
  // like valid padding by chance, so either an error or a different text is accepted.
  frame[10] ^= 1;  // the last block no longer carries valid padding (or the check fails otherwise)
  const int r = c.inst->aes_decode(frame.data(), back.data(), &size);
  EXPECT_TRUE(r == WAES_ERROR_PADDING || (r == 0 && std::string(back.data(), size) != "a"));
  EXPECT_EQ(c.inst->aes_encode(nullptr, 1, frame.data(), &size), WAES_ERROR_INVALID_PARA_VALUE);
  EXPECT_EQ(c.inst->aes_encode("a", 0, frame.data(), &size), WAES_ERROR_INVALID_PARA_VALUE);
}

TEST(AesEncDec, XorTwiceRestores) {
  Cipher c;
  std::string text = "any bytes at all, longer than the key";
  const std::string before = text;
  c.inst->xor_encode(text.data(), static_cast<int>(text.size()));
  EXPECT_NE(text, before);
  // Applying the same key bytes twice cancels them, as (b ^ k) ^ k = b. This holds only if the
  // second call starts at the same place in the key as the first.
  c.inst->xor_encode(text.data(), static_cast<int>(text.size()));
  EXPECT_EQ(text, before);
}

TEST(Descrambler, IsItsOwnInverseAndChecksArguments) {
  std::vector<unsigned char> data(100);
  for (int i = 0; i < 100; ++i) data[i] = static_cast<unsigned char>(i);
  auto copy = data;
  // Input and output are the same buffer, so the function has to work in place.
  ASSERT_EQ(iDecryptDoProcessV20190001("abc12def34", 10, copy.data(), copy.size(), copy.data()), 0);
  EXPECT_NE(copy, data);
  auto other = data;
  // The key differs only in its last character, which shows that this one takes part too.
  iDecryptDoProcessV20190001("abc12def35", 10, other.data(), other.size(), other.data());
  EXPECT_NE(copy, other);
  ASSERT_EQ(iDecryptDoProcessV20190001("abc12def34", 10, copy.data(), copy.size(), copy.data()), 0);
  EXPECT_EQ(copy, data);
  // Each refused argument has its own code, numbered by its position in the call; a key of 5
  // characters is refused for its length.
  EXPECT_EQ(iDecryptDoProcessV20190001(nullptr, 10, copy.data(), 1, copy.data()), 1);
  EXPECT_EQ(iDecryptDoProcessV20190001("short", 5, copy.data(), 1, copy.data()), 2);
  EXPECT_EQ(iDecryptDoProcessV20190001("abc12def34", 10, nullptr, 1, copy.data()), 3);
  EXPECT_EQ(iDecryptDoProcessV20190001("abc12def34", 10, copy.data(), 0, copy.data()), 4);
  EXPECT_EQ(iDecryptDoProcessV20190001("abc12def34", 10, copy.data(), 1, nullptr), 5);
}

}  // namespace

namespace {

// The cipher object's ciphertext is what openssl makes of the same text and key (ECB, PKCS#7).
TEST(AesEncDec, AgreesWithOpenssl) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
  const std::string plain = "wake-up engine cipher check, 41 bytes....";
  std::string key_hex;
  for (unsigned char ch : CipherKeys::get_inst().aes_key) {
    char two[3];
    // The openssl option takes the key as hexadecimal text, so a byte below 16 needs its leading
    // zero: 0x0a must give 0a.
    std::snprintf(two, sizeof(two), "%02x", ch);
    key_hex += two;
  }
  {
    FILE* f = std::fopen("aes_plain.bin", "wb");
    std::fwrite(plain.data(), 1, plain.size(), f);
    // Closing writes out the buffered bytes, which has to happen before the other program reads
    // the file.
    std::fclose(f);
  }
  ASSERT_EQ(
      std::system(
          ("openssl enc -aes-128-ecb -K " + key_hex + " -in aes_plain.bin -out aes_cipher.bin").c_str()),
      0);
  std::vector<char> expected(64);
  FILE* f = std::fopen("aes_cipher.bin", "rb");
  // The 41 bytes are padded to 48, so 64 leave room, and the vector is then cut to what was read.
  expected.resize(std::fread(expected.data(), 1, expected.size(), f));
  std::fclose(f);
  Cipher c;
  std::vector<char> frame(plain.size() / 16 * 16 + 40);
  int size = 0;
  ASSERT_EQ(c.inst->aes_encode(plain.data(), static_cast<int>(plain.size()), frame.data(), &size), 0);
  // The first 4 bytes are the length field, which openssl does not write, so the comparison starts
  // behind it and ends at the reported size of 52.
  EXPECT_EQ(std::vector<char>(frame.begin() + 4, frame.begin() + size), expected);
  std::remove("aes_plain.bin");
  std::remove("aes_cipher.bin");
}

}  // namespace
