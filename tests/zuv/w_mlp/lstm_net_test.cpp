// The LSTM network against a plain evaluation written here over the whole frame sequence: the same
// windows of 16 frames, exact integer products from unpacked weight matrices and the gate functions in
// double precision.
#include "zuv/source/w_mlp/lstm_net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tests/zuv/w_mlp/drive.h"
#include "tests/zuv/w_mlp/model_tables.h"
#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/source/w_mlp/requant.h"
#include "zuv/source/w_mlp/w_mlp.h"
#include "zuv/source/w_res/res_loader/lstm_builder.h"

namespace ZUV {
namespace {

using namespace ZUV::test;

constexpr int kFea = 40, kStates = 6;

// A weight matrix of `out` rows of `in` inputs, with its packed form (blocks of 8 outputs, each holding
// `in` runs of 8 weights, then the last out mod 8 rows whole).
struct Matrix {
  int out = 0, in = 0;
  std::vector<std::int8_t> w;
  std::int8_t at(int n, int k) const { return w[std::size_t(n) * in + k]; }
  std::vector<std::int8_t> packed() const {
    std::vector<std::int8_t> p;
    const int blocks = out / 8;
    for (int b = 0; b < blocks; ++b)
      for (int k = 0; k < in; ++k)
        for (int c = 0; c < 8; ++c) p.push_back(at(8 * b + c, k));
    for (int n = 8 * blocks; n < out; ++n)
      for (int k = 0; k < in; ++k) p.push_back(at(n, k));
    return p;
  }
};

struct Lstmp {
  Matrix i2h, h2h, h2p;
  std::vector<std::int32_t> bias;
};

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name is the compiler's
struct Model {
  std::vector<std::int32_t> mean, var, pri, qweight;
  std::vector<std::int8_t> qbias;
  Lstmp l0, f1, b1;
  Matrix dnn[3];
  std::vector<std::int32_t> dnn_bias[3];
  std::vector<Var> vars;
};

// Weights of at most 30 keep every run of 8 products inside 16 bits; the shifts keep the activations
// spread over the 8-bit range.
Model MakeModel(unsigned seed) {
  std::mt19937 g(seed);
  Model m;
  auto matrix = [&](int out, int in) {
    return Matrix{out, in, Seeded<std::int8_t>(g, std::size_t(out) * in, -30, 30)};
  };
  auto ints = [&](int n, double lo, double hi) { return Seeded<std::int32_t>(g, n, lo, hi); };
  m.mean = ints(kFea, -1000, 1000);
  m.var = ints(kFea, 1000, 2000);
  m.pri = ints(kStates, -2000, 0);
  m.qbias = {13, 13, 10, 10, 10, 10};
  m.qweight = {6, 6, 3, 7, 7, 7};
  auto lstmp = [&](int in) {
    return Lstmp{matrix(1024, in), matrix(1024, 128), matrix(128, 256), ints(1024, -3000, 3000)};
  };
  m.l0 = lstmp(160);
  m.f1 = lstmp(128);
  m.b1 = lstmp(128);
  const int dims[4] = {256, 512, 128, 4 * kStates};
  for (int k = 0; k < 3; ++k) {
    m.dnn[k] = matrix(dims[k + 1], dims[k]);
    m.dnn_bias[k] = ints(dims[k + 1], -3000, 3000);
  }
  auto bytes = [](const char* name, const Matrix& x) {
    return MakeVar(name, "char", x.in, x.out, x.packed());
  };
  auto vec = [](const char* name, const std::vector<std::int32_t>& v) {
    return MakeVar(name, "int", 1, int(v.size()), v);
  };
  m.vars = {vec("mean", m.mean), vec("var", m.var), vec("pri", m.pri), vec("QWeight", m.qweight),
            MakeVar("QBias", "char", 1, 6, m.qbias)};
  auto add = [&](const char* prefix, const char* suffix, const Lstmp& p) {
    const std::string a = prefix, b = suffix;
    m.vars.push_back(bytes((a + "_i2h" + b).c_str(), p.i2h));
    m.vars.push_back(bytes((a + "_h2h" + b).c_str(), p.h2h));
    m.vars.push_back(bytes((a + "_h2p" + b).c_str(), p.h2p));
    m.vars.push_back(vec((a + "_bias" + b).c_str(), p.bias));
  };
  add("LSTM1", "", m.l0);
  add("UBLSTM", "", m.f1);
  add("UBLSTM", "b", m.b1);
  const char* head[3] = {"dnn1", "dnn2", "convout"};
  for (int k = 0; k < 3; ++k) {
    m.vars.push_back(bytes((std::string(head[k]) + "_weight").c_str(), m.dnn[k]));
    m.vars.push_back(vec((std::string(head[k]) + "_bias").c_str(), m.dnn_bias[k]));
  }
  return m;
}

std::int32_t Product(const Matrix& w, int n, const std::int8_t* x) {
  std::int64_t s = 0;
  for (int k = 0; k < w.in; ++k) s += std::int64_t{w.at(n, k)} * x[k];
  return static_cast<std::int32_t>(s);
}

std::int8_t Sat8(std::int64_t v) { return static_cast<std::int8_t>(std::clamp<std::int64_t>(v, -128, 127)); }

std::int8_t Shifted(std::int64_t v, int s) { return Sat8(s >= 0 ? v >> s : v * (std::int64_t{1} << -s)); }

struct State {
  std::vector<std::int8_t> h = std::vector<std::int8_t>(128, 0);
  std::vector<double> c = std::vector<double>(256, 0.0);
};

std::vector<std::int8_t> Step(const Model& m, const Lstmp& p, int L, const std::int8_t* x, State& s) {
  const double scale = std::ldexp(1.0, -m.qbias[L]);
  std::vector<std::int8_t> cells(256);
  std::vector<double> gate(1024);
  for (int k = 0; k < 1024; ++k)
    gate[k] = scale * (double(Product(p.i2h, k, x)) + Product(p.h2h, k, s.h.data()) + p.bias[k]);
  auto sigma = [](double v) { return 1 / (1 + std::exp(-v)); };
  for (int u = 0; u < 256; ++u) {
    s.c[u] = std::tanh(gate[768 + u]) * sigma(gate[u]) + sigma(gate[256 + u]) * s.c[u];
    const double v = std::floor(
        std::tanh(s.c[u]) * sigma(gate[512 + u]) * std::ldexp(1.0, m.qbias[L] - m.qweight[L]) + 0.5);
    cells[u] = Sat8(static_cast<std::int64_t>(v));
  }
  const int shift = m.qbias[L] - (m.qbias[L + 1] - m.qweight[L + 1]);
  for (int k = 0; k < 128; ++k) s.h[k] = Shifted(Product(p.h2p, k, cells.data()), shift);
  return s.h;
}

// The head outputs (10 fraction bits) of every frame: pass p looks at frames 8p .. 8p + 15 (zeros past the
// end) and scores 8p .. 8p + 7.
std::vector<std::vector<std::int32_t>> Reference(const Model& m,
                                                 const std::vector<std::vector<std::int32_t>>& frames) {
  const int n = int(frames.size());
  std::vector<std::int8_t> x(std::size_t(n + 16) * kFea, 0);
  for (int f = 0; f < n; ++f) {
    for (int j = 0; j < kFea; ++j)
      x[std::size_t(f) * kFea + j] = static_cast<std::int8_t>(
          static_cast<std::uint8_t>((std::int64_t{frames[f][j]} - m.mean[j]) * m.var[j] >> 20));
  }
  State s0, s1;
  std::vector<std::vector<std::int32_t>> out;
  for (int p = 0; 8 * p < n; ++p) {
    std::vector<std::int8_t> rows0[4], fwd[2], bwd[4];
    for (int t = 0; t < 4; ++t) rows0[t] = Step(m, m.l0, 0, x.data() + std::size_t(8 * p + 4 * t) * kFea, s0);
    for (int t = 0; t < 2; ++t) fwd[t] = Step(m, m.f1, 1, rows0[t].data(), s1);
    State back;
    for (int r = 3; r >= 0; --r) bwd[r] = Step(m, m.b1, 1, rows0[r].data(), back);
    for (int t = 0; t < 2; ++t) {
      std::vector<std::int8_t> a(fwd[t]);
      a.insert(a.end(), bwd[t].begin(), bwd[t].end());
      std::vector<std::int8_t> b(512), c(128);
      for (int u = 0; u < 512; ++u) {
        b[u] =
            std::max<std::int8_t>(0, Shifted(std::int64_t{Product(m.dnn[0], u, a.data())} + m.dnn_bias[0][u],
                                             m.qbias[2] - m.qbias[3] + m.qweight[3]));
      }
      for (int u = 0; u < 128; ++u)
        c[u] = Shifted(std::int64_t{Product(m.dnn[1], u, b.data())} + m.dnn_bias[1][u],
                       m.qbias[3] - m.qbias[4] + m.qweight[4]);
      for (int q = 0; q < 4 && 8 * p + 4 * t + q < n; ++q) {
        std::vector<std::int32_t> v(kStates);
        for (int j = 0; j < kStates; ++j)
          v[j] = Product(m.dnn[2], q * kStates + j, c.data()) + m.dnn_bias[2][q * kStates + j];
        out.push_back(v);
      }
    }
  }
  return out;
}

std::vector<std::vector<std::int32_t>> Frames(int count, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<std::vector<std::int32_t>> f(count);
  for (auto& x : f) x = Seeded<std::int32_t>(g, kFea, -40000, 40000);
  return f;
}

class LstmNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = MakeModel(3);
    // The model file as the resource manager reads it: model header, then the LSTM container.
    Bytes file(84, 0);
    std::memcpy(file.data(), "morvane", 7);
    std::memcpy(file.data() + 10, "MLP_LSTM", 8);
    const Bytes container = LstmContainer(model_.vars);
    file.insert(file.end(), container.begin(), container.end());
    restest::FixModelDigest(file);
    built_ = net_.Load(restest::PackModel(file));
    ASSERT_NE(built_, nullptr);
    ASSERT_EQ(net_.Restart(built_), 0);
  }

  test::Rig<BLSTMMemResFix> net_{9, kStates};
  Model model_;
  const BLSTMMemResFix* built_ = nullptr;
};

// The integer log-softmax is applied to the plain head outputs to give exact scores; against the exact
// log-softmax in double precision the scores differ by the integer log-add table's coarseness.
TEST_F(LstmNetTest, ScoresEqualAPlainEvaluation) {
  const auto frames = Frames(61, 4);
  const auto head = Reference(model_, frames);
  const auto got = net_.Drive(frames, true);
  ASSERT_EQ(got.size(), frames.size());
  int to_float = 0, spread = 0;
  for (std::size_t f = 0; f < got.size(); ++f) {
    std::vector<std::int32_t> log_prob(kStates);
    vec_softmax_int_fix(head[f].data(), 10, log_prob.data(), kStates);
    const double top = *std::max_element(head[f].begin(), head[f].end()) / 1024.0;
    double sum = 0;
    for (std::int32_t v : head[f]) sum += std::exp(v / 1024.0 - top);
    for (int j = 0; j < kStates; ++j) {
      ASSERT_EQ(got[f][j], static_cast<std::int16_t>(log_prob[j] + (model_.pri[j] >> 2))) << f << " " << j;
      const double exact = (head[f][j] / 1024.0 - top - std::log(sum)) * 256 + (model_.pri[j] >> 2);
      to_float = std::max(to_float, int(std::lround(std::abs(got[f][j] - exact))));
      spread = std::max(spread, std::abs(got[f][j] - got[0][j]));
    }
  }
  EXPECT_LE(to_float, 12);
  EXPECT_GT(spread, 256);  // the scores move with the input: the comparison is not between constants
}

TEST_F(LstmNetTest, ScoresLagOneBatchAndAFlushDeliversTheRest) {
  // Pending frames are read when they are scored, so both parts stay alive until the flush.
  const auto frames = Frames(21, 5);
  const std::vector first(frames.begin(), frames.begin() + 15), rest(frames.begin() + 15, frames.end());
  const auto early = net_.Drive(first, false);
  EXPECT_TRUE(early.empty());  // the first batch waits for its look-ahead
  const auto more = net_.Drive(rest, false);
  EXPECT_EQ(more.size(), 8u);
  net_.inst().flush();
  EXPECT_EQ(net_.Drive({}, false).size(), 13u);
  // After the flush the next pushes are scored one for one again.
  EXPECT_EQ(net_.Drive(Frames(9, 6), true).size(), 9u);
  EXPECT_EQ(net_.Drive(Frames(3, 7), true).size(), 3u);
}

TEST_F(LstmNetTest, StartsCleanAfterAStopOrReset) {
  const auto frames = Frames(29, 8);
  const auto first = net_.Drive(frames, true);
  ASSERT_EQ(net_.Restart(built_), 0);
  EXPECT_EQ(net_.Drive(frames, true), first);
  net_.Drive(Frames(11, 9), false);
  net_.inst().reset();
  EXPECT_EQ(net_.Drive(frames, true), first);
}

TEST_F(LstmNetTest, ModelsOfOtherShapesAreRefused) {
  Model m = model_;
  m.vars[4] = MakeVar("QBias", "char", 1, 6, std::vector<std::int8_t>{-1, 13, 10, 10, 10, 10});
  auto bad = generate_res_lstm(LstmContainer(m.vars));
  ASSERT_NE(bad, nullptr);
  DecoderLSTMFix net;
  EXPECT_FALSE(net.start_imp(bad.get()));
  EXPECT_TRUE(net.start_imp(built_));
  EXPECT_FALSE(net.start_imp(nullptr));
}

}  // namespace
}  // namespace ZUV
