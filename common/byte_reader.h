// The one bounded reader for outside bytes: every file format is parsed through it. Reads never go past
// the end; the first short read marks the reader failed, after which every read yields zeros and false,
// so a parser may read a whole header and check ok() once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

namespace qel {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  ByteReader(const void* data, std::size_t size) : bytes_(static_cast<const std::uint8_t*>(data), size) {}

  bool ok() const { return ok_; }
  std::size_t position() const { return position_; }
  std::size_t remaining() const { return ok_ ? bytes_.size() - position_ : 0; }
  std::size_t size() const { return bytes_.size(); }

  // A little-endian scalar (integer or IEEE float).
  template <typename T>
  requires std::is_arithmetic_v<T>
  bool Read(T& out) {
    out = T{};
    if (!Require(sizeof(T))) return false;
    std::memcpy(&out, bytes_.data() + position_, sizeof(T));  // both targets are little-endian
    position_ += sizeof(T);
    return true;
  }
  template <typename T>
  requires std::is_arithmetic_v<T> T Get() {
    T v{};
    Read(v);
    return v;
  }

  // A view of the next n bytes; empty and failed when fewer remain.
  std::span<const std::uint8_t> Bytes(std::size_t n) {
    if (!Require(n)) return {};
    auto view = bytes_.subspan(position_, n);
    position_ += n;
    return view;
  }
  bool Copy(void* out, std::size_t n) {
    auto view = Bytes(n);
    if (!ok_) return false;
    if (n != 0) std::memcpy(out, view.data(), n);
    return true;
  }
  // n bytes as text, cut at the first NUL.
  std::string Text(std::size_t n) {
    auto view = Bytes(n);
    std::string s(view.begin(), view.end());
    s.resize(std::strlen(s.c_str()));
    return s;
  }
  bool Skip(std::size_t n) { return !Bytes(n).empty() || (ok_ && n == 0); }
  bool Seek(std::size_t offset) {
    if (!ok_ || offset > bytes_.size()) return Fail();
    position_ = offset;
    return true;
  }
  // A reader over the next n bytes, advancing this one past them.
  ByteReader Sub(std::size_t n) {
    auto view = Bytes(n);
    ByteReader sub(view);
    if (!ok_) sub.ok_ = false;
    return sub;
  }
  bool Fail() {
    ok_ = false;
    return false;
  }

 private:
  bool Require(std::size_t n) {
    if (!ok_ || n > bytes_.size() - position_) return Fail();
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

}  // namespace qel
