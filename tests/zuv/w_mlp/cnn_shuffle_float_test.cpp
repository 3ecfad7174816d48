// The float shuffle network against a whole-sequence evaluation written here in double precision: a
// layer-0 step with the channel shuffle, a grouped causal convolution streamed through its history, a
// depthwise layer-0 step, a transposed convolution and an unclamped full-width output layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/source/w_mlp/cnn_float_net.h"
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
  m.mean = Uniform(g, kFea, -0.5f, 0.5f), m.var = Uniform(g, kFea, 0.5f, 1.5f);
  m.pri = Uniform(g, kStates, -3.0f, 0.0f);
  m.w0 = Uniform(g, 4 * 9, -2.0f, 2.0f), m.b0 = Uniform(g, 4, -0.5f, 0.5f);
  m.w1 = Uniform(g, 4 * 12, -1.5f, 1.5f), m.b1 = Uniform(g, 4, -0.5f, 0.5f);
  m.w2 = Uniform(g, 4 * 3, -1.5f, 1.5f), m.b2 = Uniform(g, 4, -0.5f, 0.5f);
  m.w3 = Uniform(g, 16, -0.8f, 0.8f), m.b3 = Uniform(g, 4, -0.2f, 0.2f);
  m.w4 = Uniform(g, 5 * 32, -0.3f, 0.3f), m.b4 = Uniform(g, 5, -0.5f, 0.5f);
  using restest::MakeVar;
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
double Clamp6(double v) { return std::clamp(v, -6.0, 6.0); }

std::vector<std::vector<double>> Reference(const Model& m,
                                           const std::vector<std::vector<std::int32_t>>& frames) {
  const int n = int(frames.size());
  auto x = [&](int t, int j) {
    return t < 0 || t >= n || j < 0 || j >= kFea ? 0.0
                                                 : double(m.var[j]) * (frames[t][j] / 16384.0 - m.mean[j]);
  };
  // conv0 clamped and rectified, then shuffled: output channel shuffle[s] holds channel s.
  std::vector<std::vector<double>> c0(n, std::vector<double>(4 * kFea));
  for (int t = 0; t < n; ++t)
    for (int o = 0; o < 4; ++o)
      for (int f = 0; f < kFea; ++f) {
        double a = m.b0[o];
        for (int u = 0; u < 3; ++u)
          for (int v = 0; v < 3; ++v) a += m.w0[o * 9 + u * 3 + v] * x(t + v - 1, f + u - 1);
        c0[t][m.shuffle[o] * kFea + f] = Leaky(Clamp6(a));
      }
  auto at = [&](int t, int c, int f) { return t < 0 || f < 0 || f >= kFea ? 0.0 : c0[t][c * kFea + f]; };
  std::vector<std::vector<double>> out(n, std::vector<double>(kStates));
  for (int t = 0; t < n; ++t) {
    double c1[4][kFea], c2[4][kFea], c3[4][kFea];
    for (int o = 0; o < 4; ++o)
      for (int f = 0; f < kFea; ++f) {
        const int g = o / 2;
        double a = m.b1[o];
        for (int c = 0; c < 2; ++c)
          for (int u = 0; u < 3; ++u)
            for (int v = 0; v < 2; ++v)
              a += m.w1[o * 12 + c * 6 + u * 2 + v] * at(t + v - 1, 2 * g + c, f + u - 1);
        c1[o][f] = Leaky(Clamp6(a));
      }
    for (int o = 0; o < 4; ++o)
      for (int f = 0; f < kFea; ++f) {
        double a = m.b2[o];
        for (int u = 0; u < 3; ++u)
          if (f + u - 1 >= 0 && f + u - 1 < kFea) a += m.w2[o * 3 + u] * c1[o][f + u - 1];
        c2[o][f] = Leaky(Clamp6(a));
      }
    for (int o = 0; o < 4; ++o)
      for (int f = 0; f < kFea; ++f) {
        double a = m.b3[o];
        for (int q = 0; q < 4; ++q) a += m.w3[q * 4 + o] * c2[q][f];
        c3[o][f] = a;
      }
    for (int s = 0; s < kStates; ++s) {
      double a = m.b4[s];
      for (int c = 0; c < 4; ++c)
        for (int f = 0; f < kFea; ++f) a += m.w4[s * 32 + c * 8 + f] * c3[c][f];
      out[t][s] = a;
    }
    const double top = *std::max_element(out[t].begin(), out[t].end());
    double sum = 0;
    for (double v : out[t]) sum += std::exp(v - top);
    for (int s = 0; s < kStates; ++s) out[t][s] = (out[t][s] - top - std::log(sum) + m.pri[s]) * 256;
  }
  return out;
}

std::vector<std::vector<std::int32_t>> Frames(int count, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_int_distribution<std::int32_t> d(-60000, 60000);
  std::vector<std::vector<std::int32_t>> f(count, std::vector<std::int32_t>(kFea));
  for (auto& row : f)
    for (auto& v : row) v = d(g);
  return f;
}

TEST(CnnShuffleFloatNet, ScoresAreNearAWholeSequenceEvaluation) {
  ASSERT_EQ(wZuvMLPParamSet("wmlp_param_do_softmax", "1"), 0);
  const Model model = MakeModel();
  IRes_mgr* mgr = createResMgr("/nonexistent/zuv_g.cfg");
  const WREC_RES_SET key = MakeResSet(1, "ZUV_MLP");
  const auto file = restest::ModelFile("MLP_RES_CNN_SHUFFLE_FLOAT", model.vars, model.text);
  ASSERT_EQ(mgr->Res_addM(key, file.data(), file.size(), nullptr, 0, 0), 0);
  const auto* res = mgr->Res_query(key)->built<CNNMemResFloat>();
  ASSERT_NE(res, nullptr);
  ASSERT_EQ(res->conv_num, 5);
  wZuvMLPParamSet("wmlp_param_mlp_type", "6");
  auto inst = std::make_unique<MlpInst>();
  wZuvMLPParamSet("wmlp_param_mlp_type", "8");
  ASSERT_EQ(inst->init(), 0);
  const MLP_RES_SET set{const_cast<CNNMemResFloat*>(res), 1};
  ASSERT_EQ(inst->start(&set, 1), 0);
  for (int count : {17, 18, 19, 20}) {
    const auto frames = Frames(count, 50 + count);
    const auto want = Reference(model, frames);
    std::vector<std::vector<std::int16_t>> got;
    const std::int16_t* out[64];
    auto drain = [&] {
      for (int k; (k = inst->read_mlp_fea(out, 64)) > 0;)
        for (int i = 0; i < k; ++i) got.emplace_back(out[i], out[i] + kStates);
    };
    for (const auto& f : frames) {
      inst->decode({inst->next_index(), f.data()});
      drain();
    }
    inst->flush();
    drain();
    ASSERT_EQ(got.size(), frames.size()) << count;
    for (int t = 0; t < count; ++t)
      for (int s = 0; s < kStates; ++s)
        EXPECT_NEAR(got[t][s], want[t][s], 1.0) << count << " " << t << " " << s;
  }
  inst.reset();
  destroyResMgr(mgr);
}

}  // namespace
}  // namespace ZUV
