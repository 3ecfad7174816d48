/*
 * Holds the eight-lane float type F32x8 to the four-lane F32, which serves as the reference. The
 * arithmetic test loads the same operands at both widths, runs each operation on the wide value
 * and on its two halves, and compares bit for bit. The other two tests need no reference: they use
 * small numbers that are exact in float, so each lane's expected value can be written down.
 */
#include "common/simd.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qel::simd {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Operands with the values where lane arithmetic differs between instruction sets: signed zeros, NaN,
// infinities, subnormals and the ends of the range.
constexpr std::array<float, 16> kValues = {0.0f,   -0.0f, 1.0f,   -1.5f,  kInf, -kInf, NAN,     1e-40f,
                                           -3e38f, 3e38f, 0.333f, -7.25f, 2.0f, 1e-7f, -1e-40f, 65504.0f};

// Compares bit patterns, because == would take 0.0f for -0.0f and would reject NaN against NaN.
// Two NaNs match whatever their sign and payload bits.
bool Same(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Every eight-lane operation gives, lane for lane, what the four-lane operation of the same name gives on
// each half, over all shifts of the value table against itself.
TEST(Simd, EightLanesMatchFourLanes) {
  // Only b and c move: a keeps the first eight values, b passes over the whole table as shift
  // grows, and c starts at the odd offset 2 * shift + 1. With shift 3, lane 0 gets a = 0.0, b =
  // -1.5 and c = 1e-40.
  for (std::size_t shift = 0; shift < kValues.size(); ++shift) {
    float a[8], b[8], c[8];
    for (std::size_t l = 0; l < 8; ++l) {
      a[l] = kValues[l];
      b[l] = kValues[(l + shift) % kValues.size()];
      c[l] = kValues[(l + 2 * shift + 1) % kValues.size()];
    }
    const F32x8 a8 = Load8(a), b8 = Load8(b), c8 = Load8(c);
    struct Case {
      const char* name;
      F32x8 wide;
      F32 lo, hi;
    };
    // Runs one operation on lanes 0-3 and again on lanes 4-7. Each op takes three operands so that
    // unary, binary and fused operations can share this helper.
    const auto four = [&](auto op) {
      return std::pair{op(Load(a), Load(b), Load(c)), op(Load(a + 4), Load(b + 4), Load(c + 4))};
    };
    const auto add = four([](F32 x, F32 y, F32) { return Add(x, y); });
    const auto sub = four([](F32 x, F32 y, F32) { return Sub(x, y); });
    const auto mul = four([](F32 x, F32 y, F32) { return Mul(x, y); });
    const auto div = four([](F32 x, F32 y, F32) { return Div(x, y); });
    const auto min = four([](F32 x, F32 y, F32) { return Min(x, y); });
    const auto max = four([](F32 x, F32 y, F32) { return Max(x, y); });
    const auto abs = four([](F32 x, F32, F32) { return Abs(x); });
    const auto neg = four([](F32 x, F32, F32) { return Neg(x); });
    const auto sqrt = four([](F32 x, F32, F32) { return Sqrt(x); });
    const auto fma = four([](F32 x, F32 y, F32 z) { return Fma(z, x, y); });
    const auto fms = four([](F32 x, F32 y, F32 z) { return Fms(z, x, y); });
    const Case cases[] = {
        {"Add", Add(a8, b8), add.first, add.second},     {"Sub", Sub(a8, b8), sub.first, sub.second},
        {"Mul", Mul(a8, b8), mul.first, mul.second},     {"Div", Div(a8, b8), div.first, div.second},
        {"Min", Min(a8, b8), min.first, min.second},     {"Max", Max(a8, b8), max.first, max.second},
        {"Abs", Abs(a8), abs.first, abs.second},         {"Neg", Neg(a8), neg.first, neg.second},
        {"Sqrt", Sqrt(a8), sqrt.first, sqrt.second},     {"Fma", Fma(c8, a8, b8), fma.first, fma.second},
        {"Fms", Fms(c8, a8, b8), fms.first, fms.second},
    };
    for (const Case& k : cases) {
      float got[8];
      Store(got, k.wide);
      for (int l = 0; l < 8; ++l) {
        const float want = l < 4 ? Lane(k.lo, l) : Lane(k.hi, l - 4);
        EXPECT_TRUE(Same(got[l], want))
            << k.name << " shift " << shift << " lane " << l << ": " << got[l] << " against " << want;
        EXPECT_TRUE(Same(Lane(k.wide, l), got[l])) << k.name << " lane " << l;
      }
    }
    // Float addition is not associative, so this pins the order as well: the wide sum must equal
    // the low half's sum plus the high half's, to the last bit.
    EXPECT_TRUE(Same(SumLanes(b8), SumLanes(Load(b)) + SumLanes(Load(b + 4)))) << "shift " << shift;
  }
}

TEST(Simd, EightLaneSplatsAndLowHighHalves) {
  float row[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8];
  const F32x8 v = LoadAs<F32x8>(row);
  Store(out, Add(v, SplatAs<F32x8>(0.5f)));
  for (int l = 0; l < 8; ++l) EXPECT_EQ(out[l], row[l] + 0.5f);
  for (int l = 0; l < 4; ++l) {
    EXPECT_EQ(Lane(Low(v), l), row[l]);
    EXPECT_EQ(Lane(High(v), l), row[4 + l]);
  }
  EXPECT_EQ(SumLanes(Zero8()), 0.0f);
  static_assert(kLanesOf<F32> == 4 && kLanesOf<F32x8> == 8);
}

TEST(Simd, EightLanePermutations) {
  float a[8], b[8], out[16];
  for (int l = 0; l < 8; ++l) {
    a[l] = static_cast<float>(l);
    b[l] = static_cast<float>(10 + l);
  }
  Store(out, Reverse(Load8(a)));
  for (int l = 0; l < 8; ++l) EXPECT_EQ(out[l], a[7 - l]) << "Reverse lane " << l;
  F32x8 even, odd;
  Unzip(Load8(a), Load8(b), even, odd);
  Store(out, even);
  Store(out + 8, odd);
  for (int l = 0; l < 8; ++l) {
    // The first four lanes come from a, the rest from b: even holds 0 2 4 6 10 12 14 16 and odd 1
    // 3 5 7 11 13 15 17.
    const float* src = l < 4 ? a : b;
    EXPECT_EQ(out[l], src[2 * (l % 4)]) << "Unzip even lane " << l;
    EXPECT_EQ(out[8 + l], src[2 * (l % 4) + 1]) << "Unzip odd lane " << l;
  }
  F32x8 lo, hi;
  Zip(Load8(a), Load8(b), lo, hi);
  Store(out, lo);
  Store(out + 8, hi);
  // lo and hi lie back to back in out, so pair j is at 2 * j across both: j = 5 gives out[10] = 5
  // and out[11] = 15, inside hi.
  for (int j = 0; j < 8; ++j) {
    EXPECT_EQ(out[2 * j], a[j]) << "Zip lane " << 2 * j;
    EXPECT_EQ(out[2 * j + 1], b[j]) << "Zip lane " << 2 * j + 1;
  }
}

}  // namespace
}  // namespace qel::simd
