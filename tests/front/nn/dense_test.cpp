// The fully connected and memory layers in every kernel mode against plain formulas.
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

// Rounds halves up and saturates: scaled values of 2.5 and -2.5 give 3 and -2, and 300 gives 127.
// The fused multiply-add keeps the product unrounded until the half is added.
int FloorCode(float v, float s) {
  return static_cast<int>(std::min(std::max(std::floor(std::fma(v, s, 0.5f)), -128.0f), 127.0f));
}
// Rounds halves away from zero, so a scaled -2.5 gives -3 where FloorCode gives -2. The result is
// not limited to 8 bits; the callers wrap or clamp it.
int AwayCode(float v, float s) {
  const float p = v * s;
  return static_cast<int>(std::trunc(p > 0 ? p + 0.5f : p - 0.5f));
}
// Keeps the low eight bits as a signed number, so 130 becomes -126 instead of saturating at 127.
int Wrap8(int v) { return static_cast<std::int8_t>(static_cast<std::uint8_t>(v & 0xff)); }

// Here n counts outputs and k inputs over the whole layer. Both must divide by groups, since kg
// and ng come from integer division.
struct FcCase {
  KernelMode mode;
  bool int8;
  std::size_t n, k, groups, rows;
};

// The mode decides three things in the 8-bit reference: how an input becomes a code, what type and
// scale the bias has, and how the sum becomes an output. The float cases use one formula whatever
// the mode.
TEST(FullyConnected, EveryModeAndShapeMatchesItsFormula) {
  const FcCase cases[] = {
      {KernelMode::kNormal, true, 16, 24, 2, 1},  {KernelMode::kNormal, true, 12, 7, 1, 3},
      {KernelMode::kNormal, true, 40, 13, 1, 2},  {KernelMode::kPacked, true, 16, 24, 2, 3},
      {KernelMode::kPacked, true, 12, 5, 1, 1},   {KernelMode::kShift, true, 24, 16, 1, 2},
      {KernelMode::kShift, true, 12, 9, 3, 1},    {KernelMode::kSingle, true, 12, 10, 2, 3},
      {KernelMode::kNormal, false, 16, 24, 2, 3}, {KernelMode::kNormal, false, 13, 7, 1, 2},
      {KernelMode::kPacked, false, 24, 6, 3, 1},
  };
  std::mt19937 rng(21);
  const float sx = 16, sw = 64, so = 8, sz = 32;
  for (const FcCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.mode) << (c.int8 ? " int8 " : " float ") << c.n << "x" << c.k
                                      << " g" << c.groups << " rows " << c.rows);
    const std::size_t kg = c.k / c.groups, ng = c.n / c.groups;
    BlobBuilder b(GraphJson(1, R"({"op":"FC","name":"fc","attrs":{"group":[)" + std::to_string(c.groups) +
                                   R"(]},"inputs":[0]})"));
    auto wq = Codes<std::int8_t>(rng, c.n * kg, -40, 40);
    auto wf = Uniform(rng, c.n * kg);
    auto b32 = Codes<std::int32_t>(rng, c.n, -2000, 2000);
    auto b16 = Codes<std::int16_t>(rng, c.n, -50, 50);
    auto bf = Uniform(rng, c.n);
    const std::vector<std::int32_t> wdims = {std::int32_t(c.n), std::int32_t(kg), 1, 1};
    if (c.int8) {
      b.Record(std::string("fc.weight"), wdims, wq);
      b.Scalar("fc.scale_x", sx).Scalar("fc.scale_w", sw).Scalar("fc.scale_o", so).Scalar("fc.scale_z", sz);
      // The bias is stored at the level where its mode adds it: 16-bit codes at scale 32 between
      // the two shifts, plain floats after the sum is scaled back, or 32-bit codes at scale 16 *
      // 64 = 1024 before rescaling. A bias of 1.0 is thus 32, 1.0 or 1024.
      if (c.mode == KernelMode::kShift) {
        b.Record(std::string("fc.bias"), {std::int32_t(c.n)}, b16);
      } else if (c.mode == KernelMode::kPacked) {
        b.Record(std::string("fc.bias"), {std::int32_t(c.n)}, bf);
      } else {
        b.Record(std::string("fc.bias"), {std::int32_t(c.n)}, b32);
      }
    } else {
      b.Record(std::string("fc.weight"), wdims, wf).Record(std::string("fc.bias"), {std::int32_t(c.n)}, bf);
    }
    SmallNet net(b, c.mode);
    ASSERT_EQ(net.status, 0);
    const auto x = Uniform(rng, c.rows * c.k, -3, 3);
    Shape shape;
    const auto y = net.Run({{x, {c.rows, c.k, 1, 1}}}, &shape);
    EXPECT_EQ(shape, (Shape{c.rows, 1, c.n, 1}));
    // mode 1: shift1 = -floor(log2(32 / 1024)) = 5, shift2 = -floor(log2(8 / 32)) = 2.
    for (std::size_t r = 0; r < c.rows; ++r) {
      for (std::size_t o = 0; o < c.n; ++o) {
        const std::size_t g = o / ng;
        // Start of the part of the row that the output's group reads. With 24 inputs, 16 outputs
        // and 2 groups, output 9 is in group 1 and reads inputs 12 to 23.
        const float* xr = x.data() + r * c.k + g * kg;
        float want = 0;
        if (!c.int8) {
          double s = 0;
          for (std::size_t k = 0; k < kg; ++k) s += double(xr[k]) * wf[o * kg + k];
          EXPECT_NEAR(y[r * c.n + o], s + bf[o], 1e-4);
          continue;
        }
        std::int64_t s = 0;
        for (std::size_t k = 0; k < kg; ++k) {
          const int q = c.mode == KernelMode::kPacked   ? Wrap8(AwayCode(xr[k], sx))
                        : c.mode == KernelMode::kSingle ? std::clamp(AwayCode(xr[k], sx), -128, 127)
                                                        : FloorCode(xr[k], sx);
          s += q * wq[o * kg + k];
        }
        switch (c.mode) {
          case KernelMode::kNormal:
            // One rescaling in floating point: a sum of 200 times 8 / 1024 is 1.5625, which rounds
            // to code 2 and comes back as 0.25.
            want =
                std::clamp(std::floor(std::fma(float(s + b32[o]), so / (sx * sw), 0.5f)), -128.0f, 127.0f) /
                so;
            break;
          case KernelMode::kPacked:
            // The output is not rounded to codes in this mode. The fused form rounds the scaled
            // sum and the bias together, and the exact comparison below depends on that.
            want = std::fma(float(s), 1.0f / (sx * sw), bf[o]);
            break;
          case KernelMode::kShift: {
            // Both shifts round down, where a division would round towards zero: a sum of -1000
            // with a bias of 3 gives -32 + 3 = -29, then -8, and an output of -1.0.
            const int v = std::clamp(int(s >> 5), -32768, 32767) + b16[o];
            want = std::clamp(v >> 2, -128, 127) * (1.0f / so);
            break;
          }
          case KernelMode::kSingle:
            // Same factor as the normal mode, but halves go away from zero: a sum of -192 scales
            // to -1.5 and gives code -2, where the normal mode gives -1.
            want = std::clamp(AwayCode(float(s + b32[o]), so / (sx * sw)), -128, 127) * (1.0f / so);
            break;
        }
        EXPECT_EQ(y[r * c.n + o], want) << r << " " << o;
      }
    }
  }
}

TEST(FullyConnected, ModeOneShiftsFollowTheScaleRatios) {
  struct Scales {
    float x, w, o, z;
    int s1, s2;  // -floor(log2(z / xw)) into 16 bits, -floor(log2(o / z)) to the output
  };
  const Scales scales[] = {
      {16, 64, 0.03f, 0.02f, 16, 0},  // z / xw below 1 / 32768, o / z just below 2
      {2, 4, 8, 100, 0, 0},           // z lowered to xw, o / z = 1
      {16, 64, 1, 32, 5, 5},
  };
  const std::size_t n = 8, k = 5, rows = 2;
  std::mt19937 rng(27);
  for (const auto& [sx, sw, so, sz, s1, s2] : scales) {
    SCOPED_TRACE(::testing::Message() << "shifts " << s1 << " " << s2);
    const auto w = Codes<std::int8_t>(rng, n * k, -100, 100);
    const auto bias = Codes<std::int16_t>(rng, n, -50, 50);
    BlobBuilder b(GraphJson(1, R"({"op":"FC","name":"fc","attrs":{"group":[1]},"inputs":[0]})"));
    b.Record("fc.weight", {int(n), int(k), 1, 1}, w).Record("fc.bias", {int(n)}, bias);
    b.Scalar("fc.scale_x", sx).Scalar("fc.scale_w", sw).Scalar("fc.scale_o", so).Scalar("fc.scale_z", sz);
    SmallNet net(b, KernelMode::kShift);
    ASSERT_EQ(net.status, 0);
    const auto x = Uniform(rng, rows * k, -8, 8);
    const auto y = net.Run({{x, {rows, k, 1, 1}}});
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t o = 0; o < n; ++o) {
        std::int64_t s = 0;
        for (std::size_t i = 0; i < k; ++i) s += FloorCode(x[r * k + i], sx) * w[o * k + i];
        // With a shift of 16, a sum of at most 5 * 128 * 100 = 64000 in size turns into 0 or -1,
        // so the bias carries the result. With both shifts at 0 the sum passes whole and the last
        // clamp limits the output.
        const int v = std::clamp(int(s >> s1), -32768, 32767) + bias[o];
        EXPECT_EQ(y[r * n + o], std::clamp(v >> s2, -128, 127) * (1.0f / so)) << r << " " << o;
      }
    }
  }
}

// Graph and weights stay the same from case to case, so the scales decide the outcome, and the
// refusal must come at load, before a frame is run.
TEST(FullyConnected, ModeOneRefusesScalesThatNoRightShiftServes) {
  for (const auto& [sx, sw, so, sz, why] : testing::DamagedShiftScales()) {
    BlobBuilder b(GraphJson(1, R"({"op":"FC","name":"fc","attrs":{"group":[1]},"inputs":[0]})"));
    b.Record("fc.weight", {8, 4, 1, 1}, std::vector<std::int8_t>(32, 1));
    b.Scalar("fc.scale_x", sx).Scalar("fc.scale_w", sw).Scalar("fc.scale_o", so).Scalar("fc.scale_z", sz);
    EXPECT_EQ(SmallNet(b, KernelMode::kShift).status, -1) << why;
  }
}

// The inputs become codes 16 and 8, the sum is 16 * 32 - 8 * 16 = 384, and the bias makes it 512.
// Then 512 * 4 / 1024 = 2 is the output code, which is 0.5 at scale 4. No scale_z is recorded, and
// this mode loads without one.
TEST(FullyConnected, WorkedExampleInModeTwo) {
  BlobBuilder b(GraphJson(1, R"({"op":"FC","name":"fc","attrs":{"group":[1]},"inputs":[0]})"));
  b.Record<std::int8_t>("fc.weight", {1, 2, 1, 1}, {32, -16}).Record<std::int32_t>("fc.bias", {1}, {128});
  b.Scalar("fc.scale_x", 16).Scalar("fc.scale_w", 64).Scalar("fc.scale_o", 4);
  SmallNet net(b);
  ASSERT_EQ(net.status, 0);
  EXPECT_EQ(net.Run({{{1.0f, 0.5f}, {1, 2, 1, 1}}}), std::vector<float>{0.5f});
}

TEST(FullyConnected, TransposeAndFlattenReshapeTheResult) {
  for (const auto& [attrs, rows, want] : {std::tuple{R"("trans":[1])", 3, Shape{1, 2, 3, 1}},
                                          std::tuple{R"("trans":[1])", 1, Shape{1, 2, 1, 1}},
                                          std::tuple{R"("flatten":true)", 4, Shape{1, 1, 8, 1}}}) {
    BlobBuilder b(GraphJson(
        1, std::string(R"({"op":"FC","name":"fc","attrs":{"group":[1],)") + attrs + R"(},"inputs":[0]})"));
    // An identity matrix without a bias passes the input through, so the output shows the
    // reordering alone.
    b.Record<float>("fc.weight", {2, 2, 1, 1}, {1, 0, 0, 1});
    SmallNet net(b);
    ASSERT_EQ(net.status, 0);
    std::vector<float> x(2 * rows);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(i);
    Shape shape;
    const auto y = net.Run({{x, {std::size_t(rows), 2, 1, 1}}}, &shape);
    EXPECT_EQ(shape, want);
    // Rows {0, 1}, {2, 3} and {4, 5} must come out as 0, 2, 4 and then 1, 3, 5, one output after
    // the other.
    if (std::string(attrs).find("trans") != std::string::npos && rows == 3) {
      EXPECT_EQ(y, (std::vector<float>{0, 2, 4, 1, 3, 5}));
    }
  }
}

// Two nodes carry the name fc and a third borrows its weight, so several nodes in three instances
// reach one record. That record must be rearranged once, and not a second time from its packed
// form.
TEST(FullyConnected, SharedParametersArePackedOnceAcrossNodesAndInstances) {
  std::mt19937 rng(4);
  const auto w = Codes<std::int8_t>(rng, 16 * 8);
  BlobBuilder b(GraphJson(2, R"({"op":"FC","name":"fc","attrs":{"group":[1]},"inputs":[0]},
                            {"op":"FC","name":"fc","attrs":{"group":[1]},"inputs":[1]},
                            {"op":"FC","name":"other","attrs":{"group":[1],"shared_w_layer":"fc"},"inputs":[1]})"));
  // Just a bias is recorded under the name other, without weight or scales of its own, and the
  // load must still succeed.
  b.Record<std::int8_t>("fc.weight", {16, 8, 1, 1}, w)
      .Record<std::int32_t>("other.bias", {16}, std::vector<std::int32_t>(16, 1024));
  b.Scalar("fc.scale_x", 16).Scalar("fc.scale_w", 64).Scalar("fc.scale_o", 16);
  SmallNet three(b, KernelMode::kNormal, 1, 3);
  SmallNet one(b);
  ASSERT_EQ(three.status, 0);
  const Tensor<float>* a = three.params.Find("fc.weight");
  const Tensor<float>* c = one.params.Find("fc.weight");
  EXPECT_TRUE(a->packed);
  // The tensor type says float, but the record holds 8-bit codes, so the comparison covers
  // w.size() = 128 bytes.
  EXPECT_EQ(std::memcmp(a->data, c->data, w.size()), 0);
}

// A memory layer evaluated plainly: history of codes (or floats), delay lines, cross input.
struct PlainFsmn {
  // The test brace-initialises the members in order down to int8. During step t, hist, inputs and
  // cross hold t + 1 rows each, newest last, and are never trimmed. A copy made before the first
  // step is an independent layer with the same weights.
  std::size_t c, taps, delay;
  std::vector<std::int8_t> wq;  // [C][T] as stored
  std::vector<float> wf;
  KernelMode mode;
  bool int8;
  float sx = 16, sw = 64, so = 8, sz = 32;
  std::vector<std::vector<float>> inputs, cross, hist;
  std::size_t t = 0;

  // Output row and memory row of one frame.
  std::pair<std::vector<float>, std::vector<float>> Step(const std::vector<float>& x,
                                                         const std::vector<float>* xc) {
    std::vector<float> h(c);
    for (std::size_t i = 0; i < c; ++i) {
      // Negative values are cut to zero for the memory alone. The unclipped x goes into inputs and
      // is added to the output later.
      const float r = std::max(x[i], 0.0f);
      h[i] = !int8                         ? r
             : mode == KernelMode::kPacked ? float(Wrap8(AwayCode(r, sx)))
                                           : float(FloorCode(r, sx));
    }
    hist.push_back(h);
    inputs.push_back(x);
    // Zeros stand in for a missing cross input, which keeps cross as long as inputs so that the
    // same index finds the same frame in both.
    cross.push_back(xc ? *xc : std::vector<float>(c, 0.0f));
    std::vector<float> m(c, 0.0f), y(c);
    if (t >= delay) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        double fs = 0;
        std::int64_t s = 0;
        // Here k counts back from the newest frame, and k <= t stops at the first one. The newest
        // frame takes the last tap: with 21 taps, k = 0 uses tap 20.
        for (std::size_t k = 0; k < taps && k <= t; ++k) {
          const float v = hist[hist.size() - 1 - k][ch];
          if (int8) {
            s += std::int64_t(v) * wq[ch * taps + taps - 1 - k];
          } else {
            fs += double(v) * wf[ch * taps + taps - 1 - k];
          }
        }
        if (!int8) {
          m[ch] = float(fs);
        } else if (mode == KernelMode::kNormal) {
          m[ch] = std::clamp(std::floor(std::fma(float(s), so / (sx * sw), 0.5f)), -128.0f, 127.0f) / so;
        } else if (mode == KernelMode::kShift) {
          // shift 5 into 16 bits, then shift 2 to the output level
          m[ch] = std::clamp(std::clamp(int(s >> 5), -32768, 32767) >> 2, -128, 127) * (1.0f / so);
        } else {
          m[ch] = float(s) * (1.0f / (sx * sw));
        }
      }
    }
    const bool late = t >= delay;
    for (std::size_t ch = 0; ch < c; ++ch) {
      // The memory is paired with the input from delay frames ago. With a delay of 1, step 5 adds
      // the input of step 4, so the filter has seen one frame beyond the one it describes. Earlier
      // than that the output stays zero.
      y[ch] = m[ch] + (late ? inputs[inputs.size() - 1 - delay][ch] : 0.0f);
      if (xc) y[ch] += late ? cross[cross.size() - 1 - delay][ch] : 0.0f;
    }
    ++t;
    if (int8 && mode == KernelMode::kShift)
      return {y, y};  // that cell hands on its output as the memory half
    // The memory half leaves out the delayed input, so the next layer's cross input is the filter
    // result alone.
    return {y, m};
  }
};

struct FsmnCase {
  KernelMode mode;
  bool int8;
  std::size_t channels, taps;
};

// Both layers get the same weights and scales, and the records for b are written even when the
// graph has no such node.
BlobBuilder FsmnBlob(const FsmnCase& c, const PlainFsmn& plain, bool cross) {
  const std::string nodes =
      cross ? R"({"op":"FSMN","name":"a","inputs":[0]},{"op":"FSMN","name":"b","inputs":[0,1]})"
            : R"({"op":"FSMN","name":"a","inputs":[0]})";
  BlobBuilder b(GraphJson(1, nodes));
  for (const char* layer : {"a", "b"}) {
    const std::string n = layer;
    const std::vector<std::int32_t> dims = {std::int32_t(c.channels), 1, 1, std::int32_t(c.taps)};
    if (c.int8) {
      b.Record(n + ".weight", dims, plain.wq);
    } else {
      b.Record(n + ".weight", dims, plain.wf);
    }
    b.Scalar(n + ".scale_x", plain.sx).Scalar(n + ".scale_w", plain.sw).Scalar(n + ".scale_o", plain.so);
    b.Scalar(n + ".scale_z", plain.sz);
  }
  return b;
}

TEST(Fsmn, EveryCellMatchesItsFormulaOverManyFrames) {
  const FsmnCase cases[] = {
      {KernelMode::kNormal, true, 37, 21},  {KernelMode::kNormal, true, 16, 23},
      {KernelMode::kShift, true, 13, 21},   {KernelMode::kPacked, true, 9, 25},
      {KernelMode::kNormal, false, 11, 23},
  };
  std::mt19937 rng(8);
  for (const FsmnCase& c : cases) {
    for (bool cross : {false, true}) {
      SCOPED_TRACE(::testing::Message() << int(c.mode) << " " << c.int8 << " C" << c.channels << " T"
                                        << c.taps << (cross ? " cross" : ""));
      // The delay is half the number of taps beyond 21, so 21, 23 and 25 taps give 0, 1 and 2.
      PlainFsmn a{c.channels,
                  c.taps,
                  (c.taps - 21) / 2,
                  Codes<std::int8_t>(rng, c.channels * c.taps, -30, 30),
                  Uniform(rng, c.channels * c.taps),
                  c.mode,
                  c.int8};
      PlainFsmn b = a;
      // The packed mode reads the stored weights as tap-major, so a model for it stores [T][C].
      PlainFsmn stored = a;
      if (c.mode == KernelMode::kPacked) {
        for (std::size_t ch = 0; ch < c.channels; ++ch) {
          // For 9 channels and 25 taps, tap 0 of channel 1 moves from index 25 to index 1. The
          // plain models a and b keep their own order; the rearranged copy goes into the blob.
          for (std::size_t k = 0; k < c.taps; ++k) stored.wq[k * c.channels + ch] = a.wq[ch * c.taps + k];
        }
      }
      SmallNet net(FsmnBlob(c, stored, cross), c.mode);
      ASSERT_EQ(net.status, 0);
      // Thirty frames exceed the longest filter, 25 taps, so the window also has to let go of its
      // first frames.
      for (int frame = 0; frame < 30; ++frame) {
        const auto x = Uniform(rng, c.channels, -2, 2);
        const auto y = net.Run({{x, {1, c.channels, 1, 1}}});
        // The first layer must step before the second, which takes its memory row of the same
        // frame as cross input.
        const auto [ya, ma] = a.Step(x, nullptr);
        const auto want = cross ? b.Step(x, &ma).first : ya;
        ASSERT_EQ(y.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
          if (c.int8) {
            ASSERT_EQ(y[i], want[i]) << "frame " << frame << " channel " << i;
          } else {
            ASSERT_NEAR(y[i], want[i], 1e-4) << "frame " << frame << " channel " << i;
          }
        }
      }
    }
  }
}

TEST(Fsmn, ShiftCellRefusesScalesThatNoRightShiftServes) {
  for (const auto& [sx, sw, so, sz, why] : testing::DamagedShiftScales()) {
    BlobBuilder b(GraphJson(1, R"({"op":"FSMN","name":"a","inputs":[0]})"));
    // Filters of 21 taps load without an explicit delay, so the scales decide the outcome here.
    b.Record("a.weight", {4, 1, 1, 21}, std::vector<std::int8_t>(84, 1));
    b.Scalar("a.scale_x", sx).Scalar("a.scale_w", sw).Scalar("a.scale_o", so).Scalar("a.scale_z", sz);
    EXPECT_EQ(SmallNet(b, KernelMode::kShift).status, -1) << why;
  }
}

TEST(Fsmn, StreamedFramesEqualOneCallOfManyRows) {
  std::mt19937 rng(2);
  const std::size_t c = 32, frames = 6;
  BlobBuilder b(GraphJson(1, R"({"op":"FSMN","name":"a","inputs":[0]})"));
  b.Record("a.weight", {std::int32_t(c), 1, 1, 23}, Codes<std::int8_t>(rng, c * 23, -30, 30));
  b.Scalar("a.scale_x", 16).Scalar("a.scale_w", 64).Scalar("a.scale_o", 8);
  const auto x = Uniform(rng, frames * c, -2, 2);
  // One stream: six rows in one call equal six calls of one row.
  SmallNet whole(b), streamed(b);
  const auto all = whole.Run({{x, {frames, c, 1, 1}}});
  for (std::size_t f = 0; f < frames; ++f) {
    const std::vector<float> row(x.begin() + f * c, x.begin() + (f + 1) * c);
    const auto y = streamed.Run({{row, {1, c, 1, 1}}});
    EXPECT_EQ(y, std::vector<float>(all.begin() + f * c, all.begin() + (f + 1) * c)) << f;
  }
  // Two streams interleaved row by row equal two single-stream layers fed their own rows.
  SmallNet two(b, KernelMode::kNormal, 2), s0(b), s1(b);
  // Rows alternate between the streams: 0, 2 and 4 belong to stream 0, and 1, 3 and 5 to stream 1.
  // The layer must keep a separate history for each stream, or one would filter the other's rows.
  const auto both = two.Run({{x, {frames, c, 1, 1}}});
  for (std::size_t f = 0; f < frames / 2; ++f) {
    for (std::size_t s = 0; s < 2; ++s) {
      const std::vector<float> row(x.begin() + (2 * f + s) * c, x.begin() + (2 * f + s + 1) * c);
      const auto y = (s == 0 ? s0 : s1).Run({{row, {1, c, 1, 1}}});
      EXPECT_EQ(y, std::vector<float>(both.begin() + (2 * f + s) * c, both.begin() + (2 * f + s + 1) * c));
    }
  }
}

// Five taps are fewer than 21, so half the surplus gives no usable delay and the load must fail
// unless delay_fixed supplies one. A delay of 0 is accepted, while 40 is refused.
TEST(Fsmn, ShortFiltersNeedAnExplicitDelay) {
  for (const auto& [attrs, ok] : {std::pair{"", false}, std::pair{R"(,"attrs":{"delay_fixed":[0]})", true},
                                  std::pair{R"(,"attrs":{"delay_fixed":[40]})", false}}) {
    BlobBuilder b(GraphJson(1, std::string(R"({"op":"FSMN","name":"a","inputs":[0])") + attrs + "}"));
    b.Record<float>("a.weight", {4, 1, 1, 5}, std::vector<float>(20, 0.5f));
    SmallNet net(b);
    EXPECT_EQ(net.status == 0, ok) << attrs;
  }
}

}  // namespace
}  // namespace qel::nn
