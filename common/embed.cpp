/*
 * Gives the whole pages inside an embedded block back to the kernel; edge pages stay, since they
 * may hold neighbouring data.
 */
#include "common/embed.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qel {

void ReleaseEmbedded(const void* data, std::size_t size) {
  const long page_size = sysconf(_SC_PAGESIZE);
  if (data == nullptr || size == 0 || page_size <= 0) return;
  const auto page = static_cast<std::uintptr_t>(page_size);
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  // With 4096-byte pages, 8192 bytes at address 4100 release only 8192 to 12288.
  const std::uintptr_t begin = (first + page - 1) / page * page;
  const std::uintptr_t end = (first + size) / page * page;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a page address computed from the data's
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace qel
