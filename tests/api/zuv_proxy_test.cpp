// The wake-up wrapper over a fake wake-up engine: set-up and teardown, resource ids, the decision,
// repeats, restarts, the timeline and keyword loading; and the resource package reader.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/res_package.h"
#include "api/zuv70_proxy.h"

namespace qel::api {
namespace {

// The two fakes need each other: an instance looks up the engine's resources, and the engine
// creates instances. This declaration breaks the cycle, and it is also why wZuvStart is defined
// only after FakeEngine is complete.
struct FakeEngine;

struct FakeInst : ZuvInstBase {
  explicit FakeInst(FakeEngine& e) : engine(e) {}
  // Parameters are taken only while the instance is stopped; after wZuvStart they get 10003.
  int wZuvSetParameter(const char*, const char*) override { return started ? 10003 : 0; }
  int wZuvGetParameter(const char*, char* buffer, int length) override {
    std::snprintf(buffer, static_cast<std::size_t>(length), "%s", score_text.c_str());
    return 0;
  }
  int wZuvGetResult(const char*, char*, int, int&) override { return 10013; }
  int wZuvRegisterCallBacks(const char* type, ZuvCallBackFunc fn, void* user) override {
    callbacks[type] = {fn, user};
    return 0;
  }
  int wZuvUnRegisterCallBacks(const char* type) override {
    // erase returns how many entries went, so a registered type gives 0 and an unknown one -1.
    return static_cast<int>(callbacks.erase(type)) - 1;
  }
  int wZuvStart(const ZUV_RES_SET* sets, int count) override;
  int wZuvStop() override {
    started = false;
    return 0;
  }
  // The counter goes up before the scripts are looked up, so the first frame is write 1. Callbacks
  // run inside the write, which means a scripted result has reached the proxy before writeAudio
  // returns. Stopping does not reset the counter.
  int wZuvWrite(const char*, int bytes, int) override {
    if (!started) return 10004;
    ++writes;
    bytes_written += bytes;
    if (auto it = script.find(writes); it != script.end()) {
      auto [fn, user] = callbacks[kZuvFuncWakeUp];
      fn(user, it->second.c_str());
    }
    if (auto it = pre_script.find(writes); it != pre_script.end()) {
      auto [fn, user] = callbacks[kZuvFuncPreWakeup];
      fn(user, it->second.c_str());
    }
    return 0;
  }
  FakeEngine& engine;
  bool started = false;
  int writes = 0, bytes_written = 0;
  // The sets of the last successful start, in the order given; tests read the ids and types the
  // proxy chose from here.
  std::vector<ZUV_RES_SET> started_with;
  std::map<std::string, std::pair<ZuvCallBackFunc, void*>> callbacks;
  std::map<int, std::string> script;      // write number -> wake-up result text
  std::map<int, std::string> pre_script;  // write number -> pre-wake-up result text
  std::string score_text;
};

// Keeps the resources and instances that are alive, so that a test can count them and TearDown can
// tell whether everything was given back.
struct FakeEngine : ZuvInterface {
  int wZuvCreate(ZuvInstBase** out) override {
    instances.push_back(new FakeInst(*this));
    *out = instances.back();
    return 0;
  }
  int wZuvDestroy(ZuvInstBase* instance) override {
    // The pointer leaves the list before the delete. Later instances move down one place, which
    // changes the index Inst() needs for them.
    std::erase(instances, instance);
    delete instance;
    return 0;
  }
  int wZuvSetParam(const char* key, const char* value) override {
    params[key] = value;
    return 0;
  }
  int wZuvGetParam(const char*, char* buffer, int length) override {
    std::snprintf(buffer, static_cast<std::size_t>(length), "%s", version.c_str());
    return 0;
  }
  int wZuvResourceAdd(const ZUV_RES_SET& set, const char* uri, ZUV_RES_LOCATION, unsigned length,
                      const ZUV_RES_SET*, unsigned, unsigned) override {
    // Data starting with "bad" plays the resource the engine refuses. The length is tested first
    // so that memcmp never reads past shorter data such as the two bytes of "kw".
    if (length >= 3 && std::memcmp(uri, "bad", 3) == 0) return 10005;
    // Adding the same id and type twice leaves one entry, so the number of entries shows whether
    // handles really use different resources.
    resources.insert(Key(set));
    return 0;
  }
  int wZuvResourceUpdate(const ZUV_RES_SET&, const char*, unsigned, const ZUV_RES_SET*, unsigned) override {
    return 10014;
  }
  int wZuvResourceSave(const ZUV_RES_SET&, char*, unsigned, unsigned&) override { return 10002; }
  int wZuvResourceDelete(const ZUV_RES_SET& set) override {
    return resources.erase(Key(set)) == 1 ? 0 : 10005;
  }
  int wZuvResourceSetParameter(const ZUV_RES_SET&, const char*, const char*) override { return 0; }
  int wZuvResourceGetParameter(const ZUV_RES_SET& set, const char*, char* buffer, int length) override {
    // The reply carries the id that was asked about, which lets tests see which keyword resources
    // the proxy queried and in what order.
    std::snprintf(buffer, static_cast<std::size_t>(length), "computer, id: %d, nCm: 1000\n", set.id);
    return 0;
  }
  // A type that fills its 16 bytes has no terminator, so strnlen bounds the copy. Id and type
  // together identify a resource.
  static std::pair<int, std::string> Key(const ZUV_RES_SET& set) {
    return {set.id, std::string(set.type, strnlen(set.type, 16))};
  }

  // Raised by Initialize and lowered by Uninitialize: 2 while two handles are set up, and back to
  // 0 when both are gone.
  int refs = 0;
  std::string version = "3.17.7.0";
  std::set<std::pair<int, std::string>> resources;
  std::vector<ZuvInstBase*> instances;
  std::map<std::string, std::string> params;
};

// Every set is checked before any state changes, so a refused start leaves the instance stopped
// and started_with as it was.
int FakeInst::wZuvStart(const ZUV_RES_SET* sets, int count) {
  if (started) return 10003;
  for (int i = 0; i < count; ++i)
    if (!engine.resources.count(FakeEngine::Key(sets[i]))) return 10005;
  started_with.assign(sets, sets + count);
  started = true;
  return 0;
}

// The entry functions get no context argument, so the engine has to be a global, shared by all the
// proxies of a test.
FakeEngine g_engine;
int Initialize(ZuvInterface** out, const char*) {
  ++g_engine.refs;
  *out = &g_engine;
  return 0;
}
int Uninitialize(ZuvInterface*) { return --g_engine.refs, 0; }
constexpr ZuvEngineEntry kEntry{Initialize, Uninitialize};

std::string WriteFile(const std::string& name, const std::string& bytes) {
  // Tests run as separate processes at once: each writes files of its own.
  std::string path = ::testing::TempDir() + "/" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + name;
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before its path is handed out. Writing the same name again within one test replaces the file.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Times are in units of 10 ms: Result(100, 60, 900) is a wake-up from 1000 ms to 1600 ms with
// score 900.
std::string Result(int istart, int iduration, int ncm, const std::string& keyword = "computer") {
  return R"({"rlt":[{"sid":"olmar","istart":)" + std::to_string(istart) + R"(,"iduration":)" +
         std::to_string(iduration) + R"(,"iresid":2,"iresIndex":0,"keyword":")" + keyword + R"(","ncm":)" +
         std::to_string(ncm) + R"(,"ncmThresh":800}]})";
}

// Physical beam = beam + 3; power per beam from the table.
float g_power[3] = {1.0f, 3.0f, 2.0f};
int g_asked = 0;
// Answers the proxy's question about one beam. The counter lets a test prove how many beams were
// asked about.
int BeamInfo(WakeUpInfo& info, void*) {
  ++g_asked;
  info.physical = info.beam + 3;
  info.power = g_power[info.beam];
  return 0;
}

std::vector<std::string> g_early;
int Early(qel_common_callback_type_e, void* data, int length, void*, int, void*) {
  // The text is copied by its given length, so nothing here depends on a terminator or on the
  // buffer after the call.
  g_early.emplace_back(static_cast<char*>(data), static_cast<std::size_t>(length));
  return 0;
}

// Each test must call uinit() on its proxies before it ends, because TearDown expects the shared
// engine to be empty.
class WakeUpWrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only these two globals are reset here. A test that changes g_power has to put the old values
    // back itself.
    g_early.clear();
    g_asked = 0;
    settings_.mlp_path = WriteFile("mlp.bin", "mlp");
    settings_.filler_path = WriteFile("filler.bin", "filler");
    settings_.keyword_path = WriteFile("keyword.bin", "keyword");
  }
  void TearDown() override {
    EXPECT_TRUE(g_engine.resources.empty());
    EXPECT_TRUE(g_engine.instances.empty());
    EXPECT_EQ(g_engine.refs, 0);
  }
  std::unique_ptr<Zuv70Proxy> Make(int zuv_num, int strategy = 1, int rewake = 1) {
    auto proxy = std::make_unique<Zuv70Proxy>(kEntry);
    settings_.zuv_num = zuv_num;
    settings_.td_mvdr_strategy = strategy;
    settings_.rewake_mode = rewake;
    proxy->setHostCallbacks({nullptr, Early, nullptr});
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns one.
    EXPECT_EQ(proxy->init(settings_), 0);
    EXPECT_EQ(proxy->setZuvReslutCB(BeamInfo, nullptr), 0);
    return proxy;
  }
  // The cast holds because wZuvCreate makes nothing but FakeInst. The index follows the order of
  // creation across all handles: after Make(3), the instance of a second handle is Inst(3).
  FakeInst& Inst(int i) { return *static_cast<FakeInst*>(g_engine.instances[static_cast<std::size_t>(i)]); }
  // Writes `frames` frames and returns the decisions that came out.
  std::vector<WakeUpInfo> Feed(Zuv70Proxy& proxy, int frames, int zuv_num) {
    // One frame has 1024 bytes for each instance, so 3072 for three. The content is all zeros;
    // what wakes up is decided by the scripts alone.
    std::vector<char> frame(static_cast<std::size_t>(1024 * zuv_num));
    std::vector<WakeUpInfo> decided;
    for (int f = 0; f < frames; ++f) {
      EXPECT_EQ(proxy.writeAudio(frame.data(), static_cast<int>(frame.size()), 512), 0);
      WakeUpInfo info;
      // Polled once after every write, so at most one decision is collected per frame.
      if (proxy.getSelectFrame(info, false) == 0) decided.push_back(info);
    }
    return decided;
  }
  ZuvSettings settings_;
};

TEST_F(WakeUpWrapper, SetUpStartsEveryInstanceOnItsOwnResourcesAndTeardownReleasesThem) {
  auto a = Make(3);
  ASSERT_EQ(g_engine.instances.size(), 3u);
  const auto sets = Inst(0).started_with;
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_STREQ(sets[0].type, "ZUV_MLP");
  EXPECT_STREQ(sets[1].type, "ZUV_FILLER");
  EXPECT_STREQ(sets[2].type, "ZUV_KEYWORD");
  auto b = Make(1);  // a second handle: resources of its own, not the first one's
  // The three instances of the first handle share three resources; the second handle adds three
  // more under other ids.
  EXPECT_EQ(g_engine.resources.size(), 6u);
  EXPECT_EQ(g_engine.refs, 2);
  std::string info;
  EXPECT_EQ(b->getKeywordInfo(info), 0);
  // Entry 2 is the keyword resource, and the text ends with a zero byte that is part of the
  // string.
  EXPECT_EQ(info, "computer, id: " + std::to_string(Inst(3).started_with[2].id) + ", nCm: 1000\n" + '\0');
  a->uinit();
  // Tearing down the first handle must leave the second one's three resources in place.
  EXPECT_EQ(g_engine.resources.size(), 3u);
  b->uinit();
}

TEST_F(WakeUpWrapper, FirstInstanceDecidesByThePowerOfEveryBeam) {
  auto proxy = Make(3);
  Inst(1).script[5] = Result(100, 60, 900);
  Inst(2).script[5] = Result(101, 60, 950);  // same window: abandoned
  // Both reports come with the fifth write; the frames after it leave room for the decision to
  // come out.
  const auto decided = Feed(*proxy, 8, 3);
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].beam, 1);  // power 3.0 is the highest
  EXPECT_EQ(decided[0].physical, 4);
  EXPECT_FLOAT_EQ(decided[0].power, 3.0f);
  EXPECT_EQ(decided[0].start_ms, 1000u);
  EXPECT_EQ(decided[0].end_ms, 1600u);
  // One question for each of the three beams. The abandoned second report must not ask again.
  EXPECT_EQ(g_asked, 3);
  ASSERT_EQ(g_early.size(), 1u);
  // The early report goes out with the first instance's score, 900.00, and with beam, physical and
  // power still at -1; those values are known only in the decision.
  EXPECT_EQ(g_early[0],
            R"({"zuv":{"start_ms":"1000","end_ms":"1600","score":"900.00","keyword":"computer","beam":"-1",)"
            R"("physical":"-1","power":"-1.00","angle":"-1","event_type":1,"wakeup_type":"0"}})");
  proxy->uinit();
}

TEST_F(WakeUpWrapper, RepeatsWithin600MsAreDroppedAndRestartForgetsThem) {
  auto proxy = Make(1);
  Inst(0).script[1] = Result(100, 50, 900);  // 1000 ms
  Inst(0).script[2] = Result(160, 50, 900);  // exactly 600 ms later: dropped by the decision
  Inst(0).script[3] = Result(161, 50, 900, std::string(70, 'k'));  // 610 ms later: accepted, keyword cut
  Inst(0).script[4] = Result(200, 50, -5);                         // a negative score changes nothing
  auto decided = Feed(*proxy, 4, 1);
  // Only accepted wake-ups move the mark. The one at 1610 ms is measured from 1000 ms; measured
  // from the dropped one at 1600 ms it would be just 10 ms away and lost too.
  ASSERT_EQ(decided.size(), 2u);
  EXPECT_EQ(decided[1].start_ms, 1610u);
  EXPECT_EQ(decided[1].keyword, std::string(63, 'k'));
  // The wake-up at 1600 ms counts here although the decision drops it; the negative score does
  // not.
  EXPECT_EQ(g_early.size(), 3u);  // one instance: every wake-up is reported early

  // After a restart the engine counts from 0 again, and so must the repeat memory.
  ASSERT_EQ(proxy->restartInst(), 0);
  // The fake's write counter survives a stop, so it is set back by hand to make the script's write
  // 2 the second frame from here.
  Inst(0).writes = 0;
  Inst(0).script = {{2, Result(10, 50, 900)}};
  decided = Feed(*proxy, 2, 1);
  ASSERT_EQ(decided.size(), 1u);
  // Four frames went in before the restart. Had their 128 ms been kept, as stopInst and startInst
  // keep them, this would read 228.
  EXPECT_EQ(decided[0].start_ms, 100u);
  proxy->uinit();
}

TEST_F(WakeUpWrapper, PreWakeUpsAreHandedOutOnceAndRepeatsAreAbandoned) {
  auto proxy = Make(1);
  Inst(0).pre_script[1] = Result(100, 50, 700);  // 1000 ms
  Inst(0).pre_script[2] = Result(150, 50, 750);  // 500 ms later: abandoned
  Inst(0).pre_script[4] = Result(170, 50, 800);  // 700 ms after the first: accepted
  WakeUpInfo info;
  // 600134 is the answer while no pre-wake-up is waiting.
  EXPECT_EQ(proxy->getPreSelectFrame(info), 600134);
  std::vector<std::uint64_t> starts;
  for (int f = 0; f < 5; ++f) {
    EXPECT_TRUE(Feed(*proxy, 1, 1).empty());  // a pre-wake-up is never a decision
    if (proxy->getPreSelectFrame(info) == 0) starts.push_back(info.start_ms);
    // The successful call above took the result away, so asking again finds nothing.
    EXPECT_EQ(proxy->getPreSelectFrame(info), 600134);
  }
  // The abandoned one at 1500 ms does not move the mark, or 1700 ms would be only 200 ms away and
  // be dropped as well.
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{1000u, 1700u}));
  EXPECT_TRUE(g_early.empty());
  proxy->uinit();
}

TEST_F(WakeUpWrapper, TimelineAccumulatesAcrossStops) {
  auto proxy = Make(1);
  Feed(*proxy, 10, 1);
  ASSERT_EQ(proxy->stopInst(), 0);
  ASSERT_EQ(proxy->startInst(), 0);
  Feed(*proxy, 10, 1);
  ASSERT_EQ(proxy->stopInst(), 0);
  ASSERT_EQ(proxy->startInst(), 0);
  // The write counter runs on across both stops, so the next frame is addressed relative to it.
  Inst(0).script[Inst(0).writes + 1] = Result(0, 50, 900);
  const auto decided = Feed(*proxy, 1, 1);
  ASSERT_EQ(decided.size(), 1u);
  // The engine reports 0 after its restart; the 10 + 10 frames before it add 20 x 32 = 640 ms.
  EXPECT_EQ(decided[0].start_ms, 20u * 32);
  EXPECT_EQ(proxy->elapsedFrames(), 21u);
  proxy->uinit();
}

TEST_F(WakeUpWrapper, KeywordResourcesAreAddedRefusedAndBounded) {
  auto proxy = Make(1);
  // Ids are handed out in sequence from here: base + 2 is the keyword from the set-up, and base +
  // 3 is the next one free.
  const int base = Inst(0).started_with[0].id;
  EXPECT_EQ(proxy->loadKeyWordRes("bad", 3), 600603);  // refused and not counted
  ASSERT_EQ(proxy->stopInst(), 0);
  ASSERT_EQ(proxy->startInst(), 0);  // starts again on the resources it had
  EXPECT_EQ(Inst(0).started_with.size(), 3u);
  // The instance is running at this point and keeps the list it was started with; the stop and
  // start below are needed before started_with can show a fourth entry.
  ASSERT_EQ(proxy->loadKeyWordRes("kw", 2), 0);
  ASSERT_EQ(proxy->stopInst(), 0);
  ASSERT_EQ(proxy->startInst(), 0);
  ASSERT_EQ(Inst(0).started_with.size(), 4u);
  // The refused load used up no id.
  EXPECT_EQ(Inst(0).started_with[3].id, base + 3);
  std::string info;
  EXPECT_EQ(proxy->getKeywordInfo(info), 0);
  EXPECT_NE(info.find("id: " + std::to_string(base + 3) + ","), std::string::npos) << info;
  // Four entries exist by now, three from the set-up and one loaded, so counting from 4 fills the
  // list exactly.
  for (int i = 4; i < Zuv70Proxy::kMaxResources; ++i) EXPECT_EQ(proxy->loadKeyWordRes("kw", 2), 0);
  EXPECT_EQ(proxy->loadKeyWordRes("kw", 2), 600603);  // an eleventh entry has no room
  proxy->uinit();
}

TEST_F(WakeUpWrapper, RewakeModeTwoFeedsOnlyTheWinnerAndShiftsByItsLag) {
  // Lifts beam 2 above the 3.0 of beam 1, so that the instance that reports is also the winner.
  g_power[2] = 5.0f;
  auto proxy = Make(3, 1, 2);
  Inst(2).script[1] = Result(10, 50, 900);
  auto decided = Feed(*proxy, 1, 3);
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].beam, 2);
  Feed(*proxy, 30, 3);
  EXPECT_EQ(Inst(0).writes, 1);
  // One frame before the decision and 30 after it.
  EXPECT_EQ(Inst(2).writes, 31);
  // Instance 0 was fed 1 of 31 frames: its times come 30 frames (960 ms) later.
  proxy->setRewakeUpStatus();
  // Instance 0 has had a single write, so the next frame it gets is its write 2.
  Inst(0).script[2] = Result(10, 50, 900);
  decided = Feed(*proxy, 1, 3);
  ASSERT_EQ(decided.size(), 1u);
  // 100 + 960 = 1060 ms. Without the shift this would be 100 ms again, the same time as the first
  // wake-up.
  EXPECT_EQ(decided[0].start_ms, 100u + 30 * 32);
  g_power[2] = 2.0f;
  proxy->uinit();
}

TEST_F(WakeUpWrapper, StrategiesZeroAndTwoWeighScoreAgainstPower) {
  struct Case {
    int strategy;
    int score[3];  // each instance's report (0: none) and keyword score
    float power[3];
    int beam;
    float decided_score;
  } cases[] = {
      {0, {80, 60, 0}, {10.0f, 10.5f, 1.0f}, 0, 80.0f},  // scores far apart, powers close: the best score
      {0, {80, 78, 0}, {10.0f, 10.5f, 1.0f}, 1, 78.0f},  // scores close: the best power
      {2, {100, 0, 95}, {2.0f, 1.0f, 2.5f}, 2, 95.0f},   // the louder beam scores nearly as well
  };
  for (const Case& c : cases) {
    std::copy(std::begin(c.power), std::end(c.power), g_power);
    auto proxy = Make(3, c.strategy);
    for (int i = 0; i < 3; ++i) {
      // Reports come with write 2 and start 10 ms apart, so they belong to one wake-up. A score of
      // 0 leaves the instance silent.
      if (c.score[i] > 0) Inst(i).script[2] = Result(100 + i, 60, c.score[i]);
      // Silent instances get a score text too, since the proxy can ask any instance through
      // wZuvGetParameter.
      Inst(i).score_text = R"({"rlt":[{"iresid":2,"iresIndex":0,"ncm":)" + std::to_string(c.score[i]) +
                           R"(,"keyword":"computer","bPassOnce":0}]})";
    }
    auto decided = Feed(*proxy, 4, 3);
    // With reports at write 2, three more frames put the decision of strategy 0 at write 5, just
    // after the four fed so far.
    if (c.strategy == 0) {
      EXPECT_TRUE(decided.empty());  // strategy 0 waits three more frames
      decided = Feed(*proxy, 1, 3);
    }
    ASSERT_EQ(decided.size(), 1u) << c.strategy;
    EXPECT_EQ(decided[0].beam, c.beam) << c.strategy;
    // The score is the winning beam's own: the second case gives 78, not the 80 of the beam that
    // scored best.
    EXPECT_FLOAT_EQ(decided[0].score, c.decided_score);
    proxy->uinit();
  }
  g_power[0] = 1.0f, g_power[1] = 3.0f, g_power[2] = 2.0f;
}

// A package: 32 bytes, version text, count, records, then the blocks.
std::string Package(const std::string& version,
                    const std::vector<std::pair<std::string, std::string>>& blocks) {
  // 32 + 16 + 4 = 52 bytes come before the records and each record takes 28, so three blocks have
  // a head of 136 bytes.
  std::string head(52 + 28 * blocks.size(), '\0');
  std::memcpy(&head[32], version.data(), std::min<std::size_t>(version.size(), 16));
  const auto count = static_cast<std::int32_t>(blocks.size());
  std::memcpy(&head[48], &count, 4);
  std::string data;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    char* record = &head[52 + 28 * k];
    // In a record the name starts at byte 4, the size is at 20 and the offset at 24. A name of 16
    // characters fills its field and has no terminator.
    std::copy_n(blocks[k].first.data(), std::min<std::size_t>(blocks[k].first.size(), 16), record + 4);
    const auto size = static_cast<std::int32_t>(blocks[k].second.size());
    // Offsets count from the start of the package, not of the file that holds it. With three
    // one-byte blocks they are 136, 137 and 138.
    const auto offset = static_cast<std::int32_t>(head.size() + data.size());
    std::memcpy(record + 20, &size, 4);
    std::memcpy(record + 24, &offset, 4);
    data += blocks[k].second;
  }
  // Zeros fill the package up to 80 bytes per block, because the reader refuses anything smaller:
  // three one-byte blocks give 139 bytes, padded to 240.
  std::string package = head + data;
  package.resize(std::max<std::size_t>(package.size(), 80 * blocks.size()), '\0');
  return package;
}

TEST_F(WakeUpWrapper, PackageFormChecksTheVersion) {
  const auto blocks = std::vector<std::pair<std::string, std::string>>{
      {"ZUV_MLP", "m"}, {"ZUV_FILLER", "f"}, {"ZUV_KEYWORD", "k"}};
  settings_.res_path = WriteFile("good.pkg", Package("v3.17.7.0", blocks));
  auto proxy = Make(2);
  EXPECT_EQ(g_engine.resources.size(), 3u);
  proxy->uinit();

  // Both writes give the same path, so the list names one file twice.
  settings_.res_path = WriteFile("good.pkg", Package("v3.17.7.0", blocks)) + "," + settings_.res_path;
  proxy = Make(1);  // two packages: the first one's keywords, then the one loaded later
  const int base = Inst(0).started_with[0].id;
  ASSERT_EQ(proxy->loadKeyWordRes("kw", 2), 0);
  std::string info;
  EXPECT_EQ(proxy->getKeywordInfo(info), 0);
  const auto line = [](int id) { return "computer, id: " + std::to_string(id) + ", nCm: 1000\n" + '\0'; };
  // The loaded keyword has id base + 4, and base + 3 does not appear in the text. The comparison
  // covers the zero byte after each keyword.
  EXPECT_EQ(info, line(base + 2) + line(base + 4));
  proxy->uinit();

  // The empty entries around the commas are passed over: the result is 600103 from the old
  // version, not the 600100 that an empty path gives.
  settings_.res_path = ",," + WriteFile("old.pkg", Package("v2.1.0", blocks)) + ",";
  Zuv70Proxy old(kEntry);
  EXPECT_EQ(old.init(settings_), 600103);
  // Called after a failed init as well, so that TearDown finds the engine empty.
  old.uinit();
  settings_.res_path.clear();
}

TEST(ResPackage, ChecksEveryBlockAgainstThePackage) {
  ZuvResMngr reader;
  const std::string two = Package("v3.17.7.0", {{"ZUV_KEYWORD", "first"}, {"ZUV_KEYWORD", "second"}});
  // The package sits 128 bytes into the file with other bytes on both sides, so the reader has to
  // apply the record offsets relative to the slice.
  const std::string path = WriteFile("two.pkg", std::string(128, 'x') + two + "tail");
  ASSERT_EQ(reader.loadRes("fo|" + path + "|128|" + std::to_string(two.size())), 0);
  auto block = reader.getBlockByType("ZUV_KEYWORD");
  // With two blocks of one type the first is returned.
  EXPECT_EQ(std::string(block.begin(), block.end()), "first");
  EXPECT_EQ(reader.version(), "v3.17.7.0");
  // A slice without its length is malformed, which is a different error from one that lies outside
  // the file.
  EXPECT_EQ(reader.loadRes("fo|" + path + "|128"), 600100);
  EXPECT_EQ(reader.loadRes("fo|" + path + "|100000|10"), 600102);  // a slice beyond the file
  EXPECT_EQ(reader.loadRes(""), 600100);
  // A failed load also drops the package that was loaded before.
  EXPECT_FALSE(reader.loaded());

  std::string small = Package("v3", {{"A", "a"}, {"B", "b"}}).substr(0, 100);
  EXPECT_EQ(reader.loadRes(WriteFile("small.pkg", small)), 600103);  // under 2 x 80 bytes

  // A block ending on the last byte is kept; one byte further is refused.
  std::string edge = Package("v3", {{"ZUV_MLP_0123456789", "abc"}});
  ASSERT_EQ(reader.loadRes(WriteFile("edge.pkg", edge)), 0);
  EXPECT_EQ(reader.getBlockByType("ZUV_MLP_01234567").size(), 3u);  // 16-character names match whole
  // The file has 80 + 3 = 83 bytes with the block at 80. Moved to 81, its three bytes would end at
  // 84, one past the end.
  const std::int32_t past = static_cast<std::int32_t>(edge.size()) - 2;
  std::memcpy(&edge[52 + 24], &past, 4);
  EXPECT_EQ(reader.loadRes(WriteFile("past.pkg", edge)), 600103);
}

// A package path that names no regular file, or a size beyond any resource, is refused before anything is
// read or allocated: the peak memory of the process stays where it was.
TEST(ResPackage, RefusesFoldersDevicesFifosAndHugeFilesBeforeReading) {
  const std::string huge = WriteFile("huge.pkg", Package("v3", {{"ZUV_MLP", "m"}}));
  const std::string fifo = huge + ".fifo";
  std::remove(fifo.c_str());                   // left by a run that was stopped
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // without a writer a blocking open never returns
  // 3 GiB is 3221225472 bytes, so the last case below starts a slice exactly at the end of the
  // file, while the 2 GiB slice lies inside it and is refused for its size alone.
  std::filesystem::resize_file(huge, std::uintmax_t{3} << 30);  // sparse
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  ZuvResMngr reader;
  const struct {
    std::string path;
    int code;
  } cases[] = {{::testing::TempDir(), 600100},
               {"/dev/zero", 600100},
               {fifo, 600100},
               {"fo|/dev/zero|0|4096", 600100},
               {huge, 600101},
               {"fo|" + huge + "|0|2147483648", 600101},
               {"fo|" + huge + "|3221225472|1", 600102}};
  for (const auto& c : cases) EXPECT_EQ(reader.loadRes(c.path), c.code) << c.path;
  EXPECT_FALSE(reader.loaded());
  // The size limit applies to the slice and not to the file around it.
  EXPECT_EQ(reader.loadRes("fo|" + huge + "|0|300"), 0);  // the head of the file is a whole package
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is a peak that never falls, so even a large buffer that was freed again would show
  // up here.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // kilobytes
  std::remove(fifo.c_str());
  std::remove(huge.c_str());
}

}  // namespace
}  // namespace qel::api
