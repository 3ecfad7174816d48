/*
 * Drives the engine over fake modules that record their steps in one shared world, so that call
 * order, reference counts and delivered texts can be compared exactly. A typical test initialises
 * the engine, registers resources with the fake manager, creates and starts an instance, and
 * writes zeroed audio in 320-byte chunks. Since the audio is silent, a script chooses the decoded
 * frame that yields a wake-up, whose text then goes to callbacks, result slots and the voiceprint
 * module. The world, CFG_ZUV and the engine pointer are process-wide, so the fixture resets them
 * around each test. Tests of the text helpers and dump files need no engine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fixtures/alloc_counter.h"
#include "tests/zuv/base/logged.h"
#include "tests/zuv/base/test_files.h"
#include "tests/zuv/w_zuv/fake_modules.h"
#include "zuv/include/util/cfg_zuv.h"
#include "zuv/include/zuv_interface.h"
#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_zuv/zuv_inst.h"

namespace {

using fake::world;

// The trace after the first occurrence of `step`.
std::vector<std::string> After(const std::string& step) {
  // Only the first occurrence counts, so a test that repeats a step must clear the trace between
  // rounds or it would get the earlier round's steps. A step that never ran gives an empty list,
  // which cannot match an expected undo list.
  const auto& t = world().trace;
  auto it = std::find(t.begin(), t.end(), step);
  return it == t.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, t.end());
}

// Common ground of the engine tests. CFG_ZUV goes back to its defaults both before and after each
// test, so a parameter set in one cannot reach the next.
class Engine : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset_world();
    *CFG_ZUV::get_inst() = CFG_ZUV();
    // The file is written here, before the test body runs, so a derived fixture must fill
    // zuv_section_ in its constructor.
    cfg_ = dir_.write("zuv_g.cfg", "[zuv]\n" + zuv_section_);
  }
  void TearDown() override {
    // Initialisation is counted, so a single release may leave the engine up. The loop releases
    // until the global pointer is null or a release is refused, which also covers a test that has
    // already torn the engine down.
    while (mgr_ != nullptr && ZUV::pGlobalZuvMgr != nullptr && wZuvUninitialize(mgr_) == 0 &&
           ZUV::pGlobalZuvMgr != nullptr) {
    }
    *CFG_ZUV::get_inst() = CFG_ZUV();
  }
  int Init() { return ZUV::EngineInitialize(&mgr_, cfg_.c_str(), fake::modules()); }
  // Loads the resources of mode 0: a keyword, a filler and an acoustic model.
  std::vector<ZUV_RES_SET> Mode0Resources() {
    // The ids and types registered here must match the list returned below, since a start looks
    // its resources up by them.
    fake::res_mgr()->add(1, "ZUV_KEYWORD");
    fake::res_mgr()->add(2, "ZUV_FILLER");
    fake::res_mgr()->add(3, "ZUV_MLP");
    return {{1, "ZUV_KEYWORD"}, {2, "ZUV_FILLER"}, {3, "ZUV_MLP"}};
  }
  // Sums the counts over all links of the fake manager: 3 while a mode 0 instance runs, 0 once
  // everything has been given back.
  int RefCounts() {
    int n = 0;
    for (auto& l : fake::res_mgr()->links) n += l->get_ref_count();
    return n;
  }
  static void WriteChunks(ZuvInstBase* inst, int chunks) {
    // One chunk is 320 bytes, that is 160 samples of 16 bits or 10 ms. A failing ASSERT leaves
    // only this helper, not the test that called it.
    std::vector<char> pcm(320, 0);
    for (int i = 0; i < chunks; ++i) ASSERT_EQ(inst->wZuvWrite(pcm.data(), 320, 0), 0);
  }

  zuv_test::ScratchDir dir_{"engine"};
  std::string zuv_section_;
  std::string cfg_;
  ZuvInterface* mgr_ = nullptr;
};

TEST_F(Engine, InitialisationIsCountedAndTornDownByTheLastRelease) {
  ASSERT_EQ(Init(), 0);
  ZuvInterface* second = nullptr;
  ASSERT_EQ(ZUV::EngineInitialize(&second, cfg_.c_str(), fake::modules()), 0);
  EXPECT_EQ(second, mgr_);
  // The second initialisation returned the same manager and only raised the count; no module was
  // initialised again.
  EXPECT_EQ(std::count(world().trace.begin(), world().trace.end(), "fea.init"), 1);
  EXPECT_EQ(wZuvUninitialize(mgr_), 0);
  EXPECT_NE(ZUV::pGlobalZuvMgr, nullptr);
  // A null handle must not lower the count: the release after it is still the one that tears the
  // engine down.
  EXPECT_EQ(wZuvUninitialize(nullptr), WZUV_ERROR_NULL_HANDLE);
  world().trace.clear();
  EXPECT_EQ(wZuvUninitialize(mgr_), 0);
  EXPECT_EQ(ZUV::pGlobalZuvMgr, nullptr);
  // The modules go down in the reverse of their initialisation order, and the resource manager
  // last because it is destroyed after the modules that may use its resources.
  EXPECT_EQ(world().trace, (std::vector<std::string>{"dec.uninit", "vpr.uninit", "vad.uninit", "fea.uninit",
                                                     "res.destroy"}));
  EXPECT_EQ(wZuvUninitialize(mgr_), WZUV_ERROR_NULL_HANDLE);
  mgr_ = nullptr;
}

// A later initialisation and a release that leaves the engine up trace their scope and the count's.
TEST_F(Engine, InitialisationAndTheCountAreTraced) {
  ASSERT_EQ(Init(), 0);
  if (sglog_started()) sglog_close();  // the first initialisation opened the log of its own file
  ZuvInterface* second = nullptr;
  const std::string log = zuv_test::Logged([&] {
    ASSERT_EQ(ZUV::EngineInitialize(&second, cfg_.c_str(), fake::modules()), 0);
    ASSERT_EQ(wZuvUninitialize(second), 0);
  });
  // The count's scope lies inside that of the initialisation, while a release that leaves the
  // engine up traces the count alone.
  const std::vector<std::string> want = {"wZuvInitialize | enter.",    "increase_refcount | enter.",
                                         "increase_refcount | leave.", "wZuvInitialize | leave.",
                                         "decrease_refcount | enter.", "decrease_refcount | leave."};
  EXPECT_EQ(zuv_test::Traces(log), want) << log;
}

TEST_F(Engine, EachInitialisationStepFailingIsUndoneInReverseAndARetryWorks) {
  const struct {
    const char* step;
    int code;
    // The step that failed is undone as well, apart from res.create, which left no manager to
    // destroy. The codes differ too: fea and vpr pass on the module's 777, the other three give
    // WZUV_ERROR_NULL_HANDLE.
    std::vector<std::string> undo;
  } cases[] = {
      {"fea.init", 777, {"fea.uninit"}},
      {"res.create", WZUV_ERROR_NULL_HANDLE, {"fea.uninit"}},
      {"vad.init", WZUV_ERROR_NULL_HANDLE, {"vad.uninit", "res.destroy", "fea.uninit"}},
      {"vpr.init", 777, {"vpr.uninit", "vad.uninit", "res.destroy", "fea.uninit"}},
      {"dec.init",
       WZUV_ERROR_NULL_HANDLE,
       {"dec.uninit", "vpr.uninit", "vad.uninit", "res.destroy", "fea.uninit"}},
  };
  for (const auto& c : cases) {
    fake::reset_world();
    // The failure has to strike once only, because the retry below runs without clearing it.
    world().fail = c.step;
    EXPECT_EQ(Init(), c.code) << c.step;
    EXPECT_EQ(mgr_, nullptr);
    EXPECT_EQ(After(c.step), c.undo) << c.step;
    ASSERT_EQ(Init(), 0) << c.step;  // the retry starts from the beginning
    ASSERT_EQ(wZuvUninitialize(mgr_), 0);
    mgr_ = nullptr;
  }
  ZUV::ModuleSet partial = fake::modules();
  // The decoder is required: without it the initialisation is refused and no manager is handed
  // out, unlike the voiceprint module in the next test.
  partial.dec = {};  // a module that is not linked
  EXPECT_EQ(ZUV::EngineInitialize(&mgr_, cfg_.c_str(), partial), WZUV_ERROR_NOT_INIT);
  EXPECT_EQ(mgr_, nullptr);
}

TEST_F(Engine, WithoutTheVoiceprintModuleOnlyWakeUpRuns) {
  ZUV::ModuleSet modules = fake::modules();
  // An empty voiceprint module does not stop the initialisation. Its absence shows only when it is
  // needed, at a start in mode 1 or on a wvpr_ parameter, and both then give WZUV_ERROR_NOT_INIT.
  modules.vpr = {};
  ASSERT_EQ(ZUV::EngineInitialize(&mgr_, cfg_.c_str(), modules), 0);
  auto res = Mode0Resources();
  ZuvInstBase* inst = nullptr;
  ASSERT_EQ(mgr_->wZuvCreate(&inst), 0);
  ASSERT_EQ(inst->wZuvStart(res.data(), 3), 0);
  // The mode cannot be changed on a started instance, so the stop has to come before the
  // parameter.
  ASSERT_EQ(inst->wZuvStop(), 0);
  ASSERT_EQ(inst->wZuvSetParameter("wzuv_param_mode", "1"), 0);
  EXPECT_EQ(inst->wZuvStart(res.data(), 3), WZUV_ERROR_NOT_INIT);
  EXPECT_EQ(inst->wZuvSetParameter("wvpr_param_cmn", "1"), WZUV_ERROR_NOT_INIT);
  mgr_->wZuvDestroy(inst);
}

TEST_F(Engine, AnInstanceWhoseConstructionFailsIsNotHandedOut) {
  ASSERT_EQ(Init(), 0);
  for (const char* step : {"aes.create", "vad.create", "fea.create", "vpr.create", "dec.create"}) {
    world().fail = step;
    // A pointer that is not null shows that the failing call writes null itself instead of leaving
    // the argument untouched. It is never dereferenced.
    ZuvInstBase* inst = reinterpret_cast<ZuvInstBase*>(0x1);
    EXPECT_EQ(mgr_->wZuvCreate(&inst), 777) << step;
    EXPECT_EQ(inst, nullptr);
    // The parts created before the failing one must be gone as well, not just the instance.
    EXPECT_EQ(world().live_instances, 0) << step;
  }
}

TEST_F(Engine, EachStartStepFailingIsUndoneInReverseAndARetryWorks) {
  // Voice activity detection and mode 1 are both switched on so that a start passes through all
  // four modules; otherwise vad.start or vpr.start would not be reached.
  CFG_ZUV::get_inst()->set_para_value("wzuv_param_bVadOn", "1");
  CFG_ZUV::get_inst()->set_para_value("wzuv_param_mode", "1");
  ASSERT_EQ(Init(), 0);
  auto res = Mode0Resources();
  fake::res_mgr()->add(4, "ZUV_VID");
  fake::res_mgr()->add(5, "ZUV_IVECTOR");
  res.push_back({4, "ZUV_VID"});
  res.push_back({5, "ZUV_IVECTOR"});
  ZuvInstBase* inst = nullptr;
  ASSERT_EQ(mgr_->wZuvCreate(&inst), 0);
  const struct {
    const char* step;
    std::vector<std::string> undo;
  } cases[] = {
      {"vad.start", {"vad.stop"}},
      {"fea.start", {"fea.stop", "vad.stop"}},
      {"dec.start", {"dec.stop", "fea.stop", "vad.stop"}},
      {"vpr.start", {"vpr.stop", "dec.stop", "fea.stop", "vad.stop"}},
  };
  for (const auto& c : cases) {
    // After looks for the first occurrence, so the steps of the previous round have to go.
    world().trace.clear();
    world().fail = c.step;
    EXPECT_EQ(inst->wZuvStart(res.data(), int(res.size())), 777) << c.step;
    EXPECT_EQ(After(c.step), c.undo) << c.step;
    EXPECT_EQ(RefCounts(), 0) << c.step;  // the references are given back too
  }
  // Id 1 exists and id 9 does not, so a reference already taken on the first must be returned when
  // the second is not found.
  ZUV_RES_SET missing[] = {{1, "ZUV_KEYWORD"}, {9, "ZUV_FILLER"}};
  EXPECT_EQ(inst->wZuvStart(missing, 2), WZUV_ERROR_RES_FAIL);
  EXPECT_EQ(RefCounts(), 0);
  ASSERT_EQ(inst->wZuvStart(res.data(), int(res.size())), 0);
  // One reference for each of the five resources. The refused second start must add none, or the
  // count after the stop would not be 0.
  EXPECT_EQ(RefCounts(), 5);
  EXPECT_EQ(inst->wZuvStart(res.data(), int(res.size())), WZUV_ERROR_ALREADY_START);
  ASSERT_EQ(inst->wZuvStop(), 0);
  EXPECT_EQ(RefCounts(), 0);
  EXPECT_EQ(mgr_->wZuvDestroy(inst), 0);
}

TEST_F(Engine, ModeAndResourceCountsAreCheckedAtStart) {
  ASSERT_EQ(Init(), 0);
  auto res = Mode0Resources();
  ZuvInstBase* inst = nullptr;
  ASSERT_EQ(mgr_->wZuvCreate(&inst), 0);
  // The count of 2 hides the third entry, the ZUV_MLP, from the start.
  EXPECT_EQ(inst->wZuvStart(res.data(), 2), WZUV_ERROR_INVALID_PARA);  // no acoustic model
  // Setting the mode does not check its range; the value 7 is refused only when the instance
  // starts.
  ASSERT_EQ(inst->wZuvSetParameter("wzuv_param_mode", "7"), 0);
  EXPECT_EQ(inst->wZuvStart(res.data(), 3), WZUV_ERROR_INVALID_PARA_VALUE);
  ASSERT_EQ(inst->wZuvSetParameter("wzuv_param_mode", "0"), 0);
  fake::res_mgr()->add(6, "WFST");
  fake::res_mgr()->add(7, "WFST");
  // Here the WFST net takes the place of the filler. Two of them are one too many, and a single
  // one passes the count but still needs its map.
  ZUV_RES_SET two_wfst[] = {{1, "ZUV_KEYWORD"}, {3, "ZUV_MLP"}, {6, "WFST"}, {7, "WFST"}};
  EXPECT_EQ(inst->wZuvStart(two_wfst, 4), WZUV_ERROR_INVALID_PARA);
  ZUV_RES_SET one_wfst[] = {{1, "ZUV_KEYWORD"}, {3, "ZUV_MLP"}, {6, "WFST"}};
  EXPECT_EQ(inst->wZuvStart(one_wfst, 3), WZUV_ERROR_RES_EMPTY);  // a WFST net without its map
  // None of the four refused starts may keep a reference.
  EXPECT_EQ(RefCounts(), 0);
  mgr_->wZuvDestroy(inst);
}

TEST_F(Engine, DestroyingAStartedInstanceGivesItsResourcesBack) {
  ASSERT_EQ(Init(), 0);
  auto res = Mode0Resources();
  ZuvInstBase* inst = nullptr;
  ASSERT_EQ(mgr_->wZuvCreate(&inst), 0);
  ASSERT_EQ(inst->wZuvStart(res.data(), 3), 0);
  EXPECT_EQ(RefCounts(), 3);
  // The instance is destroyed while still started, so the destruction has to do what a stop would
  // have done.
  mgr_->wZuvDestroy(inst);
  EXPECT_EQ(RefCounts(), 0);
  EXPECT_EQ(world().live_instances, 0);
}

TEST_F(Engine, StartStopCyclesLeakNothingAndTheWarmRoadAllocatesNothing) {
  ASSERT_EQ(Init(), 0);
  auto res = Mode0Resources();
  ZuvInstBase* inst = nullptr;
  ASSERT_EQ(mgr_->wZuvCreate(&inst), 0);
  // Recording is off because a growing trace would allocate and be counted against the engine.
  world().record = false;
  // 1000 is no multiple of 320, so writes keep leaving a rest to carry over. The 20 writes of a
  // cycle make 20000 bytes, or 62 chunks and 160 bytes, and the closing write has to flush those.
  std::vector<char> pcm(1000, 0);
  auto cycle = [&] {
    ASSERT_EQ(inst->wZuvStart(res.data(), 3), 0);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(inst->wZuvWrite(pcm.data(), int(pcm.size()), 0), 0);
    ASSERT_EQ(inst->wZuvWrite(pcm.data(), 0, 1), 0);
    ASSERT_EQ(inst->wZuvStop(), 0);
  };
  // The first cycles let reusable buffers grow to their final size, so that the measurement starts
  // from a settled state.
  for (int i = 0; i < 5; ++i) cycle();
  world().trace.clear();
  world().trace.reserve(4096);
  // Allocations less releases gives the blocks held. Blocks that come and go within a cycle cancel
  // out, and only a leak moves the number.
  const long held = qel::test::Allocations() - qel::test::Releases();
  for (int i = 0; i < 50; ++i) cycle();
  EXPECT_EQ(qel::test::Allocations() - qel::test::Releases(), held);
  EXPECT_EQ(RefCounts(), 0);

  ASSERT_EQ(inst->wZuvStart(res.data(), 3), 0);
  for (int i = 0; i < 20; ++i) inst->wZuvWrite(pcm.data(), int(pcm.size()), 0);
  // This counts allocations alone, so even one that is freed at once would fail the test. The 20
  // writes before it warm the instance up after its start.
  const long before = qel::test::Allocations();
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(inst->wZuvWrite(pcm.data(), int(pcm.size()), 0), 0);
  EXPECT_EQ(qel::test::Allocations(), before);
  ASSERT_EQ(inst->wZuvStop(), 0);
  mgr_->wZuvDestroy(inst);
}

TEST_F(Engine, ChunksAreCutFromAnyWriteSizes) {
  ASSERT_EQ(Init(), 0);
  auto res = Mode0Resources();
  ZuvInstBase* inst = nullptr;
  ASSERT_EQ(mgr_->wZuvCreate(&inst), 0);
  ASSERT_EQ(inst->wZuvStart(res.data(), 3), 0);
  std::vector<char> pcm(1000, 0);
  // 1000 = 3 * 320 + 40, and the next 280 bytes bring the kept 40 to exactly one more chunk.
  ASSERT_EQ(inst->wZuvWrite(pcm.data(), 1000, 0), 0);  // three chunks, 40 bytes kept
  EXPECT_EQ(world().events.size(), 3u);
  ASSERT_EQ(inst->wZuvWrite(pcm.data(), 280, 0), 0);  // completes the fourth
  EXPECT_EQ(world().events.size(), 4u);
  ASSERT_EQ(inst->wZuvWrite(pcm.data(), 100, 0), 0);
  ASSERT_EQ(inst->wZuvWrite(pcm.data(), 0, 1), 0);  // the 100 bytes go as one short chunk
  EXPECT_EQ(world().events.size(), 5u);
  // With no data and no end flag there is nothing to do, and the null pointer is refused; the
  // closing write above also had length 0 but set the flag.
  EXPECT_EQ(inst->wZuvWrite(nullptr, 0, 0), WZUV_ERROR_NULL_HANDLE);
  ASSERT_EQ(inst->wZuvStop(), 0);
  EXPECT_EQ(inst->wZuvWrite(pcm.data(), 320, 0), WZUV_ERROR_NOT_START);
  mgr_->wZuvDestroy(inst);
}

TEST_F(Engine, CallbacksAndResultSlots) {
  ASSERT_EQ(Init(), 0);
  auto res = Mode0Resources();
  ZuvInstBase* inst = nullptr;
  ASSERT_EQ(mgr_->wZuvCreate(&inst), 0);
  // The callback is a plain function pointer, so its lambda cannot capture; a static can be used
  // without capturing. It outlives the test, hence the clear.
  static std::vector<std::string> got;
  got.clear();
  auto cb = [](void* user, const char* text) {
    got.push_back(std::string(static_cast<const char*>(user)) + ":" + text);
    return 0;
  };
  // The engine hands this pointer back with each call, so the array has to live as long as the
  // registration.
  char tag[] = "wake";
  ASSERT_EQ(inst->wZuvRegisterCallBacks("func_wake_up", cb, tag), 0);
  EXPECT_EQ(inst->wZuvRegisterCallBacks("func_nothing", cb, tag), WZUV_ERROR_INVALID_PARA);
  EXPECT_EQ(inst->wZuvRegisterCallBacks("func_wake_up", nullptr, tag), WZUV_ERROR_NULL_HANDLE);
  // The script sees the decoded frames and returns pairs of result kind and text; here frame 10
  // yields one wake-up and the others nothing.
  world().script = [](const fake::DecodedFrame& f, int) {
    std::vector<std::pair<int, std::string>> r;
    if (f.number == 10) r.push_back({kDecWakeUp, "{\"rlt\":[{\"istart\":2,\"iduration\":8}]}"});
    return r;
  };
  ASSERT_EQ(inst->wZuvStart(res.data(), 3), 0);
  WriteChunks(inst, 20);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "wake:{\"rlt\":[{\"istart\":2,\"iduration\":8}]}");
  char buf[64];
  int n = -1;
  // The text needs 37 bytes with its terminator. The refused call must leave the result in its
  // slot, because the next call still gets it.
  EXPECT_EQ(inst->wZuvGetResult("rlt_wake_up", buf, 36, n), WZUV_ERROR_BUFFER_SMALL);  // 36 = its length
  EXPECT_EQ(inst->wZuvGetResult("rlt_wake_up", buf, sizeof buf, n), 0);
  EXPECT_EQ(n, 36);
  // Reading empties the slot: the second read succeeds with length 0 and an empty string.
  EXPECT_EQ(inst->wZuvGetResult("rlt_wake_up", buf, sizeof buf, n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(inst->wZuvGetResult("rlt_other", buf, sizeof buf, n), WZUV_ERROR_INVALID_PARA);
  EXPECT_EQ(inst->wZuvSetParameter("wzuv_param_mode", "1"), WZUV_ERROR_ALREADY_START);
  ASSERT_EQ(inst->wZuvStop(), 0);
  // The stop delivered the decoder's state text.
  EXPECT_EQ(inst->wZuvGetResult("rlt_dec_state", buf, sizeof buf, n), 0);
  EXPECT_STREQ(buf, "{\"state\":1}");
  ASSERT_EQ(inst->wZuvUnRegisterCallBacks("func_wake_up"), 0);
  // An instance does not accept this resource parameter, and a single-channel instance has no
  // sound location to give.
  EXPECT_EQ(inst->wZuvSetParameter("wres_param_is_calc_md5", "1"), WZUV_ERROR_INVALID_PARA);
  EXPECT_EQ(inst->wZuvGetParameter("wzuv_param_soundlocation", buf, sizeof buf), WZUV_ERROR_INVALID_PARA);
  ASSERT_EQ(inst->wZuvSetParameter("wzuv_param_nChannel", "2"), 0);
  ASSERT_EQ(inst->wZuvStart(res.data(), 3), 0);  // still single-channel: the layout is fixed at creation
  ASSERT_EQ(inst->wZuvWrite(buf, 320, 0), 0);
  ASSERT_EQ(inst->wZuvStop(), 0);
  ASSERT_EQ(inst->wZuvGetParameter("wzuv_param_nChannel", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "1");  // the stop brought the process-wide value back
  mgr_->wZuvDestroy(inst);
}

TEST_F(Engine, ManagerRoutesProcessWideParameters) {
  ASSERT_EQ(Init(), 0);
  // The engine's parameter is passed on to the feature module under that module's own name.
  EXPECT_EQ(mgr_->wZuvSetParam("wzuv_param_nChannel", "2"), 0);
  EXPECT_EQ(world().fea_params.back(), "wfea_param_nChannel=2");
  // The version can be read but not set.
  EXPECT_EQ(mgr_->wZuvSetParam("wzuv_param_version", "1"), WZUV_ERROR_INVALID_PARA);
  char buf[32];
  EXPECT_EQ(mgr_->wZuvGetParam("wzuv_param_version", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "3.17.7.0");
  EXPECT_EQ(mgr_->wZuvSetParam("wvad_param_nEndGap", "10"), WZUV_ERROR_INVALID_PARA);
  // A known name with a value that does not parse gets a different code from a name that is
  // refused.
  EXPECT_EQ(mgr_->wZuvSetParam("wzuv_param_mode", "x"), WZUV_ERROR_INVALID_PARA_VALUE);
  // Rewinding after a wake-up re-feeds earlier frames, so this switch also makes the feature
  // module store its history.
  EXPECT_EQ(mgr_->wZuvSetParam("wzuv_param_bResetMlpWhenWake", "1"), 0);
  EXPECT_EQ(world().fea_params.back(), "wfea_param_bStoreHistory=true");
  ZUV_RES_SET kw{1, "ZUV_KEYWORD"};
  EXPECT_EQ(mgr_->wZuvResourceAdd(kw, "x", ZUV_RES_LOCATION(2), 1, nullptr, 0, 0), WZUV_ERROR_INVALID_PARA);
  EXPECT_EQ(mgr_->wZuvResourceUpdate(kw, "x", 1, nullptr, 0), WZUV_ERROR_NOT_SUPPORT);
}

TEST_F(Engine, MultichannelWritesMustHoldOneFramePerChannel) {
  // The channel count must be set before the instance is created, since its layout is fixed then.
  CFG_ZUV::get_inst()->set_para_value("wzuv_param_nChannel", "2");
  ASSERT_EQ(Init(), 0);
  auto res = Mode0Resources();
  ZuvInstBase* inst = nullptr;
  ASSERT_EQ(mgr_->wZuvCreate(&inst), 0);
  ASSERT_EQ(inst->wZuvStart(res.data(), 3), 0);
  std::vector<char> pcm(1280, 0);
  // Two channels of 320 bytes make 640. Unlike single-channel audio, other sizes are not cut or
  // kept: half a write and a double one are both refused.
  EXPECT_EQ(inst->wZuvWrite(pcm.data(), 640, 0), 0);
  EXPECT_EQ(inst->wZuvWrite(pcm.data(), 320, 0), WZUV_ERROR_DATA_SIZE);
  EXPECT_EQ(inst->wZuvWrite(pcm.data(), 1280, 0), WZUV_ERROR_DATA_SIZE);
  // The buffer starts with another digit, so reading "0" proves that the call wrote it.
  char buf[16] = "7";
  EXPECT_EQ(inst->wZuvGetParameter("wzuv_param_soundlocation", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "0");
  ASSERT_EQ(inst->wZuvStop(), 0);
  mgr_->wZuvDestroy(inst);
}

TEST_F(Engine, MultitaskPassRunsAfterAPreWakeupAndExpires) {
  CFG_ZUV::get_inst()->set_para_value("wzuv_param_bUseMultitask", "1");
  CFG_ZUV::get_inst()->set_para_value("wzuv_param_nMultitaskExpireLimit", "100");
  ASSERT_EQ(Init(), 0);
  auto res = Mode0Resources();
  ZuvInstBase* inst = nullptr;
  ASSERT_EQ(mgr_->wZuvCreate(&inst), 0);
  static std::vector<std::string> pre;
  pre.clear();
  inst->wZuvRegisterCallBacks(
      "func_pre_wakeup", [](void*, const char* t) { return pre.push_back(t), 0; }, nullptr);
  world().script = [](const fake::DecodedFrame& f, int) {
    std::vector<std::pair<int, std::string>> r;
    // Start 20 and duration 30 place the end of the keyword at frame 50, the frame that reports
    // it.
    if (f.number == 50) r.push_back({kDecPreWakeup, "{\"rlt\":[{\"istart\":20,\"iduration\":30}]}"});
    return r;
  };
  ASSERT_EQ(inst->wZuvStart(res.data(), 3), 0);
  // Clearing after the start keeps the steps of the start itself out of the counts below.
  world().trace.clear();
  WriteChunks(inst, 60);
  // Without the two levels the pre-wake-up reaches the host, and the second head takes over.
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_NE(pre[0].find(",\"startOffset\":0}]}"), std::string::npos);
  EXPECT_GE(std::count(world().trace.begin(), world().trace.end(), "dec.to_multitask"), 1);
  EXPECT_GE(std::count(world().trace.begin(), world().trace.end(), "fea.head2"), 1);
  // After 60 chunks the pass is only about 10 frames old, well under the limit of 100, so it must
  // still be running.
  EXPECT_EQ(std::count(world().trace.begin(), world().trace.end(), "dec.from_multitask"), 0);
  // More than 100 main frames without a wake-up end the pass, and the model returns to its main head.
  WriteChunks(inst, 150);
  // The 150 further chunks carry the pass beyond 100 frames, and the return must happen exactly
  // once, not again with each later frame.
  EXPECT_EQ(std::count(world().trace.begin(), world().trace.end(), "dec.from_multitask"), 1);
  EXPECT_EQ(std::count(world().trace.begin(), world().trace.end(), "fea.head1"), 1);
  ASSERT_EQ(inst->wZuvStop(), 0);
  mgr_->wZuvDestroy(inst);
}

// A speech update learns decoder states from the enrolment audio: a temporary instance decodes it with
// the filler decoder alone, and its state text, not the audio, reaches the resource.
TEST_F(Engine, SpeechUpdatesHandTheFillerDecodersStateTextToTheResource) {
  ASSERT_EQ(Init(), 0);
  fake::res_mgr()->add(2, "ZUV_FILLER");
  fake::res_mgr()->add(3, "ZUV_MLP");
  fake::res_mgr()->add(6, "ZUV_SPEECH");
  // No keyword resource is among the dependencies: the filler and the acoustic model are enough
  // for the temporary instance.
  const ZUV_RES_SET speech{6, "ZUV_SPEECH"}, deps[] = {{2, "ZUV_FILLER"}, {3, "ZUV_MLP"}};
  std::vector<char> pcm(3200 + 100, 0);  // ten whole writes and a short one
  world().dec_state = "0,12,w\n3,40,w\n";
  ASSERT_EQ(mgr_->wZuvResourceUpdate(speech, pcm.data(), unsigned(pcm.size()), deps, 2), 0);
  EXPECT_EQ(world().dec_params,
            (std::vector<std::string>{"wdec_param_bFillerDec=true", "wdec_param_sid=register_wav"}));
  // 3300 bytes are ten chunks of 320 and a rest of 100, which still counts as a frame, hence 11.
  EXPECT_EQ(world().decoded.size(), 11u);  // every 10 ms of the audio, the short rest at the end
  EXPECT_EQ(fake::res_mgr()->updates, (std::vector<std::string>{"ZUV_SPEECH 6: 0,12,w\n3,40,w\n (2)"}));
  EXPECT_EQ(RefCounts(), 0);  // the temporary instance is gone
  // Audio after which the decoder holds no state text changes nothing.
  world().dec_state.clear();
  EXPECT_EQ(mgr_->wZuvResourceUpdate(speech, pcm.data(), unsigned(pcm.size()), deps, 2),
            WZUV_ERROR_NO_RESULT);
  EXPECT_EQ(fake::res_mgr()->updates.size(), 1u);
}

// Mode 1 with a voiceprint model: the model is bound with the wake-up resources and identifies at each
// wake-up, over the frames up to it.
class ModeOne : public Engine {
 protected:
  // Starts a mode 1 instance whose voiceprint model follows vpr_type: 0 takes a ZUV_VID, another
  // value a speaker network. The checks are EXPECTs because ASSERT cannot be used in a function
  // that returns a value.
  ZuvInstBase* Start(int vpr_type) {
    CFG_ZUV::get_inst()->set_para_value("wzuv_param_mode", "1");
    world().vpr_type = vpr_type;
    EXPECT_EQ(Init(), 0);
    auto res = Mode0Resources();
    const char* net = vpr_type != 0 ? "ZUV_VPR_MLP" : "ZUV_VID";
    fake::res_mgr()->add(4, net);
    fake::res_mgr()->add(5, "ZUV_IVECTOR");
    res.push_back({4, ""});
    // The type is a fixed array inside the resource entry, so the name chosen at run time is
    // copied in with its bound.
    std::snprintf(res.back().type, sizeof res.back().type, "%s", net);
    res.push_back({5, "ZUV_IVECTOR"});
    ZuvInstBase* inst = nullptr;
    EXPECT_EQ(mgr_->wZuvCreate(&inst), 0);
    got_.clear();
    // Both callbacks write to one list, so the order between wake-ups and voiceprint results can
    // be checked. Index 5 is the first letter after "func_": 'w' selects the tag "wake ",
    // otherwise it is "vpr ".
    for (const char* cb : {"func_wake_up", "func_vpr_rlt"})
      inst->wZuvRegisterCallBacks(
          cb,
          [](void* user, const char* t) {
            return got_.push_back(std::string(static_cast<const char*>(user)) + t), 0;
          },
          const_cast<char*>(cb[5] == 'w' ? "wake " : "vpr "));
    EXPECT_EQ(inst->wZuvStart(res.data(), int(res.size())), 0);
    return inst;
  }
  static std::vector<std::string> got_;
};
std::vector<std::string> ModeOne::got_;

TEST_F(ModeOne, ASpeakerNetworkGetsEveryFrontFrameUpToTheWakeUp) {
  for (int type : {1, 4}) {
    SCOPED_TRACE(type);
    // Each round needs a clean world and a new engine, because Start sets the network type before
    // it initialises.
    fake::reset_world();
    world().script = [](const fake::DecodedFrame& f, int) {
      std::vector<std::pair<int, std::string>> r;
      if (f.number == 10)
        r.push_back({kDecWakeUp, "{\"rlt\":[{\"istart\":2,\"iduration\":8,\"keyword\":\"A\"}]}"});
      return r;
    };
    ZuvInstBase* inst = Start(type);
    WriteChunks(inst, 20);
    ASSERT_EQ(world().vpr_flushes.size(), 1u);
    // Frames 0 to 11 had left the model when frame 10 was decoded; each came once, in order.
    ASSERT_GE(world().vpr_fronts.size(), 12u);
    // Comparing each entry with its own index rules out gaps, repeats and disorder in one check.
    for (std::size_t i = 0; i < world().vpr_fronts.size(); ++i) EXPECT_EQ(world().vpr_fronts[i], int(i));
    EXPECT_EQ(got_, (std::vector<std::string>{
                        "wake {\"rlt\":[{\"istart\":2,\"iduration\":8,\"keyword\":\"A\"}]}",
                        "vpr vpr of {\"rlt\":[{\"istart\":2,\"iduration\":8,\"keyword\":\"A\"}]}"}));
    ASSERT_EQ(inst->wZuvStop(), 0);
    mgr_->wZuvDestroy(inst);
    // The release lets the next round initialise again. After the last round mgr_ is not null, but
    // TearDown stops at the global pointer, which is.
    ASSERT_EQ(wZuvUninitialize(mgr_), 0);
  }
}

// The rewind after a wake-up decodes again, into the text buffer that held the wake-up: the voiceprint
// must still be flushed with its own wake-up's text, and its result follow that wake-up.
TEST_F(ModeOne, EachVoiceprintResultBelongsToItsOwnWakeUpWhateverTheRewindDecodes) {
  // This has to be set before Start, which initialises the engine and creates the instance.
  CFG_ZUV::get_inst()->set_para_value("wzuv_param_bResetMlpWhenWake", "1");
  const std::string a = "{\"rlt\":[{\"istart\":2,\"iduration\":1,\"keyword\":\"A\"}]}";
  const std::string b = "{\"rlt\":[{\"istart\":100,\"iduration\":1,\"keyword\":\"B\"}]}";
  // The script lambda captures nothing and reaches the two texts as statics.
  static std::string wa, wb;
  wa = a, wb = b;
  // Frame 10 is decoded at the 12th chunk: the rewind re-feeds 12 - 2 - 1 - 7 = 2 frames, and the first
  // of them (frame 10 again) wakes with another keyword.
  world().script = [](const fake::DecodedFrame& f, int) {
    std::vector<std::pair<int, std::string>> r;
    // The re-fed frame 10 gets the other keyword, so a text taken from the wrong wake-up would
    // show. By the same sum as above, the second text gives 12 - 100 - 1 - 7 = -96, so it re-feeds
    // nothing and the test cannot loop.
    if (f.number == 10) r.push_back({kDecWakeUp, f.refed ? wb : wa});
    return r;
  };
  ZuvInstBase* inst = Start(0);
  WriteChunks(inst, 12);
  // Just the first wake-up rewinds, re-feeding the frame two back and then the frame one back.
  EXPECT_EQ(world().rewrites, (std::vector<int>{2, 1}));
  // If the first flush read the shared text buffer after the rewind, it would get the second
  // wake-up's text here.
  EXPECT_EQ(world().vpr_flushes, (std::vector<std::string>{a, b}));
  EXPECT_EQ(got_, (std::vector<std::string>{"wake " + a, "vpr vpr of " + a, "wake " + b, "vpr vpr of " + b}));
  ASSERT_EQ(inst->wZuvStop(), 0);
  mgr_->wZuvDestroy(inst);
}

TEST(ResultText, ValuesAndAppendedFields) {
  EXPECT_EQ(ZUV::getValue("{\"rlt\":[{\"istart\":123,\"iduration\":60}]}", "\"istart\":"), 123);
  // A space and quotes around the number are skipped.
  EXPECT_EQ(ZUV::getValue("{\"rlt\":[{\"iduration\": \"60\"}]}", "\"iduration\":"), 60);
  // An absent key gives -1, which cannot be mistaken for a start or duration of 0.
  EXPECT_EQ(ZUV::getValue("{\"rlt\":[{\"x\":1}]}", "\"iduration\":"), -1);
  char text[64] = "{\"rlt\":[{\"a\":1}]}";
  // New fields go in before the closing "}]}", so the text stays well formed. The string overload
  // puts quotes around its value and the number overload does not.
  ZUV::appendResult(text, "bSecondConfirm", "true", sizeof text);
  ZUV::appendResult(text, "startOffset", 389LL, sizeof text);
  EXPECT_STREQ(text, "{\"rlt\":[{\"a\":1,\"bSecondConfirm\":\"true\",\"startOffset\":389}]}");
  char small[24] = "{\"rlt\":[{\"a\":1}]}";
  // The full result would be 17 + 18 = 35 characters. With room for 24 bytes, 23 characters and
  // the terminator remain.
  ZUV::appendResult(small, "startOffset", 389LL, sizeof small);  // cut to the room, never past it
  EXPECT_EQ(std::strlen(small), sizeof small - 1);
}

TEST(Dumps, FilesAreNamedAfterTheSidAndTheHtkHeaderIsBigEndian) {
  zuv_test::ScratchDir dir("dumps");
  // The dumps are written relative to the working directory, so the test moves into a scratch
  // directory and back at its end.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::vector<float> frames(1024 * 40, 0.0f);
  frames[0] = 1.0f;  // 0x3F800000
  // The directory and the extension are dropped: "/tmp/utt1.wav" becomes "utt1" in the file name.
  ZUV::dump_ftrHtk_out("/tmp/utt1.wav", frames.data(), 1024);
  const std::int16_t values[3] = {1, -1, 7};
  ZUV::dump_binMlp_out("/tmp/utt1.wav", values, 3);
  ZUV::dump_mlp_out("", "1 2 \n");
  std::ifstream htk("utt1_ftr_htk.bin", std::ios::binary);
  std::vector<unsigned char> head(16);
  htk.read(reinterpret_cast<char*>(head.data()), 16);
  // The header reads 1024 frames (0x400), a period of 100000 units of 100 ns (0x186A0, or 10 ms),
  // 160 bytes per frame (40 floats) and kind 9, the user-defined one. The last four bytes are the
  // first sample, swapped like the header.
  EXPECT_EQ(head, (std::vector<unsigned char>{0, 0, 4, 0, 0, 1, 0x86, 0xA0, 0, 160, 0, 9, 0x3F, 0x80, 0, 0}));
  EXPECT_EQ(std::filesystem::file_size("utt1_ftr_htk.bin"), 12u + 1024u * 160u);
  EXPECT_EQ(std::filesystem::file_size("mlpDumpOut/utt1_mlp.bin"), 6u);
  // An empty sid is accepted and leaves just the suffix as the name; the file holds the five
  // characters of the text.
  EXPECT_EQ(std::filesystem::file_size("mlpDumpOut/_mlp.txt"), 5u);
  std::filesystem::current_path(cwd);
}

// Two-level wake-up set in the file alone: the history is switched on, a pre-wake-up with "iduration" 60
// at frame counter 500 re-feeds 112 frames, the rest of the batch that held the pre-wake-up is not
// decoded, and the confirming wake-up carries the start offset 389.
class TwoLevel : public Engine {
 protected:
  // The constructor runs before SetUp, which writes this line into the configuration file.
  TwoLevel() { zuv_section_ = "wzuv_param_bUseSecondConfirm = 1\n"; }
};

TEST_F(TwoLevel, ConfiguredFromTheFileAloneReFeedsTheRightFramesAndDecodesNoStaleOne) {
  ASSERT_EQ(Init(), 0);
  // No call sets the history here; the engine must derive it from the two-level switch in the file
  // while it initialises.
  EXPECT_NE(std::find(world().fea_params.begin(), world().fea_params.end(), "wfea_param_bStoreHistory=true"),
            world().fea_params.end());
  auto res = Mode0Resources();
  ZuvInstBase* inst = nullptr;
  ASSERT_EQ(mgr_->wZuvCreate(&inst), 0);
  static std::vector<std::string> wakes, pre;
  wakes.clear();
  pre.clear();
  inst->wZuvRegisterCallBacks(
      "func_wake_up", [](void*, const char* t) { return wakes.push_back(t), 0; }, nullptr);
  inst->wZuvRegisterCallBacks(
      "func_pre_wakeup", [](void*, const char* t) { return pre.push_back(t), 0; }, nullptr);
  // Frames 496..499 are scored together at the 500th chunk; the pre-wake-up comes on frame 497.
  world().script = [](const fake::DecodedFrame& f, int) {
    std::vector<std::pair<int, std::string>> r;
    // The generation tells frames decoded before the switch from those decoded after it, so this
    // fires in the first pass only.
    if (f.generation == 1 && f.number == 497)
      r.push_back({kDecPreWakeup, "{\"rlt\":[{\"istart\":430,\"iduration\":60}]}"});
    // Frame 480 lies within the re-fed range 388 to 499, so the confirmation comes during the
    // re-feed and not from new audio.
    if (f.generation == 2 && f.refed && f.number == 480)
      r.push_back({kDecWakeUp, "{\"rlt\":[{\"istart\":440,\"iduration\":50}]}"});
    return r;
  };
  ASSERT_EQ(inst->wZuvStart(res.data(), 3), 0);
  WriteChunks(inst, 500);
  std::vector<int> expected;
  // Each number is a distance back from the newest frame, so counting down from 112 to 1 feeds the
  // oldest frame first.
  for (int k = 112; k >= 1; --k) expected.push_back(k);
  EXPECT_EQ(world().rewrites, expected);
  // With two levels the pre-wake-up stays inside the engine, whereas the multitask test sees it
  // reach the host.
  EXPECT_TRUE(pre.empty());
  ASSERT_EQ(wakes.size(), 1u);
  const std::string tail = ",\"bSecondConfirm\":\"true\",\"startOffset\":389}]}";
  ASSERT_GE(wakes[0].size(), tail.size());
  EXPECT_EQ(wakes[0].substr(wakes[0].size() - tail.size()), tail);
  // No frame of the first generation was decoded after the switch.
  const auto& d = world().decoded;
  const auto first_new = std::find_if(d.begin(), d.end(), [](const auto& f) { return f.generation > 1; });
  ASSERT_NE(first_new, d.end());
  // Frames 498 and 499 were scored in the same batch as 497 but must be dropped, so 497 is the
  // last one decoded before the switch.
  EXPECT_EQ(std::prev(first_new)->number, 497);
  EXPECT_TRUE(std::none_of(first_new, d.end(), [](const auto& f) { return f.generation == 1; }));
  // The re-fed frames are frames 388..499, oldest first.
  EXPECT_EQ(first_new->number, 388);
  EXPECT_TRUE(first_new->refed);
  ASSERT_EQ(inst->wZuvStop(), 0);
  mgr_->wZuvDestroy(inst);
}

}  // namespace
