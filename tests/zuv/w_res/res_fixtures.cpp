#include "tests/zuv/w_res/res_fixtures.h"

#include <snappy.h>

#include <cctype>
#include <cstring>

#include "zuv/include/res_loader/aes_enc_dec.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/source/w_res/res_loader/loaders.h"
#include "zuv/source/w_res/util/packed.h"

namespace restest {

namespace {
void Put(Bytes& out, std::size_t at, const void* p, std::size_t n) { std::memcpy(out.data() + at, p, n); }
}  // namespace

Bytes FillerPlain(const std::string& text, bool upper_case_digest) {
  Bytes out(84, 0);
  Put(out, 0, "morvane", 7);
  Bytes body(text.begin(), text.end());
  ZUV::encrypt_data(body);
  std::string digest = STDMD5::Md5Hex(body);
  if (upper_case_digest)
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Put(out, 20, digest.data(), 32);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes Scramble(Bytes bytes) {
  const std::string& pw = CipherKeys::get_inst().res_password;
  iDecryptDoProcessV20190001(pw.c_str(), static_cast<int>(pw.size()), bytes.data(), bytes.size(),
                             bytes.data());
  return bytes;
}

Bytes FillerFile(const std::string& text, bool upper_case_digest) {
  return Scramble(FillerPlain(text, upper_case_digest));
}

Bytes KeywordFile(const std::string& text) {
  Bytes out(text.begin(), text.end());
  ZUV::encrypt_data(out);
  const std::string digest = STDMD5::Md5Hex(out);
  Bytes trailer(digest.begin(), digest.end());
  ZUV::encrypt_data(trailer);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

std::string KeywordLine(const std::string& body) {
  return body + ",\"CRC\":" + std::to_string(ZUV::get_crc_code(body));
}

Bytes VariableTable(const std::string& type_text, const std::vector<Var>& vars) {
  Bytes param(25688, 0);
  Put(param, 16, type_text.data(), type_text.size());
  const std::int32_t count = static_cast<std::int32_t>(vars.size());
  Put(param, 48, &count, 4);
  for (std::size_t i = 0; i < vars.size(); ++i) {
    Put(param, 84 + 4 * i, &vars[i].run_length, 4);
    Put(param, 1108 + 4 * i, &vars[i].run_count, 4);
    Put(param, 2132 + 64 * i, vars[i].name.data(), vars[i].name.size());
    Put(param, 18516 + 8 * i, vars[i].type.data(), vars[i].type.size());
  }
  for (const Var& v : vars) param.insert(param.end(), v.data.begin(), v.data.end());
  return param;
}

Bytes ModelUnpacked(const std::string& type_text, const std::vector<Var>& vars, const std::string& layer_text,
                    bool substitute) {
  const Bytes param = VariableTable(type_text, vars);
  Bytes container;
  auto append_block = [&container](const char* name, const Bytes& data, std::uint16_t sub_blocks) {
    const Bytes block = Block(name, data, sub_blocks);
    container.insert(container.end(), block.begin(), block.end());
  };
  append_block("ENN_PARAM", param, 0);
  append_block("ENN_MODEL", Bytes(layer_text.begin(), layer_text.end()), 0);
  if (substitute) ZUV::encrypt_data(container);
  ZUV::Res_Header_V3 outer;
  outer.name = "MLP_ENN";
  outer.sub_blocks = 2;
  outer.data_length = container.size();
  if (substitute) outer.marker = "ENCRYPT";
  Bytes out(84, 0);
  Put(out, 0, "morvane", 7);
  Put(out, 10, "MLP_ENN", 7);
  const auto h = outer.Write();
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), container.begin(), container.end());
  FixModelDigest(out);
  return out;
}

void FixModelDigest(Bytes& unpacked) {
  const std::string digest = STDMD5::Md5Hex(std::span<const std::uint8_t>(unpacked).subspan(84));
  Put(unpacked, 20, digest.data(), 32);
}

Bytes PackModel(const Bytes& unpacked) {
  std::string raw;
  snappy::Compress(reinterpret_cast<const char*>(unpacked.data()), unpacked.size(), &raw);
  Bytes out(4);
  const std::uint32_t total = static_cast<std::uint32_t>(raw.size() + 4);
  Put(out, 0, &total, 4);
  out.insert(out.end(), raw.begin(), raw.end());
  return Scramble(out);
}

Bytes Block(const char* name, const Bytes& data, std::uint16_t sub_blocks) {
  ZUV::Res_Header_V3 h;
  h.name = name;
  h.sub_blocks = sub_blocks;
  h.data_length = data.size();
  h.md5 = STDMD5::Md5Hex(data);
  const auto head = h.Write();
  Bytes out(head.size() + data.size());
  Put(out, 0, head.data(), head.size());
  if (!data.empty()) Put(out, head.size(), data.data(), data.size());
  return out;
}

Bytes PackBlock(Bytes plain) {
  for (auto& c : plain) c = ZUV::kSubstitution.encrypt[c];
  std::vector<char> out(snappy::MaxCompressedLength(plain.size()));
  std::size_t n = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(plain.data()), plain.size(), out.data(), &n);
  Bytes block(4 + n);
  const auto total = static_cast<std::uint32_t>(block.size());
  Put(block, 0, &total, 4);
  Put(block, 4, out.data(), n);
  return block;
}

Bytes ModelFile(const std::string& type_text, const std::vector<Var>& vars, const std::string& layer_text,
                bool substitute) {
  return PackModel(ModelUnpacked(type_text, vars, layer_text, substitute));
}

}  // namespace restest
