// The eigenvector beam in a reverberant room: a talker and an interfering talker 120 degrees apart,
// ideal masks from the separately rendered components, compared with the fixed beam facing the talker.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include "front/beam/fix_beam.h"
#include "front/beam/gevd.h"
#include "tests/fixtures/room.h"
#include "tests/fixtures/speech.h"

namespace qel::front {
namespace {

using C = std::complex<double>;
constexpr int M = kVivaraMics, K = kVivaraBins, kFrame = 1024, kHop = 512;

// Spectra of one frame of every channel, microphone m's bin k at m * K + k.
std::vector<C> FrameSpectra(const test::Channels& x, std::size_t start, const std::vector<float>& window) {
  std::vector<C> out(static_cast<std::size_t>(M) * K);
  std::vector<float> frame(kFrame);
  for (int m = 0; m < M; ++m) {
    for (int n = 0; n < kFrame; ++n) frame[n] = x[m][start + n];
    const auto s = test::HalfSpectrum(frame, window);
    for (int k = 0; k < K; ++k) out[m * K + k] = s[k];
  }
  return out;
}

// Power of y = sum_m conj(W_m) X_m over bins 20 .. 479.
double BeamPower(const std::vector<C>& x, const float* w_re, const float* w_im) {
  double p = 0;
  for (int k = 20; k < 480; ++k) {
    C y = 0;
    for (int m = 0; m < M; ++m) y += std::conj(C(w_re[m * K + k], w_im[m * K + k])) * x[m * K + k];
    p += std::norm(y);
  }
  return p;
}

TEST(GevdRoom, IdealMasksSuppressAnInterferingTalkerFarBelowTheFixedBeam) {
  constexpr double kSeconds = 40.0;
  auto target = test::TestSpeech(2, kSeconds);
  const auto interferer = test::TestSpeech(5, kSeconds);
  if (target.empty() || interferer.empty()) GTEST_SKIP() << "no speech synthesiser";
  // The talker pauses for 1.5 s in every 4 s, so that frames of the interferer alone occur.
  for (std::size_t n = 0; n < target.size(); ++n)
    if (n % 64000 >= 40000) target[n] = 0.0f;

  test::Room room;
  room.rt60 = 0.32;
  const test::Vec3 centre{2.7, 2.1, 1.0};
  const auto mics = test::RingMicrophones(centre);
  const auto t =
      test::Render(target, test::RoomImpulseResponses(room, test::PointAt(centre, 0, 1.5, 10), mics, 6000));
  const auto v = test::Render(
      interferer, test::RoomImpulseResponses(room, test::PointAt(centre, 120, 1.2, 10), mics, 6000));
  test::Channels floor(M);
  for (int m = 0; m < M; ++m) floor[m] = test::WhiteNoise(target.size(), 2.0, 40u + m);

  std::vector<float> window(kFrame);
  for (int n = 0; n < kFrame; ++n) window[n] = std::sin(std::numbers::pi_v<float> * (n + 0.5f) / kFrame);

  Gevd_V1 g(M, 6, K, 0);
  g.set_classes(1);
  std::vector<float> re(M * K), im(M * K), mask(K);
  const std::size_t frames = (target.size() - kFrame) / kHop;
  // The talker counts as present in a frame holding more than 1% of its mean frame power.
  std::vector<double> target_power(frames);
  double mean_power = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    double p = 0;
    for (int n = 0; n < kFrame; ++n) p += double(t[0][f * kHop + n]) * t[0][f * kHop + n];
    target_power[f] = p;
    mean_power += p / static_cast<double>(frames);
  }

  const float* fixed_re = WeightR_Vivara6();  // beam 0 faces the talker
  const float* fixed_im = WeightI_Vivara6();
  double t_gev = 0, t_fixed = 0, v_gev = 0, v_fixed = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    const auto st = FrameSpectra(t, f * kHop, window);
    const auto sv = FrameSpectra(v, f * kHop, window);
    const auto sn = FrameSpectra(floor, f * kHop, window);
    for (int i = 0; i < M * K; ++i) {
      const C x = st[i] + sv[i] + sn[i];
      re[i] = static_cast<float>(x.real());
      im[i] = static_cast<float>(x.imag());
    }
    for (int k = 0; k < K; ++k) {
      const double s = std::norm(st[k]);
      mask[k] = static_cast<float>(s / (s + std::norm(sv[k]) + std::norm(sn[k]) + 1e-9));
    }
    g.CountUpdate();
    g.Update(re.data(), im.data(), mask.data(), target_power[f] > 0.01 * mean_power ? 1 : 0);
    g.RefreshWeights();
    if (!g.ready()) continue;
    // Each component through the weights of the moment, as the engine would apply them.
    t_gev += BeamPower(st, g.weights().re.data(), g.weights().im.data());
    v_gev += BeamPower(sv, g.weights().re.data(), g.weights().im.data());
    t_fixed += BeamPower(st, fixed_re, fixed_im);
    v_fixed += BeamPower(sv, fixed_re, fixed_im);
  }
  ASSERT_TRUE(g.ready());
  const double target_change = 10 * std::log10(t_gev / t_fixed);
  const double extra_suppression = 10 * std::log10((v_fixed / t_fixed) / (v_gev / t_gev));
  // Measured here: the talker +1.3 dB and the interferer a further 8.7 dB down. The beam's rank-one
  // model meets the interferer's reverberant tail, which reaches the ring from all sides: even a beam
  // solved from the true covariances of the whole scene gets only about 13 dB further in this room,
  // against 19 dB in free field. The floor below catches a tracker that loses its hold on the room.
  EXPECT_NEAR(target_change, 0.0, 2.0);
  EXPECT_GT(extra_suppression, 7.0);
  RecordProperty("interferer_extra_suppression_db", std::to_string(extra_suppression));
  RecordProperty("target_change_db", std::to_string(target_change));
}

}  // namespace
}  // namespace qel::front
