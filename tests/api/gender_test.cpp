// Gender and age recognition through the exports, without front engine, over the carried networks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api/work_thread.h"
#include "include/qel/qel_vuv6_vivara.h"

namespace {

constexpr const char* kConfig = "[kob]\nkob_enable = 0\n[zuv]\nzuv_enable = 0\n[gender]\ngender_enable = 1\n";

void NoWakeup(const char*, int, void*) {}

// One second of a voiced sound: harmonics of a pitch that glides, under a slow envelope.
std::vector<std::int16_t> Voice(double pitch) {
  std::vector<std::int16_t> pcm(16000);
  double phase = 0;
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const double t = double(i) / 16000.0;
    phase += 2 * M_PI * pitch * (1.0 + 0.1 * std::sin(2 * M_PI * 2 * t)) / 16000.0;
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
    pcm[i] = std::int16_t(4000 * v * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
  }
  return pcm;
}

struct Instance {
  void* h = nullptr;
  Instance() { EXPECT_EQ(KOBNew(&h, "sn", NoWakeup, nullptr, nullptr, kConfig, nullptr), 0); }
  ~Instance() { KOBDestroy(h); }
  std::string Scores(const std::vector<std::int16_t>& pcm, std::size_t piece) {
    const auto* bytes = reinterpret_cast<const char*>(pcm.data());
    const std::size_t total = pcm.size() * 2;
    for (std::size_t at = 0; at < total; at += piece)
      EXPECT_EQ(KOBAudioWrite(h, bytes + at, unsigned(std::min(piece, total - at))), 0);
    char text[4096];
    int length = 0;
    EXPECT_EQ(KOBGetGenderResult(h, text, sizeof text, &length), 0);
    return std::string(text, std::size_t(length));
  }
};

// The scores are those of the audio, whatever the writes' sizes (no silence is put between writes).
TEST(GenderAge, ScoresDoNotDependOnHowTheAudioIsCut) {
  Instance a;
  const auto pcm = Voice(140);
  const std::string whole = a.Scores(pcm, pcm.size() * 2);
  ASSERT_NE(whole.find("\"gender\":[{\"female\":\""), std::string::npos) << whole;
  for (std::size_t piece : {1024u, 320u, 100u, 998u}) EXPECT_EQ(a.Scores(pcm, piece), whole) << piece;
}

// Handles have models of their own: one handle's teardown leaves the other working.
TEST(GenderAge, HandlesDoNotShareTheirModels) {
  const auto pcm = Voice(220);
  auto first = std::make_unique<Instance>();
  Instance second;
  const std::string before = second.Scores(pcm, 1024);
  first.reset();
  EXPECT_EQ(second.Scores(pcm, 1024), before);
  Instance third;
  EXPECT_EQ(third.Scores(pcm, 1024), before);
}

// The host JSON carries the five scores under "gender_age"; a text that does not parse adds nothing.
TEST(GenderAge, ScoresJoinTheWakeupJson) {
  qel::api::WakeUpInfo info;
  info.keyword = "computer";
  const std::string text =
      "{\"rlt\":[{\"sid\":\"gender_age_check\"},{\"age\":[{\"child\":\"0.1000\",\"middle\":\"0.8000\","
      "\"old\":\"0.1000\"}]},{\"gender\":[{\"female\":\"0.2500\",\"male\":\"0.7500\"}]}]}";
  const std::string json = qel::api::parseZuvEngineResult(info, &text);
  EXPECT_NE(json.find("},\"gender_age\":{\"child\":\"0.1000\",\"middle\":\"0.8000\",\"old\":\"0.1000\","
                      "\"female\":\"0.2500\",\"male\":\"0.7500\"}}"),
            std::string::npos)
      << json;
  const std::string broken = "{\"rlt\":[";
  EXPECT_EQ(qel::api::parseZuvEngineResult(info, &broken).find("gender_age"), std::string::npos);
  EXPECT_EQ(qel::api::parseZuvEngineResult(info).find("gender_age"), std::string::npos);
}

// With the voiceprint step on, its values follow "gender_age" under "vpr"; an empty voiceprint text
// (the wrapper found nobody) and the early event's no-beam form carry no "vpr".
TEST(GenderAge, VoiceprintValuesFollowUnderVpr) {
  qel::api::WakeUpInfo info;
  const std::string gender = "{\"rlt\":[{\"gender\":[{\"female\":\"0.2500\",\"male\":\"0.7500\"}]}]}";
  const std::string vpr =
      "{\"rlt\":[{\"sid\":\"x\"},{\"vid\":[{\"keyword\":\"computer\",\"ivectorId\":\"ann\","
      "\"score\":\"0.8100\",\"suggest_threshold\":\"0.5000\"},{\"ivectorId\":\"bob\"}]}]}";
  const std::string json = qel::api::parseZuvEngineResult(info, &gender, &vpr);
  EXPECT_NE(
      json.find("\"gender_age\":{\"female\":\"0.2500\",\"male\":\"0.7500\"},\"vpr\":{\"keyword\":"
                "\"computer\",\"ivectorId\":\"ann\",\"score\":\"0.8100\",\"suggest_threshold\":\"0.5000\"}}"),
      std::string::npos)
      << json;
  const std::string empty;
  EXPECT_EQ(qel::api::parseZuvEngineResult(info, nullptr, &empty).find("vpr"), std::string::npos);
  info.no_beam = true;
  EXPECT_EQ(qel::api::parseZuvEngineResult(info, nullptr, &vpr).find("vpr"), std::string::npos);
}

}  // namespace
