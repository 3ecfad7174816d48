// MD5 (RFC 1321) with its lower-case hexadecimal text, and the 64-bit MurmurHash64A.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace STDMD5 {

class MD5 {
 public:
  MD5() { init(); }
  // One shot: the digest of the range is ready at once.
  MD5(const void* data, std::size_t length);

  void init();
  void update(const void* data, std::size_t length);  // ignored once finalized
  void finalize();
  bool finalized() const { return finalized_; }
  // 32 lower-case hex characters, no terminator; writes nothing unless finalized.
  void hexdigest(char* out) const;
  std::string hexdigest() const;
  const std::array<std::uint8_t, 16>& digest() const { return digest_; }

 private:
  void transform(const std::uint8_t block[64]);

  bool finalized_ = false;
  std::uint8_t buffer_[64] = {};
  std::uint64_t bytes_ = 0;
  std::uint32_t state_[4] = {};
  std::array<std::uint8_t, 16> digest_{};
};

// The digest text of a range.
inline std::string Md5Hex(std::span<const std::uint8_t> bytes) {
  return MD5(bytes.data(), bytes.size()).hexdigest();
}

}  // namespace STDMD5

namespace MurmurHash {
std::uint64_t MurmurHash64A(const void* data, std::size_t length, std::uint64_t seed = 0);
}
