#include <cstdlib>

#include "zuv/include/res_loader/res_object.h"

namespace ZUV {

std::uint8_t* uxMemalign(std::size_t size, std::size_t alignment) {
  if (alignment != 32 || size > kMaxModelBlock) return nullptr;
  // The block records its offset in the byte before it, so it is released through uxMemfree alone.
  auto* raw = static_cast<std::uint8_t*>(std::malloc(size + 32));  // NOLINT(cppcoreguidelines-no-malloc)
  if (raw == nullptr) return nullptr;
  const std::size_t distance = 32 - reinterpret_cast<std::uintptr_t>(raw) % 32;  // 1 to 32
  std::uint8_t* block = raw + distance;
  block[-1] = static_cast<std::uint8_t>(distance);
  return block;
}

void uxMemfree(std::uint8_t* block) {
  if (block != nullptr) std::free(block - block[-1]);  // NOLINT(cppcoreguidelines-no-malloc)
}

}  // namespace ZUV
