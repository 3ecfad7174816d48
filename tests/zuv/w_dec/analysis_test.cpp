// The decoding trace written after a wake-up in analysis mode.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/scoped_work_dir.h"
#include "tests/zuv/w_dec/planted_nets.h"
#include "zuv/source/w_dec/keyword_lines_decoder.h"
#include "zuv/source/w_dec/w_dec.h"

namespace ZUV {
namespace {

// Items are enclosed by bars, so the count is one less than the bars: "FA=|1,3|2,4|" has three
// bars and gives 2. A line without bars gives -1, which cannot match a positive frame count.
int Items(const std::string& line) {
  int n = 0;
  for (char c : line) n += c == '|';
  return n - 1;
}

TEST(DecodingTrace, WakeUpWritesTheNumberedTraceFile) {
  const qel::test::ScopedWorkDir work;
  const auto& dir = work.path();

  DecInterface* factory = nullptr;
  wZuvDecInitialize(&factory, "/nonexistent/zuv_g.cfg");
  FillerNet filler;
  planted::Filler(filler, 12);
  KeywordNet net;
  planted::Computer(net);

  DecInst* dec = nullptr;
  factory->wDecCreate(&dec);
  ASSERT_EQ(dec->wDecSetParameter("wdec_param_bOpenAnalysis", "1"), 0);
  ASSERT_EQ(dec->wDecSetParameter("wdec_param_sid", "take7"), 0);
  ASSERT_EQ(planted::Start(dec, net, filler), 0);
  int wakeups = 0;
  char buf[1024];
  // Both rounds use one instance. The trace number carries on across wDecReset, so the second
  // wake-up lands in take7_dec_1.txt and leaves the first file in place.
  for (int round = 0; round < 2; ++round) {
    for (const auto& f : planted::ComputerUtterance()) {
      dec->wDecProcessFrame(f.data(), 0);
      wakeups += dec->wDecGetCallBackResult(0, kDecWakeUp, buf, 1023);
    }
    // The last frames may complete a wake-up only at the flush, so the result is asked for once
    // more before the reset.
    dec->wDecFlush();
    wakeups += dec->wDecGetCallBackResult(0, kDecWakeUp, buf, 1023);
    dec->wDecReset(0);
  }
  dec->wDecStop();
  factory->wDecDestroy(dec);
  wZuvDecUninitialize(factory);

  EXPECT_EQ(wakeups, 2);
  std::ifstream in(dir / "take7_dec_0.txt");
  ASSERT_TRUE(in.good());
  std::string fa, num, fill, key;
  std::getline(in, fa);
  std::getline(in, num);
  std::getline(in, fill);
  std::getline(in, key);
  EXPECT_EQ(fa.rfind("FA=|", 0), 0u);
  EXPECT_EQ(Items(fa), 6);
  const int frames = std::stoi(num.substr(std::strlen("FrameNum=")));
  EXPECT_GT(frames, 0);
  EXPECT_EQ(Items(fill), frames);
  EXPECT_EQ(Items(key), frames);
  // The path's frames add up to the duration, and the keyword scores follow its states.
  std::istringstream states(fa.substr(4));
  // Cutting the four characters "FA=|" makes the stream begin with an item. With the bar left in,
  // the first item would be empty and std::stoi would throw. In an item such as "1,3" the text
  // after the comma, 3, is the frame count.
  int total = 0;
  std::string item;
  while (std::getline(states, item, '|')) total += std::stoi(item.substr(item.find(',') + 1));
  EXPECT_EQ(total, frames);
  EXPECT_EQ(key.substr(key.size() - 3), ",6|");
  EXPECT_TRUE(std::filesystem::exists(dir / "take7_dec_1.txt"));
}

// The second decoding pass takes over the first one's trace, so a trace written by either pass shows the
// filler and keyword scores of the frames that pass decoded.
TEST(DecodingTrace, TheStateCopyCarriesTheTracedFrames) {
  CFG_DEC cfg;
  cfg.bOpenAnalysis = true;
  const KeyWord_Arc arc = planted::Line({1, 2, 3});
  KeyWord_ActiveArc first(arc, &cfg), second(arc, &cfg);
  first.start(0, 0, "computer", 12);
  second.start(0, 0, "computer", 12);
  // The base gives each line its own score range, and the score grows by 10 a frame, so a value
  // read back tells both its line and its frame.
  const auto feed = [](KeyWord_ActiveArc& line, int frames, std::int32_t base) {
    std::vector<std::int16_t> frame(12, -100);
    for (int t = 0; t < frames; ++t) {
      FillerResultInfo filler;
      filler.score = base + 10 * t;
      filler.ac = base + 1;
      filler.lm = base + 2;
      frame[1 + t % 3] = static_cast<std::int16_t>(base / 10 + t);
      RivalCheck rival;
      line.propagate_token_viterbi(frame.data(), filler, t, rival);
    }
  };
  feed(first, 7, 5000);
  // The target gets fewer frames and another base, so entries of its own that survived the copy
  // would show as a count of 4 or scores near 900.
  feed(second, 4, 900);
  second.copy_cur_state(first);
  ASSERT_EQ(second.trace_frames(), 7);
  // filler_back counts backwards from the newest frame: k = 1 is frame 6 with score 5060, k = 7 is
  // frame 0 with 5000.
  for (int k = 1; k <= 7; ++k) {
    EXPECT_EQ(second.filler_back(k).score, 5000 + 10 * (7 - k)) << k;
    EXPECT_EQ(second.filler_back(k).ac, 5001) << k;
    EXPECT_EQ(second.filler_back(k).lm, 5002) << k;
    for (int s = 0; s < 3; ++s) EXPECT_EQ(second.state_score_back(s, k), first.state_score_back(s, k)) << k;
  }
}

}  // namespace
}  // namespace ZUV
