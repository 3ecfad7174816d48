// The float convolutional network against a whole-sequence evaluation written here in double precision:
// a time-and-feature convolution with feature pooling, a causal two-step convolution that streams its
// look-back through the layer history, a transposed convolution and a full-width output layer.
#include "zuv/source/w_mlp/cnn_float_net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "tests/zuv/w_mlp/drive.h"
#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/source/w_mlp/w_mlp.h"

namespace ZUV {
namespace {

constexpr int kFea = 8, kStates = 5;

std::vector<float> Uniform(std::mt19937& g, std::size_t n, float lo, float hi) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(g);
  return v;
}

struct Model {
  std::vector<float> mean, var, pri, w1, b1, w2, b2, w3, b3, w4, b4;
  std::vector<restest::Var> vars;
  std::string text =
      "layer { name: conv1 num_output: 3 kernel_h: 3 pad_h: 1 kernel_w: 3 }"
      "layer { name: pool1 kernel_h: 2 stride_h: 2 }"
      "layer { name: conv2 num_output: 4 kernel_h: 3 pad_h: 1 kernel_w: 2 dilation_w_right: 0 }"
      "layer { name: conv3 num_output: 4 }"
      "layer { name: conv4 num_output: 5 kernel_h: 4 }";
};

// Each weight table holds outputs times inputs per output: conv1 3 x (3 x 3) = 27, conv2 4 x (3
// channels x 3 x 2) = 72, conv3 4 x 4, and conv4 5 x (4 channels x 4 pooled features) = 80.
// Reference indexes these same tables.
Model MakeModel() {
  std::mt19937 g(21);
  Model m;
  m.mean = Uniform(g, kFea, -0.5f, 0.5f);
  m.var = Uniform(g, kFea, 0.5f, 1.5f);
  m.pri = Uniform(g, kStates, -3.0f, 0.0f);
  m.w1 = Uniform(g, 3 * 9, -0.6f, 0.6f), m.b1 = Uniform(g, 3, -0.2f, 0.2f);
  m.w2 = Uniform(g, 4 * 18, -0.5f, 0.5f), m.b2 = Uniform(g, 4, -0.2f, 0.2f);
  m.w3 = Uniform(g, 4 * 4, -0.8f, 0.8f), m.b3 = Uniform(g, 4, -0.2f, 0.2f);
  m.w4 = Uniform(g, 5 * 16, -0.8f, 0.8f), m.b4 = Uniform(g, 5, -0.5f, 0.5f);
  using restest::MakeVar;
  // Order matters to ModelsWhoseLayersDoNotChainAreRefused, which replaces conv2_weight at index 5
  // and conv4_weight at index 9 by position.
  m.vars = {MakeVar("mean", "float", 1, kFea, m.mean),  MakeVar("var", "float", 1, kFea, m.var),
            MakeVar("pri", "float", 1, kStates, m.pri), MakeVar("conv1_weight", "float", 9, 3, m.w1),
            MakeVar("conv1_bias", "float", 1, 3, m.b1), MakeVar("conv2_weight", "float", 18, 4, m.w2),
            MakeVar("conv2_bias", "float", 1, 4, m.b2), MakeVar("conv3_weight", "float", 4, 4, m.w3),
            MakeVar("conv3_bias", "float", 1, 4, m.b3), MakeVar("conv4_weight", "float", 16, 5, m.w4),
            MakeVar("conv4_bias", "float", 1, 5, m.b4)};
  return m;
}

// Negative values keep an eighth of their size: -2 becomes -0.25.
double Leaky(double v) { return v < 0 ? v * 0.125 : v; }

// Scores of every frame: frame t is centred in conv1's window, which reaches one frame back (zero before
// the first) and one ahead (zero after the last).
std::vector<std::vector<double>> Reference(const Model& m,
                                           const std::vector<std::vector<std::int32_t>>& frames) {
  const int n = int(frames.size());
  // An input of 16384 counts as 1.0, and var multiplies rather than divides: input 8192, mean 0.1
  // and var 1.2 give 1.2 x (0.5 - 0.1) = 0.48. A frame outside the utterance gives 0 after
  // normalisation, not a normalised zero input.
  auto x = [&](int t, int j) {
    return t < 0 || t >= n ? 0.0 : double(m.var[j]) * (frames[t][j] / 16384.0 - m.mean[j]);
  };
  // conv1, leaky, pooled over feature pairs: 3 x 4 per frame.
  std::vector<std::vector<double>> c1(n, std::vector<double>(12));
  for (int t = 0; t < n; ++t) {
    for (int o = 0; o < 3; ++o) {
      double full[kFea];
      for (int f = 0; f < kFea; ++f) {
        double a = m.b1[o];
        // Feature offset u is the outer index and time offset v the inner one; v = 0, 1, 2 are
        // frames t - 1, t, t + 1. Features past either edge add nothing, which is zero padding by
        // 1.
        for (int u = 0; u < 3; ++u)
          for (int v = 0; v < 3; ++v)
            if (f + u - 1 >= 0 && f + u - 1 < kFea) a += m.w1[o * 9 + u * 3 + v] * x(t + v - 1, f + u - 1);
        full[f] = Leaky(a);
      }
      // Pairs (0,1), (2,3), (4,5), (6,7) reduce 8 features to 4. Leaky is increasing, so taking
      // the maximum before or after it gives the same value.
      for (int f = 0; f < 4; ++f) c1[t][o * 4 + f] = std::max(full[2 * f], full[2 * f + 1]);
    }
  }
  std::vector<std::vector<double>> out(n, std::vector<double>(kStates));
  for (int t = 0; t < n; ++t) {
    double c2[4][4], c3[4][4];
    for (int o = 0; o < 4; ++o) {
      for (int f = 0; f < 4; ++f) {
        double a = m.b2[o];
        for (int c = 0; c < 3; ++c) {
          for (int u = 0; u < 3; ++u) {
            // v = 0 is the frame before and v = 1 the current one, so nothing ahead of t is read.
            // At t = 0 just v = 1 contributes, which matches a zeroed layer history at the start
            // of an utterance.
            for (int v = 0; v < 2; ++v)
              if (f + u - 1 >= 0 && f + u - 1 < 4 && t + v - 1 >= 0)
                a += m.w2[o * 18 + c * 6 + u * 2 + v] * c1[t + v - 1][c * 4 + f + u - 1];
          }
        }
        c2[o][f] = Leaky(a);
      }
    }
    for (int o = 0; o < 4; ++o) {
      for (int f = 0; f < 4; ++f) {
        double a = m.b3[o];
        // The transposed table is indexed input first (q * 4 + o), unlike the other layers, whose
        // output index comes first. At 4 x 4 a swapped index would stay within bounds and show up
        // just as wrong scores.
        for (int q = 0; q < 4; ++q) a += m.w3[q * 4 + o] * c2[q][f];
        c3[o][f] = a;  // no activation after the transposed convolution
      }
    }
    for (int s = 0; s < kStates; ++s) {
      double a = m.b4[s];
      for (int c = 0; c < 4; ++c)
        for (int f = 0; f < 4; ++f) a += m.w4[s * 16 + c * 4 + f] * c3[c][f];
      out[t][s] = a;
    }
    out[t] = test::SoftmaxScores(out[t], m.pri);
  }
  return out;
}

test::FeatureFrames Frames(int count, unsigned seed) { return test::SeededFrames(count, seed, kFea, 30000); }

// A projected shortcut: conv1's output is projected (1 x 1) and added to conv2's output. The sum reads the
// projection its pass saved before (its own in the first pass): a residual from the block before.
struct ShortcutModel {
  std::vector<float> mean, var, pri, w1, b1, p1, pb1, w2, b2, w3, b3, w4, b4;
  std::vector<restest::Var> vars;
  // pool1 carries no window or stride here and the reference keeps all 8 features after it, so
  // conv4 spans 8 features and takes 4 x 8 = 32 weights per output, against 16 in Model.
  std::string text =
      "layer { name: conv1 num_output: 3 kernel_h: 3 pad_h: 1 kernel_w: 3 }"
      "layer { name: prj1 num_output: 3 }"
      "layer { name: pool1 }"
      "layer { name: conv2 num_output: 3 kernel_h: 3 pad_h: 1 kernel_w: 2 dilation_w_right: 0 }"
      "layer { name: sum1 }"
      "layer { name: conv3 num_output: 4 }"
      "layer { name: conv4 num_output: 5 kernel_h: 8 }";
};

ShortcutModel MakeShortcutModel() {
  std::mt19937 g(23);
  ShortcutModel m;
  m.mean = Uniform(g, kFea, -0.5f, 0.5f), m.var = Uniform(g, kFea, 0.5f, 1.5f);
  m.pri = Uniform(g, kStates, -3.0f, 0.0f);
  m.w1 = Uniform(g, 27, -0.6f, 0.6f), m.b1 = Uniform(g, 3, -0.2f, 0.2f);
  m.p1 = Uniform(g, 9, -0.8f, 0.8f), m.pb1 = Uniform(g, 3, -0.2f, 0.2f);
  m.w2 = Uniform(g, 54, -0.5f, 0.5f), m.b2 = Uniform(g, 3, -0.2f, 0.2f);
  m.w3 = Uniform(g, 12, -0.8f, 0.8f), m.b3 = Uniform(g, 4, -0.2f, 0.2f);
  m.w4 = Uniform(g, 5 * 32, -0.5f, 0.5f), m.b4 = Uniform(g, 5, -0.5f, 0.5f);
  using restest::MakeVar;
  // conv3_weight is declared 4 x 3, outputs by inputs, where the plain convolutions are declared
  // inputs per output by outputs. The difference shows here because conv3 reads 3 channels and
  // writes 4.
  m.vars = {MakeVar("mean", "float", 1, kFea, m.mean),  MakeVar("var", "float", 1, kFea, m.var),
            MakeVar("pri", "float", 1, kStates, m.pri), MakeVar("conv1_weight", "float", 9, 3, m.w1),
            MakeVar("conv1_bias", "float", 1, 3, m.b1), MakeVar("prj1_weight", "float", 3, 3, m.p1),
            MakeVar("prj1_bias", "float", 1, 3, m.pb1), MakeVar("conv2_weight", "float", 18, 3, m.w2),
            MakeVar("conv2_bias", "float", 1, 3, m.b2), MakeVar("conv3_weight", "float", 4, 3, m.w3),
            MakeVar("conv3_bias", "float", 1, 4, m.b3), MakeVar("conv4_weight", "float", 32, 5, m.w4),
            MakeVar("conv4_bias", "float", 1, 5, m.b4)};
  return m;
}

std::vector<std::vector<double>> ShortcutReference(const ShortcutModel& m,
                                                   const std::vector<std::vector<std::int32_t>>& frames) {
  // padded rounds up to whole blocks of four frames: 19 frames give 20. Frames past the end still
  // get conv1 and projection values, computed with x = 0 beyond the last frame.
  const int n = int(frames.size()), padded = (n + 3) / 4 * 4;
  auto x = [&](int t, int j) {
    return t < 0 || t >= n ? 0.0 : double(m.var[j]) * (frames[t][j] / 16384.0 - m.mean[j]);
  };
  std::vector<std::vector<double>> raw(padded, std::vector<double>(24)), act(padded, std::vector<double>(24)),
      prj(padded, std::vector<double>(24));
  for (int t = 0; t < padded; ++t) {
    for (int o = 0; o < 3; ++o) {
      for (int f = 0; f < kFea; ++f) {
        double a = m.b1[o];
        for (int u = 0; u < 3; ++u)
          for (int v = 0; v < 3; ++v)
            if (f + u - 1 >= 0 && f + u - 1 < kFea) a += m.w1[o * 9 + u * 3 + v] * x(t + v - 1, f + u - 1);
        // Both forms are kept because their readers differ: the projection takes the value before
        // the activation, conv2 the value after it.
        raw[t][o * 8 + f] = a, act[t][o * 8 + f] = Leaky(a);
      }
    }
  }
  for (int t = 0; t < padded; ++t) {
    for (int o = 0; o < 3; ++o) {
      for (int f = 0; f < kFea; ++f) {
        double a = m.pb1[o];
        for (int c = 0; c < 3; ++c) a += m.p1[o * 3 + c] * raw[t][c * 8 + f];
        prj[t][o * 8 + f] = a;
      }
    }
  }
  std::vector<std::vector<double>> out(n, std::vector<double>(kStates));
  for (int t = 0; t < n; ++t) {
    // Frame 2 has no earlier block and reads itself; frame 9 reads frame 5, the same position one
    // block of four back.
    const int from = t < 4 ? t : t - 4;  // the shortcut of the block before
    double c2[3][kFea], c3[4][kFea];
    for (int o = 0; o < 3; ++o) {
      for (int f = 0; f < kFea; ++f) {
        // The projected value joins the sum before Leaky, so the activation applies to the total.
        double a = m.b2[o] + prj[from][o * 8 + f];
        for (int c = 0; c < 3; ++c) {
          for (int u = 0; u < 3; ++u) {
            for (int v = 0; v < 2; ++v)
              if (f + u - 1 >= 0 && f + u - 1 < kFea && t + v - 1 >= 0)
                a += m.w2[o * 18 + c * 6 + u * 2 + v] * act[t + v - 1][c * 8 + f + u - 1];
          }
        }
        c2[o][f] = Leaky(a);
      }
    }
    for (int o = 0; o < 4; ++o) {
      for (int f = 0; f < kFea; ++f) {
        double a = m.b3[o];
        for (int q = 0; q < 3; ++q) a += m.w3[q * 4 + o] * c2[q][f];
        c3[o][f] = a;
      }
    }
    for (int s = 0; s < kStates; ++s) {
      double a = m.b4[s];
      for (int c = 0; c < 4; ++c)
        for (int f = 0; f < kFea; ++f) a += m.w4[s * 32 + c * 8 + f] * c3[c][f];
      out[t][s] = a;
    }
    out[t] = test::SoftmaxScores(out[t], m.pri);
  }
  return out;
}

class CnnFloatNetTest : public ::testing::Test {
 protected:
  // Runs before each test, with model_ already built by its initialiser. A fatal failure here
  // makes googletest skip the test body, so the bodies can use res_ without a null check.
  void SetUp() override {
    res_ = Load(model_.vars, model_.text);
    ASSERT_NE(res_, nullptr);
    ASSERT_EQ(net_.Restart(res_), 0);
  }
  const CNNMemResFloat* Load(const std::vector<restest::Var>& vars, const std::string& text) {
    return net_.Load(restest::ModelFile("MLP_RES_CNN_FLOAT", vars, text));
  }

  test::Rig<CNNMemResFloat> net_{4, kStates};
  Model model_ = MakeModel();
  const CNNMemResFloat* res_ = nullptr;
};

TEST_F(CnnFloatNetTest, ScoresAreNearAWholeSequenceEvaluation) {
  // Every remainder of a batch at the flush: 4k + 1 .. 4k + 4 frames.
  for (int count : {21, 22, 23, 24, 1}) {
    // The same started instance runs the five utterances with no Restart between them. Reference
    // begins each from zero history, so anything left over from the utterance before would widen
    // the gap.
    const auto frames = Frames(count, 30 + count);
    const auto want = Reference(model_, frames);
    const auto got = net_.Drive(frames);
    ASSERT_EQ(got.size(), frames.size()) << count;
    const auto [worst, spread] = test::Gap(got, want);
    // One score unit leaves room for rounding to integers and for float against double arithmetic.
    EXPECT_LE(worst, 1.0) << count;

    if (count > 1) {
      EXPECT_GT(spread, 100) << count;  // the scores follow the input
    }
  }
}

TEST_F(CnnFloatNetTest, StartsCleanAfterAStop) {
  // 13 frames are three batches of four and one frame over, so the flush handles a partial batch
  // before the restart. The comparison is exact because the same instance repeats the same
  // arithmetic.
  const auto frames = Frames(13, 3);
  const auto first = net_.Drive(frames);
  ASSERT_EQ(net_.Restart(res_), 0);
  EXPECT_EQ(net_.Drive(frames), first);
}

TEST_F(CnnFloatNetTest, ModelsWhoseLayersDoNotChainAreRefused) {
  // Loading has to succeed so that a refusal can be put down to start_imp, which runs on a fresh
  // decoder in each call.
  auto refused = [&](const Model& m) {
    const auto* res = Load(m.vars, m.text);
    EXPECT_NE(res, nullptr);
    DecoderCNNFloat net;
    return !net.start_imp(res);
  };
  // The unaltered model has to start, otherwise the refusals below would prove nothing.
  EXPECT_FALSE(refused(MakeModel()));
  Model short_weights = MakeModel();
  // The text still asks for 4 outputs and so for 4 x 18 = 72 weights; the table now has 54.
  short_weights.vars[5] = restest::MakeVar("conv2_weight", "float", 18, 3, std::vector<float>(54, 0.1f));
  EXPECT_TRUE(refused(short_weights));
  Model wide_output = MakeModel();  // the output layer no longer spans the features
  // The weight table is resized to match the new kernel (4 channels x 1 feature = 4 per output),
  // so the one thing wrong is the span: 4 features arrive and the kernel covers 1. The 11 is the
  // length of the replaced text.
  wide_output.text.replace(wide_output.text.find("kernel_h: 4"), 11, "kernel_h: 1");
  wide_output.vars[9] = restest::MakeVar("conv4_weight", "float", 4, 5, std::vector<float>(20, 0.1f));
  EXPECT_TRUE(refused(wide_output));
}

TEST_F(CnnFloatNetTest, ProjectedShortcutsComeFromTheBlockBefore) {
  const ShortcutModel sm = MakeShortcutModel();
  const auto* model = Load(sm.vars, sm.text);
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->prj_num, 1);
  ASSERT_TRUE(model->layers[1].sum);
  ASSERT_EQ(net_.Restart(model), 0);
  // 19 frames make four whole blocks and a last one of three, so blocks 1 to 4 read the block
  // before and a part-filled flush is covered too.
  const auto frames = Frames(19, 5);
  const auto want = ShortcutReference(sm, frames);
  const auto got = net_.Drive(frames);
  ASSERT_EQ(got.size(), frames.size());
  for (std::size_t t = 0; t < got.size(); ++t)
    for (int s = 0; s < kStates; ++s) EXPECT_NEAR(got[t][s], want[t][s], 1.0) << t << " " << s;
}

}  // namespace
}  // namespace ZUV
