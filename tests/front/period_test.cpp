#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

#include "front/beam_choice.h"

namespace qel::front {
namespace {

TEST(BeamChoice, RanksByEnergyAndKeepsChannels) {
  struct Case {
    std::array<float, 6> energy;
    std::vector<std::int32_t> previous;
    std::vector<int> expected;
  } cases[] = {
      {{5, 1, 9, 9, 0, 2}, {0, 0, 0}, {0, 3, 2}},  // beam 3 ranks above beam 2 (equal, higher index)
      {{0, 8, 7, 0, 9, 0}, {2, 0, 4}, {2, 1, 4}},  // 4 and 2 keep their channels, 1 takes channel 1
      {{1, 2, 3, 4, 5, 6}, {5, 4, 3}, {5, 4, 3}},  // all stay
      {{6, 5, 4, 3, 2, 1}, {5, 4, 3}, {0, 1, 2}},  // all new, best first into the lowest channel
      {{9, 9, 9, 9, 9, 9}, {1, 5, 0}, {4, 5, 3}},  // ties: 5, 4, 3 rank best
      {{1, 2, 3, 4, 5, 6}, {0, 1}, {0, 1}},        // two outputs: channel c carries beam c
  };
  for (const auto& c : cases) {
    std::vector<int> chosen(c.previous.size());
    ChooseBeams(c.energy, c.previous, chosen);
    EXPECT_EQ(chosen, c.expected);
  }
}

TEST(BeamChoice, SpeechFlagNeedsAMeanAboveOneFifth) {
  std::vector<float> row(513, 0.0f);
  for (int k = 10; k < 70; ++k) row[k] = 1.0f;  // mean exactly 0.2
  EXPECT_FALSE(MaskSpeech(row.data()));
  row[100] = 0.01f;
  EXPECT_TRUE(MaskSpeech(row.data()));
  std::vector<float> outside(513, 1.0f);
  for (int k = 10; k < 310; ++k) outside[k] = 0.0f;
  EXPECT_FALSE(MaskSpeech(outside.data()));
}

TEST(BeamChoice, SamplesRoundHalfAwayAndSaturate) {
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {{0.5f, 1},
               {-0.4f, 0},
               {0.49f, 0},
               {-0.5f, -1},
               {-1.5f, -2},
               {32766.4f, 32766},
               {32766.5f, 32767},
               {1e9f, 32767},
               {-32767.6f, -32768},
               {-1e9f, -32768},
               {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const auto& c : cases) EXPECT_EQ(ToSample(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qel::front
