/*
 * Feeds the AGC blocks of 512 samples and checks how its gain moves: a slow rise that needs
 * speech, a cut within the block of a loud onset, and clamping to 0.9 and 20.
 */
#include "front/beam/agc.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel::front {
namespace {

TEST(AGC, RaisesSlowlyWithSpeechAndStopsAtTheMaximum) {
  AGC agc;
  EXPECT_NEAR(agc.Initialization(16000, 512, nullptr), 1.0223f, 1e-4f);
  agc.SetGain(10.0f);
  std::vector<float> block(512, 0.0f);
  block[100] = 500.0f;
  for (int i = 0; i < 2000; ++i) agc.AuotGainClc(block.data(), 512, 1, 0.0f);  // envelope settles at 500
  EXPECT_FLOAT_EQ(agc.gain(), 10.0f);                                          // no speech: no raise
  // Counts the blocks that stay below 20: 10 * 1.0223^31 is about 19.8, so the 32nd call reaches
  // the cap. The limit of 100 ends the loop if the gain stalls.
  int blocks = 0;
  while (agc.AuotGainClc(block.data(), 512, 1, 1.0f) < 20.0f && blocks < 100) ++blocks;
  EXPECT_NEAR(blocks, 31, 1);  // 10 -> 20 at 1.0223 per block
  EXPECT_FLOAT_EQ(agc.AuotGainClc(block.data(), 512, 1, 1.0f), 20.0f);
}

TEST(AGC, CeilingActsInTheBlockOfALoudOnset) {
  AGC agc;
  agc.Initialization(16000, 512, nullptr);
  agc.SetGain(10.0f);
  std::vector<float> silence(512, 0.0f), loud(512, 0.0f);
  loud[7] = -32767.0f;
  for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(agc.AuotGainClc(silence.data(), 512, 1, 0.0f), 10.0f);
  EXPECT_FLOAT_EQ(agc.AuotGainClc(loud.data(), 512, 1, 1.0f), 0.9f);
  // 24575 is three quarters of the peak 32767, reached from silence in one block.
  EXPECT_NEAR(agc.envelope(), 24575.0f, 2.0f);
  EXPECT_LT(agc.gain(), 0.62f);
}

TEST(AGC, SetGainClamps) {
  AGC agc;
  agc.Initialization(16000, 512, nullptr);
  agc.SetGain(50.0f);
  EXPECT_FLOAT_EQ(agc.gain(), 20.0f);
  agc.SetGain(0.5f);
  EXPECT_FLOAT_EQ(agc.gain(), 0.9f);
}

}  // namespace
}  // namespace qel::front
