#include "common/estimate.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "common/simd.h"

namespace qel {
namespace {

// Values from the Arm estimate tables: 1/1 and 1/sqrt(1) estimate to 511/512, and the estimate of 2^k x
// is that of x scaled by 2^-k (or 2^(-k/2)).
TEST(Estimate, TableValues) {
  EXPECT_EQ(RecipEstimate(1.0f), 0.998046875f);
  EXPECT_EQ(RecipEstimate(2.0f), 0.4990234375f);
  EXPECT_EQ(RecipEstimate(-4.0f), -0.24951171875f);
  EXPECT_EQ(RsqrtEstimate(1.0f), 0.998046875f);
  EXPECT_EQ(RsqrtEstimate(4.0f), 0.4990234375f);
  EXPECT_EQ(RsqrtEstimate(0.25f), 1.99609375f);
}

TEST(Estimate, SpecialValues) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(RecipEstimate(0.0f), kInf);
  EXPECT_EQ(RecipEstimate(-0.0f), -kInf);
  EXPECT_EQ(RecipEstimate(kInf), 0.0f);
  EXPECT_TRUE(std::signbit(RecipEstimate(-kInf)));
  EXPECT_EQ(RecipEstimate(std::bit_cast<float>(0x00100000u)), kInf);  // below 2^-128 overflows
  EXPECT_TRUE(std::isnan(RecipEstimate(std::nanf(""))));
  EXPECT_EQ(RsqrtEstimate(0.0f), kInf);
  EXPECT_EQ(RsqrtEstimate(-0.0f), -kInf);
  EXPECT_TRUE(std::isnan(RsqrtEstimate(-1.0f)));
  EXPECT_EQ(RsqrtEstimate(kInf), 0.0f);
}

// The estimates are accurate to about 1/256 relative over normal and denormal inputs.
TEST(Estimate, RelativeErrorBounded) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> bits(0x00200000u, 0x7e7fffffu);
  for (int i = 0; i < 100000; ++i) {
    const float x = std::bit_cast<float>(bits(rng));
    const double r = RecipEstimate(x) * static_cast<double>(x);
    EXPECT_NEAR(r, 1.0, 1.0 / 256) << x;
    const double s = RsqrtEstimate(x) * std::sqrt(static_cast<double>(x));
    EXPECT_NEAR(s, 1.0, 1.0 / 256) << x;
  }
}

// The vector layer's estimates equal the scalar forms bit for bit. On Arm this compares the real
// instructions with the scalar tables; elsewhere it checks the lane plumbing.
TEST(Estimate, VectorLayerMatchesScalar) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::uint32_t> any;
  for (int i = 0; i < 200000; ++i) {
    float in[4], recip[4], rsqrt[4];
    for (float& v : in) v = std::bit_cast<float>(any(rng));
    if (i < 64) in[0] = std::bit_cast<float>(static_cast<std::uint32_t>(i) << 17);  // denormals and tiny
    simd::Store(recip, simd::RecipEstimate(simd::Load(in)));
    simd::Store(rsqrt, simd::RsqrtEstimate(simd::Load(in)));
    for (int k = 0; k < 4; ++k) {
      const float r = RecipEstimate(in[k]);
      const float s = RsqrtEstimate(in[k]);
      if (std::isnan(r)) {
        EXPECT_TRUE(std::isnan(recip[k]));
      } else {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(recip[k]), std::bit_cast<std::uint32_t>(r)) << in[k];
      }
      if (std::isnan(s)) {
        EXPECT_TRUE(std::isnan(rsqrt[k]));
      } else {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(rsqrt[k]), std::bit_cast<std::uint32_t>(s)) << in[k];
      }
    }
  }
}

}  // namespace
}  // namespace qel
