/*
 * Checks a fast logarithm and arctangent against the standard library, first at fixed points and
 * then over dense sweeps with error bounds.
 */
#include "front/dsp/fast_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace qel::front {
namespace {

TEST(Keloln, FollowsTheNaturalLogarithm) {
  EXPECT_EQ(Keloln(1.0f), 0.0f);
  EXPECT_NEAR(Keloln(std::numbers::e_v<float>), 1.0f, 1e-3f);
  // Zero gives a finite floor, -126 ln 2 + ln 0.5 or about -88.03, instead of minus infinity.
  EXPECT_NEAR(Keloln(0.0f), -126 * 0.6931472f + std::log(0.5f), 1e-4f);
  EXPECT_FLOAT_EQ(Keloln(-8.0f), Keloln(8.0f));
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> exponent(-20.0f, 30.0f);
  for (int i = 0; i < 10000; ++i) {
    const float x = std::exp(exponent(rng));
    const float err = Keloln(x) - std::log(x);
    ASSERT_LE(err, 1e-5f) << x;  // the truncated index only ever rounds down
    ASSERT_GT(err, -1e-3f) << x;
  }
}

TEST(Atan2Lut, FollowsAtan2InEveryOctant) {
  constexpr float kPi = std::numbers::pi_v<float>;
  EXPECT_FLOAT_EQ(atan2LUT(1.0f, 1.0f), kPi / 4);
  EXPECT_FLOAT_EQ(atan2LUT(0.0f, -1.0f), kPi);
  EXPECT_FLOAT_EQ(atan2LUT(-1.0f, -1.0f), -3 * kPi / 4);
  EXPECT_EQ(atan2LUT(0.0f, 0.0f), 0.0f);
  for (int i = 0; i < 3600; ++i) {
    // The half step keeps every angle off the axes: the sweep starts at -179.95 degrees and moves
    // on by 0.1.
    const float a = -kPi + 2 * kPi * (i + 0.5f) / 3600;
    const float y = 3.0f * std::sin(a), x = 3.0f * std::cos(a);
    ASSERT_NEAR(atan2LUT(y, x), std::atan2(y, x), 0.0045f) << a;
  }
}

}  // namespace
}  // namespace qel::front
