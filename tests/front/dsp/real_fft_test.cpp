/*
 * Checks the real-input FFT against a direct DFT and checks that its inverses restore the input.
 * One state, allocated for a given size, serves the forward and inverse calls in both spectrum
 * layouts. The split layout keeps real and imaginary parts in separate arrays of n / 2 + 1 bins.
 * The grouped layout interleaves them in fours and stores the middle bin twice, which has its own
 * test.
 */
#include "front/dsp/real_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace qel::front {
namespace {

using State = std::unique_ptr<uxfft_fft_r2c_state_float32_t, RealFftDeleter>;

std::vector<float> Noise(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = u(rng);
  return x;
}

// Direct DFT in double precision.
void Dft(const std::vector<float>& x, std::vector<double>& re, std::vector<double>& im) {
  const int n = static_cast<int>(x.size());
  // Bins above n / 2 are complex conjugates of those below for real input, so n / 2 + 1 are
  // enough.
  re.assign(n / 2 + 1, 0.0);
  im.assign(n / 2 + 1, 0.0);
  for (int k = 0; k <= n / 2; ++k) {
    for (int t = 0; t < n; ++t) {
      const double a = -2.0 * std::numbers::pi * static_cast<double>(k) * t / n;
      re[k] += x[t] * std::cos(a);
      im[k] += x[t] * std::sin(a);
    }
  }
}

class RealFftSizes : public ::testing::TestWithParam<int> {};

TEST_P(RealFftSizes, ForwardMatchesDirectDftAndInverseRestoresInput) {
  const int n = GetParam();
  // The smart pointer releases the state through RealFftDeleter, so a failing assertion that
  // leaves the test early does not leak it.
  State st(uxfft_fft_alloc_r2c_float32(n));
  ASSERT_NE(st, nullptr);
  const std::vector<float> x = Noise(n, 7u + n);
  std::vector<float> re(n / 2 + 1), im(n / 2 + 1), back(n);
  uxfft_fft_r2c_1d_rrriii_float32_neon(re.data(), im.data(), x.data(), st.get());
  std::vector<double> dre, dim;
  Dft(x, dre, dim);
  double worst = 0.0;
  for (int k = 0; k <= n / 2; ++k) {
    worst = std::max({worst, std::abs(re[k] - dre[k]), std::abs(im[k] - dim[k])});
  }
  // Relative to the spectrum's scale (sqrt(N) for unit noise).
  EXPECT_LT(worst / std::sqrt(static_cast<double>(n)), 1e-5);
  // For real input the sine terms vanish at bin 0 and bin n / 2, and the transform must return
  // exact zeros there, not rounding residue.
  EXPECT_EQ(im[0], 0.0f);
  EXPECT_EQ(im[n / 2], 0.0f);

  uxfft_fft_c2r_1d_rrriii_float32_neon(back.data(), re.data(), im.data(), st.get());
  // The inverse includes the division by n, so the samples compare directly with the input.
  for (int t = 0; t < n; ++t) ASSERT_NEAR(back[t], x[t], 2e-6f) << t;

  // The grouped layout carries the same bins, and its inverse agrees.
  std::vector<float> grouped(n + 4);
  uxfft_fft_r2c_1d_rirrrriiiiri_float32_neon(grouped.data(), x.data(), st.get());
  const int m = n / 2;
  EXPECT_EQ(grouped[0], re[0]);
  EXPECT_EQ(grouped[n + 2], re[m]);
  for (int g = 0; g < m / 4; ++g) {
    for (int l = 0; l < 4; ++l) {
      // The lower half of the groups starts at bin 4g + 1 and the upper half at 4g. For n = 16,
      // group 0 holds bins 1 to 4 and group 1 holds bins 4 to 7, so bin 4 appears twice. Bins 0
      // and 8 sit outside the groups, at indices 0 and 18.
      const int k = g < m / 8 ? 4 * g + 1 + l : 4 * g + l;
      ASSERT_EQ(grouped[2 + 8 * g + l], re[k]);
      ASSERT_EQ(grouped[6 + 8 * g + l], im[k]);
    }
  }
  uxfft_fft_c2r_1d_rirrrriiiiri_float32_neon(back.data(), grouped.data(), st.get());
  for (int t = 0; t < n; ++t) ASSERT_NEAR(back[t], x[t], 2e-6f) << t;
}

INSTANTIATE_TEST_SUITE_P(Sizes, RealFftSizes, ::testing::Values(16, 32, 64, 128, 256, 512, 1024, 2048));

TEST(RealFft, ConstantAndImpulse) {
  State st(uxfft_fft_alloc_r2c_float32(512));
  std::vector<float> ones(512, 1.0f), impulse(512, 0.0f), re(257), im(257);
  impulse[0] = 1.0f;
  uxfft_fft_r2c_1d_rrriii_float32_neon(re.data(), im.data(), ones.data(), st.get());
  // The forward transform is unscaled, so a constant 1 sums to 512 in bin 0.
  EXPECT_NEAR(re[0], 512.0f, 1e-3f);
  for (int k = 1; k <= 256; ++k) ASSERT_NEAR(std::hypot(re[k], im[k]), 0.0f, 1e-3f) << k;
  uxfft_fft_r2c_1d_rrriii_float32_neon(re.data(), im.data(), impulse.data(), st.get());
  for (int k = 0; k <= 256; ++k) {
    ASSERT_NEAR(re[k], 1.0f, 1e-6f) << k;
    ASSERT_NEAR(im[k], 0.0f, 1e-6f) << k;
  }
}

TEST(RealFft, GroupedInverseUsesTheSecondCopyOfTheMiddleBin) {
  State st(uxfft_fft_alloc_r2c_float32(512));
  std::vector<float> x = Noise(512, 3), grouped(516), back(512), re(257), im(257);
  uxfft_fft_r2c_1d_rirrrriiiiri_float32_neon(grouped.data(), x.data(), st.get());
  // For 512 points the middle bin is 128. Its real part is the last of group 31, 2 + 8 * 31 + 3 =
  // 253, and the first of group 32, 2 + 8 * 32 = 258.
  EXPECT_EQ(grouped[253], grouped[258]);
  grouped[258] += 100.0f;
  grouped[253] = -1e6f;  // must be ignored
  // The inverse writes to its input, copying the second value over the first, so a caller must not
  // expect the grouped buffer to be unchanged.
  uxfft_fft_c2r_1d_rirrrriiiiri_float32_neon(back.data(), grouped.data(), st.get());
  EXPECT_EQ(grouped[253], grouped[258]);
  // Raising bin 128 by 100 adds (2 * 100 / 512) cos(pi n / 2).
  for (int t = 0; t < 512; ++t) {
    // The factor 2 comes from the conjugate bin 384, which rises along with bin 128. The change is
    // 0.39 at t = 0, zero at t = 1 and -0.39 at t = 2.
    const double expected = x[t] + 200.0 / 512.0 * std::cos(std::numbers::pi * t / 2.0);
    ASSERT_NEAR(back[t], expected, 1e-5) << t;
  }
}

TEST(RealFft, RejectsUnsupportedSizes) {
  // 8 is a power of two but below the smallest supported size, so callers have to check for null
  // even with powers of two.
  for (int n : {0, 1, 8, 100, 513}) EXPECT_EQ(uxfft_fft_alloc_r2c_float32(n), nullptr) << n;
}

}  // namespace
}  // namespace qel::front
