// The keyword search on planted score frames: a twelve-state model, a filler weight of 512 and one keyword
// line over states 1..6. Frames are driven as the engine instance drives them: after every frame the
// pre-wake-up, log-audio, warm-up and wake-up texts are asked for, in that order.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fixtures/alloc_counter.h"
#include "tests/fixtures/scoped_work_dir.h"
#include "tests/zuv/w_dec/planted_nets.h"
#include "zuv/source/w_dec/keyword_lines_decoder.h"
#include "zuv/source/w_dec/w_dec.h"

namespace ZUV {
namespace {

using Frame = std::vector<std::int16_t>;

constexpr int kStates = 12;

Frame Planted(int dim, int state, std::int16_t value) {
  Frame f(dim, -2000);
  f[state] = value;
  return f;
}

// Ten frames of state 11 at 600, then each of `states` for five frames at 1000.
std::vector<Frame> Utterance(const std::vector<int>& states, int dim = kStates) {
  std::vector<Frame> frames(10, Planted(dim, 11, 600));
  for (int s : states)
    for (int k = 0; k < 5; ++k) frames.push_back(Planted(dim, s, 1000));
  return frames;
}

int Field(const std::string& text, const std::string& key) {
  const auto at = text.find("\"" + key + "\":");
  EXPECT_NE(at, std::string::npos) << key << " in " << text;
  return std::stoi(text.substr(at + key.size() + 3));
}

using planted::Line;

struct Texts {
  std::vector<std::string> wakeups, lows, pre, log, warm;
  std::vector<int> wakeup_frames;
};

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wZuvDecInitialize(&factory_, "/nonexistent/zuv_g.cfg");
    SetFillerWidth(kStates);
    planted::Computer(net_);
  }
  void TearDown() override {
    if (dec_) {
      dec_->wDecStop();
      factory_->wDecDestroy(dec_);
    }
    wZuvDecUninitialize(factory_);
  }

  void SetFillerWidth(int n) { planted::Filler(filler_, n); }

  void Start(const std::vector<std::pair<std::string, std::string>>& params = {}) {
    factory_->wDecCreate(&dec_);
    for (const auto& [k, v] : params) ASSERT_EQ(dec_->wDecSetParameter(k.c_str(), v.c_str()), 0) << k;
    ASSERT_EQ(planted::Start(dec_, net_, filler_, 7), 0);
  }

  void Ask(Texts& t, int frame, bool fa = false) {
    char buf[1024];
    if (fa) return;
    if (dec_->wDecGetCallBackResult(0, kDecPreWakeup, buf, 1023)) t.pre.push_back(buf);
    if (dec_->wDecGetCallBackResult(0, kDecLogPcm, buf, 1023)) t.log.push_back(buf);
    if (dec_->wDecGetCallBackResult(0, kDecWarmUp, buf, 1023)) t.warm.push_back(buf);
    if (dec_->wDecGetCallBackResult(0, kDecWakeUp, buf, 1023)) {
      if (dec_->get_reset_throw_low_wake_up()) {
        t.lows.push_back(buf);
      } else {
        t.wakeups.push_back(buf);
        t.wakeup_frames.push_back(frame);
      }
    }
  }

  Texts Run(const std::vector<Frame>& frames, bool flush = true) {
    Texts t;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      dec_->wDecProcessFrame(frames[i].data(), 0);
      Ask(t, static_cast<int>(i));
    }
    if (flush) {
      EXPECT_EQ(dec_->wDecFlush(), 1);
      Ask(t, static_cast<int>(frames.size()));
    }
    return t;
  }

  DecInterface* factory_ = nullptr;
  DecInst* dec_ = nullptr;
  FillerNet filler_;
  KeywordNet net_;
};

TEST_F(SearchTest, PlantedKeywordWakesOnceWithItsTimes) {
  Start();
  const Texts t = Run(Utterance({1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(t.wakeups.size(), 1u);
  const std::string& w = t.wakeups[0];
  EXPECT_EQ(Field(w, "istart"), 11);
  EXPECT_EQ(Field(w, "iduration"), 26);
  EXPECT_EQ(Field(w, "ncm"), 1000);
  EXPECT_EQ(Field(w, "ncmThresh"), 425);
  EXPECT_EQ(Field(w, "iresid"), 7);
  EXPECT_EQ(Field(w, "nDelayFrame"), 0);
  EXPECT_EQ(Field(w, "wakeUpType"), 0);
  EXPECT_NE(w.find("\"keyword\":\"computer\""), std::string::npos);
  EXPECT_NE(w.find("\"decConfidence\":0.000000"), std::string::npos);
  EXPECT_EQ(t.wakeup_frames[0], 35);
  EXPECT_TRUE(t.lows.empty());
}

TEST_F(SearchTest, AnalysisModeTracesWithoutChangingTheDecision) {
  const qel::test::ScopedWorkDir work;  // the trace goes to the working directory
  Start({{"wdec_param_bOpenAnalysis", "1"}, {"wdec_param_decConfidenceType", "1"}});
  const Texts t = Run(Utterance({1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(t.wakeups.size(), 1u);
  EXPECT_EQ(Field(t.wakeups[0], "istart"), 11);
  EXPECT_EQ(Field(t.wakeups[0], "iduration"), 26);
  dec_->wDecStop();
  factory_->wDecDestroy(dec_);
  dec_ = nullptr;
  EXPECT_TRUE(std::filesystem::exists(work.path() / "undefine_dec_0.txt"));
}

TEST_F(SearchTest, ReversedOrHalfWordGivesNothing) {
  for (const std::vector<int>& states : {std::vector<int>{6, 5, 4, 3, 2, 1}, std::vector<int>{1, 2, 3}}) {
    Start();
    const Texts t = Run(Utterance(states));
    EXPECT_TRUE(t.wakeups.empty()) << t.wakeups[0];
    EXPECT_TRUE(t.lows.empty());
    dec_->wDecStop();
    factory_->wDecDestroy(dec_);
    dec_ = nullptr;
  }
}

TEST_F(SearchTest, MinimumDelayHoldsTheBestCandidateAndCountsFromTheFirst) {
  Start({{"wdec_param_nMinDelayFrame", "3"}, {"wdec_param_nMaxDelayFrame", "10"}});
  auto frames = Utterance({1, 2, 3, 4, 5, 6});
  const Texts t = Run(frames);
  ASSERT_EQ(t.wakeups.size(), 1u);
  EXPECT_EQ(t.wakeup_frames[0], 38);
  EXPECT_EQ(Field(t.wakeups[0], "nDelayFrame"), 3);
  EXPECT_EQ(Field(t.wakeups[0], "istart"), 11);
  EXPECT_EQ(Field(t.wakeups[0], "iduration"), 29);  // the later, better candidate
}

TEST_F(SearchTest, FlushDecidesAHeldCandidate) {
  Start({{"wdec_param_nMinDelayFrame", "100"}, {"wdec_param_nMaxDelayFrame", "100"}});
  auto frames = Utterance({1, 2, 3, 4, 5, 6});
  frames.resize(37);
  const Texts t = Run(frames);
  ASSERT_EQ(t.wakeups.size(), 1u);
  EXPECT_EQ(t.wakeup_frames[0], 37);
  // The flush pass is a frame of the time cursor too: decided two frames after the first candidate.
  EXPECT_EQ(Field(t.wakeups[0], "nDelayFrame"), 2);
}

TEST_F(SearchTest, AbsorbingLineWinsButNeverWakes) {
  net_.pArc[0].bAbsord = 1;
  Start();
  EXPECT_TRUE(Run(Utterance({1, 2, 3, 4, 5, 6})).wakeups.empty());
}

TEST_F(SearchTest, WordThresholdsGateTheWakeup) {
  struct Case {
    std::int16_t threshold;
    std::size_t wakeups;
  };
  for (const Case c : {Case{1100, 0}, Case{900, 1}}) {
    KeyWord_Arc& line = net_.pArc[0];
    line.nWordNum = 2;
    line.wordEnd[0] = 0;
    line.wordEnd[1] = 3;
    line.nSubCMNum = 1;
    line.subCM[0] = {1, c.threshold};
    Start();
    EXPECT_EQ(Run(Utterance({1, 2, 3, 4, 5, 6})).wakeups.size(), c.wakeups) << c.threshold;
    dec_->wDecStop();
    factory_->wDecDestroy(dec_);
    dec_ = nullptr;
  }
}

TEST_F(SearchTest, LowThresholdBandReportsAFirstHit) {
  net_.pArc[0].nCM = 1100;
  net_.pArc[0].nPass2CM = 200;
  Start();
  const Texts t = Run(Utterance({1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(t.wakeups.empty());
  ASSERT_FALSE(t.lows.empty());
  EXPECT_EQ(Field(t.lows[0], "wakeUpType"), 1);
  EXPECT_EQ(Field(t.lows[0], "ncmThresh"), 1100);
  EXPECT_EQ(Field(t.lows[0], "nDelayFrame"), EMPTY_SCORE);
}

TEST_F(SearchTest, SecondLowThresholdHitWithinTheIntervalWakesUp) {
  net_.pArc[0].nCM = 1100;
  net_.pArc[0].nPass2CM = 200;
  Start();
  auto frames = Utterance({1, 2, 3, 4, 5, 6});
  frames.insert(frames.end(), 150, Planted(kStates, 11, 600));
  const auto again = Utterance({1, 2, 3, 4, 5, 6});
  frames.insert(frames.end(), again.begin(), again.end());
  const Texts t = Run(frames);
  ASSERT_FALSE(t.lows.empty());
  EXPECT_EQ(Field(t.lows[0], "wakeUpType"), 1);
  ASSERT_EQ(t.wakeups.size(), 1u);
  EXPECT_EQ(Field(t.wakeups[0], "wakeUpType"), 2);
  EXPECT_EQ(Field(t.wakeups[0], "istart"), 40 + 150 + 11);
}

TEST_F(SearchTest, PreWakeupComesBeforeTheWordEndsAndBadScalesTurnItOff) {
  Start();
  Texts t = Run(Utterance({1, 2, 3, 4, 5, 6}));
  ASSERT_FALSE(t.pre.empty());
  EXPECT_NE(t.pre[0].find("\"version\":\"3.17.7.0\""), std::string::npos);
  EXPECT_EQ(Field(t.pre[0], "istart"), 11);
  dec_->wDecStop();
  factory_->wDecDestroy(dec_);
  dec_ = nullptr;
  for (const char* scale : {"0", "32", "-1"}) {
    Start({{"wdec_param_nPreWakeupAdvanceScale", scale}});
    EXPECT_TRUE(Run(Utterance({1, 2, 3, 4, 5, 6})).pre.empty()) << scale;
    dec_->wDecStop();
    factory_->wDecDestroy(dec_);
    dec_ = nullptr;
  }
}

TEST_F(SearchTest, LogAudioWindowIsWidened) {
  Start();
  const Texts t = Run(Utterance({1, 2, 3, 4, 5, 6}));
  ASSERT_FALSE(t.log.empty());
  // 30 frames of margin on each side, clamped at the stream start.
  const int istart = Field(t.log[0], "istart");
  EXPECT_EQ(istart, 0);
  EXPECT_GT(Field(t.log[0], "iduration"), 60);
}

TEST_F(SearchTest, WarmupTextWaitsForItsMarginToSettle) {
  Start({{"wdec_param_nCmThreshold", "5000"}});
  Texts t = Run(Utterance({1, 2, 3, 4, 5, 6}), false);
  EXPECT_TRUE(t.warm.empty());
  std::vector<Frame> quiet(41, Planted(kStates, 11, 600));
  for (std::size_t i = 0; i < quiet.size() && t.warm.empty(); ++i) {
    dec_->wDecProcessFrame(quiet[i].data(), 0);
    Ask(t, 40 + static_cast<int>(i));
  }
  ASSERT_EQ(t.warm.size(), 1u);
  EXPECT_EQ(t.warm[0].rfind("warmup=iframestart:10,iframecur:", 0), 0u) << t.warm[0];
  dec_->wDecFlush();
}

TEST_F(SearchTest, CandidateAtFrameZeroIsDecided) {
  net_.pArc[0] = Line({1});
  Start();
  const Texts t = Run({Planted(kStates, 1, 1000), Planted(kStates, 11, 600)});
  ASSERT_EQ(t.wakeups.size(), 1u);
  EXPECT_EQ(t.wakeup_frames[0], 0);
  EXPECT_EQ(Field(t.wakeups[0], "istart"), 1);
}

TEST_F(SearchTest, KeywordAndSidAreEscapedInTheText) {
  KeywordNet::set_name(net_.pName[1], "say \"hi\"\\");
  Start({{"wdec_param_sid", "a\"b"}});
  const Texts t = Run(Utterance({1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(t.wakeups.size(), 1u);
  EXPECT_NE(t.wakeups[0].find("\"sid\":\"a\\\"b\""), std::string::npos) << t.wakeups[0];
  EXPECT_NE(t.wakeups[0].find("\"keyword\":\"say \\\"hi\\\"\\\\\""), std::string::npos) << t.wakeups[0];
}

TEST_F(SearchTest, MultitaskPairContinuesFromTheMainPair) {
  Start();
  const auto frames = Utterance({1, 2, 3, 4, 5, 6});
  Texts main;
  for (int i = 0; i < 25; ++i) {
    dec_->wDecProcessFrame(frames[i].data(), 0);
    Ask(main, i);
  }
  dec_->copyMultitaskTtoT16();
  int wakeups = 0;
  char buf[1024];
  for (std::size_t i = 25; i < frames.size(); ++i) {
    dec_->wDecProcessFrameMultitask(frames[i].data(), 0);
    if (dec_->wDecGetCallBackResultMultitask(0, kDecWakeUp, buf, 1023)) {
      ++wakeups;
      EXPECT_EQ(Field(buf, "istart"), 11);
      EXPECT_EQ(Field(buf, "iduration"), 26);
    }
  }
  EXPECT_EQ(wakeups, 1);
  EXPECT_TRUE(main.wakeups.empty());
  dec_->wDecFlush();
}

TEST_F(SearchTest, TimesStayRightAcrossThePeriodicReset) {
  Start({{"wdec_param_reset_frame_num", "1000"}});
  std::vector<Frame> frames(2000, Planted(kStates, 11, 600));
  const auto word = Utterance({1, 2, 3, 4, 5, 6});
  frames.insert(frames.end(), word.begin(), word.end());
  const Texts t = Run(frames);
  ASSERT_EQ(t.wakeups.size(), 1u);
  EXPECT_EQ(Field(t.wakeups[0], "istart"), 2011);
  EXPECT_EQ(Field(t.wakeups[0], "iduration"), 26);
}

TEST_F(SearchTest, FramesAllocateNothingAcrossPeriodicResets) {
  Start({{"wdec_param_reset_frame_num", "500"}});
  const std::vector<Frame> quiet(3000, Planted(kStates, 11, 600));
  Texts t = Run(std::vector<Frame>(quiet.begin(), quiet.begin() + 600), false);
  const long before = qel::test::Allocations();
  for (std::size_t i = 600; i < quiet.size(); ++i) {
    dec_->wDecProcessFrame(quiet[i].data(), 0);
    Ask(t, static_cast<int>(i));
  }
  EXPECT_EQ(qel::test::Allocations(), before);
  EXPECT_TRUE(t.wakeups.empty());
  dec_->wDecFlush();
}

TEST_F(SearchTest, LongRunsWithoutResetKeepScoresInRange) {
  Start();
  // At 32255 a frame the filler score would pass the int32 range after about 66600 frames.
  std::vector<Frame> frames(80000, Planted(kStates, 11, 32767));
  const auto word = Utterance({1, 2, 3, 4, 5, 6});
  frames.insert(frames.end(), word.begin(), word.end());
  const Texts t = Run(frames);
  ASSERT_EQ(t.wakeups.size(), 1u);
  EXPECT_EQ(Field(t.wakeups[0], "istart"), 80011);
  EXPECT_EQ(Field(t.wakeups[0], "ncm"), 1000);
  EXPECT_GT(Field(t.wakeups[0], "nkeywordscore"), Field(t.wakeups[0], "nfillerscore"));
}

TEST_F(SearchTest, ForcedAlignmentReportsTheWordAndReArmsAfterReset) {
  constexpr int kDim = 3003;
  SetFillerWidth(kDim);
  Start({{"wdec_param_nDecModeType", "1"}});
  Frame silence = Planted(kDim, 3000, 1000);
  silence[3001] = silence[3002] = 1000;
  auto utterance = [&] {
    std::vector<Frame> frames(5, silence);
    for (int s = 1; s <= 6; ++s)
      for (int k = 0; k < 4; ++k) frames.push_back(Planted(kDim, s, 1000));
    for (int k = 0; k < 5; ++k) frames.push_back(silence);
    return frames;
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const Frame& f : utterance()) dec_->wDecProcessFrame(f.data(), 0);
    dec_->wDecFlush();
    char buf[1024];
    ASSERT_EQ(dec_->wDecGetCallBackResult(0, kDecAlign, buf, 1023), 1) << pass;
    const std::string text = buf;
    const int base = pass * 35;  // 34 frames and the flush pass
    EXPECT_EQ(Field(text, "istart"), base + 6) << text;
    EXPECT_EQ(Field(text, "iduration"), 24) << text;
    EXPECT_EQ(Field(text, "ncm"), 1000) << text;
  }
}

TEST(KeywordLine, TracesAndDurationsFollowTheBestPath) {
  CFG_DEC cfg;
  cfg.bWarmup = true;
  cfg.decConfidenceType = 1;
  // A line of 150 states, longer than the per-state trace row, followed for 3000 frames.
  KeyWord_Arc line;
  line.nStateNum = 150;
  for (int s = 0; s < 150; ++s) line.stateId[s] = static_cast<std::int16_t>(s < 6 ? s + 1 : 7);
  KeyWord_ActiveArc arc(line, &cfg);
  arc.start(0, 0, "", kStates);
  FillerResultInfo filler;
  filler.score = 0;
  RivalCheck rival;
  for (int s = 1; s <= 6; ++s) {
    for (int k = 0; k < 5; ++k) {
      const Frame f = Planted(kStates, s, 1000);
      arc.propagate_token_viterbi(f.data(), filler, 0, rival);
      filler.score = EMPTY_SCORE;
    }
  }
  const Frame quiet = Planted(kStates, 11, 600);
  for (int i = 0; i < 3000; ++i) arc.propagate_token_viterbi(quiet.data(), filler, 30 + i, rival);
  // Checked on a 6-state line: each state held for its five frames.
  KeyWord_Arc six;
  six.nStateNum = 6;
  for (int s = 0; s < 6; ++s) six.stateId[s] = static_cast<std::int16_t>(s + 1);
  KeyWord_ActiveArc word(six, &cfg);
  word.start(0, 0, "", kStates);
  filler.score = 0;
  for (int s = 1; s <= 6; ++s) {
    for (int k = 0; k < 5; ++k) {
      const Frame f = Planted(kStates, s, 1000);
      word.propagate_token_viterbi(f.data(), filler, 0, rival);
      filler.score = EMPTY_SCORE;
    }
  }
  const auto path = word.last_path();
  ASSERT_EQ(path.size(), 6u);
  const auto durations = word.get_state_duration();
  ASSERT_EQ(durations.size(), 6u);
  for (int s = 0; s < 6; ++s) {
    EXPECT_EQ(path[s].id, s + 1);
    EXPECT_EQ(path[s].frames, 5) << s;
    EXPECT_EQ(path[s].ac, 5000) << s;
    EXPECT_EQ(durations[s], 5) << s;
  }
}

TEST_F(SearchTest, StartRefusesListsTheFillerCannotServe) {
  factory_->wDecCreate(&dec_);
  tagDecResSet list[3];
  list[0].res = &net_;
  std::strcpy(list[0].type, "ZUV_KEYWORD");
  list[1] = list[0];
  EXPECT_EQ(dec_->wDecStart(list, 1), WDEC_ERROR_INVALID_PARA);
  EXPECT_EQ(dec_->wDecStart(list, 2), WDEC_ERROR_INVALID_RES);  // no filler
  list[1].res = &filler_;
  std::strcpy(list[1].type, "ZUV_FILLERS");
  EXPECT_EQ(dec_->wDecStart(list, 2), WDEC_ERROR_INVALID_RES);  // unknown kind
  std::strcpy(list[1].type, "ZUV_FILLER");
  net_.pArc[0].stateId[2] = kStates;  // beyond the score frame
  EXPECT_EQ(dec_->wDecStart(list, 2), WDEC_ERROR_INVALID_RES);
  net_.pArc[0].stateId[2] = 3;
  EXPECT_EQ(dec_->wDecSetParameter("wdec_param_nDecModeType", "1"), 0);
  EXPECT_EQ(dec_->wDecStart(list, 2), WDEC_ERROR_INVALID_RES);  // no silence states for alignment
  EXPECT_EQ(dec_->wDecSetParameter("wdec_param_nDecModeType", "0"), 0);
  EXPECT_EQ(dec_->wDecStart(list, 2), 0);
  dec_->wDecFlush();
}

TEST_F(SearchTest, FillerOnlyDecodingListsTheBestStates) {
  Start({{"wdec_param_bFillerDec", "1"}});
  std::vector<Frame> frames = {Planted(kStates, 3, 5), Planted(kStates, 3, 5), Planted(kStates, 4, 5),
                               Planted(kStates, 4, 5), Planted(kStates, 3, 5)};
  const Texts t = Run(frames);
  EXPECT_TRUE(t.wakeups.empty());
  char buf[256];
  ASSERT_EQ(dec_->wDecGetResult(buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf).rfind("3 4 3 ,800,", 0), 0u) << buf;
  dec_->wDecReset(1);
  EXPECT_EQ(dec_->wDecGetResult(buf, sizeof buf), WDEC_ERROR_BUFFER_TOO_SMALL);
}

}  // namespace
}  // namespace ZUV
