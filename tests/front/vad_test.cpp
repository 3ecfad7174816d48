/*
 * Feeds synthetic spectra to the detector frame by frame and checks the returned speech fraction
 * and the per-bin arrays. Each test initializes its own detector, since state carries over between
 * frames. A frame holds 257 real parts, then 257 imaginary parts, passed as two pointers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "front/beam/vad_by_omlsa.h"
#include "tests/fixtures/room.h"

namespace qel::front {
namespace {

// Matches Initialization(512): 512 / 2 + 1 bins.
constexpr int kBins = 257;

TEST(VadByOmlsa, SilenceReadsAsSpeechEverywhere) {
  VadByOmlsa vad;
  vad.Initialization(512);
  std::vector<float> zero(kBins, 0.0f);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(vad.UpdataVad(zero.data(), zero.data()), 1.0f);
  for (int k = 0; k < kBins; ++k) {
    EXPECT_FLOAT_EQ(vad.noise()[k], 1e-5f);
    EXPECT_EQ(vad.flags()[k], 1.0f);
    EXPECT_FLOAT_EQ(vad.gain()[k], 1.0f);  // 0.0476 exp(3.15) is above 1 and limited
  }
}

// Spectra of white noise, optionally with a loud tone in bins 60 .. 64 from frame `tone_from` on.
std::vector<std::vector<float>> NoiseFrames(int frames, int tone_from, unsigned seed) {
  const auto noise = test::WhiteNoise(static_cast<std::size_t>(frames) * kBins * 2, 100.0, seed);
  std::vector<std::vector<float>> out;
  for (int f = 0; f < frames; ++f) {
    // Two values per bin, so frame 1 takes samples 514 to 1027.
    std::vector<float> v(noise.begin() + f * kBins * 2, noise.begin() + (f + 1) * kBins * 2);
    if (f >= tone_from)
      for (int k = 60; k < 65; ++k) v[k] += 3000.0f;
    out.push_back(v);
  }
  return out;
}

TEST(VadByOmlsa, SteadyNoiseSettlesToNoSpeechAndAnOnsetIsFlagged) {
  VadByOmlsa vad;
  vad.Initialization(512);
  // Frames 0 to 399 are noise alone; the tone starts at frame 400, the one checked after the loop.
  const auto frames = NoiseFrames(500, 400, 7);
  float fraction = 1.0f;
  for (int f = 0; f < 400; ++f) fraction = vad.UpdataVad(frames[f].data(), frames[f].data() + kBins);
  EXPECT_LT(fraction, 0.1f);
  vad.UpdataVad(frames[400].data(), frames[400].data() + kBins);
  for (int k = 60; k < 65; ++k) EXPECT_EQ(vad.flags()[k], 1.0f) << k;
  EXPECT_EQ(vad.flags()[200], 0.0f);
}

TEST(VadByOmlsa, FirstFrameStartsTheTrackersFromThePower) {
  VadByOmlsa vad;
  vad.Initialization(512);
  // With tone_from equal to the frame count no tone is added; auto copies the row out of the
  // temporary.
  const auto f = NoiseFrames(1, 1, 9)[0];
  vad.UpdataVad_MicDre(f.data(), f.data() + kBins);
  for (int k = 1; k < kBins - 1; k += 17) {
    const float p = f[k] * f[k] + f[kBins + k] * f[kBins + k];
    EXPECT_FLOAT_EQ(vad.power()[k], p);
    EXPECT_FLOAT_EQ(vad.noise()[k], std::max(p, 1e-5f));  // lambda starts from P
  }
}

}  // namespace
}  // namespace qel::front
