// The sample wake word through the whole library: "computer" synthesised in a simulated room onto the
// ring, the committed sample resources and product configuration, the real front and wake-up engines.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/kob_api.h"
#include "include/qel/qel_vuv6_vivara.h"
#include "tests/fixtures/room.h"
#include "tests/fixtures/speech.h"

namespace {

using qel::test::Channels;

const std::string kSample = std::string(QEL_SOURCE_DIR) + "/resources/sample/";
constexpr int kBlock = 512;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The committed product configuration with its files named absolutely, `package` in place of the sample
// and the audio around the wake word switched on.
std::string ProductConfig(const std::string& package = "") {
  std::string text = ReadFile(kSample + "product.ini");
  auto replace = [&](const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
  };
  replace("resources/sample/wake.pkg", package.empty() ? kSample + "wake.pkg" : package);
  replace("resources/sample/zuv.cfg", kSample + "zuv.cfg");
  return text + "remote_free_zuv = 1\n";
}

struct Event {
  int kind;
  std::string json;
  int extra_length;
};

struct Host {
  std::vector<Event> events;
};

int Collect(qel_common_callback_type_e kind, void* data, int length, void*, int extra_length, void* user) {
  auto* host = static_cast<Host*>(user);
  std::string json;
  if (kind == QEL_CB_WAKEUP_RESULT)
    json.assign(static_cast<const char*>(data), static_cast<std::size_t>(length));
  host->events.push_back({kind, json, extra_length});
  return 0;
}

struct Wake {
  int event_type = -1;
  double start_ms = 0, end_ms = 0;
  int angle = 0, physical = 0;
  std::string keyword;
  int audio_bytes = 0;
};

// The wake-up events of the host, parsed; a malformed one fails the test.
std::vector<Wake> Wakes(const Host& host) {
  std::vector<Wake> out;
  for (const Event& e : host.events) {
    if (e.kind != QEL_CB_WAKEUP_RESULT) continue;
    rapidjson::Document doc;
    EXPECT_FALSE(doc.Parse(e.json.c_str()).HasParseError()) << e.json;
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("zuv")) {
      ADD_FAILURE() << "not a wake-up: " << e.json;
      continue;
    }
    const auto& z = doc["zuv"];
    Wake w;
    w.event_type = z["event_type"].GetInt();
    w.start_ms = std::stod(z["start_ms"].GetString());
    w.end_ms = std::stod(z["end_ms"].GetString());
    w.angle = std::stoi(z["angle"].GetString());
    w.physical = std::stoi(z["physical"].GetString());
    w.keyword = z["keyword"].GetString();
    w.audio_bytes = e.extra_length;
    out.push_back(w);
  }
  return out;
}

// A scene of `seconds`: `words` spoken from `azimuth` at 1.5 m in a room with RT60 0.3 s, each starting at
// its time; the truth is each word's start in ms.
struct Scene {
  std::vector<std::int32_t> interleaved;  // 8 channels, 32-bit samples
  std::vector<double> starts_ms;
};

Scene MakeScene(double azimuth, const std::vector<std::pair<std::string, double>>& words, double seconds,
                int voice = 4) {
  const qel::test::Room room{{6.0, 5.0, 3.0}, 0.3};
  const qel::test::Vec3 centre{3.0, 2.4, 1.0};
  const auto mics = qel::test::RingMicrophones(centre);
  const auto source = qel::test::PointAt(centre, azimuth, 1.5);
  const auto responses = qel::test::RoomImpulseResponses(room, source, mics, 4096);
  const std::size_t n = static_cast<std::size_t>(seconds * qel::test::kRate);
  std::vector<float> dry(n, 0.0f);
  Scene scene;
  for (const auto& [text, at] : words) {
    const auto said = qel::test::Spoken(text, voice, 9000.0f);
    const std::size_t first = static_cast<std::size_t>(at * qel::test::kRate);
    for (std::size_t i = 0; i < said.size() && first + i < n; ++i) dry[first + i] += said[i];
    scene.starts_ms.push_back(at * 1000.0 + 1000.0 * 1.5 / qel::test::kSoundSpeed);
  }
  Channels wet = qel::test::Render(dry, responses);
  for (int m = 0; m < qel::test::kRingMics; ++m) {
    const auto noise = qel::test::WhiteNoise(n, 3.0, 17u + static_cast<unsigned>(m));
    for (std::size_t i = 0; i < n; ++i) wet[m][i] += noise[i];
  }
  wet.resize(8, std::vector<float>(n, 0.0f));  // two silent loudspeaker references
  const auto frames = qel::test::Interleave(wet, 0, n);
  scene.interleaved.resize(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i)
    scene.interleaved[i] =
        static_cast<std::int32_t>(std::clamp(std::lround(frames[i]), -32768L, 32767L)) * 65536;
  return scene;
}

void Write(void* handle, const Scene& scene) {
  const std::size_t step = 8 * kBlock * 8;  // eight blocks a write
  for (std::size_t at = 0; at < scene.interleaved.size(); at += step) {
    const std::size_t count = std::min(step, scene.interleaved.size() - at);
    ASSERT_EQ(KOBAudioWrite(handle, scene.interleaved.data() + at, static_cast<unsigned>(count * 4)), 0);
  }
}

// The full wake-ups, for failure messages.
std::string Describe(const std::vector<Wake>& wakes) {
  std::string out;
  for (const Wake& w : wakes)
    if (w.event_type == 0) out += " " + w.keyword + "@" + std::to_string(static_cast<int>(w.start_ms));
  return out.empty() ? " none" : out;
}

double AngleError(double a, double b) { return std::abs(std::remainder(a - b, 360.0)); }

class SampleWake : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qel::test::Spoken("computer", 4).empty()) GTEST_SKIP() << "espeak-ng and sox are needed";
    KOBSetShowLog(QEL_LOG_ERR);
  }
  void* Open(Host& host, const std::string& package = "") {
    void* handle = nullptr;
    EXPECT_EQ(KOBNewModern(&handle, ProductConfig(package).c_str(), "", Collect, &host), 0);
    return handle;
  }
  // Full wake-ups (not the early events) with the keyword, near each start of the scene.
  static int Hits(const std::vector<Wake>& wakes, const std::string& keyword, const Scene& scene,
                  double offset_ms = 0) {
    int hits = 0;
    for (double start : scene.starts_ms) {
      hits += std::any_of(wakes.begin(), wakes.end(), [&](const Wake& w) {
        return w.event_type == 0 && w.keyword == keyword && std::abs(w.start_ms - start - offset_ms) <= 300;
      });
    }
    return hits;
  }
};

TEST_F(SampleWake, EachOfSixDirectionsWakesOnceWithItsTimeAngleBeamAndAudio) {
  for (int direction = 0; direction < 6; ++direction) {
    const double azimuth = 60.0 * direction + 10.0;
    SCOPED_TRACE(testing::Message() << "azimuth " << azimuth);
    const Scene scene = MakeScene(azimuth, {{"computer", 1.5}}, 4.5);
    Host host;
    void* handle = Open(host);
    ASSERT_NE(handle, nullptr);
    Write(handle, scene);
    ASSERT_EQ(KOBDestroy(handle), 0);
    const auto wakes = Wakes(host);
    const auto early =
        std::count_if(wakes.begin(), wakes.end(), [](const Wake& w) { return w.event_type == 1; });
    EXPECT_EQ(early, 1);
    std::vector<Wake> full;
    std::copy_if(wakes.begin(), wakes.end(), std::back_inserter(full),
                 [](const Wake& w) { return w.event_type == 0; });
    ASSERT_EQ(full.size(), 1u);
    const Wake& w = full[0];
    EXPECT_EQ(w.keyword, "computer");
    EXPECT_LE(std::abs(w.start_ms - scene.starts_ms[0]), 300.0) << w.start_ms;
    EXPECT_LE(AngleError(w.angle, azimuth), 15.0) << w.angle;
    EXPECT_EQ(w.physical, direction);  // the fixed beam facing the talker
    // The keyword audio spans the word's blocks, one 16-bit channel.
    EXPECT_EQ(w.audio_bytes, static_cast<int>((w.end_ms - w.start_ms) / 32) * 1024);
    EXPECT_GE(w.audio_bytes, 10 * 1024);
    // The audio before, of and after the wake word comes as one run, in that order.
    std::vector<int> kinds;
    for (const Event& e : host.events) kinds.push_back(e.kind);
    const auto first = std::find(kinds.begin(), kinds.end(), QEL_CB_PRE_WAKEUP_AUDIO);
    ASSERT_NE(first, kinds.end());
    const auto last = std::find(kinds.rbegin(), kinds.rend(), QEL_CB_POST_WAKEUP_AUDIO);
    ASSERT_NE(last, kinds.rend());
    const std::vector<int> run(first, last.base());
    EXPECT_TRUE(std::is_sorted(run.begin(), run.end()));
    for (int kind : {QEL_CB_PRE_WAKEUP_AUDIO, QEL_CB_WAKEUP_AUDIO, QEL_CB_POST_WAKEUP_AUDIO})
      EXPECT_GT(std::count(run.begin(), run.end(), kind), 0) << kind;
    EXPECT_EQ(std::count_if(run.begin(), run.end(), [](int k) { return k < 400 || k > 402; }), 0);
  }
}

TEST_F(SampleWake, ReloadSwapsTheWordAndABadReloadKeepsIt) {
  const Scene computer = MakeScene(100.0, {{"computer", 1.5}}, 4.0);
  Host host;
  void* handle = Open(host);
  ASSERT_NE(handle, nullptr);
  Write(handle, computer);
  EXPECT_NE(KOBReloadResource(handle, (kSample + "no-such.pkg").c_str()), 0);
  EXPECT_NE(KOBReloadResource(handle, (kSample + "product.ini").c_str()), 0);  // not a package
  const double later = 4000.0;
  Write(handle, computer);  // the old word still wakes
  ASSERT_EQ(KOBReloadResource(handle, QEL_RENAMED_PACKAGE), 0);
  Write(handle, computer);  // now the new resources' word wakes, the old one no longer
  ASSERT_EQ(KOBDestroy(handle), 0);
  const auto wakes = Wakes(host);
  SCOPED_TRACE("wake-ups:" + Describe(wakes));
  EXPECT_EQ(Hits(wakes, "computer", computer), 1);
  EXPECT_EQ(Hits(wakes, "computer", computer, later), 1);
  EXPECT_EQ(Hits(wakes, "computer", computer, 2 * later), 0);
  EXPECT_EQ(Hits(wakes, "kompyuter", computer, 2 * later), 1);
  EXPECT_EQ(std::count_if(wakes.begin(), wakes.end(), [](const Wake& w) { return w.event_type == 0; }), 3);
}

// Without front engine the host writes the wake-up frames itself: here the first microphone, 16-bit,
// as the slice of each of the three instances.
std::vector<std::int16_t> DirectFrames(const Scene& scene) {
  std::vector<std::int16_t> frames;
  const std::size_t blocks = scene.interleaved.size() / (8 * kBlock);
  for (std::size_t b = 0; b < blocks; ++b)
    for (int instance = 0; instance < 3; ++instance)
      for (int i = 0; i < kBlock; ++i)
        frames.push_back(static_cast<std::int16_t>(scene.interleaved[(b * kBlock + i) * 8] / 65536));
  return frames;
}

// One word gives one result on the direct road, before and after a reload of the resources.
TEST_F(SampleWake, WithoutFrontEngineOneWordGivesOneResultAlsoAfterAReload) {
  const Scene scene = MakeScene(100.0, {{"computer", 1.5}}, 4.0);
  const std::vector<std::int16_t> frames = DirectFrames(scene);
  std::string config = ProductConfig();
  config.replace(config.find("[kob]\n"), 6, "[kob]\nkob_enable = 0\n");
  Host host;
  void* handle = nullptr;
  ASSERT_EQ(KOBNewModern(&handle, config.c_str(), "", Collect, &host), 0);
  const auto write = [&] {
    const std::size_t step = 3 * kBlock * 5;  // five frames a write
    for (std::size_t at = 0; at < frames.size(); at += step) {
      const std::size_t count = std::min(step, frames.size() - at);
      ASSERT_EQ(KOBAudioWrite(handle, frames.data() + at, static_cast<unsigned>(count * 2)), 0);
    }
  };
  write();
  const std::size_t before = Wakes(host).size();
  ASSERT_EQ(KOBReloadResource(handle, (kSample + "wake.pkg").c_str()), 0);
  write();
  ASSERT_EQ(KOBDestroy(handle), 0);
  const auto wakes = Wakes(host);
  SCOPED_TRACE("wake-ups:" + Describe(wakes));
  EXPECT_EQ(before, 1u);
  EXPECT_EQ(wakes.size(), 2u);
  for (const Wake& w : wakes) EXPECT_EQ(w.keyword, "computer");
}

TEST_F(SampleWake, TwoHandlesKeepTheirOwnWords) {
  const Scene scene = MakeScene(200.0, {{"computer", 1.5}}, 4.0);
  Host a, b;
  void* first = Open(a);
  void* second = Open(b, QEL_RENAMED_PACKAGE);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  Write(first, scene);
  Write(second, scene);
  ASSERT_EQ(KOBDestroy(first), 0);
  ASSERT_EQ(KOBDestroy(second), 0);
  SCOPED_TRACE("first:" + Describe(Wakes(a)) + "; second:" + Describe(Wakes(b)));
  EXPECT_EQ(Hits(Wakes(a), "computer", scene), 1);
  EXPECT_EQ(Hits(Wakes(a), "kompyuter", scene), 0);
  EXPECT_EQ(Hits(Wakes(b), "kompyuter", scene), 1);
  EXPECT_EQ(Hits(Wakes(b), "computer", scene), 0);
}

TEST_F(SampleWake, WakesGoOnAfterARestartAndAfterKeywordAdds) {
  const Scene scene = MakeScene(300.0, {{"computer", 1.5}}, 4.0);
  const std::string added[] = {ReadFile(QEL_LANTERN_KEYWORD), ReadFile(QEL_MARBLE_KEYWORD)};
  Host host;
  void* handle = Open(host);
  ASSERT_NE(handle, nullptr);
  Write(handle, scene);
  ASSERT_EQ(KOBRestart(handle), 0);
  Write(handle, scene);
  for (const std::string& keyword : added)
    ASSERT_EQ(KOBAddKeywordRes(handle, keyword.data(), static_cast<int>(keyword.size())), 0);
  Write(handle, scene);
  ASSERT_EQ(KOBAddKeywordRes(handle, added[0].data(), static_cast<int>(added[0].size())), 0);
  Write(handle, scene);
  ASSERT_EQ(KOBDestroy(handle), 0);
  const auto wakes = Wakes(host);
  SCOPED_TRACE("wake-ups:" + Describe(wakes));
  // Every pass wakes once: a restart begins the timeline again, keyword adds carry it on.
  const auto near = [&](double ms) {
    return std::count_if(wakes.begin(), wakes.end(), [&](const Wake& w) {
      return w.event_type == 0 && w.keyword == "computer" && std::abs(w.start_ms - ms) <= 300;
    });
  };
  const double start = scene.starts_ms[0];
  EXPECT_EQ(near(start), 2);  // before and after the restart
  EXPECT_EQ(near(start + 4000.0), 1);
  EXPECT_EQ(near(start + 8000.0), 1);
  EXPECT_EQ(std::count_if(wakes.begin(), wakes.end(), [](const Wake& w) { return w.event_type == 0; }), 4);
}

TEST_F(SampleWake, DestroyingMidWordIsClean) {
  const Scene scene = MakeScene(40.0, {{"computer", 1.0}}, 3.0);
  for (const double cut_s : {1.2, 1.4, 1.6}) {
    Host host;
    void* handle = Open(host);
    ASSERT_NE(handle, nullptr);
    Scene part = scene;
    part.interleaved.resize(static_cast<std::size_t>(cut_s * qel::test::kRate) * 8);
    Write(handle, part);
    EXPECT_EQ(KOBDestroy(handle), 0);
    for (const Wake& w : Wakes(host)) EXPECT_EQ(w.keyword, "computer");
  }
}

// Every decided wake-up follows exactly one early event of the same word, and every early event is
// decided: an early event opens, the decided one of the same start closes it.
void ExpectEachDecidedOnceAfterItsEarlyEvent(const std::vector<Wake>& wakes) {
  const Wake* open = nullptr;
  for (const Wake& w : wakes) {
    if (w.event_type == 1) {
      EXPECT_EQ(open, nullptr) << "early event at " << w.start_ms << " after an undecided one";
      open = &w;
      continue;
    }
    ASSERT_NE(open, nullptr) << "decided wake-up at " << w.start_ms << " without its early event";
    EXPECT_EQ(w.keyword, open->keyword);
    EXPECT_EQ(w.start_ms, open->start_ms);
    EXPECT_GE(w.audio_bytes, 10 * 1024);  // the keyword audio is there
    open = nullptr;
  }
  EXPECT_EQ(open, nullptr) << "an early event without its decided wake-up";
}

// Writes the scene one block a write, with the periodic rebuild falling due `every` blocks after each
// start of an engine (0: never).
std::vector<Wake> HeardWithRebuilds(const Scene& scene, int every) {
  qel::api::SetRebuildPolicy(
      {static_cast<std::uint64_t>(every > 0 ? every - 1 : 1u << 30), 1, [] { return 3; }, 0.0});
  Host host;
  void* handle = nullptr;
  EXPECT_EQ(KOBNewModern(&handle, ProductConfig().c_str(), "", Collect, &host), 0);
  const std::size_t step = 8 * kBlock;
  for (std::size_t at = 0; at + step <= scene.interleaved.size(); at += step)
    EXPECT_EQ(KOBAudioWrite(handle, scene.interleaved.data() + at, static_cast<unsigned>(step * 4)), 0);
  EXPECT_EQ(KOBDestroy(handle), 0);
  qel::api::SetRebuildPolicy({});
  return Wakes(host);
}

int Decided(const std::vector<Wake>& wakes) {
  return static_cast<int>(
      std::count_if(wakes.begin(), wakes.end(), [](const Wake& w) { return w.event_type == 0; }));
}

// The periodic rebuild falling before the word, inside it, after it before its decision, and after
// that: the old engine decides what it heard whole, the new one hears again what came since its last
// wake-up, so the word is decided once, after its early event.
TEST_F(SampleWake, ARebuildInsideAWordLosesNoWakeUpAndRepeatsNone) {
  const Scene scene = MakeScene(100.0, {{"computer", 1.5}}, 4.0);  // the word: blocks 47 to about 70
  for (const int at : {40, 50, 56, 62, 68, 72, 76, 86}) {
    SCOPED_TRACE(testing::Message() << "rebuilt at block " << at);
    const auto wakes = HeardWithRebuilds(scene, at);
    SCOPED_TRACE("wake-ups:" + Describe(wakes));
    EXPECT_EQ(Decided(wakes), 1);
    for (const Wake& w : wakes) EXPECT_EQ(w.keyword, "computer");
    ExpectEachDecidedOnceAfterItsEarlyEvent(wakes);
  }
  // Four words with an engine rebuilt every 1.1 s of audio.
  const Scene four =
      MakeScene(200.0, {{"computer", 1.5}, {"computer", 4.7}, {"computer", 7.9}, {"computer", 11.1}}, 13.0);
  const auto wakes = HeardWithRebuilds(four, 35);
  SCOPED_TRACE("wake-ups:" + Describe(wakes));
  EXPECT_EQ(Decided(wakes), 4);
  ExpectEachDecidedOnceAfterItsEarlyEvent(wakes);
}

std::string g_log;
void KeepLog(const char* text, int length) { g_log.append(text, static_cast<std::size_t>(length)); }

// The bigram filler decoder needs a "WFST" resource, which the resource package cannot carry: the start
// is refused, and the host log says what is missing and which key chose it.
TEST(SampleWakeConfig, ABigramFillerWithoutWfstIsRefusedWithItsReason) {
  const std::string cfg = testing::TempDir() + "qel_bigram_zuv.cfg";
  std::ofstream(cfg) << ReadFile(kSample + "zuv.cfg")
                     << "\n[dec]\nwdec_param_filler_decoder_type = bigrame\n";
  std::string text = ProductConfig();
  text.replace(text.find(kSample + "zuv.cfg"), (kSample + "zuv.cfg").size(), cfg);
  g_log.clear();
  ResLogCB(KeepLog);
  Host host;
  void* handle = nullptr;
  EXPECT_EQ(KOBNewModern(&handle, text.c_str(), "", Collect, &host), 600120);
  ResLogCB([](const char*, int) {});
  EXPECT_NE(g_log.find("\"bigrame\" (wdec_param_filler_decoder_type"), std::string::npos) << g_log;
  EXPECT_NE(g_log.find("needs a \"WFST\" resource"), std::string::npos) << g_log;
  std::remove(cfg.c_str());
}

// An engine configuration whose feature type builds no front end would let audio flow with nothing ever
// able to wake: creation is refused with a code of the header instead.
TEST(SampleEngine, AFeatureTypeWithoutFrontEndRefusesCreation) {
  KOBSetShowLog(QEL_LOG_ERR);
  for (const char* type : {"99", "3", "8"}) {
    const std::string cfg = ::testing::TempDir() + "/zuv_fea_" + type + ".cfg";
    std::ofstream(cfg) << "[fea]\nwfea_param_feaType = " << type << "\n";
    std::string text = ProductConfig();
    text.replace(text.find(kSample + "zuv.cfg"), (kSample + "zuv.cfg").size(), cfg);
    Host host;
    void* handle = nullptr;
    const int ret = KOBNewModern(&handle, text.c_str(), "", Collect, &host);
    if (std::string(type) == "8") {
      EXPECT_EQ(ret, 0);
      EXPECT_EQ(KOBDestroy(handle), 0);
    } else {
      EXPECT_GE(ret, QEL_ERR_CONFIG) << type;
      EXPECT_LE(ret, 600603) << type;
      EXPECT_EQ(handle, nullptr);
    }
  }
}

}  // namespace
