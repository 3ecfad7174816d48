#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "zuv/source/w_vpr/vpr_codes.h"
#include "zuv/source/w_vpr/w_vpr_lpcc.h"

namespace {

TEST(VprLPCC, KeepsTheLast512FramesByAbsoluteNumber) {
  ZUV::VprLPCC store(40);
  EXPECT_EQ(store.get_fb_frame(0), nullptr);
  std::vector<std::int32_t> frame(40);
  for (int n = 0; n < 600; ++n) {
    frame[0] = n;
    store.push(frame.data());
  }
  EXPECT_EQ(store.get_fb_begin(), 88);
  EXPECT_EQ(store.get_fb_end(), 600);
  EXPECT_EQ(store.get_fb_frame(300)[0], 300);
  EXPECT_EQ(store.get_fb_frame(10)[0], 88);     // before the oldest: the oldest
  EXPECT_EQ(store.get_fb_frame(1000)[0], 599);  // past the newest: the newest
}

TEST(VprLPCC, IntegerMeanRemovalTruncatesAndRefusesAnEmptyStore) {
  ZUV::VprLPCC store(40);
  EXPECT_EQ(store.remove_int_mean(40), ZUV::WVPR_ERROR_INVALID_PARA);
  std::vector<std::int32_t> frame(40, 0);
  for (int v : {3, 4, 6}) {
    frame[0] = v;
    frame[39] = -v;
    store.push(frame.data());
  }
  ASSERT_EQ(store.remove_int_mean(40), 0);
  EXPECT_EQ(store.get_fb_frame(0)[0], -1);  // mean 13 / 3 = 4
  EXPECT_EQ(store.get_fb_frame(1)[0], 0);
  EXPECT_EQ(store.get_fb_frame(2)[0], 2);
  EXPECT_EQ(store.get_fb_frame(0)[39], 1);  // -13 / 3 truncates to -4
}

}  // namespace

namespace {

// Perceptual linear prediction as the textbook gives it, in double precision and by other routes: the
// autocorrelation as the inverse transform of the whole symmetric 50-point power spectrum, the predictor
// by Gaussian elimination on the Toeplitz normal equations, the cepstrum from the logarithm of the model
// spectrum sampled at 4096 points.
std::vector<double> TextbookPlp(const std::vector<float>& bands) {
  const double eql[24] = {0.0002, 0.0027, 0.0119, 0.0297, 0.0542, 0.0824, 0.1124, 0.1440,
                          0.1778, 0.2147, 0.2555, 0.3004, 0.3494, 0.4018, 0.4566, 0.5126,
                          0.5682, 0.6221, 0.6729, 0.7198, 0.7621, 0.7997, 0.8324, 0.8606};
  const double pi = std::acos(-1.0);
  double as[26];
  for (int j = 0; j < 24; ++j) as[j + 1] = std::pow(eql[j] * std::max(1.0, double(bands[j])), 0.33);
  as[0] = as[1];
  as[25] = as[24];
  double spectrum[50];
  for (int k = 0; k < 50; ++k) spectrum[k] = as[k <= 25 ? k : 50 - k];
  double r[13];
  for (int i = 0; i < 13; ++i) {
    r[i] = 0;
    for (int k = 0; k < 50; ++k) r[i] += spectrum[k] * std::cos(2 * pi * i * k / 50) / 50;
  }
  // R a = -r over 12 unknowns.
  double m[12][13];
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 12; ++j) m[i][j] = r[std::abs(i - j)];
    m[i][12] = -r[i + 1];
  }
  for (int c = 0; c < 12; ++c) {
    for (int i = c + 1; i < 12; ++i) {
      const double f = m[i][c] / m[c][c];
      for (int j = c; j < 13; ++j) m[i][j] -= f * m[c][j];
    }
  }
  double a[13] = {1};
  for (int i = 11; i >= 0; --i) {
    double s = m[i][12];
    for (int j = i + 1; j < 12; ++j) s -= m[i][j] * a[j + 1];
    a[i + 1] = s / m[i][i];
  }
  double e = r[0];
  for (int j = 1; j <= 12; ++j) e += a[j] * r[j];
  std::vector<double> out(13);
  const int n = 4096;
  for (int k = 0; k < n; ++k) {
    const double w = 2 * pi * k / n;
    double re = 0, im = 0;
    for (int j = 0; j <= 12; ++j) {
      re += a[j] * std::cos(w * j);
      im -= a[j] * std::sin(w * j);
    }
    const double log_model = -std::log(re * re + im * im);
    for (int q = 1; q <= 12; ++q) out[q - 1] += log_model * std::cos(w * q) / n;
  }
  for (int q = 1; q <= 12; ++q) out[q - 1] *= 1 + 11 * std::sin(pi * q / 22);
  out[12] = std::log(e);
  return out;
}

std::vector<float> RandomBands(std::mt19937& rng) {
  // Band energies of speech-like spectra: a tilt and a few broad peaks over a wide dynamic range.
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> b(24);
  const float tilt = 2 + 4 * u(rng), peak = 24 * u(rng);
  for (int j = 0; j < 24; ++j)
    b[j] = std::pow(10.0f, 6 - tilt * j / 24 + 1.5f * std::exp(-(j - peak) * (j - peak) / 8) + 0.3f * u(rng));
  return b;
}

TEST(VprPlp, StaticValuesMatchTheTextbookForm) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    auto bands = RandomBands(rng);
    if (trial == 0) bands[3] = 0.2f;  // below the floor
    const auto ref = TextbookPlp(bands);
    float out[13];
    ASSERT_TRUE(ZUV::PlpStatic(bands.data(), out));
    for (int q = 0; q < 13; ++q)
      EXPECT_NEAR(out[q], ref[q], 2e-3 * std::max(1.0, std::abs(ref[q]))) << "trial " << trial << " q " << q;
    if (trial == 0) {
      EXPECT_EQ(bands[3], 1.0f);  // raised in place
    }
  }
}

TEST(VprPlp, SegmentFramesCarryDeltasAndNoNan) {
  std::mt19937 rng(3);
  ZUV::VprLPCC store(24, 0);
  std::vector<std::vector<float>> frames;
  for (int n = 0; n < 20; ++n) {
    frames.push_back(RandomBands(rng));
    store.push(reinterpret_cast<const std::int32_t*>(frames.back().data()));
  }
  // One frame: deltas and delta-deltas are 0.
  ASSERT_EQ(store.build_plp(5, 6), 0);
  ASSERT_EQ(store.get_plp_end(), 1);
  for (int i = 13; i < 39; ++i) EXPECT_EQ(store.get_plp_at(0)[i], 0.0f);
  // A segment of 8 frames: delta of each value by the two-sided weights, clamped at the ends.
  ASSERT_EQ(store.build_plp(4, 12), 0);
  ASSERT_EQ(store.get_plp_end(), 8);
  auto at = [&](int t, int v) { return store.get_plp_at(std::clamp(t, 0, 7))[v]; };
  for (int t = 0; t < 8; ++t) {
    auto bands = frames[4 + std::size_t(t)];
    float s[13];
    ZUV::PlpStatic(bands.data(), s);
    for (int q = 0; q < 13; ++q) {
      EXPECT_FLOAT_EQ(at(t, q), s[q]);
      EXPECT_NEAR(at(t, 13 + q), 0.1f * (at(t + 1, q) - at(t - 1, q)) + 0.2f * (at(t + 2, q) - at(t - 2, q)),
                  1e-5);
      EXPECT_NEAR(
          at(t, 26 + q),
          0.1f * (at(t + 1, 13 + q) - at(t - 1, 13 + q)) + 0.2f * (at(t + 2, 13 + q) - at(t - 2, 13 + q)),
          1e-5);
    }
    for (int i = 0; i < 39; ++i) EXPECT_TRUE(std::isfinite(at(t, i)));
  }
  EXPECT_EQ(store.get_plp_at(100), store.get_plp_at(7));
  // A flat spectrum at the floor still gives finite values.
  ZUV::VprLPCC flat(24, 0);
  std::vector<float> ones(24, 0.0f);
  flat.push(reinterpret_cast<const std::int32_t*>(ones.data()));
  ASSERT_EQ(flat.build_plp(0, 3), 0);
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < 39; ++i) EXPECT_TRUE(std::isfinite(flat.get_plp_at(t)[i]));
}

TEST(VprLPCC, NormalisationsByNetworkType) {
  auto frame = [](std::int32_t v0, std::int32_t v1) {
    std::vector<std::int32_t> f(64, 7);
    f[0] = v0;
    f[1] = v1;
    return f;
  };
  // Type 1: floats of the bands times 2^-14, less the column's mean.
  ZUV::VprLPCC t1(40, 1);
  for (int v : {16384, 49152, 81920}) t1.push(frame(v, 0).data());
  ASSERT_EQ(t1.build_plp(0, 3), 0);
  EXPECT_FLOAT_EQ(t1.get_fb_float(0)[0], -2.0f);
  EXPECT_FLOAT_EQ(t1.get_fb_float(2)[0], 2.0f);
  EXPECT_EQ(t1.get_fb_frame(0), nullptr);
  // Type 4: mean and variance; negative values lowered by a further 1; a flat column gives 0.
  ZUV::VprLPCC t4(64, 4);
  for (int v : {16384, 32768, 49152, 65536}) t4.push(frame(v, 5).data());
  ASSERT_EQ(t4.build_plp(0, 4), 0);
  // Values 1..4 (after the scale): mean 2.5, variance 1.25 * 2^-28.
  const float s = 1.0f / std::sqrt(1.25f * 0x1p-28f);
  EXPECT_NEAR(t4.get_fb_float(0)[0], -1.5f * s - 1.0f, 1e-2f * s);
  EXPECT_NEAR(t4.get_fb_float(3)[0], 1.5f * s, 1e-2f * s);
  EXPECT_EQ(t4.get_fb_float(0)[1], 0.0f);
  // Type 5: integer mean, y = (x - t) s stored as the integer part of y, or of y - 1 when negative.
  ZUV::VprLPCC t5(64, 5);
  for (int v : {-16384, 16384}) t5.push(frame(v, 0).data());
  ASSERT_EQ(t5.build_plp(0, 2), 0);
  // Mean 0, variance (of the values times 2^-14) 1: y = +-16384, the negative one lowered by 1.
  EXPECT_EQ(t5.get_fb_frame(0)[0], -16385);
  EXPECT_EQ(t5.get_fb_frame(1)[0], 16384);
  EXPECT_EQ(t5.get_fb_frame(0)[2], 0);  // flat column
  ZUV::VprLPCC empty(64, 5);
  EXPECT_EQ(empty.build_plp(0, 0), ZUV::WVPR_ERROR_INVALID_PARA);
}

// PLP mean removal: the static values of each frame less their mean over the segment, the deltas as
// they were; no PLP frame is refused.
TEST(VprPlp, MeanRemovalTakesOnlyTheStaticValues) {
  std::mt19937 rng(11);
  ZUV::VprLPCC store(24, 0);
  EXPECT_EQ(store.remove_plp_mean(13), ZUV::WVPR_ERROR_INVALID_PARA);
  for (int n = 0; n < 12; ++n) {
    const auto bands = RandomBands(rng);
    store.push(reinterpret_cast<const std::int32_t*>(bands.data()));
  }
  ASSERT_EQ(store.build_plp(2, 12), 0);
  std::vector<std::vector<float>> before;
  for (int t = 0; t < 10; ++t) before.emplace_back(store.get_plp_at(t), store.get_plp_at(t) + 39);
  ASSERT_EQ(store.remove_plp_mean(13), 0);
  for (int q = 0; q < 39; ++q) {
    double mean = 0;
    for (const auto& f : before) mean += f[std::size_t(q)] / 10.0;
    for (int t = 0; t < 10; ++t) {
      const float want = q < 13 ? float(before[std::size_t(t)][std::size_t(q)] - mean)
                                : before[std::size_t(t)][std::size_t(q)];
      EXPECT_NEAR(store.get_plp_at(t)[q], want, 1e-3 * std::max(1.0, std::abs(mean))) << t << " " << q;
    }
  }
}

}  // namespace
