#include "tests/zuv/w_vpr/speaker_files.h"

#include <cstring>

#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/source/w_res/util/packed.h"

namespace vpr_files {
namespace {

void Put(Bytes& b, std::size_t at, const void* p, std::size_t n) { std::memcpy(b.data() + at, p, n); }

}  // namespace

Bytes Table(const char* kind, const std::vector<Var>& vars, const std::string& keyword, bool large) {
  // Offsets of run lengths, run counts, names, types, parameter count, names and values.
  const std::size_t size = large ? 50264 : 13400, lengths = 84, counts = large ? 2132 : 596,
                    names = large ? 4180 : 1108, types = large ? 36948 : 9300, params = large ? 45140 : 12372,
                    pnames = params + 4, pvalues = large ? 45656 : 12888, fix_a = large ? 41044 : 11348,
                    fix_b = large ? 43092 : 11860;
  Bytes t(size, 0);
  Put(t, 16, kind, std::strlen(kind));
  const auto count = std::int32_t(vars.size());
  Put(t, 48, &count, 4);
  for (std::size_t i = 0; i < vars.size(); ++i) {
    Put(t, lengths + 4 * i, &vars[i].length, 4);
    Put(t, counts + 4 * i, &vars[i].runs, 4);
    Put(t, names + 64 * i, vars[i].name.data(), vars[i].name.size());
    Put(t, types + 8 * i, vars[i].type.data(), vars[i].type.size());
    Put(t, fix_a + 4 * i, &vars[i].fix_a, 4);
    Put(t, fix_b + 4 * i, &vars[i].fix_b, 4);
  }
  const std::int32_t two = 2;
  Put(t, params, &two, 4);
  Put(t, pnames, "keyword", 7);
  Put(t, pvalues, keyword.data(), keyword.size());
  Put(t, pnames + 16, "thresh", 6);
  Put(t, pvalues + 16, "0.7", 3);
  for (const auto& v : vars) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(v.data.data());
    if (!v.raw.empty())
      t.insert(t.end(), v.raw.begin(), v.raw.end());
    else
      t.insert(t.end(), p, p + v.data.size() * sizeof(float));
  }
  return t;
}

Bytes Trailer(const std::vector<int>& pool_layers, int band_stride, int frame_stride) {
  std::int32_t v[96];
  std::fill(v, v + 96, -1);
  for (std::size_t i = 0; i < pool_layers.size(); ++i) {
    v[i] = pool_layers[i];
    v[32 + 2 * i] = band_stride;
    v[33 + 2 * i] = frame_stride;
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(v);
  return Bytes(p, p + sizeof v);
}

Bytes File(const std::vector<Bytes>& subnets) {
  Bytes subs;
  for (const auto& t : subnets) {
    const Bytes b = Block("SUBNET", t, 0);
    subs.insert(subs.end(), b.begin(), b.end());
  }
  const Bytes outer = Block("VPR_NET", Block("VPR_NET", subs, std::uint16_t(subnets.size())), 0);
  Bytes file(84, 0);
  Put(file, 0, "morvane", 7);
  const std::string md5 = STDMD5::Md5Hex(outer);
  Put(file, 20, md5.data(), md5.size());
  file.insert(file.end(), outer.begin(), outer.end());
  return restest::PackModel(file);
}

Link Load(const char* type, const Bytes& bytes) {
  const ZUV::WREC_RES_SET set = ZUV::MakeResSet(1, type);
  Link l;
  l.res = std::make_unique<ZUV::GeneralResourceLink>(set, "");
  l.code =
      ZUV::Create_ResLoader(ZUV::ResTypeId(type), nullptr)->loadm(*l.res, bytes, set, {}, 0, "qel24vuv06");
  return l;
}

ZUV_VPR_SET Entry(const char* type, const void* res) {
  ZUV_VPR_SET e{};
  e.res = const_cast<void*>(res);
  std::strncpy(e.type, type, sizeof e.type - 1);
  return e;
}

}  // namespace vpr_files
