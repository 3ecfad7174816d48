// The periodic rebuild over the fake engines: it counts audio, not calls; it keeps the audio, the host's
// settings and the wake-ups of both forms across it; a handle without engine stays without.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "api/kob_api.h"
#include "include/qel/qel_vuv6_vivara.h"
#include "tests/api/fakes.h"

namespace qel::api::testing {
namespace {

constexpr std::size_t kBlock = 512 * 8 * 2;  // 16-bit samples, 6 microphones and 2 references

struct Host {
  std::mutex output_mutex;   // the front thread appends while the test may read the size
  std::vector<char> output;  // kind 200, one after another
  std::atomic<int> wakeups{0};
  std::atomic<int> zuv_frames{0};  // kind 101
  std::vector<std::string> json;   // kind 100, read once the handle is gone
};

int Collect(qel_common_callback_type_e kind, void* data, int length, void*, int, void* user) {
  auto* host = static_cast<Host*>(user);
  if (kind == QEL_CB_OUTPUT_AUDIO) {
    const std::lock_guard lock(host->output_mutex);
    host->output.insert(host->output.end(), static_cast<char*>(data), static_cast<char*>(data) + length);
  }
  if (kind == QEL_CB_ZUV_AUDIO) ++host->zuv_frames;
  if (kind == QEL_CB_WAKEUP_RESULT) {
    ++host->wakeups;
    host->json.emplace_back(static_cast<char*>(data), static_cast<std::size_t>(length));
  }
  return 0;
}

void LegacyWakeup(const char*, int, void* user) { ++static_cast<Host*>(user)->wakeups; }

class Rebuild : public ::testing::Test {
 protected:
  // Past 10 blocks one check every 3 blocks; 100 ms of audio without wake-up is quiet enough.
  Rebuild() {
    SetRebuildPolicy({10, 3, [this] { return hour_.load(); }, 100.0});
  }
  ~Rebuild() override { SetRebuildPolicy({}); }

  void* Create(const std::string& kob = "", const std::string& zuv = "") {
    void* handle = nullptr;
    EXPECT_EQ(KOBNewModern(&handle, Config("input_audio_unit=2\n" + kob, zuv).c_str(), "", Collect, &host_),
              0);
    return handle;
  }
  // Writes `count` writes of `size` bytes each, taken in turn from `bytes` (zeros when it is empty).
  static void Write(void* handle, std::size_t size, int count, const std::vector<char>& bytes = {}) {
    const std::vector<char> zeros(size);
    for (int i = 0; i < count; ++i) {
      const char* at = bytes.empty() ? zeros.data() : bytes.data() + static_cast<std::size_t>(i) * size;
      ASSERT_EQ(KOBAudioWrite(handle, at, static_cast<unsigned>(size)), 0) << i;
    }
  }

  FakeBinding fakes_{true};
  std::atomic<int> hour_{3};
  Host host_;
};

TEST_F(Rebuild, CountsBlocksOfAudioNotCalls) {
  struct Case {
    std::size_t size;
    int writes;
    int hour;
    int engines;  // front engines made: 2 when it rebuilt
  } cases[] = {
      {1, 2000, 3, 1},         // a byte at a time: not even one block
      {kBlock, 12, 3, 1},      // blocks 11 and 12 only count
      {kBlock, 13, 3, 2},      // block 13 makes the first check
      {13 * kBlock, 1, 3, 2},  // all in one write
      {3000, 36, 3, 2},        // 13.2 blocks in odd pieces
      {kBlock, 13, 6, 1},      // not at night
  };
  for (const Case& c : cases) {
    FrontStats().Reset();
    hour_ = c.hour;
    void* handle = Create();
    Write(handle, c.size, c.writes);
    EXPECT_EQ(FrontStats().creates, c.engines) << c.size << " x " << c.writes;
    EXPECT_EQ(KOBDestroy(handle), 0);
    EXPECT_EQ(FrontStats().creates, FrontStats().deletes);
  }

  // A failed check waits for the next one, 3 blocks on; after a rebuild the count starts again.
  FrontStats().Reset();
  hour_ = 6;
  void* handle = Create();
  Write(handle, kBlock, 13);
  hour_ = 3;
  Write(handle, kBlock, 2);
  EXPECT_EQ(FrontStats().creates, 1);
  Write(handle, kBlock, 1);
  EXPECT_EQ(FrontStats().creates, 2);
  Write(handle, kBlock, 12);
  EXPECT_EQ(FrontStats().creates, 2);

  FrontStats().create_result = 1;  // a failed rebuild leaves the handle without engine, and retries
  EXPECT_EQ(KOBAudioWrite(handle, std::vector<char>(kBlock).data(), kBlock), QEL_ERR_NO_ENGINE_WRITE);
  EXPECT_EQ(FrontStats().creates, 3);
  for (int i = 0; i < 3; ++i) KOBAudioWrite(handle, std::vector<char>(kBlock).data(), kBlock);
  EXPECT_EQ(FrontStats().creates, 4);
  FrontStats().create_result = 0;
  for (int i = 0; i < 3; ++i) KOBAudioWrite(handle, std::vector<char>(kBlock).data(), kBlock);
  EXPECT_EQ(FrontStats().creates, 5);
  Write(handle, kBlock, 1);  // running again
  EXPECT_EQ(KOBDestroy(handle), 0);
  EXPECT_EQ(FrontStats().creates, FrontStats().deletes);
}

TEST_F(Rebuild, LosesNoAudio) {
  const std::vector<std::int16_t> samples = Samples(40, 7);
  const std::vector<char> bytes = Encode(samples, 2);
  void* handle = Create();
  const std::size_t piece = 3112;
  const int pieces = static_cast<int>(bytes.size() / piece);
  Write(handle, piece, pieces, bytes);
  const std::size_t rest = bytes.size() - static_cast<std::size_t>(pieces) * piece;
  ASSERT_EQ(KOBAudioWrite(handle, bytes.data() + bytes.size() - rest, static_cast<unsigned>(rest)), 0);
  EXPECT_EQ(FrontStats().creates, 4);  // at blocks 13, 26 and 39
  EXPECT_EQ(KOBDestroy(handle), 0);
  // Every block came out once, in order: the host hears output channel 1 until a wake-up.
  EXPECT_TRUE(host_.output == Channel(samples, 1)) << host_.output.size() / 1024 << " blocks";
}

TEST_F(Rebuild, KeepsTheHostsSettings) {
  void* handle = Create("", "zuv_enable=1\nres_path=old.pkg");
  EXPECT_EQ(KOBSetRealBeam(handle, 2), 0);
  EXPECT_EQ(KOBSetRealBeam(handle, 7), QEL_ERR_BEAM);  // refused, so not kept
  EXPECT_EQ(KOBAddKeywordRes(handle, "early", 5), 0);  // dropped by the reload below, as the reload does
  EXPECT_EQ(KOBReloadResource(handle, "new.pkg"), 0);
  EXPECT_EQ(KOBAddKeywordRes(handle, "late", 4), 0);
  EXPECT_EQ(KOBSetParameter(handle, QEL_SET_ZUV_FEED_ON, nullptr), 0);
  EXPECT_EQ(KOBSetParameter(handle, QEL_SET_ZUV_FEED_OFF, nullptr), 0);  // the later one counts
  Write(handle, kBlock, 2);
  const int frames = fakes_.zuv.frames;
  EXPECT_EQ(frames, 0);
  Write(handle, kBlock, 14);
  ASSERT_EQ(FrontStats().creates, 2);
  EXPECT_EQ(FrontStats().chief_beam, 2);
  FakeZuv* zuv = fakes_.last_zuv;
  EXPECT_EQ(zuv->settings.res_path, "new.pkg");
  EXPECT_EQ(zuv->keywords, std::vector<std::string>{"late"});
  EXPECT_EQ(KOBDestroy(handle), 0);
  EXPECT_EQ(fakes_.zuv.frames, 0);  // the wake-up engine stayed unfed
  EXPECT_EQ(fakes_.zuv.live, 0);
}

TEST_F(Rebuild, WakeUpsOfBothFormsPutItOff) {
  // A wake-up every third frame, in lock-step, and 320 ms of audio without one would be quiet.
  SetRebuildPolicy({10, 3, [] { return 3; }, 320.0});
  fakes_.decide_every = 3;
  fakes_.decision.beam = 1;
  fakes_.decision.score = 1500.0f;
  fakes_.decision.keyword = "computer";
  const std::string config =
      Config("input_audio_unit=2\nprocess_data_strategy=2", "zuv_enable=1\nres_path=x");
  for (const bool modern : {false, true}) {
    FrontStats().Reset();
    Host host;
    void* handle = nullptr;
    if (modern)
      ASSERT_EQ(KOBNewModern(&handle, config.c_str(), "", Collect, &host), 0);
    else
      ASSERT_EQ(KOBNew(&handle, "", LegacyWakeup, nullptr, nullptr, config.c_str(), &host), 0);
    Write(handle, kBlock, 40);
    EXPECT_EQ(KOBDestroy(handle), 0);
    EXPECT_GE(host.wakeups, 10) << modern;
    EXPECT_EQ(FrontStats().creates, 1) << modern;
  }
}

// The wake-up frames of blocks [first, last), as the fake front engine makes them: channels 0..2.
std::string Frames(const std::vector<std::int16_t>& samples, int first, int last) {
  std::string out;
  const std::vector<char> channels[] = {Channel(samples, 0), Channel(samples, 1), Channel(samples, 2)};
  for (int b = first; b < last; ++b)
    for (const auto& channel : channels) out.append(channel.data() + b * 1024, 1024);
  return out;
}

TEST_F(Rebuild, TheNewEngineHearsAgainWhatTheOldOneHeardSinceItsLastWakeUp) {
  const std::vector<std::int16_t> samples = Samples(18, 5);
  const std::vector<char> bytes = Encode(samples, 2);
  void* handle = Create("", "zuv_enable=1\nres_path=x");
  fakes_.zuv.keep_bytes = true;
  Write(handle, kBlock, 18, bytes);  // rebuilt at the 13th block
  EXPECT_EQ(KOBDestroy(handle), 0);
  ASSERT_EQ(FrontStats().creates, 2);
  // The old wake-up engine heard blocks 0..11; the new one hears them again, then the rest.
  EXPECT_TRUE(fakes_.zuv.bytes == Frames(samples, 0, 12) + Frames(samples, 0, 18))
      << fakes_.zuv.bytes.size() / 3072 << " frames";
  // The host has each block's output and wake-up frame once, in order.
  EXPECT_EQ(host_.zuv_frames, 18);
  EXPECT_TRUE(host_.output == Channel(samples, 1)) << host_.output.size() / 1024 << " blocks";
}

TEST_F(Rebuild, AWakeUpTheOldEngineDecidesAsItGoesIsCompletedAndNotHeardAgain) {
  fakes_.decide_at_end = true;
  fakes_.decision = {
      .start_ms = 2 * 32, .end_ms = 10 * 32, .beam = 1, .score = 1500.0f, .keyword = "computer"};
  for (const bool rebuilt : {false, true}) {
    host_.json.clear();
    fakes_.zuv.frames = 0;
    void* handle = Create("", "zuv_enable=1\nres_path=x");
    fakes_.decide_at_end = !rebuilt;  // the new engine, made later, decides nothing
    Write(handle, kBlock, rebuilt ? 16 : 12);
    EXPECT_EQ(KOBDestroy(handle), 0);
    // Completed with the beam that the front engine gives, while it is still there.
    ASSERT_EQ(host_.json.size(), 1u) << rebuilt;
    EXPECT_NE(host_.json[0].find(R"("physical":"4")"), std::string::npos) << host_.json[0];
    EXPECT_NE(host_.json[0].find(R"("event_type":0)"), std::string::npos) << host_.json[0];
    EXPECT_EQ(fakes_.zuv.frames, rebuilt ? 16 : 12);  // nothing heard again after that wake-up
    fakes_.decide_at_end = true;
  }
}

TEST_F(Rebuild, KeepsTheEnginesTheHandleWasCreatedOn) {
  FrontStats().Reset();
  void* handle = Create();
  SetEngineBinding(EngineBinding{});  // instances made from now on would have no engine at all
  Write(handle, kBlock, 13);
  EXPECT_EQ(FrontStats().creates, 2);
  const std::size_t before = [&] {
    const std::lock_guard lock(host_.output_mutex);
    return host_.output.size();
  }();
  Write(handle, kBlock, 4);
  EXPECT_EQ(KOBDestroy(handle), 0);
  EXPECT_GT(host_.output.size(), before);
}

TEST_F(Rebuild, AHandleWithoutEngineStaysWithout) {
  void* legacy = nullptr;
  void* modern = nullptr;
  ASSERT_EQ(KOBNew(&legacy, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(KOBNewModern(&modern, Config().c_str(), "", nullptr, nullptr), 0);
  const std::vector<char> block(kBlock);
  for (void* handle : {legacy, modern}) {
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(KOBAudioWrite(handle, block.data(), kBlock), QEL_ERR_NO_ENGINE_WRITE);
    EXPECT_EQ(KOBDestroy(handle), QEL_ERR_NO_ENGINE);
  }
  EXPECT_EQ(FrontStats().creates, 0);
}

}  // namespace
}  // namespace qel::api::testing
