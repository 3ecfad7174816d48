// The float ShuffleNet (type 4) from its stored form against a plain evaluation in double precision,
// written from the network's definition: direct convolution sums, no patch matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/zuv/w_vpr/speaker_files.h"
#include "zuv/source/w_vpr/vpr_codes.h"
#include "zuv/source/w_vpr/vpr_shuffle_float.h"

namespace {

using namespace vpr_files;
using Vec = std::vector<float>;
using Map = std::vector<std::vector<double>>;  // channel planes of h x w

// Weights are row-major as [out][in][tap row][tap column]; a depthwise layer has one k x k kernel
// per output. The transposed layer that MakeModel pushes by hand is the exception, with
// [out][tap][in]. The last four vectors hold one batch normalisation value per output, which Bn
// applies after the bias.
struct L {
  int in, out, k;  // input channels the weights span per group (1 for depthwise), outputs, kernel side
  bool depthwise;
  Vec w, bias, scale, shift, mean, var;
};

// Layers stand in evaluation order, and a layer's index is also the number in its stored names and
// in pools, counted from 0.
struct Model {
  std::vector<L> layers;
  Vec mean, var;
  std::vector<int> pools;  // layers a 1 x 2 band pooling follows
};

// Indices of the first layer of the units that double the channels. Such a unit takes four layers
// and an ordinary one two, so MakeModel and Reference must step alike: 1, 5, 7, 9, 13 and so on to
// 47, ending exactly at 49.
const int kUnitsDouble[4] = {1, 9, 21, 41};

// Builds 52 layers: one opening convolution, 48 in units, the transposed convolution and two fully
// connected ones. The generator is shared and braced initialisers are evaluated left to right, so
// a seed and c0 fix the weights; inserting or reordering a draw changes the later ones.
Model MakeModel(std::uint32_t seed, int c0) {
  std::mt19937 g(seed);
  auto make = [&](std::size_t n, float lo, float hi) {
    Vec v(n);
    for (auto& x : v) x = std::uniform_real_distribution<float>(lo, hi)(g);
    return v;
  };
  Model m;
  auto add = [&](int in, int out, int k, bool dw, float range) {
    L l{in,
        out,
        k,
        dw,
        make(std::size_t(out) * (dw ? 1 : in) * k * k, -range, range),
        make(out, -0.1f, 0.1f),
        make(out, 0.6f, 1.4f),
        make(out, -0.2f, 0.2f),
        make(out, -0.1f, 0.1f),
        make(out, 0.5f, 1.5f)};
    m.layers.push_back(l);
  };
  // The input is a single plane of frames by 64 bands, hence one input channel.
  add(1, c0, 3, false, 0.5f);
  int c = c0;
  for (int j = 1; j < 49;) {
    const bool doubling =
        std::find(std::begin(kUnitsDouble), std::end(kUnitsDouble), j) != std::end(kUnitsDouble);
    if (doubling) {
      // Both branches read the full c channels, a 3 x 3 depthwise layer followed by a pointwise
      // one, and their outputs are joined to 2c. Over the four doublings c0 = 4 grows to 64 and c0
      // = 2 to 32.
      add(c, c, 3, true, 0.4f);
      add(c, c, 1, false, 0.5f);
      add(c, c, 3, true, 0.4f);
      add(c, c, 1, false, 0.5f);
      c *= 2;
      j += 4;
    } else {
      // Only half the channels are convolved here while the other half passes through, so the
      // weights span c / 2 and c stays as it is.
      add(c / 2, c / 2, 3, true, 0.4f);
      add(c / 2, c / 2, 1, false, 0.5f);
      j += 2;
    }
  }
  // The transposed convolution: [out][tap][in].
  m.layers.push_back({c, 512, 2, false, make(std::size_t(1024) * c, -0.2f, 0.2f), make(512, -0.1f, 0.1f),
                      make(512, 0.6f, 1.4f), make(512, -0.2f, 0.2f), make(512, -0.1f, 0.1f),
                      make(512, 0.5f, 1.5f)});
  // The 1024 inputs are the means of the 512 transposed-convolution channels followed by their 512
  // deviations.
  add(1024, 512, 1, false, 0.05f);
  add(512, 256, 1, false, 0.08f);
  m.mean = make(64, -0.2f, 0.2f);
  m.var = make(64, 0.5f, 1.5f);
  // These are the last layers of the ordinary units starting at 7, 19, 39 and 47, which is where
  // Reference looks for a pooling. The bands go 64, 32, 16, 8, 4.
  m.pools = {8, 20, 40, 48};
  return m;
}

// Two input variables and six for each of the 52 layers make 314, hence the larger table layout.
Bytes Stored(const Model& m, const std::string& keyword) {
  std::vector<Var> v = {{"mean", 64, 1, m.mean}, {"var", 64, 1, m.var}};
  const int n = int(m.layers.size());
  for (int j = 0; j < n; ++j) {
    const L& l = m.layers[j];
    // Names depend on the position from the end: with 52 layers, 49 is "dconv49", 50 and 51 are
    // "fc50" and "fc51", and the rest are "conv" plus the index.
    const std::string name = (j == n - 3 ? "dconv" : j >= n - 2 ? "fc" : "conv") + std::to_string(j);
    const std::string bn = "bn" + std::to_string(j);
    // The run length comes from the weights present, not from L::in, so a test can store a misfit
    // by resizing w. The division truncates: 3 weights for 2 outputs give a run length of 1.
    const int per_out = int(l.w.size()) / l.out;
    v.push_back({name + "_weight", per_out, l.out, l.w});
    v.push_back({name + "_bias", l.out, 1, l.bias});
    v.push_back({bn + "_weight", l.out, 1, l.scale});
    v.push_back({bn + "_bias", l.out, 1, l.shift});
    v.push_back({bn + "_moving_mean", l.out, 1, l.mean});
    v.push_back({bn + "_moving_var", l.out, 1, l.var});
  }
  Bytes t = Table("MLP_RES_SHUFFLE_FLOAT", v, keyword, true);
  // Strides 2 and 1 halve the bands and keep the frames.
  const Bytes tr = Trailer(m.pools, 2, 1);
  t.insert(t.end(), tr.begin(), tr.end());
  return t;
}

// Normalises with the stored mean and variance, never with statistics of the input, so frames do
// not influence one another here. The 1e-5 belongs inside the root, added to the variance.
double Bn(const L& l, int c, double x) {
  return (x - l.mean[c]) * l.scale[c] / std::sqrt(double(l.var[c]) + 1e-5) + l.shift[c];
}
// The limits are not symmetric: 9.0 becomes 7.9375 while -9.0 becomes -8.0.
double Clamp(double x) { return std::clamp(x, -8.0, 7.9375); }

// A 'same' convolution (stride 1, padding k / 2) of channels [from, from + count) of in.
Map Conv(const Map& in, int from, const L& l, int h, int w) {
  Map out(std::size_t(l.out), std::vector<double>(std::size_t(h) * w));
  const int pad = l.k / 2;
  for (int o = 0; o < l.out; ++o) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        double s = l.bias[o];
        const int cin = l.depthwise ? 1 : l.in;
        for (int c = 0; c < cin; ++c) {
          // A depthwise output reads only the plane of its own index, whereas an ordinary one sums
          // over l.in planes. Both count from the offset from.
          const auto& plane = in[std::size_t(from) + std::size_t(l.depthwise ? o : c)];
          for (int i = 0; i < l.k; ++i) {
            for (int j = 0; j < l.k; ++j) {
              const int yy = y + i - pad, xx = x + j - pad;
              // Taps outside the map are skipped, which equals zero padding. At y = 0 with k = 3
              // the first tap row falls on yy = -1 and adds nothing; with k = 1 the pad is 0 and
              // no tap is skipped.
              if (yy >= 0 && yy < h && xx >= 0 && xx < w)
                s += double(l.w[(std::size_t(o) * cin + c) * l.k * l.k + i * l.k + j]) *
                     plane[std::size_t(yy) * w + xx];
            }
          }
        }
        // The result is already normalised but not yet limited; the caller follows with Apply,
        // whose flags differ between layers.
        out[o][std::size_t(y) * w + x] = Bn(l, o, s);
      }
    }
  }
  return out;
}

// With both flags set, values end in 0 to 7.9375. In the units a depthwise layer is clamped only,
// so negative values reach the pointwise layer, which is clamped and rectified.
void Apply(Map& m, bool clamp, bool relu) {
  for (auto& p : m) {
    for (auto& v : p) {
      if (clamp) v = Clamp(v);
      if (relu) v = std::max(v, 0.0);
    }
  }
}

// The channel shuffle: the result runs a0, b0, a1, b1. Both maps need the same number of channels,
// because b is indexed by a's count.
Map Interleave(const Map& a, const Map& b) {
  Map out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    out.push_back(a[i]);
    out.push_back(b[i]);
  }
  return out;
}

// Evaluates frames [first, end) of the store, cut to the first 256, and returns the 256 outputs of
// the last layer. The input is multiplied by m.var, not divided by it or its root.
std::vector<double> Reference(const Model& m, const ZUV::VprLPCC& store, int first, int end) {
  int h = std::min(end - first, 256), w = 64;
  Map x(1, std::vector<double>(std::size_t(h) * w));
  for (int t = 0; t < h; ++t)
    for (int d = 0; d < 64; ++d)
      x[0][std::size_t(t) * w + d] = (store.get_fb_float(first + t)[d] - m.mean[d]) * m.var[d];
  // The opening layer is rectified without the clamp, unlike the pointwise layers of the units.
  x = Conv(x, 0, m.layers[0], h, w);
  Apply(x, false, true);
  for (int j = 1; j < 49;) {
    const bool doubling =
        std::find(std::begin(kUnitsDouble), std::end(kUnitsDouble), j) != std::end(kUnitsDouble);
    if (doubling) {
      // Both branches start from the same x, so x may be replaced only after b is finished.
      Map a = Conv(x, 0, m.layers[j], h, w);
      Apply(a, true, false);
      a = Conv(a, 0, m.layers[j + 1], h, w);
      Apply(a, true, true);
      Map b = Conv(x, 0, m.layers[j + 2], h, w);
      Apply(b, true, false);
      b = Conv(b, 0, m.layers[j + 3], h, w);
      Apply(b, true, true);
      Map joined = a;
      joined.insert(joined.end(), b.begin(), b.end());
      // Each branch has as many channels as x, so the middle of the joined map is the border
      // between a and b, and the shuffle alternates one channel of each.
      const std::size_t half = joined.size() / 2;
      x = Interleave(Map(joined.begin(), joined.begin() + long(half)),
                     Map(joined.begin() + long(half), joined.end()));
      j += 4;
    } else {
      const std::size_t half = x.size() / 2;
      // The lower half of the channels is convolved and the upper half passes unchanged. The
      // untouched half goes first into Interleave, so it lands on even positions and the new
      // channels on odd ones. Swapping the arguments would feed other channels to the next unit.
      Map br = Conv(x, 0, m.layers[j], h, w);
      Apply(br, true, false);
      br = Conv(br, 0, m.layers[j + 1], h, w);
      Apply(br, true, true);
      x = Interleave(Map(x.begin() + long(half), x.end()), br);
      // j + 1 is the unit's last layer, the index the trailer stores. The maximum is taken over
      // band pairs 2k and 2k + 1 after the shuffle, so both halves are pooled.
      if (std::find(m.pools.begin(), m.pools.end(), j + 1) != m.pools.end()) {
        for (auto& p : x) {
          std::vector<double> q(std::size_t(h) * (w / 2));
          for (int y = 0; y < h; ++y) {
            for (int k = 0; k < w / 2; ++k)
              q[std::size_t(y) * (w / 2) + k] =
                  std::max(p[std::size_t(y) * w + 2 * k], p[std::size_t(y) * w + 2 * k + 1]);
          }
          p = q;
        }
        // Halved only after the loop over the planes, since that loop still addresses them with
        // the old width.
        w /= 2;
      }
      j += 2;
    }
  }
  // Transposed convolution along the bands: output (y, 2x + t) from input (y, x) and tap t.
  const L& d = m.layers[49];
  Map y(512, std::vector<double>(std::size_t(h) * w * 2));
  for (int o = 0; o < 512; ++o) {
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        for (int t = 0; t < 2; ++t) {
          // The stride equals the kernel's two taps, so outputs do not overlap and each depends on
          // a single input column: column 3 gives bands 6 and 7. The four bands left by the
          // poolings become eight.
          double s = d.bias[o];
          for (int i = 0; i < d.in; ++i)
            s += double(d.w[(std::size_t(o) * 2 + t) * d.in + i]) * x[i][std::size_t(r) * w + c];
          y[o][std::size_t(r) * w * 2 + 2 * c + t] = std::max(Bn(d, o, s), 0.0);
        }
      }
    }
  }
  // Statistics over frames and bands together turn a map of any length into 1024 values. The
  // variance divides by the full count, so one frame with its eight bands is enough, and the 1e-5
  // keeps the root above zero for a constant channel.
  std::vector<double> stats(1024);
  for (int c = 0; c < 512; ++c) {
    double s = 0, q = 0;
    for (double v : y[c]) s += v;
    const double mean = s / double(y[c].size());
    for (double v : y[c]) q += (v - mean) * (v - mean);
    stats[c] = mean;
    stats[512 + c] = std::sqrt(q / double(y[c].size()) + 1e-5);
  }
  // Both fully connected layers are rectified, so the embedding has no negative element.
  auto fc = [&](const L& l, const std::vector<double>& in) {
    std::vector<double> out(std::size_t(l.out));
    for (int o = 0; o < l.out; ++o) {
      double s = l.bias[o];
      for (int i = 0; i < l.in; ++i) s += double(l.w[std::size_t(o) * l.in + i]) * in[i];
      out[o] = std::max(Bn(l, o, s), 0.0);
    }
    return out;
  };
  return fc(m.layers[51], fc(m.layers[50], stats));
}

// A float ShuffleNet sub-network of 20 layers, 122 variables: small enough for the smaller table layout.
// Its convolutions have two channels; the fully connected layers have the sizes the kind fixes. Poolings
// follow layers 5 and 9.
Bytes SmallSubnet(bool large_layout, const std::string& thresh = "0.7") {
  constexpr int kLayers = 20;
  std::vector<Var> v = {{"mean", 64, 1, Vec(64, 0.0f)}, {"var", 64, 1, Vec(64, 1.0f)}};
  for (int j = 0; j < kLayers; ++j) {
    const std::string name = (j == 17 ? "dconv" : j >= 18 ? "fc" : "conv") + std::to_string(j);
    const std::string bn = "bn" + std::to_string(j);
    // Every layer before 18 gets nine weights per output, pointwise positions included. The tests
    // only load this network and read its fields; none evaluates it.
    const int out = j == 18 ? 512 : j == 19 ? 256 : 2, per_out = j == 18 ? 1024 : j == 19 ? 512 : 9;
    v.push_back({name + "_weight", per_out, out, Vec(std::size_t(per_out) * out, 0.01f)});
    v.push_back({name + "_bias", out, 1, Vec(out, 0.0f)});
    for (const char* part : {"_weight", "_bias", "_moving_mean", "_moving_var"})
      v.push_back({bn + part, out, 1, Vec(out, 1.0f)});
  }
  Bytes t = Table("MLP_RES_SHUFFLE_FLOAT", v, "computer", large_layout, thresh);
  const Bytes tr = Trailer({5, 9}, 2, 1);
  t.insert(t.end(), tr.begin(), tr.end());
  return t;
}

// The variable count chooses the table layout: a network whose variables fit the smaller layout is stored
// in it (the 52-layer networks above, 314 variables, are stored in the larger one), and the same table
// written in the larger layout is read in the smaller one and refused, never built from misplaced fields.
TEST(ShuffleFloat, TheVariableCountChoosesTheTableLayout) {
  const Link small = Load("ZUV_VPR_MLP", File({SmallSubnet(false)}));
  ASSERT_EQ(small.code, 0);
  const auto* model = ZUV::AsShuffleFloatModel(small.built());
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->subnet_count, 1);
  EXPECT_STREQ(model->keyword[0], "computer");
  const ZUV::CnnVectorShuffleRes& net = model->subnets[0];
  EXPECT_EQ(net.nlayers, 20);
  for (int j = 0; j < 17; ++j) EXPECT_EQ(std::string(net.layers[j].name), "conv" + std::to_string(j));
  EXPECT_STREQ(net.layers[17].name, "dconv17");
  EXPECT_STREQ(net.layers[18].name, "fc18");
  EXPECT_STREQ(net.layers[19].name, "fc19");
  EXPECT_EQ(net.layers[18].in_ch, 1024);
  EXPECT_EQ(net.layers[18].out_ch, 512);
  EXPECT_EQ(net.layers[19].in_ch, 512);
  EXPECT_EQ(net.emb_dim, 256);
  ASSERT_EQ(net.npool, 2);
  // The poolings are listed as entries of their own after the 20 real layers, while pool_after
  // marks the layer each one follows.
  EXPECT_STREQ(net.layers[20].name, "Pooling0");
  EXPECT_STREQ(net.layers[21].name, "Pooling1");
  EXPECT_EQ(net.layers[5].pool_after, 1);
  EXPECT_EQ(net.layers[9].pool_after, 1);
  EXPECT_EQ(Load("ZUV_VPR_MLP", File({SmallSubnet(true)})).code, ZUV::WRES_ERROR_INVALID_RES);
}

// A sub-network's threshold is the float of the whole text of "thresh"; a text that is not wholly a
// number gives 0.
TEST(ShuffleFloat, ThresholdTextIsWhollyANumberOrZero) {
  for (const auto& [text, want] : restest::kThresholdTexts) {
    SCOPED_TRACE(text);
    const Link link = Load("ZUV_VPR_MLP", File({SmallSubnet(false, text)}));
    ASSERT_EQ(link.code, 0);
    const auto* model = ZUV::AsShuffleFloatModel(link.built());
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->thresh[0], want);
  }
}

// Band b is centred on 1 - 0.01 b with noise of deviation 0.5, so band 10 lies around 0.9. Zero
// frames give an empty store.
ZUV::VprLPCC Store(int frames, std::uint32_t seed) {
  return vpr_files::SeededStore(64, 4, frames, seed, 1.0, 0.01, 0.5);
}

TEST(ShuffleFloat, StoredModelMatchesThePlainEvaluation) {
  // Different widths and weights in one resource show that the keyword selects the right
  // sub-network.
  const Model a = MakeModel(1, 4), b = MakeModel(2, 2);
  const Link link = Load("ZUV_VPR_MLP", File({Stored(a, "computer"), Stored(b, "hello")}));
  ASSERT_EQ(link.code, 0);
  ZUV::Vpr_ShuffleV2_iVector net;
  const ZUV_VPR_SET set = Entry("ZUV_VPR_MLP", link.built());
  ASSERT_EQ(net.start(&set, 1), 0);
  EXPECT_EQ(net.get_dim(), 256);
  for (int frames : {1, 23, 300}) {  // 300: the first 256 are used
    SCOPED_TRACE(frames);
    const auto store = Store(frames, std::uint32_t(frames));
    for (auto [keyword, model, want_index] : {std::tuple{"computer", &a, 0}, {"hello", &b, 1}}) {
      // The fillers are values a correct call cannot leave: the embedding is never negative, and
      // an unknown keyword reports -1, not -2.
      Vec e(256, -1.0f);
      int index = -2;
      ASSERT_EQ(net.flush(&store, keyword, int(std::strlen(keyword)), 0, frames, &index, e.data()), 0);
      EXPECT_EQ(index, want_index);
      const auto ref = Reference(*model, store, 0, frames);
      int nonzero = 0;
      for (int i = 0; i < 256; ++i) {
        // The tolerance is absolute up to 1 and relative above it: a reference of 0.2 allows 1e-4,
        // one of 5 allows 5e-4.
        EXPECT_NEAR(e[i], ref[i], 1e-4 * std::max(1.0, std::abs(ref[i]))) << i;
        EXPECT_GE(e[i], 0.0f);
        nonzero += ref[i] > 1e-3;
      }
      // Guards against an empty comparison: if the rectifiers had zeroed the whole embedding, the
      // checks above would pass without testing much.
      EXPECT_GT(nonzero, 10);
    }
  }
  // The stored tables contain no PLDA variables, and the call is expected to leave the pointer
  // null.
  const ZUV::PldaRes* plda = nullptr;
  net.get_plda_res(&plda, 0);
  EXPECT_EQ(plda, nullptr);
}

TEST(ShuffleFloat, RefusalsAndEmptySegments) {
  Model m = MakeModel(3, 2);
  const Link good = Load("ZUV_VPR_MLP", File({Stored(m, "computer")}));
  ASSERT_EQ(good.code, 0);
  ZUV::Vpr_ShuffleV2_iVector net;
  const ZUV_VPR_SET set = Entry("ZUV_VPR_MLP", good.built());
  ASSERT_EQ(net.start(&set, 1), 0);
  const auto store = Store(0, 1);
  Vec e(256, 2.0f);
  int index = 0;
  // A known keyword with no frames is an error, and the output must keep its filler.
  EXPECT_EQ(net.flush(&store, "computer", 8, 0, 0, &index, e.data()), ZUV::WVPR_ERROR_NO_FEATURE);
  EXPECT_EQ(e, Vec(256, 2.0f));
  // An unknown keyword succeeds with index -1 even on the same empty segment, so that answer takes
  // precedence over the missing frames.
  EXPECT_EQ(net.flush(&store, "other", 5, 0, 0, &index, e.data()), 0);
  EXPECT_EQ(index, -1);
  // A pointwise layer whose weights do not fit its channels: loads, but does not fit the network.
  Model bad = m;
  // With c0 = 2, layer 6 maps 2 channels to 2 and has 4 weights; 3 remain.
  bad.layers[6].w.resize(bad.layers[6].w.size() - 1);
  const Link wrong = Load("ZUV_VPR_MLP", File({Stored(bad, "computer")}));
  ASSERT_EQ(wrong.code, 0);
  const ZUV_VPR_SET wrong_set = Entry("ZUV_VPR_MLP", wrong.built());
  EXPECT_EQ(net.start(&wrong_set, 1), ZUV::WVPR_ERROR_START_FAIL);
  // A first fully connected layer of another size is refused by the loader.
  Model fc = m;
  // 100 weights over 512 outputs are stored with a run length of 0.
  fc.layers[50].w.resize(100);
  EXPECT_NE(Load("ZUV_VPR_MLP", File({Stored(fc, "computer")})).code, 0);
  // No model, or a null one.
  EXPECT_EQ(net.start(nullptr, 0), ZUV::WVPR_ERROR_START_FAIL);
  const ZUV_VPR_SET null_set = Entry("ZUV_VPR_MLP", nullptr);
  EXPECT_EQ(net.start(&null_set, 1), ZUV::WVPR_ERROR_START_FAIL);
}

}  // namespace
