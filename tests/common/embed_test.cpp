#include "common/embed.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace qel {
namespace {

// Read-only data of the program's file, like the library's embedded models.
constexpr std::size_t kDataBytes = 64 * 1024;
constexpr auto kPattern = [] {
  std::array<std::uint8_t, kDataBytes> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return a;
}();
alignas(65536) const std::array<std::uint8_t, kDataBytes> kData = kPattern;

// Whether each page from `at` is mapped into this process (bit 63 of its page map entry).
std::vector<bool> Present(const void* at, std::size_t pages) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::vector<bool> present(pages, false);
  std::FILE* f = std::fopen("/proc/self/pagemap", "rb");
  if (f == nullptr) return present;
  if (std::fseek(f, static_cast<long>(reinterpret_cast<std::uintptr_t>(at) / page * 8), SEEK_SET) == 0) {
    for (std::size_t p = 0; p < pages; ++p) {
      std::uint64_t entry = 0;
      if (std::fread(&entry, 8, 1, f) != 1) break;
      present[p] = (entry >> 63) != 0;
    }
  }
  std::fclose(f);
  return present;
}

// Released pages leave the process and read back unchanged; the partial pages at either end stay.
TEST(Embed, ReleasedPagesLeaveTheProcessAndReadBackUnchanged) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t pages = kDataBytes / page;
  ASSERT_GE(pages, 4u);
  const std::vector<std::uint8_t> copy(kData.begin(), kData.end());  // every page read in
  if (Present(kData.data(), pages) != std::vector<bool>(pages, true))
    GTEST_SKIP() << "the page map does not show this process's pages (an emulator)";
  ReleaseEmbedded(kData.data() + page / 2, (pages - 1) * page);
  std::vector<bool> expected(pages, false);
  expected.front() = expected.back() = true;
  EXPECT_EQ(Present(kData.data(), pages), expected);
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), kData.begin()));
  ReleaseEmbedded(nullptr, page);
  ReleaseEmbedded(kData.data(), 0);
}

}  // namespace
}  // namespace qel
