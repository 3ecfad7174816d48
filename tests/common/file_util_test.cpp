#include "common/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Everything a reader of outside files may be pointed at that is not a regular file, and sizes no caller
// wants, are refused without waiting and before anything is allocated.
TEST(FileUtil, ReadRegularFileRefusesWhatIsNoBoundedRegularFile) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qel_read_regular_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "fifo").string(), sparse = (dir / "sparse").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would wait forever
  const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 6ll << 30), 0);  // 6 GB that take no disk
  ::close(fd);
  const struct {
    std::string path;
    FileStatus status;
  } cases[] = {{fifo, FileStatus::kNotRegular},        {dir.string(), FileStatus::kNotRegular},
               {"/dev/zero", FileStatus::kNotRegular}, {"/dev/null", FileStatus::kNotRegular},
               {sparse, FileStatus::kTooLarge},        {(dir / "missing").string(), FileStatus::kCannotOpen}};
  for (const auto& c : cases) {
    const FileBytes file = ReadRegularFile(c.path, kMaxResourceBytes);
    EXPECT_EQ(file.status, c.status) << c.path;
    EXPECT_TRUE(file.bytes.empty()) << c.path;
    FileStatus opened = FileStatus::kOk;
    std::FILE* f = OpenRegularFile(c.path, &opened);
    EXPECT_EQ(opened, c.status == FileStatus::kTooLarge ? FileStatus::kOk : c.status) << c.path;
    EXPECT_EQ(f != nullptr, c.status == FileStatus::kTooLarge) << c.path;  // opening sets no bound
    if (f != nullptr) std::fclose(f);
  }
  EXPECT_EQ(ReadRegularFile(sparse, kMaxResourceBytes, 1ll << 30, kMaxResourceBytes + 1).status,
            FileStatus::kTooLarge);
  std::filesystem::remove_all(dir);
}

TEST(FileUtil, ReadRegularFileReadsRangesAndStopsAtItsBound) {
  const auto dir = std::filesystem::temp_directory_path() / ("qel_read_range_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "bytes").string();
  std::vector<std::uint8_t> bytes(300);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(WriteFileAtomically(path, bytes));

  const FileBytes slice = ReadRegularFile(path, 1000, 128, 100);
  ASSERT_EQ(slice.status, FileStatus::kOk);
  EXPECT_EQ(slice.file_size, 300u);
  EXPECT_EQ(slice.bytes, std::vector<std::uint8_t>(bytes.begin() + 128, bytes.begin() + 228));
  EXPECT_EQ(ReadRegularFile(path, 1000, 201, 100).status, FileStatus::kShort);  // one byte past the end
  EXPECT_EQ(ReadRegularFile(path, 1000, 200, 100).status, FileStatus::kOk);
  EXPECT_EQ(ReadRegularFile(path, 1000, 1ull << 63, 100).status, FileStatus::kShort);
  EXPECT_EQ(ReadRegularFile(path, 299).status, FileStatus::kTooLarge);
  EXPECT_EQ(ReadRegularFile(path, 300).bytes, bytes);

  // A file that claims no size (as /proc files do) is read to its end, and no further than the bound.
  const FileBytes status = ReadRegularFile("/proc/self/status", kMaxConfigBytes);
  ASSERT_EQ(status.status, FileStatus::kOk);
  EXPECT_EQ(status.file_size, 0u);
  EXPECT_GT(status.bytes.size(), 100u);
  EXPECT_EQ(ReadRegularFile("/proc/self/status", 16).status, FileStatus::kTooLarge);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel
