// A decided wake-up through the exports, over the fake engines: the JSON, the keyword audio, the host
// channel after the wake-up, the chief beam and the audio around the wake word.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "api/engine_binding.h"
#include "api/work_thread.h"
#include "include/qel/qel_vuv6_vivara.h"
#include "tests/api/fakes.h"

namespace qel::api::testing {
namespace {

struct Host {
  std::vector<std::string> json;
  std::vector<char> keyword_audio;
  std::vector<std::vector<char>> output;  // kind 200, one block each
  std::map<int, int> counts;
};

int Collect(qel_common_callback_type_e kind, void* data, int length, void* extra, int extra_length,
            void* user) {
  auto* host = static_cast<Host*>(user);
  ++host->counts[kind];
  const char* bytes = static_cast<const char*>(data);
  if (kind == QEL_CB_WAKEUP_RESULT) {
    host->json.emplace_back(bytes, static_cast<std::size_t>(length));
    host->keyword_audio.assign(static_cast<char*>(extra), static_cast<char*>(extra) + extra_length);
  } else if (kind == QEL_CB_OUTPUT_AUDIO) {
    host->output.emplace_back(bytes, bytes + length);
  }
  return 0;
}

std::vector<char> Blocks(const std::vector<char>& channel, int first, int count) {
  return {channel.begin() + first * 1024, channel.begin() + (first + count) * 1024};
}

class WakeUp : public ::testing::Test {
 protected:
  WakeUp() {
    fakes_.decide_at = 60;
    fakes_.decision.start_ms = 31 * 32;  // blocks 31 .. 50
    fakes_.decision.end_ms = 51 * 32;
    fakes_.decision.beam = 1;
    fakes_.decision.score = 1580.0f;
    fakes_.decision.keyword = "computer";
  }
  // `requests` runs on the new handle before any audio is written.
  void Run(const std::string& zuv_keys, int blocks = 100, const std::function<void(void*)>& requests = {}) {
    samples_ = Samples(blocks, 21);
    void* handle = nullptr;
    ASSERT_EQ(KOBNewModern(&handle,
                           Config("process_data_strategy=2", "zuv_enable=1\nres_path=x\n" + zuv_keys).c_str(),
                           "", Collect, &host_),
              0);
    if (requests) requests(handle);
    const auto bytes = Encode(samples_, 4);
    ASSERT_EQ(KOBAudioWrite(handle, bytes.data(), static_cast<unsigned>(bytes.size())), 0);
    ASSERT_EQ(KOBDestroy(handle), 0);
  }
  FakeBinding fakes_{true};
  std::vector<std::int16_t> samples_ = Samples(100, 21);
  Host host_;
};

TEST_F(WakeUp, ResultJsonKeywordAudioAndTheChiefBeam) {
  Run("");
  ASSERT_EQ(host_.json.size(), 1u);
  // Physical beam 4 and power 1.5 come from the front engine's beam choice, the angle from its
  // direction window for that sector.
  EXPECT_EQ(host_.json[0],
            R"({"zuv":{"start_ms":"992","end_ms":"1632","score":"1580.00","keyword":"computer","beam":"1",)"
            R"("physical":"4","power":"1.50","angle":"240","event_type":0,"wakeup_type":"1"}})");
  EXPECT_TRUE(host_.keyword_audio == Blocks(Channel(samples_, 1), 31, 20));
  EXPECT_EQ(FrontStats().chief_beam, 4);
  // The host hears channel 1 until the wake-up and the chief-beam channel 3 after it.
  ASSERT_EQ(host_.output.size(), 100u);
  const auto one = Channel(samples_, 1), three = Channel(samples_, 3);
  for (int b = 0; b < 59; ++b) EXPECT_TRUE(host_.output[b] == Blocks(one, b, 1)) << b;
  for (int b = 62; b < 100; ++b) EXPECT_TRUE(host_.output[b] == Blocks(three, b, 1)) << b;
  EXPECT_EQ(host_.counts[QEL_CB_PRE_WAKEUP_AUDIO], 0);
}

TEST_F(WakeUp, AudioAroundTheWakeWordAlsoForAPhysicalBeamAboveTwo) {
  Run("remote_free_zuv=1");
  EXPECT_EQ(host_.counts[QEL_CB_WAKEUP_RESULT], 1);
  // 1500 ms before reach back past the first kept block, so the audio starts there.
  EXPECT_EQ(host_.counts[QEL_CB_PRE_WAKEUP_AUDIO], 31);
  EXPECT_EQ(host_.counts[QEL_CB_WAKEUP_AUDIO], 20);
  EXPECT_GE(host_.counts[QEL_CB_POST_WAKEUP_AUDIO], 7);  // up to the newest kept block, which is left out
  EXPECT_LE(host_.counts[QEL_CB_POST_WAKEUP_AUDIO], 9);
}

// A pre-free time that is no number in range is refused and the audio before the wake word keeps the
// time it had; one in range sets it.
TEST_F(WakeUp, ARefusedPreFreeTimeKeepsTheAudioBeforeTheWakeWord) {
  for (const char* text : {"-1", "abc", "4294967296", "99999999999"}) {
    host_ = Host{};
    Run("remote_free_zuv=1", 100,
        [&](void* handle) { EXPECT_EQ(KOBSetParameter(handle, QEL_SET_PRE_FREE_TIME, text), 600014); });
    EXPECT_EQ(host_.counts[QEL_CB_PRE_WAKEUP_AUDIO], 31) << text;  // 1500 ms, from the first kept block
    EXPECT_EQ(host_.counts[QEL_CB_WAKEUP_AUDIO], 20) << text;
  }
  host_ = Host{};
  Run("remote_free_zuv=1", 100,
      [](void* handle) { EXPECT_EQ(KOBSetParameter(handle, QEL_SET_PRE_FREE_TIME, "320"), 0); });
  EXPECT_EQ(host_.counts[QEL_CB_PRE_WAKEUP_AUDIO], 10);
}

// The voiceprint step runs after each wake-up when it is on; its wrapper finds nobody, so the host gets
// the same result without "vpr".
TEST_F(WakeUp, VoiceprintStepOnStillReportsTheWakeUp) {
  Run("[vpr]\nvpr_enable=1");
  ASSERT_EQ(host_.json.size(), 1u);
  EXPECT_NE(host_.json[0].find("\"keyword\":\"computer\""), std::string::npos);
  EXPECT_EQ(host_.json[0].find("vpr"), std::string::npos);
}

// A voiceprint reload puts the empty voiceprint wrapper in place, also with "vpr_enable" off: wake-ups
// after it are still reported, and the voiceprint result is an empty, zero-filled text.
TEST_F(WakeUp, VoiceprintReloadPutsTheWrapperInPlace) {
  void* handle = nullptr;
  ASSERT_EQ(KOBNewModern(&handle, Config("process_data_strategy=2", "zuv_enable=1\nres_path=x").c_str(), "",
                         Collect, &host_),
            0);
  EXPECT_EQ(VprReloadResource(handle, "voiceprints.bin"), 0);
  const auto bytes = Encode(samples_, 4);
  ASSERT_EQ(KOBAudioWrite(handle, bytes.data(), static_cast<unsigned>(bytes.size())), 0);
  char text[8];
  std::memset(text, 'x', sizeof text);
  int length = -1;
  EXPECT_EQ(KOBGetVprResult(handle, text, sizeof text, &length), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, '\0'));
  ASSERT_EQ(KOBDestroy(handle), 0);
  ASSERT_EQ(host_.json.size(), 1u);
  EXPECT_EQ(host_.json[0].find("vpr"), std::string::npos);
}

void LegacyWakeup(const char* json, int length, void* user) {
  static_cast<Host*>(user)->json.emplace_back(json, static_cast<std::size_t>(length));
}

TEST_F(WakeUp, LegacyHostGetsTheSameJson) {
  Run("");
  Host legacy;
  void* handle = nullptr;
  ASSERT_EQ(KOBNew(&handle, "", LegacyWakeup, nullptr, nullptr,
                   Config("process_data_strategy=2", "zuv_enable=1\nres_path=x").c_str(), &legacy),
            0);
  const auto bytes = Encode(samples_, 4);
  ASSERT_EQ(KOBAudioWrite(handle, bytes.data(), static_cast<unsigned>(bytes.size())), 0);
  ASSERT_EQ(KOBDestroy(handle), 0);
  EXPECT_EQ(legacy.json, host_.json);
}

TEST_F(WakeUp, TimesMoveToTheFrontTimelineOnceTheFeedHasBeenSwitched) {
  void* handle = nullptr;
  ASSERT_EQ(KOBNewModern(&handle, Config("process_data_strategy=2", "zuv_enable=1\nres_path=x").c_str(), "",
                         Collect, &host_),
            0);
  const auto bytes = Encode(samples_, 4);
  const unsigned block = static_cast<unsigned>(bytes.size() / 100);
  ASSERT_EQ(KOBSetParameter(handle, QEL_SET_ZUV_FEED_OFF, nullptr), 0);
  ASSERT_EQ(KOBAudioWrite(handle, bytes.data(), 10 * block), 0);
  ASSERT_EQ(KOBSetParameter(handle, QEL_SET_ZUV_FEED_ON, nullptr), 0);
  ASSERT_EQ(KOBAudioWrite(handle, bytes.data() + 10 * block, 90 * block), 0);
  ASSERT_EQ(KOBDestroy(handle), 0);
  ASSERT_EQ(host_.json.size(), 1u);
  // The engine missed the blocks written while the feed was off: its times come that much later. The
  // last of them may still reach the engine after the switch, and the front thread may not yet have
  // counted the block that carried the decision, so 8 to 10 blocks.
  bool shifted = false;
  for (int blocks : {8, 9, 10})
    shifted |=
        host_.json[0].find("\"start_ms\":\"" + std::to_string(992 + 32 * blocks) + "\"") != std::string::npos;
  EXPECT_TRUE(shifted) << host_.json[0];
}

TEST_F(WakeUp, KeywordAudioComesFromTheHistoryWhereItIsKept) {
  struct Case {
    int decide_at;
    std::uint64_t start_ms, end_ms;
    int first_block, blocks;  // expected keyword audio, -1: none
  } cases[] = {
      {199, 190 * 32, 196 * 32, 190, 6},  // past 157 kept blocks the oldest have gone
      {60, 992, 1000, 31, 0},             // shorter than one block
      {190, 0, 180 * 32, -1, 0},          // longer than the history: the JSON comes without audio
      {190, 10 * 32, 20 * 32, -1, 10},    // already gone: the newest 10 blocks instead
  };
  for (const Case& c : cases) {
    FrontStats().Reset();
    host_ = Host{};
    fakes_.decide_at = c.decide_at;
    fakes_.decision.start_ms = c.start_ms;
    fakes_.decision.end_ms = c.end_ms;
    Run("", 200);
    ASSERT_EQ(host_.json.size(), 1u) << c.start_ms;
    EXPECT_EQ(host_.keyword_audio.size(), static_cast<std::size_t>(c.blocks) * 1024) << c.start_ms;
    if (c.first_block >= 0) {
      EXPECT_TRUE(host_.keyword_audio == Blocks(Channel(samples_, 1), c.first_block, c.blocks)) << c.start_ms;
    }
  }
}

// The gender and age scores that an instance without front engine gives for `audio` (16-bit mono),
// as the member that they make in the host JSON.
std::string GenderMember(const std::vector<char>& audio) {
  void* h = nullptr;
  EXPECT_EQ(KOBNew(
                &h, "sn", [](const char*, int, void*) {}, nullptr, nullptr,
                "[kob]\nkob_enable = 0\n[zuv]\nzuv_enable = 0\n[gender]\ngender_enable = 1\n", nullptr),
            0);
  EXPECT_EQ(KOBAudioWrite(h, audio.data(), static_cast<unsigned>(audio.size())), 0);
  char text[4096];
  int length = 0;
  EXPECT_EQ(KOBGetGenderResult(h, text, sizeof text, &length), 0);
  KOBDestroy(h);
  const std::string scores(text, std::size_t(length));
  const std::string json = parseZuvEngineResult(WakeUpInfo{}, &scores);
  const std::size_t at = json.find("\"gender_age\"");
  return at == std::string::npos ? "" : json.substr(at, json.find('}', at) - at + 1);
}

// A wake word shorter than one block: gender and age hear the kept audio from its start on (up to the
// history limit, so here up to the newest kept block), not the empty keyword audio.
TEST_F(WakeUp, GenderAndAgeOfAShortWakeWordHearTheAudioFromItsStart) {
  EngineBinding binding = CurrentEngineBinding();
  const EngineBinding built = BuiltInEngineBinding();
  binding.zuv_engine = built.zuv_engine;
  binding.gender_models = built.gender_models;
  SetEngineBinding(binding);
  fakes_.decision.end_ms = fakes_.decision.start_ms + 20;
  Run("[gender]\ngender_enable=1");
  ASSERT_EQ(host_.json.size(), 1u);
  const std::size_t at = host_.json[0].find("\"gender_age\"");
  ASSERT_NE(at, std::string::npos) << host_.json[0];
  const std::string heard = host_.json[0].substr(at, host_.json[0].find('}', at) - at + 1);
  // The front thread may be a block or two past the deciding frame when the history is read.
  const auto channel = Channel(samples_, 1);
  std::vector<std::string> candidates;
  for (int end = 58; end <= 64; ++end) candidates.push_back(GenderMember(Blocks(channel, 31, end - 31)));
  EXPECT_NE(std::find(candidates.begin(), candidates.end(), heard), candidates.end()) << heard;
}

// A wake-up engine for the gender and age wrapper alone: its instances start with `start_result` and
// give `text` as their result. Set before the handle is made, read on "qel_back".
struct FakeGenderEngine final : ZuvInterface, ZuvInstBase {
  int start_result = 0;
  std::string text;

  int wZuvCreate(ZuvInstBase** out) override { return *out = this, 0; }
  int wZuvDestroy(ZuvInstBase*) override { return 0; }
  int wZuvSetParam(const char*, const char*) override { return 0; }
  int wZuvGetParam(const char*, char* buffer, int) override { return buffer[0] = 0, 0; }
  int wZuvResourceAdd(const ZUV_RES_SET&, const char*, ZUV_RES_LOCATION, unsigned, const ZUV_RES_SET*,
                      unsigned, unsigned) override {
    return 0;
  }
  int wZuvResourceUpdate(const ZUV_RES_SET&, const char*, unsigned, const ZUV_RES_SET*, unsigned) override {
    return 0;
  }
  int wZuvResourceSave(const ZUV_RES_SET&, char*, unsigned, unsigned&) override { return 0; }
  int wZuvResourceDelete(const ZUV_RES_SET&) override { return 0; }
  int wZuvResourceSetParameter(const ZUV_RES_SET&, const char*, const char*) override { return 0; }
  int wZuvResourceGetParameter(const ZUV_RES_SET&, const char*, char* buffer, int) override {
    return buffer[0] = 0, 0;
  }
  int wZuvSetParameter(const char*, const char*) override { return 0; }
  int wZuvGetParameter(const char*, char* buffer, int) override { return buffer[0] = 0, 0; }
  int wZuvGetResult(const char*, char* buffer, int length, int& out_length) override {
    out_length = static_cast<int>(text.copy(buffer, static_cast<std::size_t>(length) - 1));
    return 0;
  }
  int wZuvRegisterCallBacks(const char*, ZuvCallBackFunc, void*) override { return 0; }
  int wZuvUnRegisterCallBacks(const char*) override { return 0; }
  int wZuvStart(const ZUV_RES_SET*, int) override { return start_result; }
  int wZuvStop() override { return 0; }
  int wZuvWrite(const char*, int, int) override { return 0; }
};
FakeGenderEngine g_gender_engine;

std::mutex g_log_mutex;
std::string g_log;

// A gender and age step that does not start ends the wake-up without a result, logged as the failure
// of the wake-up's recognition; one that gives no text leaves "gender_age" out and logs the empty text.
TEST_F(WakeUp, GenderAndAgeFailuresAreLoggedAndLeaveOnlyTheirOwnMembersOut) {
  EngineBinding binding = CurrentEngineBinding();
  binding.zuv_engine = {[](ZuvInterface** out, const char*) { return *out = &g_gender_engine, 0; },
                        [](ZuvInterface*) { return 0; }};
  static const std::uint8_t model[1] = {0};
  binding.gender_models = {model, model};
  SetEngineBinding(binding);
  ResLogCB([](const char* text, int length) {
    std::lock_guard lock(g_log_mutex);
    g_log.append(text, static_cast<std::size_t>(length));
  });
  const std::string scores = R"({"rlt":[{"gender":[{"female":"0.2500","male":"0.7500"}]}]})";
  const struct {
    int start_result;
    std::string text;
    std::size_t results;
    const char* ending;  // of the result, when there is one
    const char* logged;
    const char* not_logged;
  } cases[] = {
      {10005, scores, 0, "", "processVprAuido failed. ret=600138", nullptr},
      {0, "", 1, R"("wakeup_type":"1"}})", "parse gender result failed.[]", "processVprAuido failed."},
      {0, scores, 1, R"("gender_age":{"female":"0.2500","male":"0.7500"}})", nullptr, "result failed."},
  };
  for (const auto& c : cases) {
    g_gender_engine.start_result = c.start_result;
    g_gender_engine.text = c.text;
    host_ = Host{};
    Run("[gender]\ngender_enable=1");
    std::lock_guard lock(g_log_mutex);
    const std::string log = std::exchange(g_log, {});
    ASSERT_EQ(host_.json.size(), c.results) << c.text;
    if (c.results != 0) {
      EXPECT_TRUE(host_.json[0].ends_with(c.ending)) << host_.json[0];
    }
    if (c.logged != nullptr) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged;
    }
    if (c.not_logged != nullptr) {
      EXPECT_EQ(log.find(c.not_logged), std::string::npos) << c.not_logged;
    }
  }
}

// During enrolment a wake word shorter than one block still gives a recording (the audio from its start
// on), and no JSON reaches the host.
TEST_F(WakeUp, EnrolmentTakesAShortWakeWord) {
  fakes_.decision.end_ms = fakes_.decision.start_ms + 20;
  void* handle = nullptr;
  ASSERT_EQ(
      KOBNewModern(
          &handle,
          Config("process_data_strategy=2", "zuv_enable=1\nres_path=x\n[vpr]\nvpr_train_enable=1").c_str(),
          "", Collect, &host_),
      0);
  std::vector<std::tuple<int, int>> reports;
  const std::string path = (std::filesystem::temp_directory_path() / "qel_wakeup_enrol.bin").string();
  ASSERT_EQ(VprStartTrain(
                handle, path.c_str(),
                [](int status, int recordings, int, void* user) {
                  static_cast<std::vector<std::tuple<int, int>>*>(user)->emplace_back(status, recordings);
                },
                &reports),
            0);
  const auto bytes = Encode(samples_, 4);
  ASSERT_EQ(KOBAudioWrite(handle, bytes.data(), static_cast<unsigned>(bytes.size())), 0);
  ASSERT_EQ(KOBDestroy(handle), 0);
  const std::vector<std::tuple<int, int>> want = {{1, 0}, {1, 1}};
  EXPECT_EQ(reports, want);
  EXPECT_TRUE(host_.json.empty());
}

}  // namespace
}  // namespace qel::api::testing
