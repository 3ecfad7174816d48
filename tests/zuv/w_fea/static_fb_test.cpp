/*
 * Feeds 16-bit samples to a frame builder and checks how many frames come out and what their bands
 * hold, then runs the mean normalisers directly on a ring of frames. In the builder tests,
 * push_wav cuts frames as samples arrive, and the results are compared with another builder's or
 * with a direct filter bank call. The normaliser tests append constant frames, so the mean is
 * known in advance. Each call to doFilterBankCMN rewrites frames in place and returns how many are
 * final so far, counted from the start of the stream; a second argument of 1 flushes.
 */
#include "zuv/source/w_fea/static_fb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "zuv/source/w_fea/mean_norm.h"

namespace ZUV {
namespace {

using Fb40 = FeaStaticFB<StaticFeatureFB40, StaticFeatureNULL>;

const CFG_FEA config_;  // the defaults: no mean normalisation

// A first-order recursion correlates neighbouring samples; their spread settles near 2000 / sqrt(1
// - 0.81), about 4600. Clamping before the cast keeps rare peaks from leaving the 16-bit range.
std::vector<std::int16_t> Speechlike(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 2000.0);
  std::vector<std::int16_t> s(n);
  double state = 0;
  for (int i = 0; i < n; ++i) {
    state = 0.9 * state + g(rng);
    s[i] = static_cast<std::int16_t>(std::clamp(state, -32768.0, 32767.0));
  }
  return s;
}

// Copies the bands so that EXPECT_EQ compares values, not pointers. Frame n must already be built
// by a type with main values, because the pointer is read unchecked.
std::vector<std::int32_t> FrameOf(StaticFeatureBase& fb, int n, int bands) {
  const std::int32_t* v = fb.get_static_ftr_at(n);
  return std::vector<std::int32_t>(v, v + bands);
}

TEST(StaticBuilder, CutsFramesOf400Every160HoweverTheAudioIsSplit) {
  const std::vector<std::int16_t> audio = Speechlike(400 + 160 * 5, 1);
  Fb40 whole(&config_);
  // One sample short of a frame, so the next single sample must complete it. All 1200 samples give
  // 1 + (1200 - 400) / 160 = 6 frames.
  whole.push_wav(audio.data(), 399);
  EXPECT_EQ(whole.get_frame_num(), 0);
  whole.push_wav(audio.data() + 399, 1);
  EXPECT_EQ(whole.get_frame_num(), 1);
  whole.push_wav(audio.data() + 400, static_cast<int>(audio.size()) - 400);
  ASSERT_EQ(whole.get_frame_num(), 6);

  Fb40 single(&config_);
  for (std::int16_t s : audio) single.push_wav(&s, 1);
  ASSERT_EQ(single.get_frame_num(), 6);
  for (int n = 0; n < 6; ++n) EXPECT_EQ(FrameOf(single, n, 40), FrameOf(whole, n, 40)) << n;

  // Frame 1 is the filter bank of samples 160 to 559 in time order.
  FFTFix32 fft(40, 0);
  // The 400 samples fill the front of the 512-point buffer and the last 112 entries stay zero.
  std::array<std::int32_t, 512> work{};
  std::copy(audio.begin() + 160, audio.begin() + 560, work.begin());
  std::vector<std::int32_t> expected(40);
  fft.build_filterbank(work, expected.data(), nullptr, false);
  EXPECT_EQ(FrameOf(whole, 1, 40), expected);
}

TEST(StaticBuilder, ResetDiscardsPendingSamplesAndFlushBuildsNoPartialFrame) {
  const std::vector<std::int16_t> audio = Speechlike(1200, 2);
  Fb40 fb(&config_);
  fb.push_wav(audio.data(), 500);
  fb.flush();
  EXPECT_EQ(fb.get_frame_num(), 1);
  fb.reset();
  // After 500 samples, 340 (from 160 on) wait for the next frame. Had they survived the reset,
  // these 399 would complete frames at once instead of leaving the count at 0.
  fb.push_wav(audio.data() + 500, 399);
  EXPECT_EQ(fb.get_frame_num(), 0);
  fb.push_wav(audio.data() + 899, 1);
  ASSERT_EQ(fb.get_frame_num(), 1);

  Fb40 fresh(&config_);
  fresh.push_wav(audio.data() + 500, 400);
  EXPECT_EQ(FrameOf(fb, 0, 40), FrameOf(fresh, 0, 40));
}

TEST(StaticBuilder, SideOnlyTypeCountsFramesWithoutMainValues) {
  FeaStaticFB<StaticFeatureNULL, StaticFeatureKeloFB24> fb(&config_);
  const std::vector<std::int16_t> silence(720, 0);
  fb.push_wav(silence.data(), 720);
  EXPECT_EQ(fb.get_frame_num(), 3);
  EXPECT_EQ(fb.get_static_ftr_at(0), nullptr);
  ASSERT_NE(fb.get_static_LPCC_at(0), nullptr);
  for (int b = 0; b < 24; ++b) EXPECT_EQ(fb.get_static_LPCC_at(2)[b], 8);
}

TEST(StaticBuilder, RecursiveNormalisationOver64BandsIsRefused) {
  CFG_FEA config;
  config.set_bool(CFG_FEA::kIsNoCMN, false);
  config.set_bool(CFG_FEA::kIsCMNRecursion, true);
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_FALSE((FeaStaticFB<StaticFeatureFB64, StaticFeatureNULL>(&config).usable()));
  EXPECT_TRUE((FeaStaticFB<StaticFeatureFB40, StaticFeatureNULL>(&config).usable()));
  config.set_bool(CFG_FEA::kIsCMNRecursion, false);
  EXPECT_TRUE((FeaStaticFB<StaticFeatureFB64, StaticFeatureNULL>(&config).usable()));
}

// ---- mean normalisers over a ring of frames ----

using Ring = FixSizeVec<StaticFeatureFB40>;

void Append(Ring& ring, std::int32_t value) {
  StaticFeatureFB40 f;
  for (std::int32_t& v : f.value) v = value;
  ring.push_back(f);
}

TEST(MeanNormaliser, NoneLeavesFramesFinalAndUnchanged) {
  Ring ring(128);
  FeaCmnBuilderNULL<StaticFeatureFB40> cmn;
  Append(ring, 5);
  Append(ring, 7);
  EXPECT_EQ(cmn.doFilterBankCMN(ring, 0), 2);
  EXPECT_EQ(ring.at(1).value[3], 7);
}

TEST(MeanNormaliser, GlobalFlushBlendsThePriorForShortStretches) {
  const auto prior = PriorBandMeans(40);
  Ring ring(128);
  FeaCmnBuilderGlobal<StaticFeatureFB40> cmn;
  EXPECT_EQ(cmn.doFilterBankCMN(ring, 1), 0);  // nothing accumulated
  Append(ring, 100000);
  EXPECT_EQ(cmn.doFilterBankCMN(ring, 0), 0);  // held until the flush
  EXPECT_EQ(cmn.doFilterBankCMN(ring, 1), 1);
  for (int b = 0; b < 40; ++b) {
    // The weights 104 and 152 add up to 256, so the shift by 8 completes a weighted average: a
    // single frame contributes 40625 of its 100000, and the prior supplies the rest.
    EXPECT_EQ(ring.at(0).value[b], 100000 - ((100000 * 104 + 152 * prior[b]) >> 8)) << b;
  }
  EXPECT_EQ(prior[39], prior[38]);
  EXPECT_EQ(cmn.doFilterBankCMN(ring, 1), 1);  // a second flush changes nothing
  EXPECT_EQ(ring.at(0).value[0], 100000 - ((100000 * 104 + 152 * prior[0]) >> 8));
}

// Frames are final from the 100th on, so a consumer that releases final frames keeps the ring from
// filling; after 200 frames the mean is the plain average, and 64-bit sums hold 90 s of loud frames.
TEST(MeanNormaliser, GlobalMakesFramesFinalAsTheyComeOverLongStretches) {
  Ring ring(128);
  FeaCmnBuilderGlobal<StaticFeatureFB40> cmn;
  int released = 0;
  for (int n = 0; n < 9000; ++n) {
    Append(ring, 300000);
    const int final_frames = cmn.doFilterBankCMN(ring, 0);
    // The 99th frame (n = 98) still returns 0; the 100th releases all 100 together, and later
    // calls release one each.
    ASSERT_EQ(final_frames, n < 99 ? 0 : n + 1) << n;
    ASSERT_LT(ring.size(), 128);
    for (; released < final_frames; ++released) {
      if (released >= 200) {
        // Frames keep their stream number after pop_front, so the index runs far past the ring's
        // 128 places. The sum of 300000 a frame passes the 32-bit limit at frame 7159.
        ASSERT_EQ(ring.at(released).value[7], 0) << released;
      }
      ring.pop_front();
    }
  }
}

TEST(MeanNormaliser, RecursiveTracksTheMeanAndCanBeDisabled) {
  Ring ring(128);
  FeaCmnBuilderRecursion<StaticFeatureFB40> cmn;
  for (int n = 0; n < 600; ++n) {
    Append(ring, 50000);
    cmn.doFilterBankCMN(ring, 0);
  }
  EXPECT_EQ(cmn.getCMNFrameNum(), 600);
  // Even a gap of 50000 would shrink to about 6 by now, which leaves room for integer rounding.
  EXPECT_LT(std::abs(ring.at(599).value[0]), 50);  // 0.985^600 of the initial gap remains
  cmn.reset();
  cmn.disableCMN();
  ring.clear();
  Append(ring, 50000);
  EXPECT_EQ(cmn.doFilterBankCMN(ring, 0), 1);
  EXPECT_EQ(ring.at(0).value[0], 50000);
}

TEST(MeanNormaliser, SixtyFourBandPriorsFollowTheFortyOnTheMelAxis) {
  const auto p40 = PriorBandMeans(40), p64 = PriorBandMeans(64);
  ASSERT_EQ(p64.size(), 64u);
  // By the same mapping the end bands fall outside the 40-band axis, at about -0.37 and 39.37, so
  // they take the nearest end value.
  EXPECT_EQ(p64[0], p40[0]);
  EXPECT_EQ(p64[63], p40[39]);
  // Band 12 of 64 sits at 13 * 41 / 65 - 1 = 7.2 on the 40-band axis.
  EXPECT_NEAR(p64[12], p40[7] * 0.8 + p40[8] * 0.2, 1.0);
}

}  // namespace
}  // namespace ZUV
