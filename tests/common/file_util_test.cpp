#include "common/file_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace qel {
namespace {

TEST(FileUtil, AtomicWriteReplacesWholeFile) {
  const auto dir = std::filesystem::temp_directory_path() / "qel_file_util_test" / "a" / "b";
  ASSERT_TRUE(MakeDirectories(dir.string()));
  const std::string path = (dir / "coefficients.bin").string();
  const std::vector<std::uint8_t> first(1000, 7), second{1, 2, 3};
  ASSERT_TRUE(WriteFileAtomically(path, first));
  ASSERT_TRUE(WriteFileAtomically(path, second));
  EXPECT_EQ(ReadFile(path), second);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left
  EXPECT_FALSE(ReadFile(path, 2).has_value());
  EXPECT_FALSE(ReadFile((dir / "missing").string()).has_value());
  EXPECT_FALSE(WriteFileAtomically((dir / "no" / "such" / "dir").string(), second));
  std::filesystem::remove_all(dir.parent_path().parent_path());
}

}  // namespace
}  // namespace qel
