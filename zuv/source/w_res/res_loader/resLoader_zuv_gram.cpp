#include <cstring>

#include "zuv/include/res_loader/md5.h"
#include "zuv/source/w_res/res_loader/loaders_gram.h"
#include "zuv/source/w_res/res_log.h"
#include "zuv/source/w_res/util/packed.h"

namespace ZUV {

namespace {

std::unique_ptr<GramSubResBase> MakeSub(int kind) {
  switch (kind) {
    case kGramPhoneSyms:
      return std::make_unique<GramListLoader>();
    case kGramPingySyms:
    case kGramWordSyms:
      return std::make_unique<GramDictLoader>();
    case kGramPhoneSeq:
      return std::make_unique<GramMappingLoader<std::uint8_t>>();
    case kGramLog2Phy:
    case kGramPhy2State:
      return std::make_unique<GramMappingLoader<std::int16_t>>();
    case kGramG2pModel:
      return std::make_unique<GramG2pLoader>();
    default:
      return std::make_unique<GramAlphaLoader>();
  }
}

int KindOf(const std::string& name) {
  for (int k = 0; k < kGramKindCount; ++k)
    if (name == wGramResType[static_cast<std::size_t>(k)]) return k;
  return -1;
}

}  // namespace

std::unique_ptr<GramMemResZuv> ResLoader_ZuvGram::load_res(std::span<const std::uint8_t> image) {
  const char* fn = "load_res";
  qel::ByteReader reader(image);
  Res_Header_V3 head;
  if (!head.Read(reader) || head.header_size < Res_Header_V3::kSize) {
    reslog::Fail(nullptr, 0, "InValid GRAM RES.");
    return nullptr;
  }
  auto gram = std::make_unique<GramMemResZuv>();
  int loaded = 0;
  std::size_t p = head.header_size;
  for (int i = 0; i < head.sub_blocks; ++i) {
    if (p > image.size() || image.size() - p < Res_Header_V3::kSize) break;
    qel::ByteReader sub(image.subspan(p));
    Res_Header_V3 h;
    if (!h.Read(sub) || h.header_size < Res_Header_V3::kSize || h.header_size > image.size() - p ||
        h.data_length > image.size() - p - h.header_size) {
      reslog::Fail(fn, 0, " | sub-block ", i, " runs past the container");
      return nullptr;
    }
    const auto data = image.subspan(p + h.header_size, static_cast<std::size_t>(h.data_length));
    p += h.header_size + ((static_cast<std::size_t>(h.data_length) + 15) & ~std::size_t{15});
    const int kind = KindOf(h.name);
    if (kind < 0) {
      WRES_LOG_WARN(nullptr) << "Invalid GRAM RES type: " << h.name;
      continue;
    }
    if (gram->slots[static_cast<std::size_t>(kind)] != nullptr) {
      reslog::Fail(fn, 0, " | GRAM RES type ", h.name, " given twice");
      return nullptr;
    }
    auto res = MakeSub(kind);
    std::vector<std::uint8_t> plain;
    const std::uint8_t* bytes = data.data();
    if (h.marker == "encrypt") {
      plain.assign(data.begin(), data.end());
      decrypt_data(plain);
      bytes = plain.data();
    }
    if (const int r = res->load_mem_res(bytes, data.size()); r != 0) {
      reslog::Fail(fn, r, " | GRAM RES type ", h.name, " did not load");
      return nullptr;
    }
    gram->slots[static_cast<std::size_t>(kind)] = std::move(res);
    ++loaded;
  }
  if (loaded != kGramKindCount) {
    reslog::Fail(nullptr, 0, "InValid GRAM RES.");
    return nullptr;
  }
  return gram;
}

int ResLoader_ZuvGram::load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set,
                                ResDeps, int) {
  if (data.size() <= 4) {
    return reslog::Fail(nullptr, RES_MGR_ERROR_INVALID_PARA_VALUE,
                        "RES len must longer than sizeof(int). szResType_=", set.szResType_,
                        ", nResID_=", set.nResID_);
  }
  const auto image = ZuvUnzip(data);
  Res_Header_V3 head;
  qel::ByteReader reader(image ? std::span<const std::uint8_t>(*image) : std::span<const std::uint8_t>());
  if (!image || !head.Read(reader) || head.header_size < Res_Header_V3::kSize ||
      image->size() != head.header_size + head.data_length)
    return reslog::Fail("load_imp", WRES_ERROR_BAD_DATA, " | gram res destroyed");
  const auto body = std::span<const std::uint8_t>(*image).subspan(head.header_size);
  if (STDMD5::Md5Hex(body) != head.md5)
    return reslog::Fail(nullptr, WRES_ERROR_INVALID_RES, "Res ", set.szResType_, " is InValid");
  auto gram = load_res(*image);
  if (!gram) return WRES_ERROR_INVALID_RES;
  res.set_built(std::move(gram));
  return 0;
}

}  // namespace ZUV
