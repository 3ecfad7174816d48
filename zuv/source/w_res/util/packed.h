// The byte-level pieces that resource formats share: the substitution tables, the compressed block and
// the 128-byte container header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/byte_reader.h"

namespace ZUV {

// The fixed substitution of resource texts and model data: a stored byte b reads as decrypt_table[b];
// writers store encrypt_table[b]. An affine permutation of the bytes, which is not its own inverse.
struct SubstitutionTables {
  std::array<std::uint8_t, 256> decrypt{};
  std::array<std::uint8_t, 256> encrypt{};
  constexpr SubstitutionTables() {
    for (int b = 0; b < 256; ++b) {
      decrypt[b] = static_cast<std::uint8_t>((b * 167 + 89) & 0xff);
      encrypt[decrypt[b]] = static_cast<std::uint8_t>(b);
    }
  }
};
inline constexpr SubstitutionTables kSubstitution;

// The NUL-terminated text of a fixed field of width bytes at offset at (the caller checked the size).
std::string FieldText(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width);

void decrypt_data(std::span<std::uint8_t> bytes);
void encrypt_data(std::span<std::uint8_t> bytes);

// A compressed block: uint32 total length (these 4 bytes included), then raw Snappy data. The length
// must equal the block's size; the unpacked size is limited to max_unpacked. Nothing on failure; with
// log_failure the data that does not unpack is also logged as the search network's unpacker does.
std::optional<std::vector<std::uint8_t>> ZuvUnzip(std::span<const std::uint8_t> block,
                                                  std::size_t max_unpacked = std::size_t{1} << 28,
                                                  bool log_failure = false);

// The 128-byte header that begins every container and sub-block.
struct Res_Header_V3 {
  static constexpr std::size_t kSize = 128;
  std::uint16_t version = 1;
  std::uint16_t header_size = 128;  // the data begin this many bytes after the header's start
  std::string name = "NULL";
  std::uint16_t field36 = 1000;
  std::uint16_t field38 = 3;  // the version the model loader tests
  std::string maker = "morvane";
  std::uint16_t sub_blocks = 0;
  std::string md5;  // of the data, 32 lower-case hex characters
  std::uint64_t data_length = 0;
  std::string marker = "NULL";  // "ENCRYPT": the data went through the substitution
  std::uint64_t field112 = 128;
  std::uint64_t size_hint = 0;

  // Reads the header at the reader's position (which moves 128 bytes on); false when it is short.
  bool Read(qel::ByteReader& reader);
  std::array<std::uint8_t, kSize> Write() const;
};

// A header and its data, located inside a container.
struct SubBlock {
  Res_Header_V3 header;
  std::span<const std::uint8_t> data;
};

// The sub-blocks of a container whose sub-blocks follow one another directly; nothing when a header or
// its data runs past the end.
std::optional<std::vector<SubBlock>> ReadSubBlocks(std::span<const std::uint8_t> container);

}  // namespace ZUV
