// Stored speaker-network resources for the tests: variable tables of float variables, the container
// around keyword sub-networks, and loading them as the resource manager does.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/res_loader/res_set.h"
#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_res/res_loader/res_loader.h"
#include "zuv/source/w_vpr/w_vpr_lpcc.h"

namespace vpr_files {

using Bytes = std::vector<std::uint8_t>;

struct Var {
  std::string name;
  int length, runs;  // elements of a run, number of runs
  std::vector<float> data;
  // Another element type: its name and the elements' bytes; and the variable's fixed-point pair.
  std::string type = "float";
  Bytes raw = {};
  int fix_a = 0, fix_b = 0;
};
template <typename T>
Var TypedVar(const std::string& name, const char* type, int length, int runs, const std::vector<T>& values,
             int fix_a = 0, int fix_b = 0) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(values.data());
  return {name, length, runs, {}, type, Bytes(p, p + values.size() * sizeof(T)), fix_a, fix_b};
}

// A variable table (13400 bytes for 128 variables, or the 50264-byte layout for 512 when `large`), its
// "keyword" and "thresh", then the elements.
Bytes Table(const char* kind, const std::vector<Var>& vars, const std::string& keyword, bool large,
            const std::string& threshold = "0.7");
// 96 int32: the layers a pooling follows with (band, frame) strides, and no concatenation marks.
Bytes Trailer(const std::vector<int>& pool_layers, int band_stride, int frame_stride);
using restest::Block;
// The packed, scrambled resource of these sub-block data (each a table, for the ShuffleNet kinds with
// its trailer).
Bytes File(const std::vector<Bytes>& subnets);

// A type-1 speaker network designed, not trained: one 3 x 3 convolution of 8 channels (frames by bands)
// giving the level, the slope and the curvature across bands and the slope across frames, each with both
// signs, so that after the ReLU a channel pair holds the positive and the negative part; mean pooling
// halves frames and bands, and the speaker layer (plus `bias`) averages each channel's band over time.
// The embedding is the segment's profile of level deviation, spectral ripple and change, channel by
// channel and band by band. Its PLDA back end is seeded: vv near the identity, no centring, P = I and
// Q = -I / 2, so that a score is 2 a.b - (|a|^2 + |b|^2) / 2 of the normalised, transformed vectors.
// The sub-network is named "computer".
inline constexpr int kTextureDim = 160;
Bytes TextureModel(const std::vector<float>& bias);
// A keyword resource of one line that names `keyword`.
Bytes KeywordResource(const std::string& keyword);

struct Link {
  std::unique_ptr<ZUV::GeneralResourceLink> res;
  int code = -1;
  const void* built() const { return res->built<ZUV::ResObject>(); }
};
Link Load(const char* type, const Bytes& bytes);
ZUV_VPR_SET Entry(const char* type, const void* res);

// A feature store of `frames` frames of `bands` Q14 values for network `type`: band b holds
// level - slope * b plus seeded Gaussian noise of deviation `sigma`.
inline ZUV::VprLPCC SeededStore(int bands, int type, int frames, std::uint32_t seed, double level,
                                double slope, double sigma) {
  ZUV::VprLPCC s(bands, type);
  std::mt19937 g(seed);
  std::normal_distribution<double> noise(0, sigma);
  for (int t = 0; t < frames; ++t) {
    std::vector<std::int32_t> f(static_cast<std::size_t>(bands));
    for (int b = 0; b < bands; ++b) f[std::size_t(b)] = std::int32_t((level - slope * b + noise(g)) * 16384);
    s.push(f.data());
  }
  return s;
}

}  // namespace vpr_files
