// The bigram filler search against a plain Viterbi search over the same network, and its pruning state.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tests/zuv/w_dec/planted_nets.h"
#include "zuv/source/w_dec/dec_prune.h"
#include "zuv/source/w_dec/filler_bigram.h"
#include "zuv/source/w_dec/keyword_lines_decoder.h"
#include "zuv/source/w_dec/w_dec.h"

namespace ZUV {
namespace {

struct TestArc {
  int from, to, weight, label;  // label 0: label-less
};

// A network image built from a list of nodes (levels) and arcs; arcs are grouped per node, HMM first.
struct TestNet {
  std::vector<int> level;
  std::vector<TestArc> arcs;  // in record order
  std::vector<int> finals;
  std::vector<std::uint8_t> node_bytes, arc_bytes, final_bytes;
  std::vector<std::int32_t> states;
  WfstNet net;
  Tripho2StateMap map;

  void build(int labels) {
    node_bytes.assign(level.size() * 8, 0);
    std::sort(arcs.begin(), arcs.end(), [](const TestArc& a, const TestArc& b) {
      return std::tuple(a.from, a.label == 0, a.weight, a.to, a.label) <
             std::tuple(b.from, b.label == 0, b.weight, b.to, b.label);
    });
    arc_bytes.assign(arcs.size() * 10, 0);
    for (std::size_t i = 0; i < arcs.size(); ++i) {
      std::uint8_t* p = &arc_bytes[i * 10];
      const TestArc& a = arcs[i];
      p[0] = a.weight & 0xff;
      p[1] = a.weight >> 8 & 0xff;
      p[2] = a.to & 0xff;
      p[3] = a.to >> 8 & 0xff;
      const std::uint32_t w = static_cast<std::uint32_t>(a.label) << 7 | (a.to >> 16 & 0x7f);
      for (int b = 0; b < 4; ++b) p[4 + b] = w >> (8 * b) & 0xff;
    }
    for (std::size_t n = 0; n < level.size(); ++n) {
      int first = 0, hmm = 0, eps = 0;
      for (std::size_t i = 0; i < arcs.size(); ++i) {
        if (arcs[i].from != static_cast<int>(n)) continue;
        if (hmm + eps == 0) first = static_cast<int>(i);
        (arcs[i].label ? hmm : eps)++;
      }
      const std::uint32_t w = static_cast<std::uint32_t>(first) << 8 | (level[n] & 0xff);
      for (int b = 0; b < 4; ++b) node_bytes[n * 8 + b] = w >> (8 * b) & 0xff;
      node_bytes[n * 8 + 4] = hmm & 0xff;
      node_bytes[n * 8 + 5] = hmm >> 8 & 0xff;
      node_bytes[n * 8 + 6] = eps & 0xff;
      node_bytes[n * 8 + 7] = eps >> 8 & 0xff;
    }
    final_bytes.assign(finals.size() * 4, 0);
    for (std::size_t i = 0; i < finals.size(); ++i) final_bytes[i * 4] = static_cast<std::uint8_t>(finals[i]);
    states.resize(3 * static_cast<std::size_t>(labels));
    for (int i = 0; i < 3 * labels; ++i) states[i] = i;
    net.pNodes = node_bytes.data();
    net.nNodeNum = static_cast<int>(level.size());
    net.pArcs = arc_bytes.data();
    net.nArcNum = static_cast<int>(arcs.size());
    net.pFinals = final_bytes.data();
    net.nFinalNum = static_cast<int>(finals.size());
    net.nMaxLevel = *std::max_element(level.begin(), level.end());
    map.pStateId = states.data();
    map.nCount = states.size();
  }
};

// A phone loop: the start node enters every phone, each phone ends at the word end, which returns to the
// start through a label-less arc; phone 1 is also a loop on the start node itself.
TestNet PhoneLoop(int phones) {
  TestNet t;
  t.level = {0, 1};
  for (int p = 1; p <= phones; ++p) t.arcs.push_back({0, 1, 40 * p, p});
  t.arcs.push_back({0, 0, 300, 1});
  t.arcs.push_back({1, 0, 120, 0});
  t.finals = {1};
  t.build(phones);
  return t;
}

// Unpruned token passing over the same network, written without pools, lists or thresholds.
std::vector<std::int64_t> Viterbi(const TestNet& t, const std::vector<std::vector<std::int16_t>>& frames) {
  constexpr std::int64_t kNone = INT64_MIN / 4;
  std::vector<std::int64_t> tok(t.level.size(), kNone);
  tok[0] = 0;
  std::vector<std::array<std::int64_t, 3>> st(t.arcs.size(), {kNone, kNone, kNone});
  std::vector<std::int64_t> out;
  const int top = *std::max_element(t.level.begin(), t.level.end());
  for (const auto& f : frames) {
    for (int lv = top; lv >= 0; --lv) {
      for (std::size_t n = 0; n < t.level.size(); ++n) {
        if (t.level[n] == lv && tok[n] > kNone) {
          for (const TestArc& a : t.arcs)
            if (a.from == static_cast<int>(n) && a.label == 0)
              tok[a.to] = std::max(tok[a.to], tok[n] - a.weight);
        }
      }
    }
    std::vector<std::int64_t> next(t.level.size(), kNone);
    for (std::size_t i = 0; i < t.arcs.size(); ++i) {
      const TestArc& a = t.arcs[i];
      if (a.label == 0) continue;
      const std::int64_t entry = tok[a.from] > kNone ? tok[a.from] - a.weight : kNone;
      auto& s = st[i];
      const int base = 3 * (a.label - 1);
      const std::int64_t from[3] = {std::max(entry, s[0]), std::max(s[0], s[1]), std::max(s[1], s[2])};
      for (int k = 0; k < 3; ++k) s[k] = from[k] > kNone ? from[k] + f[base + k] : kNone;
      next[a.to] = std::max(next[a.to], s[2]);
    }
    tok = next;
    std::int64_t best = kNone;
    for (int id : t.finals) best = std::max(best, tok[id]);
    out.push_back(best);
  }
  return out;
}

std::vector<std::vector<std::int16_t>> Frames(int count, int width, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> score(-3000, 0);
  std::vector<std::vector<std::int16_t>> frames(count, std::vector<std::int16_t>(width));
  for (auto& f : frames)
    for (auto& v : f) v = static_cast<std::int16_t>(score(rng));
  return frames;
}

CFG_DEC Config(int beam, int histogram) {
  CFG_DEC cfg;
  cfg.BeamThreshold = beam;
  cfg.HistogramThreshold = histogram;
  cfg.nPredictScoreDelta = 5;
  return cfg;
}

TEST(BigramFiller, WideBeamEqualsViterbiFrameByFrame) {
  const int phones = 12;
  TestNet t = PhoneLoop(phones);
  const auto frames = Frames(60, 3 * phones, 7);
  const auto expected = Viterbi(t, frames);
  CFG_DEC cfg = Config(100000, 1 << 30);
  FillerBIGramDecoder dec(&cfg);
  const void* res[] = {static_cast<const ResObject*>(&t.net), static_cast<const ResObject*>(&t.map)};
  dec.start_imp(res, 2);
  ASSERT_TRUE(dec.running());
  EXPECT_EQ(dec.get_filler_result()->score, EMPTY_SCORE);  // the start node is not final
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(dec.decoder_one_frame_imp(frames[i].data(), 0), 0);
    const std::int32_t got = dec.get_filler_result()->score;
    if (i < 2) {
      EXPECT_EQ(got, EMPTY_SCORE) << "frame " << i;  // a phone takes three frames
    } else {
      EXPECT_EQ(got, expected[i]) << "frame " << i;
    }
  }
  // Restarting gives the same search again.
  dec.reset_imp();
  for (std::size_t i = 0; i < 5; ++i) dec.decoder_one_frame_imp(frames[i].data(), 0);
  EXPECT_EQ(dec.get_filler_result()->score, expected[4]);
}

TEST(BigramFiller, PruningBoundsTheArcsAndOnlyLosesPaths) {
  const int phones = 300;
  TestNet t = PhoneLoop(phones);
  const auto frames = Frames(40, 3 * phones, 11);
  const auto expected = Viterbi(t, frames);
  CFG_DEC wide_cfg = Config(100000, 1 << 30);
  CFG_DEC tight_cfg = Config(8, 30);
  FillerBIGramDecoder wide(&wide_cfg), tight(&tight_cfg);
  const void* res[] = {static_cast<const ResObject*>(&t.net), static_cast<const ResObject*>(&t.map)};
  wide.start_imp(res, 2);
  tight.start_imp(res, 2);
  int most_tight = 0, most_wide = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    wide.decoder_one_frame_imp(frames[i].data(), 0);
    tight.decoder_one_frame_imp(frames[i].data(), 0);
    most_wide = std::max(most_wide, wide.active_arcs());
    // The first frame enters every arc: no threshold exists before a frame has ended.
    if (i > 0) most_tight = std::max(most_tight, tight.active_arcs());
    EXPECT_GE(tight.prune_score(), wide.prune_score()) << "frame " << i;
    const std::int32_t got = tight.get_filler_result()->score;
    if (got != EMPTY_SCORE) {
      EXPECT_LE(got, expected[i]) << "frame " << i;
    }
  }
  EXPECT_EQ(most_wide, phones + 1);
  // The histogram keeps about its limit of arcs within reach, plus the bin that crossed it.
  EXPECT_LE(most_tight, 2 * tight_cfg.HistogramThreshold);
  EXPECT_GT(most_tight, 0);
}

TEST(BigramFiller, RefusesBadResourcesAndStopsCleanly) {
  TestNet t = PhoneLoop(3);
  CFG_DEC cfg = Config(150, 6000);
  FillerBIGramDecoder dec(&cfg);
  const void* one[] = {static_cast<const ResObject*>(&t.net)};
  dec.start_imp(one, 1);
  EXPECT_FALSE(dec.running());
  std::vector<std::int16_t> frame(9, 0);
  EXPECT_EQ(dec.decoder_one_frame_imp(frame.data(), 0), 30005);
  // A label beyond the state map, and an arc to a node that does not exist.
  TestNet bad = PhoneLoop(3);
  bad.map.nCount = 6;
  const void* res[] = {static_cast<const ResObject*>(&bad.net), static_cast<const ResObject*>(&bad.map)};
  dec.start_imp(res, 2);
  EXPECT_FALSE(dec.running());
  TestNet bad_dest = PhoneLoop(3);
  bad_dest.arc_bytes[2] = 9;
  const void* res2[] = {static_cast<const ResObject*>(&bad_dest.net),
                        static_cast<const ResObject*>(&bad_dest.map)};
  dec.start_imp(res2, 2);
  EXPECT_FALSE(dec.running());
  const void* good[] = {static_cast<const ResObject*>(&t.net), static_cast<const ResObject*>(&t.map)};
  dec.start_imp(good, 2);
  ASSERT_TRUE(dec.running());
  cfg.BeamThreshold = 3;
  dec.stop_imp();
  EXPECT_FALSE(dec.running());
  EXPECT_EQ(cfg.BeamThreshold, CFG_DEC::get_inst().BeamThreshold);
}

TEST(DecPrune, ThresholdFromBeamAndHistogram) {
  DecPrune p;
  std::vector<ActiveArc> arcs(6);
  auto report = [&](std::initializer_list<std::int32_t> scores) {
    int i = 0;
    for (std::int32_t s : scores) {
      arcs[i].score = s;
      p.update_prune_score_by_arc(&arcs[i++], 5);
    }
  };
  p.start(150 * 256);
  // First frame: every arc in bin 0, so the threshold is the beam below the best, whatever the limit.
  report({1000, 1000, -50000});
  EXPECT_EQ(p.get_max_score_arc(), &arcs[0]);  // the first of a tie
  p.update_prune_score(150 * 256, 1);
  EXPECT_EQ(p.get_prune_score(), 1000 - 150 * 256);
  // Second frame: 1000 lies in bin 0, 744 (exactly 256 below) and 500 in bin 1.
  report({1000, 744, 743, 500});
  EXPECT_EQ(p.get_arc_predict_score(), 1000 - 150 * 256 + 5 * 256);
  p.update_prune_score(150 * 256, 2);
  EXPECT_EQ(p.get_prune_score(), 744);
  // Fewer arcs than the limit: the beam decides.
  report({900, 800});
  p.update_prune_score(10 * 256, 100);
  EXPECT_EQ(p.get_prune_score(), 900 - 10 * 256);
  // A frame with no arcs walks the full 2048 steps when the beam allows it.
  p.update_prune_score(1 << 24, 1);
  EXPECT_EQ(p.get_prune_score(), 900 - 2048 * 256);
}

// A decoder instance with the bigram filler over a two-phone loop on states 0 and 7..11 of a twelve-state
// frame, and one keyword line over states 1..6, which the filler does not model.
class BigramInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    wZuvDecInitialize(&factory_, "/nonexistent/zuv_g.cfg");
    CFG_DEC::get_inst().filler_decoder_type = "bigrame";
    loop_ = PhoneLoop(2);
    loop_.states = {9, 10, 11, 7, 8, 0};
    loop_.map.pStateId = loop_.states.data();
    planted::Computer(net_);
    factory_->wDecCreate(&dec_);
  }
  void TearDown() override {
    dec_->wDecStop();
    factory_->wDecDestroy(dec_);
    wZuvDecUninitialize(factory_);
    CFG_DEC::get_inst().filler_decoder_type = "0grame";
  }
  int Start(int entries) {
    tagDecResSet list[3];
    list[0].res = &net_;
    std::strcpy(list[0].type, "ZUV_KEYWORD");
    list[1].res = static_cast<ResObject*>(&loop_.net);
    std::strcpy(list[1].type, "WFST_NET");
    list[2].res = static_cast<ResObject*>(&loop_.map);
    std::strcpy(list[2].type, "RES_MAP");
    return dec_->wDecStart(list, entries);
  }

  std::vector<std::string> Run() {
    std::vector<std::string> wakeups;
    char buf[1024];
    auto ask = [&] {
      if (dec_->wDecGetCallBackResult(0, kDecWakeUp, buf, 1023) && !dec_->get_reset_throw_low_wake_up())
        wakeups.push_back(buf);
    };
    for (const auto& f : planted::ComputerUtterance()) {
      dec_->wDecProcessFrame(f.data(), 0);
      ask();
    }
    dec_->wDecFlush();
    ask();
    return wakeups;
  }

  DecInterface* factory_ = nullptr;
  DecInst* dec_ = nullptr;
  TestNet loop_;
  KeywordNet net_;
};

TEST_F(BigramInstance, KeywordWakesAgainstTheBigramFiller) {
  ASSERT_EQ(Start(3), 0);
  const auto wakeups = Run();
  ASSERT_EQ(wakeups.size(), 1u);
  EXPECT_NE(wakeups[0].find("computer"), std::string::npos) << wakeups[0];
}

TEST_F(BigramInstance, FillerThatModelsTheKeywordStatesOutscoresIt) {
  loop_ = PhoneLoop(4);
  ASSERT_EQ(Start(3), 0);
  EXPECT_TRUE(Run().empty());
}

TEST_F(BigramInstance, StartWithoutTheStateMapIsRefused) {
  EXPECT_EQ(Start(2), 30004);
  loop_.map.nCount = 3;  // label 2 beyond the map
  EXPECT_EQ(Start(3), 30004);
}

}  // namespace
}  // namespace ZUV
