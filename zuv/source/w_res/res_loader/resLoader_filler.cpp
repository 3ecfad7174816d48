#include <cstring>
#include <map>

#include "zuv/include/res_loader/md5.h"
#include "zuv/source/w_res/res_loader/loaders.h"
#include "zuv/source/w_res/res_log.h"
#include "zuv/source/w_res/util/packed.h"
#include "zuv/source/w_res/util/text_split.h"

namespace ZUV {

namespace {

constexpr std::size_t kFillerBody = 84;
constexpr int kMaxFillerEntries = 32767;  // arcs and names are indexed by 16-bit values

}  // namespace

int ResLoader_Filler::load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set,
                               ResDeps /*deps*/, int /*flag*/) {
  const char* fn = "load_res";
  if (data.empty())
    return reslog::Fail(nullptr, RES_MGR_ERROR_INVALID_PARA_VALUE, "resType ", set.szResType_, " is NULL");
  if (data.size() < 10 || FieldText(data, 0, 10) != "morvane")
    return reslog::Fail(fn, WRES_ERROR_INVALID_RES, " | Res ", set.szResType_, " is InValid");
  if (data.size() <= kFillerBody) return reslog::Fail(fn, WRES_ERROR_INVALID_RES, " | Res may be destroyed");
  const auto body = data.subspan(kFillerBody);
  if (STDMD5::Md5Hex(body) != FieldText(data, 20, 32))
    return reslog::Fail(fn, WRES_ERROR_INVALID_RES, " | Res ", set.szResType_, " is Destroyed");

  std::string text(body.begin(), body.end());
  decrypt_data({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  text.resize(std::strlen(text.c_str()));

  auto net = std::make_unique<FillerNet>();
  std::vector<std::string> names = {"-"};
  std::map<std::string, int> index = {{"-", 0}};
  for (const std::string& raw : SplitBytes(text, "\n")) {
    const std::string line = TrimText(raw);
    if (line.empty()) continue;
    const auto fields = SplitBytes(line, ",");
    if (fields.empty())
      return reslog::Fail(fn, WRES_ERROR_READ_FILE, " | Res is breaken ,type:", set.szResType_,
                          " id=", set.nResID_);
    Filler_Arc arc;
    const auto ids = SplitBytes(fields[0], " ");
    arc.idCount = static_cast<std::int16_t>(ids.size() > 32767 ? 32767 : ids.size());
    if (!ids.empty()) arc.firstId = LeadingShort(ids[0]);
    if (ids.size() >= 2) arc.secondId = LeadingShort(ids[1]);
    if (fields.size() >= 2) arc.value = LeadingShort(fields[1]);
    if (fields.size() >= 3) {
      auto [it, added] = index.emplace(fields[2], static_cast<int>(names.size()));
      if (added) names.push_back(fields[2]);
      arc.nNameIdx = static_cast<std::int16_t>(it->second);
    }
    net->pArc.push_back(arc);
    if (net->pArc.size() > kMaxFillerEntries || names.size() > kMaxFillerEntries)
      return reslog::Fail(fn, WRES_ERROR_INVALID_RES, " | Res ", set.szResType_, " has too many arcs");
  }
  // The filler decoder reads the weight of the first arc, and the arc count sizes every score frame.
  if (net->pArc.empty())
    return reslog::Fail(fn, WRES_ERROR_INVALID_RES, " | Res ", set.szResType_, " has no arc");
  net->nArcNum = static_cast<std::int32_t>(net->pArc.size());
  net->pName.resize(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) FillerNet::set_name(net->pName[i], names[i].c_str());
  net->nNameNum = static_cast<std::int32_t>(names.size());
  res.set_built(std::move(net));
  return 0;
}

}  // namespace ZUV
