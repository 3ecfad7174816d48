// Long echo scenes: the canceller alone on six microphones, 1000-tap paths, references at RMS 3000.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/fixtures/speech.h"
#include "tests/front/echo/echo_scene.h"

namespace qel::front::test {
namespace {

using qel::test::Channels;

// Converts seconds to samples at 16 kHz, rounded down to whole blocks as RunBlocks requires: 5.0 s
// is 80000 samples, or 156.25 blocks, and gives 79872.
std::size_t Blocks(double seconds) { return static_cast<std::size_t>(seconds * 16000 / kBlock) * kBlock; }

std::vector<float> SpeechAtRms(int voice, std::size_t n, double rms) {
  std::vector<float> s = qel::test::TestSpeech(voice, static_cast<double>(n) / 16000.0 + 1.0);
  // An empty result means no synthesiser is available. Returning it at once avoids computing a
  // gain from no samples, and callers use it to skip.
  if (s.empty()) return s;
  s.resize(n);
  // The level is measured after trimming, so the requested RMS holds for exactly the n samples
  // returned.
  const double g = rms / qel::test::Rms(s);
  for (float& v : s) v = static_cast<float>(v * g);
  return s;
}

// Holds the references, the microphone signals derived from them, and the canceller's settings and
// output. The constructor fills mics, so a test can change cfg before calling Run.
struct Scene {
  explicit Scene(const Channels& refs_in, unsigned seed) : refs(refs_in) {
    mics = EchoOf(refs, seed);
    cfg.aec_batch = 2;
  }
  // Static, so the path-change test can make two echo versions of the same references. References
  // must be equally long, because the first one sets the microphone length.
  static Channels EchoOf(const Channels& refs, unsigned seed) {
    Channels mics(kMics, std::vector<float>(refs[0].size(), 0.0f));
    for (int m = 0; m < kMics; ++m) {
      for (std::size_t r = 0; r < refs.size(); ++r) {
        // The seed steps by 17 per microphone and 1000 per reference. With six microphones the
        // first part reaches at most 85, so no two paths in a scene share a seed.
        const auto e =
            qel::test::Convolve(refs[r], RecordedPath(seed + 17 * m + 1000 * static_cast<unsigned>(r)));
        for (std::size_t i = 0; i < refs[r].size(); ++i) mics[m][i] += e[i];
      }
      const auto noise = qel::test::WhiteNoise(refs[0].size(), 3.0, 900 + seed + m);  // microphone floor
      for (std::size_t i = 0; i < noise.size(); ++i) mics[m][i] += noise[i];
    }
    return mics;
  }
  double Run(double from_s, double to_s) {
    // A new canceller per run starts without any adaptation, so the measured figure includes
    // convergence from zero.
    UxAEC aec(kMics, static_cast<int>(refs.size()), &cfg);
    RunBlocks(aec, mics, refs, out);
    return ErleDb(mics, out, Blocks(from_s), Blocks(to_s));
  }
  Channels refs, mics;
  AEC_Config cfg;
  std::vector<std::vector<float>> out;
};

TEST(EchoScene, WhiteNoiseIsCancelledWithinFourSeconds) {
  Scene scene({qel::test::WhiteNoise(Blocks(5.0), 3000.0, 1)}, 10);
  const double erle = scene.Run(4.0, 5.0);
  std::printf("white noise, ERLE from 4 s: %.1f dB\n", erle);
  // 20 dB means the residual carries at most a hundredth of the microphone energy.
  EXPECT_GT(erle, 20.0);
}

TEST(EchoScene, SpeechIsCancelledWithinEighteenSeconds) {
  const auto speech = SpeechAtRms(0, Blocks(19.0), 3000.0);
  if (speech.empty()) GTEST_SKIP() << "no speech synthesiser";
  Scene scene({speech}, 20);
  const double erle = scene.Run(18.0, 19.0);
  std::printf("speech, ERLE from 18 s: %.1f dB\n", erle);
  EXPECT_GT(erle, 25.0);
}

TEST(EchoScene, TwoIndependentReferencesAreCancelled) {
  const auto a = SpeechAtRms(1, Blocks(19.0), 3000.0), b = SpeechAtRms(2, Blocks(19.0), 3000.0);
  if (a.empty()) GTEST_SKIP() << "no speech synthesiser";
  Scene scene({a, b}, 30);
  const double erle = scene.Run(18.0, 19.0);
  std::printf("two references (speech), ERLE from 18 s: %.1f dB\n", erle);
  EXPECT_GT(erle, 15.0);
}

// Near-end speech at the echo's level from 6 to 10 s, then a new echo path from 14 s.
TEST(EchoScene, SurvivesDoubleTalkAndReconvergesAfterPathChange) {
  const std::size_t n = Blocks(24.0);
  const auto near = SpeechAtRms(3, Blocks(4.0), 1000.0);
  if (near.empty()) GTEST_SKIP() << "no speech synthesiser";
  Channels refs{qel::test::WhiteNoise(n, 3000.0, 5)};
  Channels mics = Scene::EchoOf(refs, 40);
  // Seeds 40 and 77 differ by 37, which is not a multiple of 17, so no microphone reuses a path
  // from the first set.
  const Channels changed = Scene::EchoOf(refs, 77);
  Channels near_only(kMics, std::vector<float>(n, 0.0f));
  for (int m = 0; m < kMics; ++m) {
    // Blocks(6.0) is 95744, and 64000 samples of speech end at 159744, which is exactly
    // Blocks(10.0), so the double-talk window below matches the speech.
    for (std::size_t i = 0; i < near.size(); ++i) near_only[m][Blocks(6.0) + i] = near[i];
    for (std::size_t i = Blocks(14.0); i < n; ++i) mics[m][i] = changed[m][i];
    // near_only stays separate from the mix so that it can be subtracted again when the remaining
    // echo is measured.
    for (std::size_t i = 0; i < n; ++i) mics[m][i] += near_only[m][i];
  }
  AEC_Config cfg;
  cfg.aec_batch = 2;
  UxAEC aec(kMics, 1, &cfg);
  std::vector<std::vector<float>> out;
  RunBlocks(aec, mics, refs, out);
  const double before = ErleDb(mics, out, Blocks(5.0), Blocks(6.0));
  // The window opens half a second after the near-end speech stops and closes before the path
  // changes at 14 s.
  const double after_talk = ErleDb(mics, out, Blocks(10.5), Blocks(13.5));
  const double after_change = ErleDb(mics, out, Blocks(22.0), Blocks(24.0));
  // During double talk the near-end speech must come through: the residual minus the near end is the
  // remaining echo, compared with the echo alone.
  double echo = 0, leftover = 0;
  for (int m = 0; m < kMics; ++m) {
    for (std::size_t i = Blocks(6.0); i < Blocks(10.0); ++i) {
      // Subtracting the near end from both sides makes suppressed speech count as leftover, so a
      // canceller that simply mutes its output scores badly.
      const double e = mics[m][i] - near_only[m][i], r = out[m][i] - near_only[m][i];
      echo += e * e;
      leftover += r * r;
    }
  }
  const double during = 10 * std::log10(echo / leftover);
  std::printf("ERLE before double talk %.1f dB, during %.1f, after %.1f, 8 s after a path change %.1f\n",
              before, during, after_talk, after_change);
  EXPECT_GT(before, 20.0);
  EXPECT_GT(during, 10.0);
  EXPECT_GT(after_talk, 20.0);
  EXPECT_GT(after_change, 20.0);
}

}  // namespace
}  // namespace qel::front::test
