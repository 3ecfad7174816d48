// Reader of a wake-up resource package: a header with a version text, a table of typed blocks and the
// blocks' bytes, loaded whole (or as a slice "fo|path|offset|size" of a larger file) into memory.
//
// Layout, little-endian: 32 bytes not read here, the version text (16 bytes), the block count n (int32),
// n records of {4 bytes not read here, type name (16 bytes, zero-padded), size (int32), offset (int32)},
// then the blocks anywhere in the package. Every block is checked to lie inside the package.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qel::api {

class ZuvResMngr {
 public:
  static constexpr std::size_t kHeaderBytes = 52;
  static constexpr std::size_t kRecordBytes = 28;
  // The package builder reserves this much per block; a package smaller than count x 80 is refused.
  static constexpr std::size_t kBytesPerBlock = 80;

  // 0, or 600100 (path, slice or open), 600101 (empty file), 600102 (short read), 600103 (malformed).
  int loadRes(const std::string& path);
  // The block's bytes (writable: the engine may rewrite a resource in place), empty when absent.
  std::span<std::uint8_t> getBlockByType(const char* type);
  // The version text of the header; empty with nothing loaded.
  std::string version() const;
  bool loaded() const { return !bytes_.empty(); }
  int freeRes();

 private:
  struct Block {
    std::string type;
    std::size_t offset, size;
  };
  int check();

  std::vector<std::uint8_t> bytes_;
  std::vector<Block> blocks_;
};

// Splits at `delimiter`, never inside a double-byte character (a byte 0x80..0xFE and the byte after it);
// empty tokens are dropped.
std::vector<std::string> SplitPath(const std::string& path, char delimiter);

}  // namespace qel::api
