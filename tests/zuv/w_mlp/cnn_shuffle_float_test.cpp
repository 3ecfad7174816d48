// The float shuffle network against a whole-sequence evaluation written here in double precision: a
// layer-0 step with the channel shuffle, a grouped causal convolution streamed through its history, a
// depthwise layer-0 step, a transposed convolution and an unclamped full-width output layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "tests/zuv/w_mlp/drive.h"
#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/source/w_mlp/cnn_float_net.h"
#include "zuv/source/w_mlp/w_mlp.h"

namespace ZUV {
namespace {

constexpr int kFea = 8, kStates = 5;

// The generator moves on with each draw, so a table depends on the ones drawn before it. The
// standard leaves the distribution's algorithm open, and another standard library may give other
// values; the score tests compare with a reference built from the same tables, not with stored
// scores.
std::vector<float> Uniform(std::mt19937& g, std::size_t n, float lo, float hi) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(g);
  return v;
}

// Channels stay at 4 from conv0 to conv3 and features at 8, because the 3-wide kernels are padded
// by 1. That fixes the inputs per output: conv0 3 x 3 = 9, grouped conv1 2 channels x 3 x 2 = 12,
// depthwise conv2 3, conv3 4 and conv4 4 x 8 = 32.
struct Model {
  std::vector<float> mean, var, pri, w0, b0, w1, b1, w2, b2, w3, b3, w4, b4;
  std::vector<std::int16_t> shuffle = {2, 0, 3, 1};  // destination of each output channel of conv0
  std::vector<restest::Var> vars;
  std::string text =
      "layer { name: conv0 num_output: 4 kernel_h: 3 pad_h: 1 kernel_w: 3 }"
      "layer { name: relu0 } layer { name: shuffle01 }"
      "layer { name: conv1 num_output: 4 group: 2 kernel_h: 3 pad_h: 1 kernel_w: 2 right_context: 0 }"
      "layer { name: relu1 }"
      "layer { name: conv2 num_output: 4 DeepWiseConvolution kernel_h: 3 pad_h: 1 }"
      "layer { name: relu2 }"
      "layer { name: conv3 num_output: 4 }"
      "layer { name: conv4 num_output: 5 kernel_h: 8 }";
};

// Large enough weights that the clamp to -6 .. 6 takes effect.
Model MakeModel() {
  std::mt19937 g(41);
  Model m;
  // The comma operator runs left to right, so mean is drawn before var and each weight table
  // before its bias. Turning these into arguments of one call would leave the order open.
  m.mean = Uniform(g, kFea, -0.5f, 0.5f), m.var = Uniform(g, kFea, 0.5f, 1.5f);
  m.pri = Uniform(g, kStates, -3.0f, 0.0f);
  m.w0 = Uniform(g, 4 * 9, -2.0f, 2.0f), m.b0 = Uniform(g, 4, -0.5f, 0.5f);
  m.w1 = Uniform(g, 4 * 12, -1.5f, 1.5f), m.b1 = Uniform(g, 4, -0.5f, 0.5f);
  m.w2 = Uniform(g, 4 * 3, -1.5f, 1.5f), m.b2 = Uniform(g, 4, -0.5f, 0.5f);
  m.w3 = Uniform(g, 16, -0.8f, 0.8f), m.b3 = Uniform(g, 4, -0.2f, 0.2f);
  m.w4 = Uniform(g, 5 * 32, -0.3f, 0.3f), m.b4 = Uniform(g, 5, -0.5f, 0.5f);
  using restest::MakeVar;
  // The shuffle table is the one variable of type short. It is stored as shuffle_1 while the layer
  // text says shuffle01.
  m.vars = {MakeVar("mean", "float", 1, kFea, m.mean),     MakeVar("var", "float", 1, kFea, m.var),
            MakeVar("pri", "float", 1, kStates, m.pri),    MakeVar("conv0_weight", "float", 9, 4, m.w0),
            MakeVar("conv0_bias", "float", 1, 4, m.b0),    MakeVar("shuffle_1", "short", 1, 4, m.shuffle),
            MakeVar("conv1_weight", "float", 12, 4, m.w1), MakeVar("conv1_bias", "float", 1, 4, m.b1),
            MakeVar("conv2_weight", "float", 3, 4, m.w2),  MakeVar("conv2_bias", "float", 1, 4, m.b2),
            MakeVar("conv3_weight", "float", 4, 4, m.w3),  MakeVar("conv3_bias", "float", 1, 4, m.b3),
            MakeVar("conv4_weight", "float", 32, 5, m.w4), MakeVar("conv4_bias", "float", 1, 5, m.b4)};
  return m;
}

double Leaky(double v) { return v < 0 ? v * 0.125 : v; }
// Applied before Leaky in this network, so rectified values lie between -6 x 0.125 = -0.75 and 6.
double Clamp6(double v) { return std::clamp(v, -6.0, 6.0); }

std::vector<std::vector<double>> Reference(const Model& m,
                                           const std::vector<std::vector<std::int32_t>>& frames) {
  const int n = int(frames.size());
  // Frames outside the utterance and features outside 0 .. 7 both read as 0, so the conv0 loop
  // needs no edge test.
  auto x = [&](int t, int j) {
    return t < 0 || t >= n || j < 0 || j >= kFea ? 0.0
                                                 : double(m.var[j]) * (frames[t][j] / 16384.0 - m.mean[j]);
  };
  // conv0 clamped and rectified, then shuffled: output channel shuffle[s] holds channel s.
  std::vector<std::vector<double>> c0(n, std::vector<double>(4 * kFea));
  for (int t = 0; t < n; ++t) {
    for (int o = 0; o < 4; ++o) {
      for (int f = 0; f < kFea; ++f) {
        double a = m.b0[o];
        for (int u = 0; u < 3; ++u)
          for (int v = 0; v < 3; ++v) a += m.w0[o * 9 + u * 3 + v] * x(t + v - 1, f + u - 1);
        // With shuffle = {2, 0, 3, 1}, conv0's output 0 lands in channel 2, and channels 0 to 3
        // end up holding outputs 1, 3, 0, 2. Using the table as a source index instead would give
        // 2, 0, 3, 1.
        c0[t][m.shuffle[o] * kFea + f] = Leaky(Clamp6(a));
      }
    }
  }
  // No upper bound on t is tested: conv1 asks for frames t - 1 and t alone, so the index stays
  // below n. Frame -1 reads as 0, the state of an empty history.
  auto at = [&](int t, int c, int f) { return t < 0 || f < 0 || f >= kFea ? 0.0 : c0[t][c * kFea + f]; };
  std::vector<std::vector<double>> out(n, std::vector<double>(kStates));
  for (int t = 0; t < n; ++t) {
    double c1[4][kFea], c2[4][kFea], c3[4][kFea];
    for (int o = 0; o < 4; ++o) {
      for (int f = 0; f < kFea; ++f) {
        // Outputs 0 and 1 read channels 0 and 1, outputs 2 and 3 read channels 2 and 3. After the
        // shuffle, group 0 therefore sees conv0's outputs 1 and 3, so a missing shuffle changes
        // the scores.
        const int g = o / 2;
        double a = m.b1[o];
        for (int c = 0; c < 2; ++c) {
          for (int u = 0; u < 3; ++u)
            for (int v = 0; v < 2; ++v)
              a += m.w1[o * 12 + c * 6 + u * 2 + v] * at(t + v - 1, 2 * g + c, f + u - 1);
        }
        c1[o][f] = Leaky(Clamp6(a));
      }
    }
    for (int o = 0; o < 4; ++o) {
      for (int f = 0; f < kFea; ++f) {
        double a = m.b2[o];
        // Depthwise: output o reads channel o alone with its own three weights, and taps beyond
        // the feature edges add nothing.
        for (int u = 0; u < 3; ++u)
          if (f + u - 1 >= 0 && f + u - 1 < kFea) a += m.w2[o * 3 + u] * c1[o][f + u - 1];
        c2[o][f] = Leaky(Clamp6(a));
      }
    }
    for (int o = 0; o < 4; ++o) {
      for (int f = 0; f < kFea; ++f) {
        double a = m.b3[o];
        // The table is indexed input channel first, then output. The sum is neither clamped nor
        // rectified before the output layer reads it.
        for (int q = 0; q < 4; ++q) a += m.w3[q * 4 + o] * c2[q][f];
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

test::FeatureFrames Frames(int count, unsigned seed) { return test::SeededFrames(count, seed, kFea, 60000); }

using Frames2 = std::vector<std::vector<std::int32_t>>;
using Scores = std::vector<std::vector<std::int16_t>>;

// Loads the model through the resource manager and scores each utterance (pushes, then a flush) on one
// type-6 instance.
std::vector<Scores> ScoreUtterances(const std::vector<restest::Var>& vars, const std::string& text,
                                    const std::vector<Frames2>& utterances) {
  // Type 6 goes with MLP_RES_CNN_SHUFFLE_FLOAT, as type 4 goes with MLP_RES_CNN_FLOAT; the random
  // test below picks its pairs the same way.
  test::Rig<CNNMemResFloat> net(6, kStates);
  const auto* res = net.Load(restest::ModelFile("MLP_RES_CNN_SHUFFLE_FLOAT", vars, text));
  std::vector<Scores> all;
  // A failed load or start leaves the result empty, so callers assert its size before they index
  // it. The instance is started once and not between utterances, so a later utterance also shows
  // whether the flush before it left anything behind.
  if (res != nullptr && net.Restart(res) == 0) {
    for (const Frames2& frames : utterances) all.push_back(net.Drive(frames));
  }
  return all;
}

TEST(CnnShuffleFloatNet, ScoresAreNearAWholeSequenceEvaluation) {
  const Model model = MakeModel();
  std::vector<Frames2> utterances;
  // 17 to 20 frames leave 1, 2, 3 and 0 frames over from batches of four, so the flush meets each
  // remainder.
  for (int count : {17, 18, 19, 20}) utterances.push_back(Frames(count, 50 + count));
  const auto got = ScoreUtterances(model.vars, model.text, utterances);
  ASSERT_EQ(got.size(), utterances.size());
  for (std::size_t u = 0; u < got.size(); ++u) {
    const auto want = Reference(model, utterances[u]);
    ASSERT_EQ(got[u].size(), utterances[u].size()) << u;
    for (std::size_t t = 0; t < got[u].size(); ++t)
      for (int s = 0; s < kStates; ++s)
        EXPECT_NEAR(got[u][t][s], want[t][s], 1.0) << u << " " << t << " " << s;
  }
}

// conv1's clamped output is pooled (a 1 x 1 window) into a shortcut that conv2 puts in front of its own
// output; conv2's rectifier then covers both, and the layer-0 step conv3 reads all 6 channels.
TEST(CnnShuffleFloatNet, PooledShortcutIsConcatenatedInFront) {
  std::mt19937 g(43);
  // Table widths follow the channel counts: conv2 writes 4 channels and the shortcut adds conv1's
  // 2, so conv3 reads 6 x 3 = 18 inputs per output. conv5 reads 3 channels x 8 features = 24.
  const auto mean = Uniform(g, kFea, -0.5f, 0.5f), var = Uniform(g, kFea, 0.5f, 1.5f);
  const auto pri = Uniform(g, kStates, -3.0f, 0.0f);
  const auto w0 = Uniform(g, 2 * 9, -2.0f, 2.0f), b0 = Uniform(g, 2, -0.5f, 0.5f);
  const auto w1 = Uniform(g, 2 * 6, -1.5f, 1.5f), b1 = Uniform(g, 2, -0.5f, 0.5f);
  const auto w2 = Uniform(g, 4 * 6, -1.5f, 1.5f), b2 = Uniform(g, 4, -0.5f, 0.5f);
  const auto w3 = Uniform(g, 3 * 18, -0.8f, 0.8f), b3 = Uniform(g, 3, -0.5f, 0.5f);
  const auto w4 = Uniform(g, 9, -0.8f, 0.8f), b4 = Uniform(g, 3, -0.2f, 0.2f);
  const auto w5 = Uniform(g, 5 * 24, -0.3f, 0.3f), b5 = Uniform(g, 5, -0.5f, 0.5f);
  using restest::MakeVar;
  const std::vector<restest::Var> vars = {
      MakeVar("mean", "float", 1, kFea, mean),  MakeVar("var", "float", 1, kFea, var),
      MakeVar("pri", "float", 1, kStates, pri), MakeVar("conv0_weight", "float", 9, 2, w0),
      MakeVar("conv0_bias", "float", 1, 2, b0), MakeVar("conv1_weight", "float", 6, 2, w1),
      MakeVar("conv1_bias", "float", 1, 2, b1), MakeVar("conv2_weight", "float", 6, 4, w2),
      MakeVar("conv2_bias", "float", 1, 4, b2), MakeVar("conv3_weight", "float", 18, 3, w3),
      MakeVar("conv3_bias", "float", 1, 3, b3), MakeVar("conv4_weight", "float", 3, 3, w4),
      MakeVar("conv4_bias", "float", 1, 3, b4), MakeVar("conv5_weight", "float", 24, 5, w5),
      MakeVar("conv5_bias", "float", 1, 5, b5)};
  // Neither conv0 nor conv3 has a relu after it, so the reference clamps their outputs and leaves
  // negative values at full size. pool1 is written after relu1 but hands on conv1's values from
  // before it.
  const std::string text =
      "layer { name: conv0 num_output: 2 kernel_h: 3 pad_h: 1 kernel_w: 3 }"
      "layer { name: conv1 num_output: 2 kernel_h: 3 pad_h: 1 }"
      "layer { name: relu1 } layer { name: pool1 }"
      "layer { name: conv2 num_output: 4 kernel_h: 3 pad_h: 1 }"
      "layer { name: concate2 } layer { name: relu2 }"
      "layer { name: conv3 num_output: 3 kernel_h: 3 pad_h: 1 }"
      "layer { name: conv4 num_output: 3 }"
      "layer { name: conv5 num_output: 5 kernel_h: 8 }";
  const Frames2 frames = Frames(22, 7);
  const auto got = ScoreUtterances(vars, text, {frames});
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), frames.size());
  const int n = int(frames.size());
  auto x = [&](int t, int j) {
    return t < 0 || t >= n || j < 0 || j >= kFea ? 0.0 : double(var[j]) * (frames[t][j] / 16384.0 - mean[j]);
  };
  // A 3-tap convolution over features of `in` (channels x kFea), clamped.
  auto conv = [](const std::vector<double>& in, int ins, const std::vector<float>& w,
                 const std::vector<float>& b, int outs) {
    // Weights run output, input channel, tap: with 6 inputs, output 1, channel 2, tap 0 is at 1 x
    // 18 + 2 x 3 = 24. The result is clamped but not rectified, because the shortcut needs that
    // form.
    std::vector<double> out(std::size_t(outs) * kFea);
    for (int o = 0; o < outs; ++o) {
      for (int f = 0; f < kFea; ++f) {
        double a = b[o];
        for (int c = 0; c < ins; ++c) {
          for (int u = 0; u < 3; ++u)
            if (f + u - 1 >= 0 && f + u - 1 < kFea)
              a += w[o * ins * 3 + c * 3 + u] * in[c * kFea + f + u - 1];
        }
        out[o * kFea + f] = Clamp6(a);
      }
    }
    return out;
  };
  // Time context ends at conv0, so each frame is worked out on its own with nothing kept between
  // frames.
  for (int t = 0; t < n; ++t) {
    std::vector<double> c0(2 * kFea);
    for (int o = 0; o < 2; ++o) {
      for (int f = 0; f < kFea; ++f) {
        double a = b0[o];
        for (int u = 0; u < 3; ++u)
          for (int v = 0; v < 3; ++v) a += w0[o * 9 + u * 3 + v] * x(t + v - 1, f + u - 1);
        c0[o * kFea + f] = Clamp6(a);
      }
    }
    const auto c1raw = conv(c0, 2, w1, b1, 2);
    std::vector<double> c1(c1raw);
    for (double& v : c1) v = Leaky(v);
    std::vector<double> c2 = c1raw;  // the shortcut in front
    const auto own = conv(c1, 2, w2, b2, 4);
    c2.insert(c2.end(), own.begin(), own.end());
    // One pass over all 6 channels. Had the shortcut been rectified already, -4 would shrink to
    // -0.5 and then again to -0.0625.
    for (double& v : c2) v = Leaky(v);
    const auto c3 = conv(c2, 6, w3, b3, 3);
    std::vector<double> c4(3 * kFea), logit(kStates);
    for (int o = 0; o < 3; ++o) {
      for (int f = 0; f < kFea; ++f) {
        double a = b4[o];
        for (int q = 0; q < 3; ++q) a += w4[q * 3 + o] * c3[q * kFea + f];
        c4[o * kFea + f] = a;
      }
    }
    for (int s = 0; s < kStates; ++s) {
      double a = b5[s];
      // c4 is stored channel after channel, so the flat index e equals channel x 8 + feature.
      for (int e = 0; e < 3 * kFea; ++e) a += w5[s * 24 + e] * c4[e];
      logit[s] = a;
    }
    const auto want = test::SoftmaxScores(logit, pri);
    for (int s = 0; s < kStates; ++s) EXPECT_NEAR(got[0][t][s], want[s], 1.0) << t << " " << s;
  }
}

// Pooling record 2 results go round a ring of three and come back two passes later (the first passes
// read the oldest result there is); the pooled shortcut of record 1 is read in its own pass.
TEST(CnnShuffleFloatNet, RingShortcutsComeBackTwoPassesLater) {
  std::mt19937 g(45);
  auto u = [&](std::size_t n, float r) { return Uniform(g, n, -r, r); };
  const auto mean = Uniform(g, kFea, -0.5f, 0.5f), var = Uniform(g, kFea, 0.5f, 1.5f);
  const auto pri = Uniform(g, kStates, -3.0f, 0.0f);
  const auto w0 = u(2 * 9, 2.0f), b0 = u(2, 0.5f), w1 = u(2 * 6, 1.5f), b1 = u(2, 0.5f);
  const auto w2 = u(2 * 6, 1.5f), b2 = u(2, 0.5f), w3 = u(2 * 12, 1.0f), b3 = u(2, 0.5f);
  const auto w4 = u(2 * 6, 1.5f), b4 = u(2, 0.5f), w5 = u(3 * 12, 1.0f), b5 = u(3, 0.5f);
  const auto w6 = u(9, 0.8f), b6 = u(3, 0.2f), w7 = u(5 * 24, 0.3f), b7 = u(5, 0.5f);
  using restest::MakeVar;
  std::vector<restest::Var> vars = {MakeVar("mean", "float", 1, kFea, mean),
                                    MakeVar("var", "float", 1, kFea, var),
                                    MakeVar("pri", "float", 1, kStates, pri)};
  // The four arrays w, b, rows and outs run in parallel, entry c describing conv c, and rows[c] x
  // outs[c] must equal the size of w[c]: conv3 has 12 x 2 = 24. Its 12 is 3 taps over 4 channels,
  // conv2's 2 and the shortcut's 2.
  const std::vector<float>* w[] = {&w0, &w1, &w2, &w3, &w4, &w5, &w6, &w7};
  const std::vector<float>* b[] = {&b0, &b1, &b2, &b3, &b4, &b5, &b6, &b7};
  const int rows[] = {9, 6, 6, 12, 6, 12, 3, 24}, outs[] = {2, 2, 2, 2, 2, 3, 3, 5};
  for (int c = 0; c < 8; ++c) {
    vars.push_back(MakeVar("conv" + std::to_string(c) + "_weight", "float", rows[c], outs[c], *w[c]));
    vars.push_back(MakeVar("conv" + std::to_string(c) + "_bias", "float", 1, outs[c], *b[c]));
  }
  // pool0 has no counterpart in the arithmetic below, where conv1 reads conv0's output directly.
  // It makes pool1 and pool3 the second and third pooling layers, records 1 and 2 counting from 0.
  const std::string text =
      "layer { name: conv0 num_output: 2 kernel_h: 3 pad_h: 1 kernel_w: 3 } layer { name: pool0 }"
      "layer { name: conv1 num_output: 2 kernel_h: 3 pad_h: 1 } layer { name: relu1 } layer { name: pool1 }"
      "layer { name: conv2 num_output: 2 kernel_h: 3 pad_h: 1 } layer { name: concate2 } layer { name: relu2 "
      "}"
      "layer { name: conv3 num_output: 2 kernel_h: 3 pad_h: 1 } layer { name: relu3 } layer { name: pool3 }"
      "layer { name: conv4 num_output: 2 kernel_h: 3 pad_h: 1 } layer { name: concate4 } layer { name: relu4 "
      "}"
      "layer { name: conv5 num_output: 3 kernel_h: 3 pad_h: 1 } layer { name: relu5 }"
      "layer { name: conv6 num_output: 3 }"
      "layer { name: conv7 num_output: 5 kernel_h: 8 }";
  // 26 frames make seven passes of four, the last one part filled, enough for the ring of three to
  // wrap.
  const Frames2 frames = Frames(26, 9);
  const auto got = ScoreUtterances(vars, text, {frames});
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), frames.size());
  const int n = int(frames.size()), padded = (n + 3) / 4 * 4;
  auto x = [&](int t, int j) {
    return t < 0 || t >= n || j < 0 || j >= kFea ? 0.0 : double(var[j]) * (frames[t][j] / 16384.0 - mean[j]);
  };
  auto conv = [](const std::vector<double>& in, int ins, const std::vector<float>& wt,
                 const std::vector<float>& bs, int outc) {
    std::vector<double> out(std::size_t(outc) * kFea);
    for (int o = 0; o < outc; ++o) {
      for (int f = 0; f < kFea; ++f) {
        double a = bs[o];
        for (int c = 0; c < ins; ++c) {
          for (int k = 0; k < 3; ++k)
            if (f + k - 1 >= 0 && f + k - 1 < kFea)
              a += wt[o * ins * 3 + c * 3 + k] * in[c * kFea + f + k - 1];
        }
        out[o * kFea + f] = Clamp6(a);
      }
    }
    return out;
  };
  // Takes its argument by value, so the caller's clamped vector survives for use as a shortcut.
  auto leaky = [](std::vector<double> v) {
    for (double& e : v) e = Leaky(e);
    return v;
  };
  // The first argument ends up in front, which is where the network puts the shortcut; swapped
  // arguments would pair both halves with the wrong weights.
  auto join = [](std::vector<double> a, const std::vector<double>& z) {
    a.insert(a.end(), z.begin(), z.end());
    return a;
  };
  // conv3's output is worked out for the whole sequence first, as later frames look it up two
  // passes back: c3raw serves as the shortcut, c3 as conv4's rectified input.
  std::vector<std::vector<double>> c3raw(padded), c3(padded);
  for (int t = 0; t < padded; ++t) {
    std::vector<double> c0(2 * kFea);
    for (int o = 0; o < 2; ++o) {
      for (int f = 0; f < kFea; ++f) {
        double a = b0[o];
        for (int k = 0; k < 3; ++k)
          for (int v = 0; v < 3; ++v) a += w0[o * 9 + k * 3 + v] * x(t + v - 1, f + k - 1);
        c0[o * kFea + f] = Clamp6(a);
      }
    }
    const auto c1raw = conv(c0, 2, w1, b1, 2);
    const auto c2 = leaky(join(c1raw, conv(leaky(c1raw), 2, w2, b2, 2)));
    c3raw[t] = conv(c2, 4, w3, b3, 2);
    c3[t] = leaky(c3raw[t]);
  }
  for (int t = 0; t < n; ++t) {
    // Frame 18 is in pass 4 at position 2, so it reads pass 2: 2 x 4 + 2 = 10. Frame 6 in pass 1
    // has nothing two passes back and reads frame 2 of pass 0. Passes 0, 1 and 2 thus all read
    // frames 0 to 3.
    const int pass = t / 4, from = std::max(pass - 2, 0) * 4 + t % 4;
    // The front half belongs to an earlier frame and the convolved half to frame t; they are
    // rectified together once joined.
    const auto c4 = leaky(join(c3raw[from], conv(c3[t], 2, w4, b4, 2)));
    const auto c5 = leaky(conv(c4, 4, w5, b5, 3));
    std::vector<double> c6(3 * kFea), logit(kStates);
    for (int o = 0; o < 3; ++o) {
      for (int f = 0; f < kFea; ++f) {
        double a = b6[o];
        for (int q = 0; q < 3; ++q) a += w6[q * 3 + o] * c5[q * kFea + f];
        c6[o * kFea + f] = a;
      }
    }
    for (int s = 0; s < kStates; ++s) {
      double a = b7[s];
      for (int e = 0; e < 3 * kFea; ++e) a += w7[s * 24 + e] * c6[e];
      logit[s] = a;
    }
    const auto want = test::SoftmaxScores(logit, pri);
    for (int s = 0; s < kStates; ++s) EXPECT_NEAR(got[0][t][s], want[s], 1.0) << t << " " << s;
  }
}

// Seeded models of random geometry and flags, with weight tables of the size the text asks for or one
// off: each either is refused at start or runs pushes and a flush giving one score frame a push, within
// the buffers (the sanitizer builds run this too).
TEST(CnnFloatNets, RandomGeometriesRunOrAreRefused) {
  std::mt19937 g(99);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); };
  const char* flags[] = {"relu", "pool", "sum", "concate", "prj", "shuffle"};
  int ran = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const bool shuffle_kind = trial % 2 == 1;
    const int convs = pick(3, 6);
    std::string text;
    std::vector<restest::Var> vars = {
        restest::MakeVar("mean", "float", 1, kFea, std::vector<float>(kFea, 0.1f)),
        restest::MakeVar("var", "float", 1, kFea, std::vector<float>(kFea, 1.0f)),
        restest::MakeVar("pri", "float", 1, kStates, std::vector<float>(kStates, -1.0f))};
    int channels = 1;
    for (int c = 0; c < convs; ++c) {
      // Mostly shapes that chain: features kept by odd kernels with their padding, the transposed
      // convolution and the output layer one step wide in time, now and then a stride or a wrong size.
      const bool last = c == convs - 1, deconv = c == convs - 2;
      const int out = last ? kStates : pick(1, 4), kh = last ? kFea : deconv ? 1 : 2 * pick(0, 1) + 1;
      const int kw = last || deconv ? 1 : c == 0 ? pick(1, 3) : pick(1, 2);
      // Two groups need an even number of channels on both sides, so that each group gets a whole
      // half of the inputs and outputs.
      const int group =
          shuffle_kind && !deconv && channels % 2 == 0 && out % 2 == 0 && pick(0, 2) == 0 ? 2 : 1;
      // A stride of 2 has one chance in ten. With kernel 3 and padding 1 it cuts 8 features to 4,
      // while the last kernel stays at 8, so the layers no longer chain.
      const int stride = !last && pick(0, 9) == 0 ? 2 : 1;
      // Padding of (kh - 1) / 2 keeps the feature count: 1 for kernel 3, 0 for kernel 1. Both
      // right_context and dilation_w_right are written because the shuffle and plain models above
      // each use a different one of them.
      text += "layer { name: conv" + std::to_string(c) + " num_output: " + std::to_string(out) +
              " kernel_h: " + std::to_string(kh) + " kernel_w: " + std::to_string(kw) +
              " pad_h: " + std::to_string(last ? 0 : (kh - 1) / 2) + " stride_h: " + std::to_string(stride) +
              (group == 2 ? " group: 2" : "") + (kw > 1 ? " right_context: 0 dilation_w_right: 0" : "") +
              " }";
      // Inputs per output: 4 channels, a 3 x 2 kernel and 2 groups give 4 x 6 / 2 = 12. One time
      // in five a change of -1, 0 or 1 is added, so about 2 tables in 15 are off. A count of 1
      // could drop to 0; the maximum with 1 below brings it back.
      const int K = channels * kh * kw / group + pick(-1, 1) * (pick(0, 4) == 0);
      vars.push_back(restest::MakeVar("conv" + std::to_string(c) + "_weight", "float", std::max(K, 1), out,
                                      std::vector<float>(std::size_t(std::max(K, 1)) * out, 0.05f)));
      vars.push_back(restest::MakeVar("conv" + std::to_string(c) + "_bias", "float", 1, out,
                                      std::vector<float>(out, 0.1f)));
      // Each flag is drawn separately at one in ten, so a layer can get several, in the order of
      // the flags array. The last two layers get none.
      for (const char* f : flags) {
        if (!last && !deconv && pick(0, 9) == 0) {
          text += std::string(" layer { name: ") + f + std::to_string(c) + " }";
          if (std::string(f) == "shuffle") {
            std::vector<std::int16_t> index(out);
            // A rotation, and so a valid permutation: 3 channels give 1, 2, 0.
            for (int k = 0; k < out; ++k) index[k] = std::int16_t((k + 1) % out);
            const std::string name =
                shuffle_kind ? "shuffle_" + std::to_string(c) : "shuffle" + std::to_string(c);
            vars.push_back(restest::MakeVar(name, "short", 1, out, index));
          }
          if (std::string(f) == "prj") {
            vars.push_back(restest::MakeVar("prj" + std::to_string(c) + "_weight", "float", out, out,
                                            std::vector<float>(out * out, 0.1f)));
            vars.push_back(restest::MakeVar("prj" + std::to_string(c) + "_bias", "float", 1, out,
                                            std::vector<float>(out, 0.0f)));
          }
        }
      }
      // Counts the layer's own outputs and ignores channels that a concate may put in front, so
      // the next weight table can be too small for the text; such a model may be refused.
      channels = out;
    }
    const auto file =
        restest::ModelFile(shuffle_kind ? "MLP_RES_CNN_SHUFFLE_FLOAT" : "MLP_RES_CNN_FLOAT", vars, text);
    test::Rig<CNNMemResFloat> net(shuffle_kind ? 6 : 4, kStates);
    const auto* res = net.Load(file);
    // A null resource and a failed start both count as refused, and neither fails the test by
    // itself.
    if (res != nullptr && net.Restart(res) == 0) {
      ++ran;
      const auto frames = Frames(pick(1, 30), trial);
      // The number of score frames is checked here, not their values; the layer text is printed to
      // identify a failing model.
      EXPECT_EQ(net.Drive(frames).size(), frames.size()) << text;
    }
  }
  EXPECT_GT(ran, 5);  // enough of the models run for the test to mean something
}

}  // namespace
}  // namespace ZUV
