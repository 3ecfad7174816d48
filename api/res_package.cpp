/*
 * Loads a resource package into memory, checks its block table and hands out views of the blocks.
 * loadRes reads the bytes, then check walks the table and fills blocks_ with offsets into bytes_;
 * getBlockByType and version work on those bytes. The two vectors belong together: freeRes empties
 * both, and loadRes calls it before reading and again after a failed check.
 */
#include "api/res_package.h"

#include <cstring>

#include "api/log.h"
#include "common/byte_reader.h"
#include "common/file_util.h"

namespace qel::api {
namespace {

constexpr int kErrPath = 600100, kErrEmpty = 600101, kErrRead = 600102, kErrFormat = 600103;

bool ParseCount(const std::string& text, long long& value) {
  // Digits only, so a sign or blank is refused, and at most 15 of them: the largest value,
  // 999999999999999, fits a long long and std::stoll cannot throw.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 15)
    return false;
  value = std::stoll(text);
  return true;
}

}  // namespace

std::vector<std::string> SplitPath(const std::string& path, char delimiter) {
  std::vector<std::string> tokens;
  std::string token;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    // The second byte of a pair may equal the delimiter: the bytes 0x81 0x7C stay one character
    // although 0x7C is '|'.
    if (byte >= 0x80 && byte <= 0xFE && i + 1 < path.size() && path[i + 1] != '\0') {
      token += path[i];
      token += path[++i];
    } else if (path[i] == delimiter) {
      if (!token.empty()) tokens.push_back(std::move(token));
      token.clear();
    } else {
      token += path[i];
    }
  }
  if (!token.empty()) tokens.push_back(std::move(token));
  return tokens;
}

int ZuvResMngr::loadRes(const std::string& path) {
  // Done first, so that a failure below leaves nothing loaded rather than the former package.
  freeRes();
  const std::vector<std::string> tokens = SplitPath(path, '|');
  if (tokens.empty()) QEL_FAIL(kErrPath, "zuv resource file path error.[%s]", path.c_str());
  std::string file = path;
  long long offset = 0, size = 0;
  // With "fo|a.bin|100|500" the file is a.bin, the offset 100 and the size 500. Since SplitPath
  // drops empty tokens, "fo||100|500" yields three and is refused. Any other first token leaves
  // path whole, with its '|' characters.
  if (tokens[0] == "fo") {
    if (tokens.size() != 4 || !ParseCount(tokens[2], offset) || !ParseCount(tokens[3], size))
      QEL_FAIL(kErrPath, "zuv init failed. input fo param error, res_path:[%s]", path.c_str());
    file = tokens[1];
  }
  // Nothing is allocated before the file is known to be a regular file and the range to fit the limit.
  FileBytes read = ReadRegularFile(file, kMaxResourceBytes, static_cast<std::uint64_t>(offset),
                                   static_cast<std::uint64_t>(size));
  switch (read.status) {
    case FileStatus::kOk:
      break;
    case FileStatus::kCannotOpen:
    case FileStatus::kNotRegular:
      QEL_FAIL(kErrPath, "read zuv resource file error.[%s] %s", file.c_str(), FileStatusText(read.status));
    case FileStatus::kTooLarge:
      QEL_FAIL(kErrEmpty, "resource file size exception. size:[%lld], limit [%zu]",
               static_cast<long long>(size != 0 ? size : static_cast<long long>(read.file_size)),
               kMaxResourceBytes);
    default:  // a slice must lie inside its file
      QEL_FAIL(kErrRead, "read resource error. file size:[%lld], read size:[%lld]",
               static_cast<long long>(read.file_size), static_cast<long long>(size));
  }
  if (read.bytes.empty()) QEL_FAIL(kErrEmpty, "resource file size exception. size:[%d]", 0);
  bytes_ = std::move(read.bytes);
  if (const int ret = check(); ret != 0) {
    freeRes();
    QEL_FAIL(ret, "load resource to memory fail.");
  }
  return 0;
}

int ZuvResMngr::check() {
  const auto size = static_cast<long long>(bytes_.size());
  auto fail = [&](const char* format, long long a, long long b) {
    writeLog("loadResToMemory", __LINE__, kLogErr, format, a, b);
    return kErrFormat;
  };
  if (bytes_.size() < kHeaderBytes)
    return fail("res file size error file size:[%lld], head size:[%lld]", size, kHeaderBytes);
  ByteReader reader(bytes_);
  reader.Seek(48);
  const std::int32_t count = reader.Get<std::int32_t>();
  // Passing this also puts the table inside the package: 80 x n is at least 52 + 28 x n once n is
  // 1 or more. A count of 0 or less skips the loop and loads a package without blocks.
  if (count > 0 && bytes_.size() / kBytesPerBlock < static_cast<std::size_t>(count))
    return fail("res file size error file size:[%lld], head + block size:[%lld]", size,
                static_cast<long long>(kBytesPerBlock));
  for (std::int32_t k = 0; k < count; ++k) {
    reader.Skip(4);
    std::string type = reader.Text(16);
    const std::int32_t block_size = reader.Get<std::int32_t>();
    const std::int32_t block_offset = reader.Get<std::int32_t>();
    // The sum is taken in 64 bits, because offset 2147483647 plus size 1 would overflow an int32.
    if (!reader.ok() || block_size < 0 || block_offset < 0 ||
        static_cast<long long>(block_offset) + block_size > size) {
      writeLog("loadResToMemory", __LINE__, kLogErr, "res size error. block[%d] offset + size  > res_size",
               k);
      return kErrFormat;
    }
    blocks_.push_back(
        {std::move(type), static_cast<std::size_t>(block_offset), static_cast<std::size_t>(block_size)});
  }
  return 0;
}

// The span points into bytes_ and is valid until the next loadRes or freeRes. Names are compared
// over at most 16 characters, and the first of several equal types wins.
std::span<std::uint8_t> ZuvResMngr::getBlockByType(const char* type) {
  if (!loaded() || type == nullptr) {
    QEL_LOG(kLogErr, "getBlockByType error, res ptr or parameter type is null.");
    return {};
  }
  for (const Block& block : blocks_)
    if (std::strncmp(block.type.c_str(), type, 16) == 0)
      return std::span<std::uint8_t>(bytes_).subspan(block.offset, block.size);
  QEL_LOG(kLogErr, "getBlockByType failed. type:[%s]", type);
  return {};
}

std::string ZuvResMngr::version() const {
  if (!loaded()) return {};
  ByteReader reader(bytes_);
  reader.Seek(32);
  return reader.Text(16);
}

int ZuvResMngr::freeRes() {
  bytes_.clear();
  // clear() alone keeps the capacity; this asks for the memory back.
  bytes_.shrink_to_fit();
  blocks_.clear();
  return 0;
}

}  // namespace qel::api
