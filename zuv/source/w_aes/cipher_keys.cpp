#include <cstdint>

#include "zuv/include/res_loader/aes_enc_dec.h"

// Defaults of the three secrets; deployments set their own in section "res_key".
const char* const kCarriedResourcePassword = "qel24vuv06";
namespace {
constexpr const char* kDefaultAesKey = "qelvuv6vivara128";
constexpr const char* kDefaultXorKey = "vuv6qelx";
}  // namespace

CipherKeys& CipherKeys::get_inst() {
  static CipherKeys keys = [] {
    CipherKeys k;
    k.reset();
    return k;
  }();
  return keys;
}

void CipherKeys::reset() {
  aes_key = kDefaultAesKey;
  xor_key = kDefaultXorKey;
  res_password = kCarriedResourcePassword;
}

namespace {

// Key stream of the descrambler: xorshift64* seeded by the FNV-1a hash of the password. XOR with it is
// its own inverse, so the same call scrambles and descrambles.
std::uint64_t Seed(const char* password, int length) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (int i = 0; i < length; ++i) {
    h ^= static_cast<std::uint8_t>(password[i]);
    h *= 0x100000001b3ull;
  }
  return h == 0 ? 0x9e3779b97f4a7c15ull : h;
}

}  // namespace

int iDecryptDoProcessV20190001(const char* password, int password_len, const unsigned char* data,
                               unsigned long len, unsigned char* out) {
  if (password == nullptr) return 1;
  if (password_len < 8 || password_len > 32) return 2;
  if (data == nullptr) return 3;
  if (len == 0) return 4;
  if (out == nullptr) return 5;
  std::uint64_t state = Seed(password, password_len);
  std::uint64_t word = 0;
  for (unsigned long i = 0; i < len; ++i) {
    if (i % 8 == 0) {
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      word = state * 0x2545f4914f6cdd1dull;
    }
    out[i] = static_cast<unsigned char>(data[i] ^ static_cast<std::uint8_t>(word >> (8 * (i % 8))));
  }
  return 0;
}
