#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_vad/cfg_vad.h"

namespace {

// Frame k carries its number: quiet frames the value -k (mean square k^2, below 22026 up to k = 148),
// loud frames 200 + k.
std::vector<std::int16_t> Frame(int k, bool loud) {
  return std::vector<std::int16_t>(160, static_cast<std::int16_t>(loud ? 200 + k : -k));
}
int FrameId(const char* bytes) {
  std::int16_t v;
  std::memcpy(&v, bytes, 2);
  return v >= 200 ? v - 200 : -v;
}

struct Event {
  int status;
  int frame;
  bool operator==(const Event&) const = default;
};

// Drives one VAD instance as the engine instance does: one 10 ms chunk a write, then reads with a
// 1024-byte buffer until status 0 or 4.
class VadDriver {
 public:
  VadDriver() {
    wZuvVadUninitialize();
    EXPECT_EQ(wZuvVadInitialize("/nonexistent/zuv_g.cfg"), 0);
    EXPECT_EQ(wZuvVadCreateInst(&vad_), 0);
  }
  ~VadDriver() {
    wZuvVadDestroyInst(vad_);
    wZuvVadUninitialize();
  }
  void Start() { ASSERT_EQ(wZuvVadStart(vad_), 0); }
  void Write(int k, bool loud) {
    const auto f = Frame(k, loud);
    ASSERT_EQ(wZuvVadWrite(vad_, reinterpret_cast<const char*>(f.data()), 320), 0);
    Drain();
  }
  void Drain() {
    for (;;) {
      char buf[1024];
      int n = -1;
      VadReadStatus st{};
      ASSERT_EQ(wZuvVadRead(vad_, buf, sizeof buf, &n, &st), 0);
      ASSERT_EQ(n % 320, 0);
      for (int i = 0; i < n; i += 320) out.push_back(FrameId(buf + i));
      if (st.status != 2 && st.status != 0) events.push_back({st.status, st.frame});
      if (st.status == 0 || st.status == 4) return;
    }
  }
  ZUV::VadHandle vad_ = nullptr;
  std::vector<Event> events;
  std::vector<int> out;  // ids of the frames handed out, in order
};

TEST(Vad, OpensWithPreRollAndClosesAfterTheEndGap) {
  VadDriver d;
  d.Start();
  for (int k = 0; k < 20; ++k) d.Write(k, false);
  for (int k = 20; k <= 100; ++k) d.Write(k, true);
  for (int k = 101; k < 140; ++k) d.Write(k, false);
  // Six loud frames 20..25 open the segment at frame 25, reported as start 10; frame 130 is the 30th
  // without a loud frame after 100.
  EXPECT_EQ(d.events, (std::vector<Event>{{1, 10}, {3, 130}}));
  ASSERT_FALSE(d.out.empty());
  EXPECT_EQ(d.out.front(), 11);
  EXPECT_EQ(d.out.back(), 130);
  for (std::size_t i = 0; i < d.out.size(); ++i) EXPECT_EQ(d.out[i], 11 + int(i));
}

TEST(Vad, EarlySegmentStartsAtZeroAndFlushEndsTheStream) {
  VadDriver d;
  d.Start();
  d.Write(0, false);
  for (int k = 1; k <= 6; ++k) d.Write(k, true);
  EXPECT_EQ(d.events, (std::vector<Event>{{1, 0}}));
  EXPECT_EQ(d.out, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  d.Write(7, true);
  ASSERT_EQ(wZuvVadFlush(d.vad_), 0);  // the flush frame is 8: frame 7 closes the segment
  d.Drain();
  EXPECT_EQ(d.events, (std::vector<Event>{{1, 0}, {3, 7}, {4, 7}}));
  d.events.clear();
  d.Drain();  // every further read reports the end again
  EXPECT_EQ(d.events, (std::vector<Event>{{4, 7}}));
}

TEST(Vad, FlushOutsideSpeechReportsTheStreamEnd) {
  VadDriver d;
  d.Start();
  for (int k = 0; k < 5; ++k) d.Write(k, false);
  wZuvVadFlush(d.vad_);
  d.Drain();
  EXPECT_EQ(d.events, (std::vector<Event>{{4, 4}}));
  EXPECT_TRUE(d.out.empty());
}

TEST(Vad, AMeanSquareEqualToTheThresholdIsNotLoud) {
  VadDriver d;
  ASSERT_EQ(wZuvVadSetParameter(d.vad_, "wvad_param_nEnergyThreshold", "10000"), 0);
  d.Start();
  std::vector<std::int16_t> at(160, 100);  // mean square exactly 10000
  for (int k = 0; k < 30; ++k) wZuvVadWrite(d.vad_, reinterpret_cast<const char*>(at.data()), 320);
  d.Drain();
  EXPECT_TRUE(d.events.empty());
  std::vector<std::int16_t> above(160, 101);
  for (int k = 0; k < 6; ++k) {
    wZuvVadWrite(d.vad_, reinterpret_cast<const char*>(above.data()), 320);
    d.Drain();
  }
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].status, 1);
}

TEST(Vad, EndGapIsBoundedByTheCountRing) {
  // With a gap of 40 frame t and frame t - 40 would share one count entry and the segment would close
  // at once; it is bounded to 39.
  VadDriver d;
  ASSERT_EQ(wZuvVadSetParameter(d.vad_, "wvad_param_nEndGap", "40"), 0);
  d.Start();
  for (int k = 0; k < 20; ++k) d.Write(k, false);
  for (int k = 20; k < 60; ++k) d.Write(k, true);
  for (int k = 60; k < 120; ++k) d.Write(k, false);
  EXPECT_EQ(d.events, (std::vector<Event>{{1, 10}, {3, 98}}));
}

TEST(Vad, ParametersAndCodes) {
  VadDriver d;
  char buf[64];
  EXPECT_EQ(wZuvVadGetParameter(d.vad_, "wvad_param_nEnergyThreshold", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "22026");
  EXPECT_EQ(wZuvVadGetParameter(d.vad_, "wvad_param_isDebugOn", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "false");
  EXPECT_EQ(wZuvVadSetParameter(d.vad_, "wvad_param_sid", "utt"), 0);
  EXPECT_EQ(wZuvVadGetParameter(d.vad_, "wvad_param_sid", buf, 3), 40010);
  EXPECT_EQ(wZuvVadGetParameter(d.vad_, "wvad_param_sid", buf, 4), 0);
  EXPECT_STREQ(buf, "utt");
  EXPECT_EQ(wZuvVadSetParameter(d.vad_, "wvad_param_special_none", "1"), 40006);
  EXPECT_EQ(wZuvVadSetParameter(d.vad_, "wvad_param_nosuch", "1"), 40006);
  EXPECT_EQ(wZuvVadSetParameter(d.vad_, "wvad_param_nEndGap", "x"), 40007);
  EXPECT_EQ(wZuvVadSetParameter(nullptr, "wvad_param_nEndGap", "1"), 40009);
  EXPECT_EQ(wZuvVadSetParameter(d.vad_, nullptr, "1"), 40007);
  EXPECT_EQ(wZuvVadCreateInst(nullptr), 40009);
  EXPECT_EQ(wZuvVadStop(d.vad_), 40005);
  EXPECT_EQ(wZuvVadWrite(d.vad_, nullptr, 2), 40006);
  EXPECT_EQ(wZuvVadInitialize(nullptr), 40002);

  // A value set on the instance lasts until its next stop.
  EXPECT_EQ(wZuvVadSetParameter(d.vad_, "wvad_param_nEndGap", "12"), 0);
  d.Start();
  EXPECT_EQ(wZuvVadStart(d.vad_), 40004);
  EXPECT_EQ(wZuvVadStop(d.vad_), 0);
  EXPECT_EQ(wZuvVadGetParameter(d.vad_, "wvad_param_nEndGap", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "30");

  wZuvVadUninitialize();
  EXPECT_EQ(wZuvVadWrite(d.vad_, buf, 2), 40003);
}

TEST(Vad, OddBytesAreIgnored) {
  VadDriver d;
  d.Start();
  std::vector<char> bytes(321, 0);
  wZuvVadWrite(d.vad_, bytes.data(), 321);  // 160 samples: one frame
  wZuvVadFlush(d.vad_);
  d.Drain();
  EXPECT_EQ(d.events, (std::vector<Event>{{4, 0}}));
}

}  // namespace
