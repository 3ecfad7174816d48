#include "front/echo/delay_est.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "tests/front/echo/echo_scene.h"

namespace qel::front::test {
namespace {

using qel::test::Channels;

// Speech-like reference: noise bursts of 0.2-0.6 s with pauses, so that the spectra vary over time.
std::vector<float> Bursts(std::size_t n, unsigned seed) {
  std::vector<float> x = qel::test::WhiteNoise(n, 3000.0, seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> len(3200, 9600);
  bool on = true;
  for (std::size_t i = 0; i < n;) {
    const std::size_t end = std::min(n, i + static_cast<std::size_t>(len(rng)));
    if (!on) std::fill(x.begin() + static_cast<long>(i), x.begin() + static_cast<long>(end), 0.0f);
    on = !on;
    i = end;
  }
  return x;
}

// Microphones: the reference delayed by `delay` samples (through a short path), plus a noise floor.
Channels DelayedEcho(const std::vector<float>& ref, int delay, bool with_path) {
  Channels mics(kMics, std::vector<float>(ref.size(), 0.0f));
  for (int m = 0; m < kMics; ++m) {
    std::vector<float> e = with_path ? qel::test::Convolve(ref, RecordedPath(60 + m)) : ref;
    const auto noise = qel::test::WhiteNoise(ref.size(), 3.0, 300 + m);
    for (std::size_t i = 0; i < ref.size(); ++i) {
      mics[m][i] = (i >= static_cast<std::size_t>(delay) ? e[i - delay] : 0.0f) + noise[i];
    }
  }
  return mics;
}

// Runs the estimator (when on) and then the canceller over whole signals.
std::vector<std::vector<float>> RunChain(tagDelayEstEngine* est, UxAEC* aec, Channels mics,
                                         const Channels& refs) {
  const std::size_t n = mics[0].size() / kBlock * kBlock;
  std::vector<std::vector<float>> out(kMics, std::vector<float>(n, 0.0f));
  for (std::size_t b = 0; b < n; b += kBlock) {
    auto mb = qel::test::Interleave(mics, b, kBlock);
    auto rb = qel::test::Interleave(refs, b, kBlock);
    if (est) EngineDelayEst(est, mb.data(), rb.data(), kBlock, kBlock, 12);
    if (aec) {
      aec->Process(mb.data(), rb.data());
      for (int m = 0; m < kMics; ++m) {
        std::copy(aec->OutputHistory(m) + aec->hop(), aec->OutputHistory(m) + aec->hop() + kBlock,
                  out[m].begin() + static_cast<long>(b));
      }
    }
  }
  return out;
}

TEST(DelayEstimator, AcceptsTheLagOfADelayedCopyAndShiftsTheReference) {
  // A rise of the shift by less than 12 blocks is not applied, so an echo 3 blocks late keeps the start -6.
  const struct { int blocks, shift; } cases[] = {{20, 14}, {3, -6}, {-10, -16}};
  for (const auto& c : cases) {
    const std::size_t n = 16000 * 8;
    Channels refs{Bursts(n, 11)};
    Channels mics(kMics);
    for (int m = 0; m < kMics; ++m) {
      mics[m].assign(n, 0.0f);
      for (std::size_t i = 0; i < n; ++i) {
        const long j = static_cast<long>(i) - 64 * c.blocks;
        if (j >= 0 && j < static_cast<long>(n)) mics[m][i] = refs[0][j];
      }
    }
    if (c.blocks < 0) {  // the microphones lead: the reference is the later copy
      for (std::size_t i = 0; i < n; ++i) mics[0][i] = i + 640 < n ? refs[0][i + 640] : 0.0f;
      for (int m = 1; m < kMics; ++m) mics[m] = mics[0];
    }
    tagDelayEstEngine est;
    DELAY_Config cfg;
    cfg.delay_on = true;
    ASSERT_EQ(EngineDelayEstInit(&est, kMics, 1, &cfg), 0);
    RunChain(&est, nullptr, mics, refs);
    EXPECT_EQ(est.last_delay, 120 + c.blocks) << c.blocks;
    EXPECT_EQ(est.current_shift, c.shift) << c.blocks;
  }
}

TEST(DelayEstimator, SilentReferenceKeepsTheMicrophonesDelayedBySixBlocks) {
  tagDelayEstEngine est;
  DELAY_Config cfg;
  EngineDelayEstInit(&est, kMics, 1, &cfg);
  std::vector<float> mics(kBlock * kMics), refs(kBlock, 0.0f);
  for (int b = 0; b < 50; ++b) {
    for (int i = 0; i < kBlock * kMics; ++i) mics[i] = static_cast<float>(b * kBlock * kMics + i);
    EngineDelayEst(&est, mics.data(), refs.data(), kBlock, kBlock, 12);
  }
  EXPECT_EQ(est.last_delay, -2);
  EXPECT_EQ(est.current_shift, -6);
  // The block handed on starts 384 frames back.
  EXPECT_EQ(mics[0], static_cast<float>((49 * kBlock - 384) * kMics));
  EXPECT_EQ(EngineDelayEstInit(nullptr, 1, 1, &cfg), 2);
  EXPECT_EQ(EngineDelayEstDoStep(nullptr, 12, nullptr), 2);
}

// An echo 3200 samples late, beyond the short high-band filters: with the estimator the reference is
// realigned and the canceller recovers.
TEST(DelayEstimator, RealignsALateEchoSoThatCancellationRecovers) {
  const std::size_t n = 16000 * 14;
  Channels refs{Bursts(n, 21)};
  const Channels mics = DelayedEcho(refs[0], 3200, true);
  double erle[2];
  for (int on = 0; on < 2; ++on) {
    tagDelayEstEngine est;
    DELAY_Config dcfg;
    EngineDelayEstInit(&est, kMics, 1, &dcfg);
    AEC_Config cfg;
    cfg.aec_batch = 2;
    UxAEC aec(kMics, 1, &cfg);
    const auto out = RunChain(on ? &est : nullptr, &aec, mics, refs);
    // Once a lag is accepted the estimator delays only the reference, so the microphones are as recorded.
    const Channels& seen = mics;
    double in = 0, res = 0;
    for (int m = 0; m < kMics; ++m) {
      for (std::size_t i = n - 16000 * 3; i < out[m].size(); ++i) {
        in += double(seen[m][i]) * seen[m][i];
        res += double(out[m][i]) * out[m][i];
      }
    }
    erle[on] = 10 * std::log10(in / res);
    if (on) {
      EXPECT_NEAR(est.last_delay, 120 + 50, 1);  // 3200 samples and the path's own delay
    }
  }
  std::printf("late echo (3200 samples): ERLE %.1f dB without the estimator, %.1f dB with it\n", erle[0],
              erle[1]);
  EXPECT_GT(erle[1], 20.0);
  EXPECT_GT(erle[1], erle[0] + 6.0);
}

}  // namespace
}  // namespace qel::front::test
