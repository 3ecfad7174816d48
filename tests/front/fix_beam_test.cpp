/*
 * Checks the six-beam weight tables as data, then runs the beamformer on synthetic plane waves to
 * see that it applies them the same way. The helpers supply table entries and ideal microphone
 * phases, and a beam's output is the sum of conjugated weight times signal. Bins 0 to 2 carry zero
 * weights, so the gain checks start at bin 3.
 */
#include "front/beam/fix_beam.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace qel::front {
namespace {

using C = std::complex<double>;

C Weight(int b, int m, int k) {
  // Rows go beam by beam and, within a beam, microphone by microphone: beam 1, microphone 2 is row
  // 8.
  const int i = (b * 6 + m) * kVivaraBins + k;
  return {WeightR_Vivara6()[i], WeightI_Vivara6()[i]};
}

// Ring microphone m's phase for a plane wave from azimuth az at bin k of the 1024-point transform.
C Steering(double az, int m, int k) {
  const double omega = 2 * std::numbers::pi * k * 16000.0 / 1024.0;
  return std::polar(1.0, omega * 0.035 / 340.0 * std::cos(az - std::numbers::pi / 3 * m));
}

TEST(FixBeamTables, AreDistortionlessRotatedAndSymmetric) {
  for (int k = 0; k < kVivaraBins; ++k) {
    for (int b = 0; b < 6; ++b) {
      C response = 0;
      for (int m = 0; m < 6; ++m) {
        if (k < 3) {
          ASSERT_EQ(std::abs(Weight(b, m, k)), 0.0);
        }
        response += std::conj(Weight(b, m, k)) * Steering(std::numbers::pi / 3 * b, m, k);
        // Each beam is beam 0 turned by 60 degrees a step, so beam 2 at microphone 1 must match
        // beam 0 at microphone (1 - 2 + 6) % 6 = 5.
        ASSERT_LT(std::abs(Weight(b, m, k) - Weight(0, (m - b + 6) % 6, k)), 1e-6);
      }
      if (k >= 3) {
        ASSERT_LT(std::abs(response - 1.0), 1e-5) << "beam " << b << " bin " << k;
      }
    }
  }
  for (int k = 3; k < kVivaraBins; ++k) {
    EXPECT_LT(std::abs(Weight(0, 5, k) - Weight(0, 1, k)), 1e-6);
    EXPECT_LT(std::abs(Weight(0, 4, k) - Weight(0, 2, k)), 1e-6);
    EXPECT_LT(std::abs(Weight(0, 3, k) - std::conj(Weight(0, 0, k))), 1e-6);
    EXPECT_LT(std::abs(Weight(0, 2, k) - std::conj(Weight(0, 1, k))), 1e-6);
  }
}

TEST(FixBeamTables, HoldTheWhiteNoiseGainAtZeroDecibelsLow) {
  auto wng_db = [](int k) {
    double s = 0;
    for (int m = 0; m < 6; ++m) s += std::norm(Weight(0, m, k));
    // With unit gain towards the talker, six weights of magnitude 1/6 sum to 6/36 in power, giving
    // 7.78 dB, the most that six microphones can reach.
    return -10 * std::log10(s);
  };
  for (int k = 3; k <= 135; ++k) ASSERT_NEAR(wng_db(k), 0.0, 1e-3) << k;
  EXPECT_GT(wng_db(140), 0.0);
  EXPECT_GT(wng_db(512), 7.0);  // close to the delay-and-sum limit at the top of the band
  EXPECT_LT(wng_db(512), 10 * std::log10(6.0) + 1e-6);
}

TEST(FixBeam, FormsTheBeamsOfPlaneWavesAndZeroesTheLowBins) {
  FixBeam fb;
  fb.Initialization(6, kVivaraBins, 6, WeightR_Vivara6(), WeightI_Vivara6());
  fb.set_weight_stride(kVivaraBins);
  std::vector<float> re(6 * kVivaraBins), im(6 * kVivaraBins);
  for (int b = 0; b < 6; ++b) {
    for (int m = 0; m < 6; ++m) {
      for (int k = 0; k < kVivaraBins; ++k) {
        const C x = 100.0 * Steering(std::numbers::pi / 3 * b, m, k);
        re[m * kVivaraBins + k] = static_cast<float>(x.real());
        im[m * kVivaraBins + k] = static_cast<float>(x.imag());
      }
    }
    FixBeamIO io{re.data(), im.data()};
    fb.DoFix(io);
    for (int k = 0; k < kVivaraBins; ++k) {
      const C y(io.out_re[b * kVivaraBins + k], io.out_im[b * kVivaraBins + k]);
      ASSERT_NEAR(std::abs(y - (k < 3 ? 0.0 : 100.0)), 0.0, 2e-3) << "beam " << b << " bin " << k;
    }
    // A source opposite beam b comes out weaker from beam b at 1 kHz and above.
    const int opposite = (b + 3) % 6;
    double off = 0, on = 0;
    for (int k = 64; k < 400; ++k) {
      off += std::norm(C(io.out_re[opposite * kVivaraBins + k], io.out_im[opposite * kVivaraBins + k]));
      // The facing beam is taken at its ideal power, 100 squared per bin, so the opposite beam
      // must lie at least 3 dB lower over these bins.
      on += 1e4;
    }
    EXPECT_LT(off, on * 0.5);
  }
  fb.UnInitialization();
}

}  // namespace
}  // namespace qel::front
