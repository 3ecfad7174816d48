/*
 * Checks the scalar number helpers at the edges of their ranges and holds the vector layer to the
 * same results. Conversions run from one table through both forms, so a difference between them
 * fails on the value that causes it.
 */
#include "common/arith.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/simd.h"

namespace qel {
namespace {

TEST(Arith, SaturateAndWrap) {
  EXPECT_EQ(Saturate<std::int16_t>(40000), 32767);
  EXPECT_EQ(Saturate<std::int16_t>(-40000), -32768);
  EXPECT_EQ(Saturate<std::uint8_t>(-3), 0);
  EXPECT_EQ(Saturate<std::int8_t>(std::uint32_t{200}), 127);
  // Wrapping keeps the low bits, so 40000 becomes -25536.
  EXPECT_EQ(Wrap<std::int16_t>(40000), 40000 - 65536);
  EXPECT_EQ(Wrap<std::int8_t>(-129), 127);
  EXPECT_EQ(WrapAdd32(std::numeric_limits<std::int32_t>::max(), 1), std::numeric_limits<std::int32_t>::min());
}

TEST(Arith, DivisionByZeroGivesZero) {
  EXPECT_EQ(DivOrZero(7, 0), 0);
  EXPECT_EQ(DivOrZero(-7, 2), -3);
  // The true quotient, 2^31, does not fit; the result wraps back to the minimum.
  EXPECT_EQ(DivOrZero(std::numeric_limits<std::int32_t>::min(), -1),
            std::numeric_limits<std::int32_t>::min());
}

TEST(Arith, ConversionsClampAndRound) {
  struct Case {
    float x;
    // The ways of rounding differ on ties: 2.5 gives 2, 2 and 3.
    std::int32_t trunc, even, away;
  };
  const Case cases[] = {
      {2.5f, 2, 2, 3},
      {-2.5f, -2, -2, -3},
      {3.5f, 3, 4, 4},
      {1e10f, 2147483647, 2147483647, 2147483647},
      {-1e10f, -2147483647 - 1, -2147483647 - 1, -2147483647 - 1},
      {std::nanf(""), 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TruncSat32(c.x), c.trunc) << c.x;
    EXPECT_EQ(RoundEvenSat32(c.x), c.even) << c.x;
    EXPECT_EQ(RoundAwaySat32(c.x), c.away) << c.x;
    // The value fills all four lanes; the checks read lane 0 and lane 3.
    float lanes[4] = {c.x, c.x, c.x, c.x};
    std::int32_t out[4];
    simd::StoreI32(out, simd::TruncToI32(simd::Load(lanes)));
    EXPECT_EQ(out[0], c.trunc) << c.x;
    simd::StoreI32(out, simd::RoundToI32(simd::Load(lanes)));
    EXPECT_EQ(out[3], c.even) << c.x;
  }
  EXPECT_EQ(RoundToInt16Sat(40000.4f), 32767);
  EXPECT_EQ(RoundingShiftRight(5, 1), 3);
  // Half is added before the shift, so ties go up: (-5 + 1) >> 1 is -2.
  EXPECT_EQ(RoundingShiftRight(-5, 1), -2);
}

// Fma rounds once: (1 + 2^-23) * (1 - 2^-23) - 1 is -2^-46 exactly, which two roundings lose.
TEST(Arith, FmaRoundsOnce) {
  const float a = 1.0f + std::ldexp(1.0f, -23);
  const float b = 1.0f - std::ldexp(1.0f, -23);
  const simd::F32 r = simd::Fma(simd::Splat(-1.0f), simd::Splat(a), simd::Splat(b));
  EXPECT_EQ(simd::Lane(r, 2), -std::ldexp(1.0f, -46));
  EXPECT_EQ(simd::SumLanes(simd::Splat(0.25f)), 1.0f);
}

}  // namespace
}  // namespace qel
