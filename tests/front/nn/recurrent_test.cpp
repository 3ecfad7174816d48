// The recurrent and channel-shuffle operators against plain evaluations.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/front/nn/one_op.h"

namespace qel::nn {
namespace {

using testing::BlobBuilder;
using testing::Codes;
using testing::GraphJson;
using testing::SmallNet;
using testing::Uniform;

float Sigma(float v) { return 1.0f / (std::exp(-v) + 1.0f); }
float Code(float v, float s) { return std::clamp(std::floor(std::fma(v, s, 0.5f)), -128.0f, 127.0f); }
// The float value that a code stands for: 0.3 at scale 16 is 4.8, code 5, hence 0.3125.
float Quant(float v, float s) { return Code(v, s) * (1.0f / s); }

// One set of weights in both forms, float and 8-bit, drawn independently of each other. Matrices
// are row-major with one row per gate unit, k or h columns wide; the 32-bit biases are in units of
// the integer sums.
struct Weights {
  std::vector<float> wih, whh, bih, bhh;
  std::vector<std::int8_t> qih, qhh;
  std::vector<std::int32_t> cih, chh;
};

Weights Random(std::mt19937& rng, std::size_t gates, std::size_t k, std::size_t h) {
  // A braced list evaluates left to right, so the order of these entries fixes which random
  // numbers each array receives.
  Weights w{Uniform(rng, gates * k, -0.5f, 0.5f),
            Uniform(rng, gates * h, -0.5f, 0.5f),
            Uniform(rng, gates),
            Uniform(rng, gates),
            Codes<std::int8_t>(rng, gates * k, -30, 30),
            Codes<std::int8_t>(rng, gates * h, -30, 30),
            Codes<std::int32_t>(rng, gates, -3000, 3000),
            Codes<std::int32_t>(rng, gates, -3000, 3000)};
  return w;
}

// Builds a one-node graph with its records. attrs is pasted straight after the name, so a
// non-empty one must begin with a comma. The int8 switch changes the record types and adds the
// scales that go with them.
BlobBuilder RecurrentBlob(const std::string& op, const std::string& attrs, const Weights& w,
                          std::size_t gates, std::size_t k, std::size_t h, bool int8) {
  BlobBuilder b(GraphJson(1, R"({"op":")" + op + R"(","name":"r")" + attrs + R"(,"inputs":[0]})"));
  const std::vector<std::int32_t> ih = {std::int32_t(gates), std::int32_t(k)},
                                  hh = {std::int32_t(gates), std::int32_t(h)};
  if (int8) {
    b.Record("r.weight_ih_l0", ih, w.qih).Record("r.weight_hh_l0", hh, w.qhh);
    b.Record("r.bias_ih_l0", {std::int32_t(gates)}, w.cih)
        .Record("r.bias_hh_l0", {std::int32_t(gates)}, w.chh);
    for (const char* s : {"scale_i", "scale_h", "scale_o"}) b.Scalar(std::string("r.") + s, 16);
    // Input scale 16 times weight scale 64 makes one unit of an integer sum 1 / 1024, the factor
    // the reference evaluations below use. A bias code of 3000 is therefore about 2.93.
    for (const char* s : {"scale_iw", "scale_hw"}) b.Scalar(std::string("r.") + s, 64);
  } else {
    b.Record("r.weight_ih_l0", ih, w.wih).Record("r.weight_hh_l0", hh, w.whh);
    b.Record("r.bias_ih_l0", {std::int32_t(gates)}, w.bih)
        .Record("r.bias_hh_l0", {std::int32_t(gates)}, w.bhh);
  }
  return b;
}

// Gate sums of one row: input part plus hidden part, in float or from 8-bit codes.
std::vector<float> GateSums(const Weights& w, bool int8, const float* x, const float* h, std::size_t gates,
                            std::size_t k, std::size_t n) {
  std::vector<float> g(gates);
  for (std::size_t j = 0; j < gates; ++j) {
    if (int8) {
      std::int64_t si = w.cih[j], sh = w.chh[j];
      for (std::size_t q = 0; q < k; ++q) si += std::int64_t(Code(x[q], 16)) * w.qih[j * k + q];
      for (std::size_t q = 0; q < n; ++q) sh += std::int64_t(Code(h[q], 16)) * w.qhh[j * n + q];
      // The two integer sums are converted and scaled separately, then added in float. They are
      // kept in 64 bits until then.
      g[j] = float(si) * (1.0f / (16.0f * 64.0f)) + float(sh) * (1.0f / (16.0f * 64.0f));
    } else {
      double si = 0, sh = 0;
      for (std::size_t q = 0; q < k; ++q) si += double(x[q]) * w.wih[j * k + q];
      for (std::size_t q = 0; q < n; ++q) sh += double(h[q]) * w.whh[j * n + q];
      // Sums in double and rounds to float once, at the end.
      g[j] = float((si + w.bih[j]) + (sh + w.bhh[j]));
    }
  }
  return g;
}

TEST(Lstm, FloatAndEightBitStepsMatchTheEquations) {
  std::mt19937 rng(12);
  // gates is 4 * h: one block of h rows for each of the four LSTM gates.
  const std::size_t k = 7, h = 8, gates = 32;
  const Weights w = Random(rng, gates, k, h);
  for (const auto& [int8, streams] : {std::pair{false, 1}, std::pair{true, 1}, std::pair{true, 2}}) {
    SCOPED_TRACE(::testing::Message() << int8 << " streams " << streams);
    SmallNet net(RecurrentBlob("Lstm", "", w, gates, k, h, int8), KernelMode::kNormal, streams);
    ASSERT_EQ(net.status, 0);
    // The reference's hidden and cell states start at zero and live across the three calls, as the
    // layer's own state does.
    std::vector<std::vector<float>> hs(streams, std::vector<float>(h)), cs = hs;
    for (int call = 0; call < 3; ++call) {
      const std::size_t rows = 2 * streams;
      const auto x = Uniform(rng, rows * k, -2, 2);
      const auto y = net.Run({{x, {rows, 1, k, 1}}});
      for (std::size_t r = 0; r < rows; ++r) {
        // Rows interleave the streams: with two of them, rows 0 and 2 are successive steps of
        // stream 0, and rows 1 and 3 of stream 1.
        auto& hh = hs[r % streams];
        auto& cc = cs[r % streams];
        // All gate sums are taken before the loop below, because it overwrites the hidden state
        // they read.
        const auto g = GateSums(w, int8, x.data() + r * k, hh.data(), gates, k, h);
        for (std::size_t j = 0; j < h; ++j) {
          // The blocks of h rows are input gate, forget gate, candidate and output gate, in that
          // order.
          cc[j] = std::fma(Sigma(g[h + j]), cc[j], Sigma(g[j]) * std::tanh(g[2 * h + j]));
          hh[j] = std::tanh(cc[j]) * Sigma(g[3 * h + j]);
          // In 8-bit form the hidden state is quantised, and that value is both the output and
          // what the next step sees; the cell state stays in float. One code is 1 / 16, far above
          // the tolerance, so a single code of difference fails.
          if (int8) hh[j] = Quant(hh[j], 16);
          EXPECT_NEAR(y[r * h + j], hh[j], 1e-4) << "call " << call << " row " << r;
        }
      }
    }
  }
}

TEST(Lstm, ResetGivesTheOutputOfAFreshLayer) {
  std::mt19937 rng(3);
  const Weights w = Random(rng, 16, 5, 4);
  SmallNet used(RecurrentBlob("Lstm", "", w, 16, 5, 4, false)),
      fresh(RecurrentBlob("Lstm", "", w, 16, 5, 4, false));
  const auto x = Uniform(rng, 5);
  // Two runs leave a non-zero state behind; after Reset the output must equal the fresh layer's
  // exactly, with no tolerance.
  used.Run({{x, {1, 1, 5, 1}}});
  used.Run({{x, {1, 1, 5, 1}}});
  for (auto& op : used.graphs[0]) {
    if (op) op->Reset();
  }
  EXPECT_EQ(used.Run({{x, {1, 1, 5, 1}}}), fresh.Run({{x, {1, 1, 5, 1}}}));
}

TEST(Gru, RowsAreIndependentStreamsSizedByTheHiddenWidth) {
  std::mt19937 rng(5);
  const std::size_t k = 6, h = 4, gates = 12;  // hidden width differs from the input width
  const Weights w = Random(rng, gates, k, h);
  for (bool int8 : {false, true}) {
    SmallNet net(RecurrentBlob("GRU", "", w, gates, k, h, int8));
    ASSERT_EQ(net.status, 0);
    // Each of the two rows keeps its own hidden state from call to call; unlike the LSTM's rows,
    // they are not successive steps.
    std::vector<float> state(2 * h, 0.0f);
    for (int call = 0; call < 3; ++call) {
      const auto x = Uniform(rng, 2 * k, -2, 2);
      Shape s;
      const auto y = net.Run({{x, {2, k, 1, 1}}}, &s);
      EXPECT_EQ(s, (Shape{2, h, 1, 1}));
      for (std::size_t r = 0; r < 2; ++r) {
        float* hr = state.data() + r * h;
        // The new state is built aside, since every unit j still reads the whole previous state in
        // hr.
        std::vector<float> next(h);
        for (std::size_t j = 0; j < h; ++j) {
          float a[3], b[3];  // input and hidden parts of the r, z and n gates
          for (std::size_t q = 0; q < 3; ++q) {
            const std::size_t i = q * h + j;
            if (int8) {
              std::int64_t si = w.cih[i], sh = w.chh[i];
              for (std::size_t m = 0; m < k; ++m)
                si += std::int64_t(Code(x[r * k + m], 16)) * w.qih[i * k + m];
              for (std::size_t m = 0; m < h; ++m) sh += std::int64_t(Code(hr[m], 16)) * w.qhh[i * h + m];
              a[q] = float(si) * (1.0f / 1024.0f);
              b[q] = float(sh) * (1.0f / 1024.0f);
            } else {
              double si = w.bih[i], sh = w.bhh[i];
              for (std::size_t m = 0; m < k; ++m) si += double(x[r * k + m]) * w.wih[i * k + m];
              for (std::size_t m = 0; m < h; ++m) sh += double(hr[m]) * w.whh[i * h + m];
              a[q] = float(si);
              b[q] = float(sh);
            }
          }
          const float rr = Sigma(a[0] + b[0]), z = Sigma(a[1] + b[1]);
          // The hidden part, bias included, is scaled by the r gate before it joins the input
          // part. That is why a and b are kept apart instead of being summed at once.
          const float n = std::tanh(a[2] + rr * b[2]);
          // Equals (1 - z) * n + z * h, so z near 1 keeps the old state.
          next[j] = n + (hr[j] - n) * z;
          if (int8) next[j] = Quant(next[j], 16);
          EXPECT_NEAR(y[r * h + j], next[j], 1e-4) << int8 << " call " << call << " row " << r;
        }
        std::copy(next.begin(), next.end(), hr);
      }
    }
    // Three rows must make the run fail; expect_ok is false so that Run leaves the status to the
    // check below.
    net.Run({{Uniform(rng, 3 * k), {3, k, 1, 1}}}, nullptr, 0, false);
    EXPECT_EQ(net.ran, -1) << "more rows than the state holds";
  }
}

TEST(DnnShuffle, ShufflesAroundTheProduct) {
  // Identity weights: the shuffles compose. r0 = 2, r1 = 3: [a b c d e f] -> [a d b e c f] -> [a e d c b f].
  BlobBuilder b(
      GraphJson(1, R"({"op":"DnnShuffle","name":"d","attrs":{"group":[1],"reshape":[2,3]},"inputs":[0]})"));
  std::vector<float> eye(36, 0.0f);
  for (int i = 0; i < 6; ++i) eye[i * 6 + i] = 1.0f;
  b.Record("d.weight", {6, 6, 1, 1}, eye);
  SmallNet net(b);
  ASSERT_EQ(net.status, 0);
  EXPECT_EQ(net.Run({{{1, 2, 3, 4, 5, 6}, {1, 6, 1, 1}}}), (std::vector<float>{1, 5, 4, 3, 2, 6}));
  // 8-bit: away-rounded wrapping codes times the weights, plus the float bias, between the shuffles.
  std::mt19937 rng(6);
  const auto wq = Codes<std::int8_t>(rng, 36, -20, 20);
  const auto bias = Uniform(rng, 6);
  BlobBuilder q(
      GraphJson(1, R"({"op":"DnnShuffle","name":"d","attrs":{"group":[1],"reshape":[3,2]},"inputs":[0]})"));
  q.Record("d.weight", {6, 6, 1, 1}, wq)
      .Record("d.bias", {6}, bias)
      .Scalar("d.scale_x", 16)
      .Scalar("d.scale_w", 64);
  SmallNet qn(q);
  ASSERT_EQ(qn.status, 0);
  const auto x = Uniform(rng, 12, -3, 3);
  const auto y = qn.Run({{x, {2, 6, 1, 1}}});
  for (int r = 0; r < 2; ++r) {
    float s[6], d[6], back[6];
    for (int i = 0; i < 3; ++i) {
      // Reads the row as 3 x 2 and transposes it: [a b c d e f] becomes [a c e b d f].
      for (int j = 0; j < 2; ++j) s[j * 3 + i] = x[r * 6 + i * 2 + j];
    }
    for (int o = 0; o < 6; ++o) {
      std::int32_t acc = 0;
      for (int k = 0; k < 6; ++k) {
        const float p = s[k] * 16.0f;
        // Halves round away from zero here, unlike in Code: -2.5 becomes -3, not -2. The int8 cast
        // would wrap rather than saturate, but inputs within 3 give codes of at most 48.
        acc += static_cast<std::int8_t>(int(std::trunc(p > 0 ? p + 0.5f : p - 0.5f))) * wq[o * 6 + k];
      }
      // One fma scales the sum by 1 / (16 * 64) and adds the bias with a single rounding. The
      // final comparison is exact, so a separate multiply and add could differ in the last bit.
      d[o] = std::fma(float(acc), 1.0f / 1024.0f, bias[o]);
    }
    for (int i = 0; i < 3; ++i) {
      // The second shuffle uses the same 3 x 2 transposition on the product, rather than undoing
      // the first.
      for (int j = 0; j < 2; ++j) back[j * 3 + i] = d[i * 2 + j];
    }
    for (int i = 0; i < 6; ++i) EXPECT_EQ(y[r * 6 + i], back[i]) << r << " " << i;
  }
}

}  // namespace
}  // namespace qel::nn
