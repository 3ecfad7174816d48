// Builds model blobs for tests: a JSON graph and named records, written byte by byte as the format says.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qel::nn::testing {

// A copy of n bytes. Out of line, so that the compiler does not judge an embedded array of unknown bound.
[[gnu::noinline]] inline std::vector<char> CopyBytes(const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  return std::vector<char>(c, c + n);
}

class BlobBuilder {
 public:
  explicit BlobBuilder(std::string json) : json_(std::move(json)) {}

  template <typename T>
  BlobBuilder& Record(const std::string& name, std::vector<std::int32_t> dims, const std::vector<T>& values) {
    char padded[64] = {};
    std::copy_n(name.data(), name.size() < 63 ? name.size() : 63, padded);
    Append(padded, 64);
    Int(static_cast<std::int32_t>(sizeof(T)));
    Int(static_cast<std::int32_t>(dims.size()));
    for (std::size_t i = 0; i < 4; ++i) Int(i < dims.size() ? dims[i] : 0);
    Append(values.data(), values.size() * sizeof(T));
    return *this;
  }
  BlobBuilder& Scalar(const std::string& name, float v) { return Record<float>(name, {1}, {v}); }

  std::vector<char> Build() const {
    std::vector<char> out(8 + json_.size() + records_.size());
    const auto n = static_cast<std::uint32_t>(json_.size());
    const auto m = static_cast<std::uint32_t>(records_.size());
    std::memcpy(out.data(), &n, 4);  // both targets are little-endian
    std::memcpy(out.data() + 4, json_.data(), n);
    std::memcpy(out.data() + 4 + n, &m, 4);
    if (m != 0) std::memcpy(out.data() + 8 + n, records_.data(), m);
    return out;
  }

 private:
  void Int(std::int32_t v) { Append(&v, 4); }
  void Append(const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    records_.insert(records_.end(), c, c + n);
  }

  std::string json_;
  std::vector<char> records_;
};

}  // namespace qel::nn::testing
