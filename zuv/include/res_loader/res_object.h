// What a loader builds: every built object of a resource derives from ResObject, and every network model
// keeps its tables in one 32-byte aligned block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ZUV {

// Base of every built object that a resource link owns (keyword and filler nets, models, tables).
class ResObject {
 public:
  virtual ~ResObject() = default;
};

// A block of at least size bytes whose start is 32-byte aligned; the byte before the start holds the
// distance (1 to 32) back to the heap block. Null when the allocation fails, and for more than
// kMaxModelBlock bytes: sizes come from resource files, and no model comes near that.
inline constexpr std::size_t kMaxModelBlock = std::size_t{1} << 30;
std::uint8_t* uxMemalign(std::size_t size, std::size_t alignment = 32);
// Releases a block made by uxMemalign; null is ignored.
void uxMemfree(std::uint8_t* block);

struct AlignedFree {
  void operator()(std::uint8_t* p) const { uxMemfree(p); }
};
using AlignedBlock = std::unique_ptr<std::uint8_t, AlignedFree>;

}  // namespace ZUV
