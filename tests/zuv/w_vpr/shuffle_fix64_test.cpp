// The 8-bit ShuffleNet over 64 bands (type 5), a seeded model in memory and the same model stored by the
// resource writer and built by the speaker-network loader, against a plain integer evaluation written
// from the network's definition: channel-major planes, direct sums, the folded batch normalisation and
// requantisation per value. The weights are kept small enough that no 16-bit sum saturates, which the
// evaluation asserts, so its exact sums stand for the kernels' grouped ones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "tests/zuv/w_vpr/speaker_files.h"
#include "zuv/source/w_vpr/vpr_codes.h"
#include "zuv/source/w_vpr/vpr_shuffle_fix.h"

namespace {

using Plane = std::vector<std::int64_t>;
using Map = std::vector<Plane>;
using Layer = ZUV::VprShuffleLayer<signed char, int>;

// Owns all the storage the network points into: the layers hold raw pointers to these vectors'
// data, so the vectors must not be resized once MakeModel has set the pointers, and the Model must
// outlive any network started on it. Variables are indexed by layer number, with the 16-bit
// weights of layer 0 kept apart in w16.
struct Model {
  std::unique_ptr<ZUV::ShuffleFix64ModelRes> res = std::make_unique<ZUV::ShuffleFix64ModelRes>();
  std::vector<std::vector<signed char>> w8;
  std::vector<std::int16_t> w16;
  std::vector<std::vector<int>> bias;
  std::vector<std::vector<float>> scale, shift;
  std::vector<std::int32_t> mean, var, qweight;
  std::vector<std::uint8_t> qbias;
  ZUV::CnnVectorShuffleFixRes& net() { return res->subnets[0]; }
};

// First layers of the four-layer units that double the channels. The other units between layers 1
// and 48 take two layers each.
constexpr int kDoubling[4] = {1, 9, 21, 41};
// Last layers of the units followed by a band pooling. The pooling after layer 0 is unconditional
// and so is not listed.
constexpr int kPoolAfter[3] = {8, 20, 40};

// Builds 52 layers: layer 0, units over 1 to 48, the transposed convolution 49 and the fully
// connected 50 and 51. The channels double four times, so c0 = 4 ends at 64 and layer 50 takes 128
// inputs, a mean and a deviation per channel. The same seed and sizes give the same draws, so
// inserting or reordering a draw changes every value after it.
std::unique_ptr<Model> MakeModel(std::uint32_t seed, int c0, int emb, int hidden = 32) {
  auto m = std::make_unique<Model>();
  std::mt19937 g(seed);
  auto ri = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); };
  auto rf = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(g); };
  auto& net = m->net();
  net.nlayers = 52;
  m->w8.resize(52);
  m->bias.resize(52);
  m->scale.resize(52);
  m->shift.resize(52);
  m->qweight.assign(52, 6);
  m->qbias.resize(52);
  auto set = [&](int l, int kh, int kw, int in, int out, std::size_t weights) {
    Layer& r = net.layers[l];
    r.kernel_frames = kh, r.kernel_bands = kw;
    // A 3-wide kernel is padded by one on both sides, which keeps the map's size; the 2-wide
    // kernel of layer 49 gets stride 2 and no padding.
    r.pad_frames = kh == 3 ? 1 : 0, r.pad_bands = kw == 3 ? 1 : 0;
    r.stride_frames = 1, r.stride_bands = kw == 2 ? 2 : 1;
    r.in_channels = in, r.out_channels = out;
    m->w8[l].resize(weights);
    // With weights up to 3 in size and inputs up to 127, layer 49 over 64 channels reaches at most
    // 3 * 127 * 64 = 24384, inside 16 bits. With 128 channels the bound is 48768, so there only
    // Check16 shows that the drawn model fits.
    for (auto& v : m->w8[l]) v = static_cast<signed char>(ri(-3, 3));
    m->bias[l].resize(out);
    for (auto& b : m->bias[l]) b = ri(-2000, 2000);
    m->scale[l].resize(out);
    m->shift[l].resize(out);
    for (int c = 0; c < out; ++c) m->scale[l][c] = rf(0.5f, 2.0f), m->shift[l][c] = rf(-0.1f, 0.2f);
    // Chosen so that the shift in Value is never negative: 14 - 6 - 8 = 0 for most layers, and 15
    // - 6 - 9 = 0 for layer 50, whose inputs carry one more fraction bit.
    m->qbias[l] = std::uint8_t(l == 50 ? 15 + ri(0, 2) : 14 + ri(0, 2));
    r.weight = m->w8[l].data();
    r.bias = m->bias[l].data();
    r.bn_scale = m->scale[l].data();
    r.bn_shift = m->shift[l].data();
  };
  set(0, 3, 3, 1, c0, 0);
  m->w16.resize(std::size_t(c0) * 9);
  for (auto& v : m->w16) v = std::int16_t(ri(-100, 100));
  // Must follow set(0, ...), which has just drawn a smaller value for this layer.
  m->qbias[0] = 21;
  int c = c0;
  // Each pass handles one unit and moves l to the start of the next: 1, 5, 7, 9, 13 and so on up
  // to 49. Run walks the layers with the same steps, so a change here needs the same change there.
  for (int l = 1; l < 49;) {
    if (std::find(std::begin(kDoubling), std::end(kDoubling), l) != std::end(kDoubling)) {
      set(l, 3, 3, c, c, std::size_t(c) * 9);
      set(l + 1, 1, 1, c, c, std::size_t(c) * c);
      set(l + 2, 3, 3, c, c, std::size_t(c) * 9);
      set(l + 3, 1, 1, c, c, std::size_t(c) * c);
      // Both branches of such a unit read all c channels and give c each, so joining them doubles
      // the count.
      c *= 2;
      l += 4;
    } else {
      set(l, 3, 3, c / 2, c / 2, std::size_t(c / 2) * 9);
      set(l + 1, 1, 1, c / 2, c / 2, std::size_t(c / 2) * (c / 2));
      if (std::find(std::begin(kPoolAfter), std::end(kPoolAfter), l + 1) != std::end(kPoolAfter))
        net.layers[l + 1].flags[0] = 1;
      l += 2;
    }
  }
  set(49, 1, 2, c, c, std::size_t(2 * c) * c);
  set(50, 1, 1, 2 * c, hidden, std::size_t(2 * hidden) * c);
  set(51, 1, 1, hidden, emb, std::size_t(hidden) * emb);
  // The four poolings are described in the slots just after the 52 layers. They halve the bands
  // from 64 to 32, 16, 8 and 4.
  for (int p = 0; p < 4; ++p) {
    Layer& q = net.layers[52 + p];
    q.kernel_frames = 1, q.kernel_bands = 2, q.stride_frames = 1, q.stride_bands = 2;
  }
  net.npool = 4;
  net.emb_dim = emb;
  net.first_weights = m->w16.data();
  m->mean.resize(64);
  m->var.resize(64);
  // Run forms (value - mean) * var >> 17 from these: a value 20000 above the mean with var 6000
  // gives 120000000 >> 17 = 915.
  for (int d = 0; d < 64; ++d) m->mean[d] = ri(0, 20000), m->var[d] = ri(3000, 6000);
  net.mean = m->mean.data();
  net.var = m->var.data();
  net.qbias = m->qbias.data();
  net.qweight = m->qweight.data();
  m->res->subnet_count = 1;
  m->res->keyword[0] = "computer";
  m->res->thresh[0] = 0.4f;
  return m;
}

// ---- the plain evaluation -----------------------------------------------------------------------------

std::int64_t Check16(std::int64_t v) {
  // This is an expectation and not an assertion, so the evaluation carries on with the exact sum,
  // but the test fails and the message tells a bad model from a wrong kernel.
  EXPECT_TRUE(v >= -32768 && v <= 32767)
      << "a 16-bit sum saturates; the model is outside what this test covers";
  return v;
}

// Gives a0, b0, a1, b1 and so on. b must have at least as many planes as a.
Map Interleave(const Map& a, const Map& b) {
  Map out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    out.push_back(a[i]);
    out.push_back(b[i]);
  }
  return out;
}

// The plain network. h and w are the size of the current map and are shared by all the methods:
// Run sets them, PoolBands halves w, and Depthwise reads planes by them, so a map passed in must
// have exactly that size.
struct Eval {
  const Model& m;
  const ZUV::CnnVectorShuffleFixRes& net;
  int h = 0, w = 0;

  // Turns an integer sum into a normalised float. The sum has qweight + in_bits fraction bits and
  // the bias has qbias, so the sum is shifted up to match before they are added. With qbias 16,
  // weight bits 6 and input bits 8 the shift is 2: a sum of 100 becomes 400, a bias of 1000 makes
  // 1400, and 1400 / 65536 is about 0.0214 before scale and shift. Layer 0 is not shifted, so its
  // in_bits is ignored.
  float Value(int l, std::int64_t sum, int c, int in_bits) const {
    const int s = l == 0 ? 0 : int(m.qbias[l]) - m.qweight[l] - in_bits;
    // The shift is done unsigned so that a negative sum or an overflow wraps instead of being
    // undefined.
    const std::uint32_t shifted = std::uint32_t(std::int32_t(std::uint32_t(sum))) << s;
    const auto aligned = std::int32_t(shifted + std::uint32_t(m.bias[l][c]));
    const float f = float(1.0 / std::ldexp(1.0, m.qbias[l]));
    // One fused step with a single rounding; the tests compare floats for exact equality, so a
    // separate multiply and add could differ in the last bit.
    return std::fmaf(m.scale[l][c], float(aligned) * f, m.shift[l][c]);
  }
  std::int64_t Q(int l, float v) const {
    // Requantises to 8 fraction bits. Taking 1 off negative values before truncating rounds them
    // down: -0.01 gives -2.56 - 1 = -3.56, then -3. An exact step goes one lower: -0.25 gives -65,
    // not -64. Large values stop at the limits, so 0.6 gives 153.6 and then 127.
    int t = int(std::clamp(std::trunc(v >= 0 ? 256.0f * v : 256.0f * v - 1.0f), -128.0f, 127.0f));
    // Even layers and the transposed convolution cut negatives to zero; the odd depthwise layers
    // keep their sign.
    if (l % 2 == 0 || l == 49) t = std::max(t, 0);
    return t;
  }
  Map Depthwise(int l, const Map& in) const {
    Map out;
    for (int c = 0; c < net.layers[l].out_channels; ++c) {
      Plane p(std::size_t(h) * w);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          // No 16-bit check is needed here: nine products of at most 3 * 128 stay within 3456.
          std::int64_t s = 0;
          for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
              const int yy = y + i - 1, xx = x + j - 1;
              // Neighbours outside the map count as zero, so a single frame is convolved with
              // empty rows above and below.
              if (yy >= 0 && yy < h && xx >= 0 && xx < w)
                s += std::int64_t(m.w8[l][std::size_t(c) * 9 + i * 3 + j]) * in[c][std::size_t(yy) * w + xx];
            }
          }
          p[std::size_t(y) * w + x] = Q(l, Value(l, s, c, 8));
        }
      }
      out.push_back(p);
    }
    return out;
  }
  // Mixes the channels at each position separately; row o of the weights holds one weight per
  // input channel.
  Map Pointwise(int l, const Map& in) const {
    const auto& r = net.layers[l];
    Map out;
    for (int o = 0; o < r.out_channels; ++o) {
      Plane p(in[0].size());
      for (std::size_t i = 0; i < p.size(); ++i) {
        std::int64_t s = 0;
        for (int k = 0; k < r.in_channels; ++k)
          s += std::int64_t(m.w8[l][std::size_t(o) * r.in_channels + k]) * in[k][i];
        p[i] = Q(l, Value(l, Check16(s), o, 8));
      }
      out.push_back(p);
    }
    return out;
  }
  void PoolBands(Map& x) {
    for (auto& p : x) {
      Plane q(std::size_t(h) * (w / 2));
      for (int y = 0; y < h; ++y) {
        for (int k = 0; k < w / 2; ++k)
          q[std::size_t(y) * (w / 2) + k] =
              std::max(p[std::size_t(y) * w + 2 * k], p[std::size_t(y) * w + 2 * k + 1]);
      }
      p = q;
    }
    // Only after the loop, since every plane is still laid out with the old width.
    w /= 2;
  }

  std::vector<float> Run(const ZUV::VprLPCC& store, int first, int end) {
    // At most 256 frames are used, counted from first, so of a 300-frame segment the last 44 have
    // no effect.
    h = std::min(end - first, 256), w = 64;
    Plane in(std::size_t(h) * w);
    for (int t = 0; t < h; ++t) {
      for (int d = 0; d < 64; ++d) {
        const std::int64_t y = (std::int64_t(store.get_fb_frame(first + t)[d]) - m.mean[d]) * m.var[d];
        // The product is cut to 32 bits before the shift, which then keeps the sign. After 17 bits
        // are dropped the value lies within 16384 either way, so the narrowing to 16 bits loses
        // nothing.
        const auto wrapped = std::int32_t(std::uint32_t(y));
        in[std::size_t(t) * w + d] = std::int16_t(std::uint16_t(std::uint32_t(wrapped >> 17)));
      }
    }
    Map x;
    for (int o = 0; o < net.layers[0].out_channels; ++o) {
      Plane p(in.size());
      for (int y = 0; y < h; ++y) {
        for (int xx = 0; xx < w; ++xx) {
          std::int64_t s = 0;
          for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
              const int yy = y + i - 1, cc = xx + j - 1;
              if (yy >= 0 && yy < h && cc >= 0 && cc < w)
                s += std::int64_t(m.w16[std::size_t(o) * 9 + i * 3 + j]) * in[std::size_t(yy) * w + cc];
            }
          }
          p[std::size_t(y) * w + xx] = Q(0, Value(0, s, o, 0));
        }
      }
      x.push_back(p);
    }
    PoolBands(x);
    for (int l = 1; l < 49;) {
      if (std::find(std::begin(kDoubling), std::end(kDoubling), l) != std::end(kDoubling)) {
        // Both branches start from the same x, so x may only be replaced once both are done.
        const Map a = Pointwise(l + 1, Depthwise(l, x));
        const Map b = Pointwise(l + 3, Depthwise(l + 2, x));
        Map joined = a;
        joined.insert(joined.end(), b.begin(), b.end());
        // Each half is exactly one branch's output, so the result alternates between the two
        // branches channel by channel.
        const long half = long(joined.size() / 2);
        x = Interleave(Map(joined.begin(), joined.begin() + half), Map(joined.begin() + half, joined.end()));
        l += 4;
      } else {
        const long half = long(x.size() / 2);
        // Only the first half of the channels is convolved; the second half passes through
        // unchanged and takes the even places after interleaving, so the next unit's first half
        // mixes both.
        const Map br = Pointwise(l + 1, Depthwise(l, Map(x.begin(), x.begin() + half)));
        x = Interleave(Map(x.begin() + half, x.end()), br);
        if (net.layers[l + 1].flags[0] != 0) PoolBands(x);
        l += 2;
      }
    }
    // Transposed convolution along the bands.
    const int C = int(x.size());
    // Kernel and stride are both 2, so outputs do not overlap: input band c alone gives output
    // bands 2c and 2c + 1, each from its own row of weights, o * 2 + t. The bias, scale and shift
    // are shared per channel. The width doubles in y only; w is not updated and not read after
    // this.
    Map y(std::size_t(C), Plane(std::size_t(h) * w * 2));
    for (int o = 0; o < C; ++o) {
      for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
          for (int t = 0; t < 2; ++t) {
            std::int64_t s = 0;
            for (int k = 0; k < C; ++k)
              s += std::int64_t(m.w8[49][std::size_t(o * 2 + t) * C + k]) * x[k][std::size_t(r) * w + c];
            y[o][std::size_t(r) * w * 2 + 2 * c + t] = Q(49, Value(49, Check16(s), o, 8));
          }
        }
      }
    }
    // Means fill the first C places and standard deviations the next C, the order layer 50's
    // weights expect.
    std::vector<std::int64_t> stats(std::size_t(2 * C));
    for (int c = 0; c < C; ++c) {
      std::int64_t s = 0;
      for (auto v : y[c]) s += v;
      const float mean = float(double(s) / double(y[c].size()));
      // Doubling gives the statistics 9 fraction bits where the maps have 8, which is why layer 50
      // is called with 9 below. A mean of 10.3 becomes 20, and anything from 63.5 up stops at 127.
      stats[c] =
          std::int64_t(std::clamp(std::trunc(2.0f * mean - (mean < 0 ? 1.0f : 0.0f)), -128.0f, 127.0f));
      float var = 0;
      // Divided by the full count, and summed in storage order with fused steps, because another
      // order could round differently.
      for (auto v : y[c]) var = std::fmaf(float(v) - mean, float(v) - mean, var);
      var /= float(y[c].size());
      stats[C + c] = std::int64_t(std::clamp(std::trunc(2.0f * std::sqrt(var)), -128.0f, 127.0f));
    }
    auto fc = [&](int l, const std::vector<std::int64_t>& v, int in_bits) {
      const auto& r = net.layers[l];
      std::vector<float> out(std::size_t(r.out_channels));
      for (int o = 0; o < r.out_channels; ++o) {
        std::int64_t s = 0;
        for (int k = 0; k < r.in_channels; ++k)
          s += std::int64_t(m.w8[l][std::size_t(o) * r.in_channels + k]) * v[k];
        out[o] = Value(l, s, o, in_bits);
      }
      return out;
    };
    const auto hidden = fc(50, stats, 9);
    std::vector<std::int64_t> q(hidden.size());
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = Q(50, hidden[i]);
    // The last layer's floats are returned as they are, neither requantised nor scaled to unit
    // length.
    return fc(51, q, 8);
  }
};

ZUV::VprLPCC Store(int frames, std::uint32_t seed) {
  return vpr_files::SeededStore(64, 5, frames, seed, 0.6, 0.005, 0.4);
}

ZUV_VPR_SET Entry(const void* res) {
  ZUV_VPR_SET e{};
  e.res = const_cast<void*>(res);
  std::strncpy(e.type, "ZUV_VPR_MLP", sizeof e.type - 1);
  return e;
}

TEST(ShuffleFix64, EqualsThePlainIntegerEvaluation) {
  for (std::uint32_t seed : {1u, 2u}) {
    auto m = MakeModel(seed, 4, 16);
    ZUV::Vpr_ShuffleV2_iVector_fix net;
    const ZUV_VPR_SET set = Entry(m->res.get());
    ASSERT_EQ(net.start(&set, 1), 0);
    EXPECT_EQ(net.get_dim(), 16);
    // One frame leaves only padding above and below, and 300 passes the 256-frame limit.
    for (int frames : {1, 19, 300}) {
      SCOPED_TRACE(frames);
      const auto store = Store(frames, seed * 7 + std::uint32_t(frames));
      std::vector<float> e(16, -1.0f);
      int index = -2;
      ASSERT_EQ(net.flush(&store, "computer", 8, 0, frames, &index, e.data()), 0);
      EXPECT_EQ(index, 0);
      Eval ref{*m, m->net()};
      const auto want = ref.Run(store, 0, frames);
      // Exact equality, not a tolerance: the network must round just as the reference does at each
      // step.
      EXPECT_EQ(e, want);
      // Guards against a model whose outputs are all zero, where the comparison would prove
      // little.
      bool nonzero = false;
      for (float v : want) nonzero = nonzero || v != 0;
      EXPECT_TRUE(nonzero);
      for (float v : e) EXPECT_TRUE(std::isfinite(v));
    }
  }
}

TEST(ShuffleFix64, RefusesMismatchedModelsAndEmptySegments) {
  auto m = MakeModel(3, 2, 8);
  ZUV::Vpr_ShuffleV2_iVector_fix net;
  const ZUV_VPR_SET set = Entry(m->res.get());
  ASSERT_EQ(net.start(&set, 1), 0);
  const auto store = Store(0, 1);
  std::vector<float> e(8, 5.0f);
  int index = 0;
  EXPECT_EQ(net.flush(&store, "computer", 8, 0, 0, &index, e.data()), ZUV::WVPR_ERROR_NO_FEATURE);
  // A refused segment must leave the caller's buffer as it was.
  EXPECT_EQ(e, std::vector<float>(8, 5.0f));
  // Each case breaks one property that start has to check. For example, qbias 3 at layer 12 would
  // need a shift of 3 - 6 - 8 = -11, and layer 50 needs 64 inputs, since 2 channels double to 32
  // and each gives two statistics.
  struct Case {
    const char* what;
    void (*spoil)(Model&);
  } cases[] = {
      {"broken channel chain", [](Model& x) { x.net().layers[6].in_channels += 1; }},
      {"negative alignment", [](Model& x) { x.qbias[12] = 3; }},
      {"first layer not 3 x 3", [](Model& x) { x.net().layers[0].kernel_bands = 5; }},
      {"fully connected width", [](Model& x) { x.net().layers[50].in_channels = 7; }},
      {"missing weights", [](Model& x) { x.net().layers[30].weight = nullptr; }},
      {"too few layers", [](Model& x) { x.net().nlayers = 40; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bad = MakeModel(4, 2, 8);
    c.spoil(*bad);
    const ZUV_VPR_SET b = Entry(bad->res.get());
    EXPECT_EQ(net.start(&b, 1), ZUV::WVPR_ERROR_START_FAIL);
    // The same network had started with dimension 8, so this also shows that a failed start does
    // not leave the earlier model in place.
    EXPECT_EQ(net.get_dim(), 0);
  }
}

// ---- the stored form --------------------------------------------------------------------------------

// The writer's side: reads the variables listed in vars.txt ("name type count", elements in vars.bin in
// that order) and stores them as one sub-network named "computer" in a "ZUV_VPR_MLP" resource for each
// container name given, with poolings after layers 0, 8, 20 and 40 and the split runs before the
// channel-doubling units and the transposed convolution marked as joined with their input.
const char* kWriter = R"PY(
import sys
import numpy as np
from tools.zres import writers
types = {"char": np.int8, "short": np.int16, "int": np.int32, "uchar": np.uint8, "float": np.float32}
raw, at, variables = open("vars.bin", "rb").read(), 0, []
for line in open("vars.txt"):
    name, kind, count = line.split()
    a = np.frombuffer(raw, types[kind], int(count), at)
    at += a.nbytes
    variables.append(writers.variable(name, a))
trailer = writers.speaker_trailer([0, 8, 20, 40], [(1, 2)] * 4, [8, 20, 40, 48])
for container in sys.argv[1:]:
    sub = (variables, {"keyword": "computer", "thresh": "0.4"}, trailer)
    open(container + ".bin", "wb").write(writers.speaker_model(container, [sub], "ZUV_VPR_MLP"))
)PY";

// Put must write the name line and the bytes together: the reader finds each array only by adding
// up the sizes of those before it.
struct Written {
  std::ofstream list, data;
  template <typename T>
  void Put(const std::string& name, const char* type, const std::vector<T>& v) {
    list << name << ' ' << type << ' ' << v.size() << '\n';
    data.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(T)));
  }
};

// The moving statistics and "_gamma" scales the stored form carries beside the folded normalisation; the
// network reads none of them, the loader keeps them.
std::vector<float> Extra(int l, int what, int n) {
  // The values differ by layer, kind and channel, so a mix-up shows: layer 3, kind 1, channel 2
  // gives 3.252.
  std::vector<float> v(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) v[std::size_t(c)] = float(l) + 0.25f * float(what) + 0.001f * float(c);
  return v;
}

// Only this layer is stored with a "_gamma" variable, so the test can check both a layer that has
// one and a layer that does not.
constexpr int kGammaLayer = 3;

// Stores the model's variables as the 64-band stored form names them, runs the writer for each
// container and gives the resources in that order.
std::vector<std::vector<std::uint8_t>> WriteStored(const Model& m,
                                                   const std::vector<std::string>& containers) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running side by side out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("qel_shuffle64_" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    // The streams live in a block of their own so that they are closed, and their data written
    // out, before the script reads the files.
    Written out{std::ofstream(dir / "vars.txt"), std::ofstream(dir / "vars.bin", std::ios::binary)};
    out.Put("mean", "int", m.mean);
    out.Put("var", "int", m.var);
    out.Put("QBias", "uchar", m.qbias);
    out.Put("QWeight", "int", m.qweight);
    out.Put("QOut", "uchar", std::vector<std::uint8_t>(52, 8));
    // The same input fraction bits Run passes to its two fully connected layers: 9 for the
    // statistics, 8 for the hidden values.
    out.Put("Qfc", "uchar", std::vector<std::uint8_t>{9, 8});
    for (int l = 0; l < 52; ++l) {
      const std::string name = (l == 49 ? "dconv" : l >= 50 ? "fc" : "conv") + std::to_string(l);
      const std::string bn = "bn" + std::to_string(l);
      const int out_ch = int(m.bias[std::size_t(l)].size());
      if (l == 0)
        out.Put(name + "_weight", "short", m.w16);
      else
        out.Put(name + "_weight", "char", m.w8[std::size_t(l)]);
      out.Put(name + "_bias", "int", m.bias[std::size_t(l)]);
      out.Put(bn + "_weight", "float", m.scale[std::size_t(l)]);
      out.Put(bn + "_bias", "float", m.shift[std::size_t(l)]);
      out.Put(bn + "_moving_mean", "float", Extra(l, 1, out_ch));
      out.Put(bn + "_moving_var", "float", Extra(l, 2, out_ch));
      if (l == kGammaLayer) out.Put(name + "_gamma", "float", Extra(l, 3, out_ch));
    }
  }
  // The temporary stream closes at the end of this statement, so the script is complete before the
  // command runs.
  std::ofstream(dir / "writer.py") << kWriter;
  std::string command =
      "cd " + dir.string() + " && PYTHONPATH=" + QEL_SOURCE_DIR + " /usr/bin/python3 writer.py";
  // Each name becomes an argument of the script, which writes a file of that name ending in .bin;
  // they are read back below before the directory is removed.
  for (const auto& c : containers) command += " " + c;
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<std::vector<std::uint8_t>> files;
  for (const auto& c : containers) {
    std::ifstream in(dir / (c + ".bin"), std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::remove_all(dir);
  return files;
}

TEST(ShuffleFix64, StoredModelLoadsIntoTheNetwork) {
#ifdef QEL_NO_HOST_PYTHON
  GTEST_SKIP() << "the writer runs on the build machine";
#endif
  // Channels 8 to 128, so that the first fully connected layer is the 256 x 128 of an age and gender
  // container; any other container name fixes it at 1024 x 512, which this model does not fit.
  auto m = MakeModel(5, 8, 16, 128);
  const auto files = WriteStored(*m, {"V2_AGEGDR", "VPR_SPEAKER"});
  ASSERT_EQ(files.size(), 2u);
  // The second container holds the same variables, so the refusal comes from its name alone.
  EXPECT_NE(vpr_files::Load("ZUV_VPR_MLP", files[1]).code, 0);
  const auto link = vpr_files::Load("ZUV_VPR_MLP", files[0]);
  ASSERT_EQ(link.code, 0);
  const auto* model = ZUV::AsShuffleFix64Model(link.built());
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->subnet_count, 1);
  EXPECT_STREQ(model->keyword[0], "computer");
  EXPECT_FLOAT_EQ(model->thresh[0], 0.4f);
  const auto& net = model->subnets[0];
  EXPECT_EQ(net.nlayers, 52);
  EXPECT_EQ(net.npool, 4);
  EXPECT_EQ(net.emb_dim, 16);
  EXPECT_EQ(std::vector<std::int16_t>(net.first_weights, net.first_weights + m->w16.size()), m->w16);
  // 8 channels double four times to 128, and a mean and a deviation for each make 256.
  EXPECT_EQ(net.layers[50].in_channels, 256);
  EXPECT_EQ(net.layers[50].out_channels, 128);
  EXPECT_EQ(net.layers[49].in_channels, 128);
  ASSERT_NE(net.qout, nullptr);
  EXPECT_EQ(net.qfc[0], 9);
  for (int l : {kGammaLayer, 7}) {
    SCOPED_TRACE(l);
    const auto& layer = net.layers[l];
    const int n = layer.out_channels;
    ASSERT_NE(layer.bn_mean, nullptr);
    EXPECT_EQ(std::vector<float>(layer.bn_mean, layer.bn_mean + n), Extra(l, 1, n));
    EXPECT_EQ(std::vector<float>(layer.bn_var, layer.bn_var + n), Extra(l, 2, n));
    if (l == kGammaLayer) {
      EXPECT_EQ(layer.scale_kind, 8);
      ASSERT_NE(layer.gamma, nullptr);
      EXPECT_EQ(std::vector<float>(layer.gamma, layer.gamma + n), Extra(l, 3, n));
    } else {
      EXPECT_EQ(layer.scale_kind, 0);
      EXPECT_EQ(layer.gamma, nullptr);
    }
  }

  ZUV::Vpr_ShuffleV2_iVector_fix network;
  const ZUV_VPR_SET set = Entry(link.built());
  ASSERT_EQ(network.start(&set, 1), 0);
  for (int frames : {23, 300}) {
    SCOPED_TRACE(frames);
    const auto store = Store(frames, 11u + std::uint32_t(frames));
    std::vector<float> e(16, -1.0f);
    int index = -2;
    ASSERT_EQ(network.flush(&store, "computer", 8, 0, frames, &index, e.data()), 0);
    // The reference reads the model in memory while the network runs on the loaded one, so equal
    // results show that storing and loading kept every value the network uses.
    Eval ref{*m, m->net()};
    const auto want = ref.Run(store, 0, frames);
    EXPECT_EQ(e, want);
    EXPECT_NE(std::count(want.begin(), want.end(), 0.0f), std::ptrdiff_t(want.size()));
  }
}

}  // namespace
