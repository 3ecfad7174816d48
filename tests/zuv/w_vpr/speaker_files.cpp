/*
 * Builds speaker-network resources in memory and loads them through the real loader. Table lays
 * out the variables of one sub-network, Trailer adds pooling data where the kind needs it, and
 * File nests the results in blocks, prefixes a header with a checksum and packs the whole. Load
 * turns those bytes into a Link that owns the resource, and Entry wraps a pointer to the built
 * object for a network's start. TextureModel takes the same path with hand-set kernels and a
 * seeded back end.
 */
#include "tests/zuv/w_vpr/speaker_files.h"

#include <cmath>
#include <cstring>
#include <random>

#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/source/w_res/util/packed.h"

namespace vpr_files {
namespace {

// Overwrites bytes in place without growing b or checking the range, so b must already hold at + n
// bytes.
void Put(Bytes& b, std::size_t at, const void* p, std::size_t n) { std::memcpy(b.data() + at, p, n); }

constexpr int kChannels = 8;
constexpr int kFrames = 64, kBands = 20;  // the map after one 2 x 2 pooling of 128 x 40
static_assert(kTextureDim == kChannels * kBands);

// Advances the caller's generator, so the order of calls decides the values.
std::vector<float> Gauss(std::mt19937& g, std::size_t n, float sigma) {
  std::normal_distribution<float> d(0.0f, sigma);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

// The seeded PLDA back end of TextureModel.
std::vector<Var> Plda(std::mt19937& g) {
  const auto D = std::size_t(kTextureDim);
  // The deviation is 0.1 / sqrt(160), about 0.008 per element, so a whole row of noise has a
  // length near 0.1 and vv stays close to the identity.
  std::vector<float> vv = Gauss(g, D * D, 0.1f / std::sqrt(float(kTextureDim))), eye(D * D, 0.0f),
                     q(D * D, 0.0f);
  for (std::size_t i = 0; i < D; ++i) {
    vv[i * D + i] += 1.0f;
    eye[i * D + i] = 1.0f;
    q[i * D + i] = -0.5f;
  }
  const std::vector<float> zero(D, 0.0f);
  return {{"mat0_0", kTextureDim, kTextureDim, eye}, {"mu_0", kTextureDim, 1, zero},
          {"pldamean_0", kTextureDim, 1, zero},      {"P_0", kTextureDim, kTextureDim, eye},
          {"Q_0", kTextureDim, kTextureDim, q},      {"vv_0", kTextureDim, kTextureDim, vv}};
}

}  // namespace

// The array starts reflect the capacity: run counts begin at 84 + 4 * 128 = 596 in the small
// layout and at 84 + 4 * 512 = 2132 in the large one. The caller must keep vars within that
// capacity.
Bytes Table(const char* kind, const std::vector<Var>& vars, const std::string& keyword, bool large,
            const std::string& threshold) {
  // Offsets of run lengths, run counts, names, types, parameter count, names and values.
  const std::size_t size = large ? 50264 : 13400, lengths = 84, counts = large ? 2132 : 596,
                    names = large ? 4180 : 1108, types = large ? 36948 : 9300, params = large ? 45140 : 12372,
                    pnames = params + 4, pvalues = large ? 45656 : 12888, fix_a = large ? 41044 : 11348,
                    fix_b = large ? 43092 : 11860;
  // Zero filling ends texts shorter than their slots and leaves unused slots at 0.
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
  // Parameter values are 16 bytes apart, so the keyword has to stay shorter than that to keep
  // clear of the threshold.
  Put(t, pvalues, keyword.data(), keyword.size());
  Put(t, pnames + 16, "thresh", 6);
  Put(t, pvalues + 16, threshold.data(), threshold.size());
  // Elements follow in table order without padding or offsets, so their places depend on the
  // preceding variables. Sizes are not compared with length * runs, which lets tests store
  // mismatches. Raw bytes take precedence over data.
  for (const auto& v : vars) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(v.data.data());
    if (!v.raw.empty())
      t.insert(t.end(), v.raw.begin(), v.raw.end());
    else
      t.insert(t.end(), p, p + v.data.size() * sizeof(float));
  }
  return t;
}

// The first 32 values are layer indices and the other 64 stride pairs, with -1 for unused ones.
// Layers {5, 9} with strides 2 and 1 give v[0] = 5, v[1] = 9, v[32] = 2, v[33] = 1, v[34] = 2 and
// v[35] = 1.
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
  // The inner block carries the number of sub-networks, the outer one 0.
  const Bytes outer = Block("VPR_NET", Block("VPR_NET", subs, std::uint16_t(subnets.size())), 0);
  Bytes file(84, 0);
  Put(file, 0, "morvane", 7);
  // The digest covers the outer block but not the 84-byte header, so it is taken once the nesting
  // is complete and before packing.
  const std::string md5 = STDMD5::Md5Hex(outer);
  Put(file, 20, md5.data(), md5.size());
  file.insert(file.end(), outer.begin(), outer.end());
  return restest::PackModel(file);
}

Bytes TextureModel(const std::vector<float>& bias) {
  std::mt19937 g(7);
  constexpr float kKernels[4][9] = {{0, 0, 0, 0, 1, 0, 0, 0, 0},
                                    {0, 0, 0, -0.5f, 0, 0.5f, 0, 0, 0},
                                    {0, 0, 0, -0.5f, 1, -0.5f, 0, 0, 0},
                                    {0, -0.5f, 0, 0, 0, 0, 0, 0.5f, 0}};
  std::vector<float> kernels(kChannels * 9);
  // Channels come in pairs: o / 2 picks the kernel and o % 2 the sign, so channel 3 is kernel 1
  // negated.
  for (int o = 0; o < kChannels; ++o)
    for (int t = 0; t < 9; ++t)
      kernels[std::size_t(o) * 9 + std::size_t(t)] = (o % 2 ? -1.0f : 1.0f) * kKernels[o / 2][t];
  const std::vector<float> zero(kChannels, 0.0f), one(kChannels, 1.0f);
  std::vector<Var> v = {{"mean", 40, 128, std::vector<float>(128 * 40, 0.0f)},
                        {"var", 40, 128, std::vector<float>(128 * 40, 1.0f)},
                        {"conv1_weight", 9, kChannels, kernels},
                        {"conv1_bias", kChannels, 1, zero},
                        {"bn1_beta", kChannels, 1, zero},
                        {"bn1_gamma", kChannels, 1, one},
                        {"bn1_moving_mean", kChannels, 1, zero},
                        {"bn1_moving_var", kChannels, 1, one}};
  const int rows = kChannels * kFrames * kBands;
  std::vector<float> w(std::size_t(kTextureDim) * std::size_t(rows), 0.0f);
  for (int c = 0; c < kChannels; ++c) {
    // Inputs are flattened by channel, frame, then band. For c = 1 and x = 2, output 22 reads
    // inputs 1282 + 20 y for the 64 frames, and weights of 1 / 64 make that a mean over time.
    for (int x = 0; x < kBands; ++x)
      for (int y = 0; y < kFrames; ++y)
        w[std::size_t(c * kBands + x) * rows + std::size_t((c * kFrames + y) * kBands + x)] = 1.0f / kFrames;
  }
  v.push_back({"speaker_weight", rows, kTextureDim, w});
  v.push_back({"speaker_bias", kTextureDim, 1, bias});
  for (auto& p : Plda(g)) v.push_back(std::move(p));
  return vpr_files::File({vpr_files::Table("MLP_RES_CNN_VETOR_FLOAT", v, "computer", false)});
}

Bytes KeywordResource(const std::string& keyword) {
  return restest::KeywordFile(restest::KeywordLine("1 2,\"ID\":1,\"Keyword\":" + keyword) + "\n");
}

// A refusal is reported in code while res is still allocated, so check code before using built().
Link Load(const char* type, const Bytes& bytes) {
  const ZUV::WREC_RES_SET set = ZUV::MakeResSet(1, type);
  Link l;
  l.res = std::make_unique<ZUV::GeneralResourceLink>(set, "");
  l.code =
      ZUV::Create_ResLoader(ZUV::ResTypeId(type), nullptr)->loadm(*l.res, bytes, set, {}, 0, "qel24vuv06");
  return l;
}

// The entry borrows res, so the Link that owns the object must outlive its use. The zeroed struct
// and the size - 1 limit keep type terminated.
ZUV_VPR_SET Entry(const char* type, const void* res) {
  ZUV_VPR_SET e{};
  e.res = const_cast<void*>(res);
  std::strncpy(e.type, type, sizeof e.type - 1);
  return e;
}

}  // namespace vpr_files
