#include "zuv/source/w_res/util/packed.h"

#include <snappy.h>

#include <cstring>

#include "zuv/source/w_res/res_log.h"

namespace ZUV {

std::string FieldText(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  const char* p = reinterpret_cast<const char*>(bytes.data() + at);
  return std::string(p, strnlen(p, width));
}

void decrypt_data(std::span<std::uint8_t> bytes) {
  for (auto& b : bytes) b = kSubstitution.decrypt[b];
}

void encrypt_data(std::span<std::uint8_t> bytes) {
  for (auto& b : bytes) b = kSubstitution.encrypt[b];
}

std::optional<std::vector<std::uint8_t>> ZuvUnzip(std::span<const std::uint8_t> block,
                                                  std::size_t max_unpacked, bool log_failure) {
  constexpr const char* kFunction = "MyKELO_SOV::snappy::Unzip function | KELO_SOV::snappy::";
  qel::ByteReader reader(block);
  const auto total = reader.Get<std::uint32_t>();
  if (!reader.ok() || total != block.size()) return std::nullopt;
  const auto* raw = reinterpret_cast<const char*>(block.data() + 4);
  const std::size_t raw_size = block.size() - 4;
  std::size_t size = 0;
  if (!snappy::GetUncompressedLength(raw, raw_size, &size) || size > max_unpacked) {
    if (log_failure) reslog::Fail(kFunction, 0, "GetUncompressedLength err");
    return std::nullopt;
  }
  // The data is checked before the claimed size is allocated.
  std::vector<std::uint8_t> out;
  if (snappy::IsValidCompressedBuffer(raw, raw_size)) {
    out.resize(size);
    if (snappy::RawUncompress(raw, raw_size, reinterpret_cast<char*>(out.data()))) return out;
  }
  if (log_failure) reslog::Fail(kFunction, static_cast<int>(size), "RawUncompress err");
  return std::nullopt;
}

bool Res_Header_V3::Read(qel::ByteReader& reader) {
  qel::ByteReader h = reader.Sub(kSize);
  version = h.Get<std::uint16_t>();
  header_size = h.Get<std::uint16_t>();
  name = h.Text(32);
  field36 = h.Get<std::uint16_t>();
  field38 = h.Get<std::uint16_t>();
  h.Skip(4);
  maker = h.Text(16);
  sub_blocks = h.Get<std::uint16_t>();
  md5 = h.Text(32);
  h.Skip(2);
  data_length = h.Get<std::uint64_t>();
  marker = h.Text(8);
  field112 = h.Get<std::uint64_t>();
  size_hint = h.Get<std::uint64_t>();
  return h.ok() && reader.ok();
}

std::array<std::uint8_t, Res_Header_V3::kSize> Res_Header_V3::Write() const {
  std::array<std::uint8_t, kSize> out{};
  auto put = [&out](std::size_t at, const void* p, std::size_t n) { std::memcpy(out.data() + at, p, n); };
  auto text = [&out](std::size_t at, const std::string& s, std::size_t width) {
    std::memcpy(out.data() + at, s.data(), s.size() < width ? s.size() : width);
  };
  put(0, &version, 2);
  put(2, &header_size, 2);
  text(4, name, 32);
  put(36, &field36, 2);
  put(38, &field38, 2);
  text(44, maker, 16);
  put(60, &sub_blocks, 2);
  text(62, md5, 32);
  put(96, &data_length, 8);
  text(104, marker, 8);
  put(112, &field112, 8);
  put(120, &size_hint, 8);
  return out;
}

std::optional<std::vector<SubBlock>> ReadSubBlocks(std::span<const std::uint8_t> container) {
  qel::ByteReader reader(container);
  Res_Header_V3 outer;
  if (!outer.Read(reader) || outer.header_size < Res_Header_V3::kSize) return std::nullopt;
  if (!reader.Seek(outer.header_size)) return std::nullopt;
  std::vector<SubBlock> blocks;
  for (int i = 0; i < outer.sub_blocks; ++i) {
    const std::size_t start = reader.position();
    SubBlock block;
    if (!block.header.Read(reader) || block.header.header_size < Res_Header_V3::kSize) return std::nullopt;
    if (!reader.Seek(start + block.header.header_size)) return std::nullopt;
    if (block.header.data_length > reader.remaining()) return std::nullopt;
    block.data = reader.Bytes(block.header.data_length);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace ZUV
