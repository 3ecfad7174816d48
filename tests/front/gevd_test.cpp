/*
 * Exercises the adaptive beamformer from the bottom up: complex matrix inversion, the
 * index-carrying sort, then frame counting, the windowed totals, the timing of the weight sweep
 * and the finished beam. The beamformer tests drive one cycle per frame: CountUpdate, Update with
 * spectra and a mask, then RefreshWeights where weights matter. Weights are read only once ready()
 * holds. Spectra are laid out as microphone times K plus bin, the same layout as the fixed table
 * that the last test compares against.
 */
#include "front/beam/gevd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "front/beam/fix_beam.h"

namespace qel::front {
namespace {

using C = std::complex<double>;
constexpr int M = 6, K = 513;

// A (row-major re, im) times B, returned as the largest deviation from the identity.
double DistanceFromIdentity(const std::vector<float>& ar, const std::vector<float>& ai,
                            const std::vector<float>& br, const std::vector<float>& bi, int n) {
  double worst = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      C s = 0;
      for (int l = 0; l < n; ++l) s += C(ar[i * n + l], ai[i * n + l]) * C(br[l * n + j], bi[l * n + j]);
      worst = std::max(worst, std::abs(s - (i == j ? 1.0 : 0.0)));
    }
  }
  return worst;
}

TEST(MatrixInverse, InvertsIdentityZeroPivotAndHermitianMatrices) {
  std::vector<float> out_r(36), out_i(36), wr(72), wi(72);
  std::vector<float> eye(36, 0.0f), zero(36, 0.0f);
  for (int i = 0; i < 6; ++i) eye[i * 6 + i] = 1.0f;
  ux_mat_inv_opt(eye.data(), zero.data(), out_r.data(), out_i.data(), wr.data(), wi.data(), 6);
  EXPECT_LT(DistanceFromIdentity(eye, zero, out_r, out_i, 6), 1e-6);

  // A zero first pivot with a usable row below it.
  std::vector<float> a = {0, 2, 1, 1, 0, 3, 1, 1, 1}, ai(9, 0.0f), r3(9), i3(9), w3r(18), w3i(18);
  ai[1] = 0.5f;
  ux_mat_inv_opt(a.data(), ai.data(), r3.data(), i3.data(), w3r.data(), w3i.data(), 3);
  EXPECT_LT(DistanceFromIdentity(a, ai, r3, i3, 3), 1e-4);

  // A random Hermitian positive definite matrix.
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  std::vector<C> v(6 * 12);
  for (auto& x : v) x = C(g(rng), g(rng));
  std::vector<float> hr(36), hi(36);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      // The 0.1 on the diagonal keeps every eigenvalue at 0.1 or more, up to rounding, so the
      // matrix can be inverted whatever was drawn.
      C s = i == j ? 0.1 : 0.0;
      for (int t = 0; t < 12; ++t) s += v[i * 12 + t] * std::conj(v[j * 12 + t]);
      hr[i * 6 + j] = static_cast<float>(s.real());
      hi[i * 6 + j] = static_cast<float>(s.imag());
    }
  }
  ux_mat_inv_opt(hr.data(), hi.data(), out_r.data(), out_i.data(), wr.data(), wi.data(), 6);
  EXPECT_LT(DistanceFromIdentity(hr, hi, out_r, out_i, 6), 1e-3);
}

TEST(InsertionSort, IsStableAndCarriesIndices) {
  float a[] = {3, 1, 2};
  std::int16_t ia[3];
  Inser_sort(a, ia, 3);
  EXPECT_EQ(std::vector<float>(a, a + 3), (std::vector<float>{1, 2, 3}));
  // Each index is the value's place before sorting: 1 came from place 1, 2 from place 2 and 3 from
  // place 0.
  EXPECT_EQ(std::vector<std::int16_t>(ia, ia + 3), (std::vector<std::int16_t>{1, 2, 0}));
  float b[] = {1, 1};
  std::int16_t ib[2];
  Inser_sort(b, ib, 2);
  EXPECT_EQ(ib[0], 0);
  EXPECT_EQ(ib[1], 1);
}

struct Frame {
  std::vector<float> re, im;
};
Frame Zeros() { return {std::vector<float>(M * K, 0.0f), std::vector<float>(M * K, 0.0f)}; }

TEST(Gevd, SpeechDecisionCountsMaskedBins) {
  // One bin decides: a fifth of 513 is 102.6, and 103 bins at mask 0.5 make a speech frame while
  // 102 make a noise frame, though Update is passed 0 both times.
  for (const auto& [bins, speech] : {std::pair{103, true}, std::pair{102, false}}) {
    Gevd_V1 g(M, 6, K, 0);
    g.set_classes(1);
    std::vector<float> mask(K, 0.0f);
    for (int k = 0; k < bins; ++k) mask[k] = 0.5f;
    Frame f = Zeros();
    g.CountUpdate();
    g.Update(f.re.data(), f.im.data(), mask.data(), 0);
    EXPECT_EQ(g.speech_frames(), speech ? 1 : 0) << bins;
    EXPECT_EQ(g.noise_frames(), speech ? 0 : 1) << bins;
  }
}

TEST(Gevd, SweepNeedsBothWindowsAndFinishesOnTheFiftyFirstRefresh) {
  Gevd_V1 g(M, 6, K, 0);
  g.set_classes(1);
  std::vector<float> speech_mask(K, 1.0f), noise_mask(K, 0.0f);
  Frame f = Zeros();
  for (int k = 0; k < M * K; ++k) f.re[k] = 1.0f + k % 7;
  // 59 speech frames only: never starts.
  int updates = 0;
  // The 59 speech frames are followed by 61 noise frames, which leaves the speech side as the one
  // that holds the sweep back.
  for (; updates < 120; ++updates) {
    g.CountUpdate();
    g.Update(f.re.data(), f.im.data(), updates < 59 ? speech_mask.data() : noise_mask.data(), updates < 59);
    g.RefreshWeights();
  }
  EXPECT_FALSE(g.ready());
  for (; updates < 180; ++updates) {
    g.CountUpdate();
    g.Update(f.re.data(), f.im.data(), speech_mask.data(), 1);
    g.RefreshWeights();
  }
  // Update 180 started the sweep (and did its first refresh); 50 more finish it.
  for (int i = 0; i < 49; ++i) {
    // These 49 refreshes and the one at update 180 make 50, one short of the full sweep, so
    // ready() must still be false.
    g.CountUpdate();
    g.Update(f.re.data(), f.im.data(), speech_mask.data(), 1);
    g.RefreshWeights();
  }
  EXPECT_FALSE(g.ready());
  g.CountUpdate();
  g.Update(f.re.data(), f.im.data(), speech_mask.data(), 1);
  g.RefreshWeights();
  EXPECT_TRUE(g.ready());
  EXPECT_EQ(g.sweeps(), 1);
}

// After a loud passage has left the sliding window, the noise window holds exactly the quiet frames:
// no residue of the loud blocks survives in the float totals.
TEST(Gevd, WindowForgetsALoudPassageCompletely) {
  Gevd_V1 g(M, 6, K, 0);
  g.set_classes(1);
  std::vector<float> mask(K, 0.0f);
  std::mt19937 rng(13);
  std::normal_distribution<float> n01;
  Frame f = Zeros();
  double quiet_power = 0;  // microphone 0, bin 100, over the last 1200 frames
  const int frames = 1200 + 1200;
  for (int frame = 0; frame < frames; ++frame) {
    // A loud frame adds about 1.8e9 to a bin's total, so 1200 of them reach about 2.2e12, where
    // neighbouring floats lie 131072 apart; the quiet frames add only about 2400 together. A
    // single float total kept by adding and subtracting would lose them, and the tolerance is only
    // about 0.24.
    const float scale = frame < 1200 ? 3e4f : 1.0f;
    for (int i = 0; i < M * K; ++i) f.re[i] = scale * n01(rng), f.im[i] = scale * n01(rng);
    if (frame >= 1200) quiet_power += double(f.re[100]) * f.re[100] + double(f.im[100]) * f.im[100];
    g.CountUpdate();
    g.Update(f.re.data(), f.im.data(), mask.data(), 0);
  }
  EXPECT_NEAR(g.noise_window(0, 100), quiet_power, 1e-4 * quiet_power);
}

C Steering(double az_deg, int m, int k) {
  const double omega = 2 * std::numbers::pi * k * 16000.0 / 1024.0;
  return std::polar(
      1.0, omega * 0.035 / 340.0 * std::cos(az_deg * std::numbers::pi / 180 - std::numbers::pi / 3 * m));
}

// A talker on beam 0 and an interferer 120 degrees away, with ideal masks: the eigenvector beam keeps the
// target and removes much more of the interferer than the fixed beam does.
TEST(Gevd, IdealMasksSuppressAnInterfererFarBelowTheFixedBeam) {
  Gevd_V1 g(M, 6, K, 0);
  g.set_classes(1);
  std::mt19937 rng(11);
  std::normal_distribution<float> n01;
  std::bernoulli_distribution talking(0.5);
  Frame f = Zeros();
  std::vector<float> mask(K);
  for (int frame = 0; frame < 900; ++frame) {
    // The talker comes and goes by whole frames while the interferer is in all of them, so there
    // are frames that show the interferer without the talker.
    const bool speech = talking(rng);
    for (int k = 0; k < K; ++k) {
      const C s = speech ? C(n01(rng), n01(rng)) * 100.0 : 0.0;
      const C v = C(n01(rng), n01(rng)) * 100.0;
      // Equal powers give a mask near 0.5 and a silent talker gives 0; the 1e-9 keeps the division
      // defined even if both powers are zero.
      mask[k] = static_cast<float>(std::norm(s) / (std::norm(s) + std::norm(v) + 1e-9));
      for (int m = 0; m < M; ++m) {
        // The last term is drawn anew for each microphone, 40 dB below the interferer, which gives
        // the covariance full rank instead of just the two source directions.
        const C x = s * Steering(0, m, k) + v * Steering(120, m, k) + C(n01(rng), n01(rng));
        f.re[m * K + k] = static_cast<float>(x.real());
        f.im[m * K + k] = static_cast<float>(x.imag());
      }
    }
    g.CountUpdate();
    g.Update(f.re.data(), f.im.data(), mask.data(), speech ? 1 : 0);
    g.RefreshWeights();
  }
  ASSERT_TRUE(g.ready());
  auto response_db = [&](double az, bool fixed) {
    double p = 0, ref = 0;
    for (int k = 20; k < 480; ++k) {
      C y = 0;
      for (int m = 0; m < M; ++m) {
        const int i = m * K + k;
        const C w =
            fixed ? C(WeightR_Vivara6()[i], WeightI_Vivara6()[i]) : C(g.weights().re[i], g.weights().im[i]);
        y += std::conj(w) * Steering(az, m, k);
      }
      p += std::norm(y);
      ref += 1.0;
    }
    return 10 * std::log10(p / ref);
  };
  const double target_gev = response_db(0, false), target_fixed = response_db(0, true);
  const double interferer_gev = response_db(120, false), interferer_fixed = response_db(120, true);
  EXPECT_NEAR(target_gev, target_fixed, 2.0);
  // Each beam is judged relative to its own response to the talker, so overall scale drops out. If
  // the fixed beam were 8 dB down on the interferer, the learned one would have to be more than 20
  // dB down.
  EXPECT_LT(interferer_gev - target_gev, interferer_fixed - target_fixed - 12.0)
      << "interferer " << interferer_gev << " dB (fixed " << interferer_fixed << ")";
  RecordProperty("interferer_extra_suppression_db",
                 std::to_string((interferer_fixed - target_fixed) - (interferer_gev - target_gev)));
  RecordProperty("target_change_db", std::to_string(target_gev - target_fixed));
}

}  // namespace
}  // namespace qel::front
