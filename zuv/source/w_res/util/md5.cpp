#include "zuv/include/res_loader/md5.h"

#include <cmath>
#include <cstring>

namespace STDMD5 {

namespace {

constexpr std::uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                      5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                      4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                      6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// K[i] = floor(2^32 * |sin(i + 1)|), computed once.
struct SineTable {
  std::uint32_t k[64];
  SineTable() {
    for (int i = 0; i < 64; ++i)
      k[i] = static_cast<std::uint32_t>(std::ldexp(std::fabs(std::sin(i + 1.0)), 32));
  }
};
const SineTable& Sines() {
  static const SineTable table;
  return table;
}

std::uint32_t Rotl(std::uint32_t x, std::uint32_t n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

MD5::MD5(const void* data, std::size_t length) {
  init();
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t done = 0; done < length; done += 1024)
    update(p + done, length - done < 1024 ? length - done : 1024);
  finalize();
}

void MD5::init() {
  finalized_ = false;
  bytes_ = 0;
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  digest_.fill(0);
}

void MD5::update(const void* data, std::size_t length) {
  if (finalized_ || length == 0) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t held = bytes_ % 64;
  bytes_ += length;
  if (held != 0) {
    const std::size_t take = length < 64 - held ? length : 64 - held;
    std::memcpy(buffer_ + held, p, take);
    p += take;
    length -= take;
    if (held + take < 64) return;
    transform(buffer_);
  }
  for (; length >= 64; p += 64, length -= 64) transform(p);
  std::memcpy(buffer_, p, length);
}

void MD5::finalize() {
  if (finalized_) return;
  const std::uint64_t bits = bytes_ * 8;
  static const std::uint8_t kPad[64] = {0x80};
  const std::size_t held = bytes_ % 64;
  update(kPad, held < 56 ? 56 - held : 120 - held);
  std::uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  update(length, 8);
  for (int i = 0; i < 16; ++i) digest_[i] = static_cast<std::uint8_t>(state_[i / 4] >> (8 * (i % 4)));
  finalized_ = true;
}

void MD5::hexdigest(char* out) const {
  if (!finalized_) return;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest_[i] >> 4];
    out[2 * i + 1] = kHex[digest_[i] & 15];
  }
}

std::string MD5::hexdigest() const {
  std::string text(32, '\0');
  hexdigest(text.data());
  return finalized_ ? text : std::string();
}

void MD5::transform(const std::uint8_t block[64]) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] =
        block[4 * i] | block[4 * i + 1] << 8 | block[4 * i + 2] << 16 | std::uint32_t{block[4 * i + 3]} << 24;
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const std::uint32_t next = b + Rotl(a + f + Sines().k[i] + m[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

}  // namespace STDMD5

namespace MurmurHash {

std::uint64_t MurmurHash64A(const void* data, std::size_t length, std::uint64_t seed) {
  constexpr std::uint64_t m = 0xc6a4a7935bd1e995ull;
  constexpr int r = 47;
  std::uint64_t h = seed ^ (length * m);
  const auto* p = static_cast<const std::uint8_t*>(data);
  const std::size_t words = length / 8;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t k;
    std::memcpy(&k, p + 8 * i, 8);  // little-endian on both targets
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const std::uint8_t* tail = p + 8 * words;
  switch (length & 7) {
    case 7:
      h ^= std::uint64_t{tail[6]} << 48;
      [[fallthrough]];
    case 6:
      h ^= std::uint64_t{tail[5]} << 40;
      [[fallthrough]];
    case 5:
      h ^= std::uint64_t{tail[4]} << 32;
      [[fallthrough]];
    case 4:
      h ^= std::uint64_t{tail[3]} << 24;
      [[fallthrough]];
    case 3:
      h ^= std::uint64_t{tail[2]} << 16;
      [[fallthrough]];
    case 2:
      h ^= std::uint64_t{tail[1]} << 8;
      [[fallthrough]];
    case 1:
      h ^= std::uint64_t{tail[0]};
      h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

}  // namespace MurmurHash
