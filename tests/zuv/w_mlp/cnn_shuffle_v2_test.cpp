// The float network of the default unit sequence, loaded from its file, against a whole-sequence
// evaluation written here in double precision. Every layer sees the sequence as one: a depthwise layer
// that looks one step ahead has one zero step before the first, one that does not has two; a split unit
// whose branch looks ahead passes its other channels through one step late, so both stay aligned. The
// stream sees 33 zero steps before the first frame and drops its first 32 outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tests/zuv/w_mlp/drive.h"
#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/source/w_mlp/cnn_float_net.h"
#include "zuv/source/w_mlp/w_mlp.h"

namespace ZUV {
namespace {

constexpr int kFea = 8, kStates = 6, kEmbed = 8;
constexpr int kLeadingZeros = 33, kDropped = 32;

struct Rec {
  int in, out, kh, kw, ph, pw, sh, rc, sp;
  enum Kind { kDense, kDepthwise, kDeconv } kind;
  bool shuffled = false, pooled = false;  // pooled: the unit ends with a maximum over feature pairs
  std::vector<float> w, b;
  std::vector<std::int16_t> shuffle;  // destination of each channel
};

struct Model {
  std::vector<Rec> recs;
  std::vector<float> mean, var, pri;

  // A look-ahead in the branch of unit lookahead_unit (none for -1); with pool, the first two-stage unit
  // pools its map.
  explicit Model(unsigned seed, int lookahead_unit = 2, bool pool = true) {
    std::mt19937 g(seed);
    auto uni = [&](double lo, double hi) { return float(std::uniform_real_distribution<double>(lo, hi)(g)); };
    int unit = 0;
    auto dw = [&](int c, int sh, int sp, bool ahead) {
      recs.push_back({c, c, 3, 3, 1, 1, sh, ahead ? 1 : 0, sp, Rec::kDepthwise});
    };
    auto pw = [&](int in, int out) { recs.push_back({in, out, 1, 1, 0, 0, 1, 0, 0, Rec::kDense}); };
    auto shuffled = [&](int n) {
      Rec& r = recs.back();
      r.shuffled = true;
      r.shuffle.resize(n);
      std::iota(r.shuffle.begin(), r.shuffle.end(), std::int16_t{0});
      std::shuffle(r.shuffle.begin(), r.shuffle.end(), g);
    };
    auto dbl = [&](int c) {
      dw(c, 2, 0, false), pw(c, c), dw(c, 2, 0, false), pw(c, c), shuffled(2 * c), ++unit;
    };
    auto single = [&](int h) { dw(h, 1, h, unit == lookahead_unit), pw(h, h), shuffled(2 * h), ++unit; };
    auto twice = [&](int h) {
      dw(h, 1, h, false), pw(h, h), dw(h, 1, h, false), pw(h, h), shuffled(2 * h), ++unit;
    };
    recs.push_back({1, 2, 3, 3, 1, 0, 1, 0, 0, Rec::kDense});
    dbl(2), single(2), single(2);
    dbl(4), single(4), twice(4);
    recs.back().pooled = pool;
    single(4);
    dbl(8), single(8), single(8), twice(8), single(8), single(8), twice(8);
    for (int i = 0; i < 5; ++i) single(8);
    dbl(16), single(16);
    recs.push_back({32, kEmbed, 1, 1, 0, 0, 1, 0, 0, Rec::kDense});
    recs.push_back({kEmbed, kEmbed, 1, 1, 0, 0, 1, 0, 0, Rec::kDeconv});
    recs.push_back({kEmbed, kStates, 1, 1, 0, 0, 1, 0, 0, Rec::kDense});
    for (Rec& r : recs) {
      const int taps = r.kh * r.kw;
      const std::size_t n =
          r.kind == Rec::kDepthwise ? std::size_t(r.out) * taps : std::size_t(r.out) * r.in * taps;
      const double a = r.kind == Rec::kDepthwise ? 0.9 : 3.2 / std::sqrt(double(r.in * taps));
      r.w.resize(n), r.b.resize(r.out);
      for (float& w : r.w) w = uni(-a, a);
      for (float& b : r.b) b = uni(-0.1, 0.1);
    }
    for (int j = 0; j < kFea; ++j) mean.push_back(uni(-0.5, 0.5)), var.push_back(uni(0.5, 1.5));
    for (int s = 0; s < kStates; ++s) pri.push_back(uni(-3.0, 0.0));
  }

  // The stored form: the layer text and the variables.
  std::vector<std::uint8_t> File() const {
    using restest::MakeVar;
    std::vector<restest::Var> vars = {MakeVar("mean", "float", 1, kFea, mean),
                                      MakeVar("var", "float", 1, kFea, var),
                                      MakeVar("pri", "float", 1, kStates, pri)};
    std::string text;
    for (std::size_t k = 0; k < recs.size(); ++k) {
      const Rec& r = recs[k];
      const std::string name = "conv" + std::to_string(k);
      text += "layer { name: " + name + " num_output: " + std::to_string(r.out) +
              " kernel_h: " + std::to_string(r.kh) + " kernel_w: " + std::to_string(r.kw) +
              " pad_h: " + std::to_string(r.ph) + " pad_w: " + std::to_string(r.pw) +
              " stride_h: " + std::to_string(r.sh) + " right_context: " + std::to_string(r.rc) +
              " slice_point: " + std::to_string(r.sp) + " }\n";
      const int rows = r.kind == Rec::kDepthwise ? r.kh * r.kw
                       : r.kind == Rec::kDeconv  ? r.in
                                                 : r.in * r.kh * r.kw;
      vars.push_back(MakeVar(name + "_weight", "float", rows, int(r.w.size()) / rows, r.w));
      vars.push_back(MakeVar(name + "_bias", "float", 1, r.out, r.b));
      if (r.shuffled) {
        text += "layer { name: shuffle" + std::to_string(k) + " }\n";
        vars.push_back(MakeVar("shuffle" + std::to_string(k), "short", 1, int(r.shuffle.size()), r.shuffle));
      }
      if (r.pooled) text += "layer { name: pool0 kernel_h: 2 stride_h: 2 }\n";
    }
    return restest::ModelFile("MLP_RES_CNN_SHUFFLE_FLOAT_V2", vars, text);
  }
};

// ---- the whole-sequence evaluation ----

struct Seq {
  int T, C, F;
  std::vector<double> v;
  Seq(int t, int c, int f) : T(t), C(c), F(f), v(std::size_t(t) * c * f, 0.0) {}
  double at(int t, int c, int f) const {
    return t < 0 || t >= T || f < 0 || f >= F ? 0.0 : v[(std::size_t(t) * C + c) * F + f];
  }
  double& ref(int t, int c, int f) { return v[(std::size_t(t) * C + c) * F + f]; }
};

// Output step t reads input steps t - lead .. t - lead + kw - 1.
Seq Conv(const Rec& r, const Seq& x, int lead) {
  const int T = x.T + lead - (r.kw - 1), F = (x.F + 2 * r.ph - r.kh) / r.sh + 1;
  Seq y(T, r.out, F);
  for (int t = 0; t < T; ++t) {
    for (int o = 0; o < r.out; ++o) {
      for (int f = 0; f < F; ++f) {
        double a = r.b[o];
        const int c0 = r.kind == Rec::kDepthwise ? o : 0, c1 = r.kind == Rec::kDepthwise ? o + 1 : x.C;
        for (int c = c0; c < c1; ++c) {
          for (int u = 0; u < r.kh; ++u) {
            for (int w = 0; w < r.kw; ++w) {
              const std::size_t at = r.kind == Rec::kDepthwise
                                         ? std::size_t(o * r.kh + u) * r.kw + w
                                         : (std::size_t(o * x.C + c) * r.kh + u) * r.kw + w;
              a += r.w[at] * x.at(t - lead + w, c, f * r.sh - r.ph + u);
            }
          }
        }
        y.ref(t, o, f) = a;
      }
    }
  }
  return y;
}

Seq Clamped(Seq x, bool leaky) {
  for (double& v : x.v) {
    v = std::clamp(v, -8.0, 7.9375);
    if (leaky && v < 0) v *= 0.125;
  }
  return x;
}

Seq Slice(const Seq& x, int first, int count, int T) {
  Seq y(T, count, x.F);
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < count; ++c)
      for (int f = 0; f < x.F; ++f) y.ref(t, c, f) = x.at(t, first + c, f);
  return y;
}

Seq Join(const Seq& a, const Seq& b) {
  Seq y(a.T, a.C + b.C, a.F);
  for (int t = 0; t < a.T; ++t) {
    for (int f = 0; f < a.F; ++f) {
      for (int c = 0; c < a.C; ++c) y.ref(t, c, f) = a.at(t, c, f);
      for (int c = 0; c < b.C; ++c) y.ref(t, a.C + c, f) = b.at(t, c, f);
    }
  }
  return y;
}

// The maximum over feature pairs, then the leaky rectifier once more.
Seq PooledPairs(const Seq& x) {
  Seq y(x.T, x.C, (x.F + 1) / 2);
  for (int t = 0; t < x.T; ++t) {
    for (int c = 0; c < x.C; ++c) {
      for (int j = 0; j < y.F; ++j) {
        const double v =
            2 * j + 1 < x.F ? std::max(x.at(t, c, 2 * j), x.at(t, c, 2 * j + 1)) : x.at(t, c, 2 * j);
        y.ref(t, c, j) = v < 0 ? v * 0.125 : v;
      }
    }
  }
  return y;
}

Seq Shuffled(const Rec& r, const Seq& x) {
  Seq y(x.T, x.C, x.F);
  for (int t = 0; t < x.T; ++t)
    for (int c = 0; c < x.C; ++c)
      for (int f = 0; f < x.F; ++f) y.ref(t, r.shuffle[c], f) = x.at(t, c, f);
  return y;
}

// Log-posterior plus prior, times 256, for every output step of the input rows.
std::vector<std::vector<double>> Reference(const Model& m, const Seq& input) {
  const auto& R = m.recs;
  auto dw = [&](const Seq& x, int k) { return Clamped(Conv(R[k], x, R[k].rc == 1 ? 1 : 2), false); };
  auto pw = [&](const Seq& x, int k) { return Clamped(Conv(R[k], x, 0), true); };
  Seq x = Clamped(Conv(R[0], input, 0), true);
  int k = 1;
  const char* units = "DSSDSTSDSSTSSTSSSSSDS";
  for (const char* u = units; *u; ++u) {
    if (*u == 'D') {
      x = Shuffled(R[k + 3], Join(pw(dw(x, k), k + 1), pw(dw(x, k + 2), k + 3)));
      k += 4;
      continue;
    }
    const int h = R[k].sp, last = *u == 'T' ? k + 3 : k + 1;
    Seq branch = pw(dw(Slice(x, 0, h, x.T), k), k + 1);
    if (*u == 'T') branch = pw(dw(branch, k + 2), k + 3);
    const Seq joined = Join(branch, Slice(x, h, x.C - h, branch.T));
    x = Shuffled(R[last], R[last].pooled ? PooledPairs(joined) : joined);
    k = last + 1;
  }
  const Seq e = Conv(R[k], x, 0);
  Seq d(e.T, kEmbed, 1);
  for (int t = 0; t < e.T; ++t) {
    for (int c = 0; c < kEmbed; ++c) {
      double a = R[k + 1].b[c];
      for (int q = 0; q < kEmbed; ++q) a += e.at(t, q, 0) * R[k + 1].w[q * kEmbed + c];
      d.ref(t, c, 0) = a;
    }
  }
  const Seq o = Conv(R[k + 2], Clamped(d, false), 0);
  std::vector<std::vector<double>> out(o.T, std::vector<double>(kStates));
  for (int t = 0; t < o.T; ++t) {
    for (int s = 0; s < kStates; ++s) out[t][s] = o.at(t, s, 0);
    out[t] = test::SoftmaxScores(out[t], m.pri);
  }
  return out;
}

test::FeatureFrames Frames(int count, unsigned seed) { return test::SeededFrames(count, seed, kFea, 30000); }

// The scores of each frame: the reference's outputs after the dropped ones, over the zero steps before
// the frames, the frames and zeros after them.
std::vector<std::vector<double>> Want(const Model& m, const std::vector<std::vector<std::int32_t>>& frames) {
  const int n = int(frames.size());
  Seq input(kLeadingZeros + n + 48, 1, kFea);
  for (int t = 0; t < n; ++t)
    for (int j = 0; j < kFea; ++j)
      input.ref(kLeadingZeros + t, 0, j) = double(m.var[j]) * (frames[t][j] / 16384.0 - m.mean[j]);
  auto all = Reference(m, input);
  return {all.begin() + kDropped, all.begin() + kDropped + n};
}

class CnnShuffleV2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    res_ = Load(model_);
    ASSERT_NE(res_, nullptr);
    ASSERT_EQ(res_->conv_num, 60);
    ASSERT_EQ(res_->pool_num, 1);
    ASSERT_EQ(net_.Restart(res_), 0);
  }
  const CNNMemResFloat* Load(const Model& m) { return net_.Load(m.File()); }

  test::Rig<CNNMemResFloat> net_{7, kStates};
  Model model_{5};
  const CNNMemResFloat* res_ = nullptr;
};

TEST_F(CnnShuffleV2Test, ScoresAreNearAWholeSequenceEvaluation) {
  // Every remainder of a batch at the flush, one after another on one instance: a flush leaves nothing
  // behind for the next utterance.
  double max_error = 0;
  for (int count : {1, 8, 9, 30, 43, 68, 2}) {
    const auto frames = Frames(count, 60 + count);
    const auto want = Want(model_, frames);
    const auto got = net_.Drive(frames);
    ASSERT_EQ(got.size(), frames.size()) << count;
    const auto [worst, spread] = test::Gap(got, want);
    EXPECT_LE(worst, 1.5) << count;
    max_error = std::max(max_error, worst);
    if (count > 8) {
      EXPECT_GT(spread, 100) << count;  // the scores follow the input
    }
  }
  RecordProperty("max_error", std::to_string(max_error));
  net_.inst().flush();  // nothing pushed: nothing scored
  const std::int16_t* got[4];
  EXPECT_EQ(net_.inst().read_mlp_fea(got, 4), 0);
}

TEST_F(CnnShuffleV2Test, StartsCleanAfterAStop) {
  const auto frames = Frames(21, 3);
  std::vector<std::vector<std::int16_t>> first;
  for (std::size_t n = 1; n <= frames.size(); ++n) {  // stopped in every state of the stream
    ASSERT_EQ(net_.Restart(res_), 0);
    const std::vector<std::vector<std::int32_t>> part(frames.begin(), frames.begin() + std::ptrdiff_t(n));
    for (const auto& f : part) net_.inst().decode({net_.inst().next_index(), f.data()});
  }
  ASSERT_EQ(net_.Restart(res_), 0);
  first = net_.Drive(frames);
  ASSERT_EQ(net_.Restart(res_), 0);
  EXPECT_EQ(net_.Drive(frames), first);
}

// Without the look-ahead the branch and its passed-through channels are aligned without a delay (and
// without the pooling); a model whose units do not chain, or that is one record short, is refused.
TEST_F(CnnShuffleV2Test, UnitsWithoutLookAheadAndModelsThatDoNotChain) {
  const Model plain(9, -1, false);
  const auto* res = Load(plain);
  ASSERT_NE(res, nullptr);
  ASSERT_EQ(net_.Restart(res), 0);
  const auto frames = Frames(27, 4);
  const auto want = Want(plain, frames);
  const auto got = net_.Drive(frames);
  ASSERT_EQ(got.size(), frames.size());
  for (std::size_t t = 0; t < got.size(); ++t)
    for (int s = 0; s < kStates; ++s) EXPECT_NEAR(got[t][s], want[t][s], 1.5) << t << " " << s;

  auto refused = [&](const Model& m) {
    const auto* r = Load(m);
    if (r == nullptr) return true;
    DecoderCNNFloatShuffleV2 net;
    return !net.start_imp(r);
  };
  Model short_one(9);
  short_one.recs.pop_back();
  EXPECT_TRUE(refused(short_one));
  Model split(9);  // the second unit's branch reads more channels than carry their history
  split.recs[5].sp = 3, split.recs[5].in = split.recs[5].out = 3;
  split.recs[5].w.resize(27), split.recs[5].b.resize(3);
  EXPECT_TRUE(refused(split));
  EXPECT_FALSE(refused(Model(9)));
}

// Models with random damage to their geometry, channel counts, slice points and shuffle tables: each is
// refused, or runs and gives one score frame a push.
TEST_F(CnnShuffleV2Test, DamagedModelsAreRefusedOrRun) {
  std::mt19937 g(77);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); };
  int ran = 0, refused = 0;
  for (int trial = 0; trial < 60; ++trial) {
    Model m(100 + trial, pick(-1, 5), pick(0, 1) == 1);
    for (int d = pick(1, 3); d > 0; --d) {
      Rec& r = m.recs[std::size_t(pick(0, int(m.recs.size()) - 1))];
      switch (pick(0, 7)) {
        case 0:
          r.kh = pick(1, 5);
          break;
        case 1:
          r.kw = pick(1, 4);
          break;
        case 2:
          r.pw = pick(0, 2), r.ph = pick(0, 2);
          break;
        case 3:
          r.sh = pick(0, 3);
          break;
        case 4:
          r.rc = pick(0, 1);
          break;
        case 5:
          r.sp = pick(0, 2 * r.out);
          break;
        case 6:
          r.out = pick(1, 2 * r.out), r.b.resize(r.out, 0.1f);
          break;
        default:
          if (r.shuffled)
            r.shuffle.assign(std::size_t(pick(1, int(r.shuffle.size()) + 2)), std::int16_t(pick(0, 99)));
      }
      // The weights follow the new shape now and then; otherwise they no longer fit it.
      const std::size_t taps = std::size_t(r.kh) * r.kw;
      if (pick(0, 1) == 1) r.w.assign(r.kind == Rec::kDepthwise ? r.out * taps : r.out * r.in * taps, 0.05f);
    }
    if (pick(0, 9) == 0) m.recs.resize(std::size_t(pick(1, int(m.recs.size()))));
    const auto* res = Load(m);
    if (res == nullptr) {
      ++refused;
      continue;
    }
    if (net_.Restart(res) != 0) {
      ++refused;
      continue;
    }
    ++ran;
    const auto frames = Frames(pick(1, 40), trial);
    EXPECT_EQ(net_.Drive(frames).size(), frames.size()) << trial;
  }
  EXPECT_GT(ran, 5);
  EXPECT_GT(refused, 5);
  RecordProperty("ran", ran);
}

}  // namespace
}  // namespace ZUV
