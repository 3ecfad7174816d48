// The engine instance with the real voice-activity module and fake other modules.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/zuv/base/test_files.h"
#include "tests/zuv/w_zuv/fake_modules.h"
#include "zuv/include/util/cfg_zuv.h"
#include "zuv/include/zuv_interface.h"
#include "zuv/include/zuv_modules.h"

namespace {

// The voice-activity module holds frames back until it has decided, so the check is on order: the
// begin callback first, then the audio from the pre-roll on, then the end callback.
TEST(EngineVad, SpeechSegmentWithItsPreRollArrivesInsideItsCallbacks) {
  fake::reset_world();
  *CFG_ZUV::get_inst() = CFG_ZUV();
  zuv_test::ScratchDir dir("engine_vad");
  const std::string cfg = dir.write("zuv_g.cfg", "[zuv]\nwzuv_param_bVadOn = 1\n");
  ZUV::ModuleSet modules = fake::modules();
  // The vad table alone is replaced, in member order; fea, dec, vpr, res and aes stay fake, so the
  // audio that gets past the gate is logged by the fake fea write.
  modules.vad = {wZuvVadInitialize,   wZuvVadUninitialize, wZuvVadCreateInst, wZuvVadDestroyInst,
                 wZuvVadSetParameter, wZuvVadGetParameter, wZuvVadStart,      wZuvVadStop,
                 wZuvVadWrite,        wZuvVadFlush,        wZuvVadRead};
  ZuvInterface* mgr = nullptr;
  ASSERT_EQ(ZUV::EngineInitialize(&mgr, cfg.c_str(), modules), 0);
  // The resource manager is created during EngineInitialize, so resources can be added no earlier
  // than here.
  fake::res_mgr()->add(1, "ZUV_KEYWORD");
  fake::res_mgr()->add(2, "ZUV_FILLER");
  fake::res_mgr()->add(3, "ZUV_MLP");
  const ZUV_RES_SET res[] = {{1, "ZUV_KEYWORD"}, {2, "ZUV_FILLER"}, {3, "ZUV_MLP"}};
  ZuvInstBase* inst = nullptr;
  ASSERT_EQ(mgr->wZuvCreate(&inst), 0);
  auto record = [](void*, const char* text) {
    fake::world().events.push_back(text);
    return 0;
  };
  inst->wZuvRegisterCallBacks("func_vad_begin", record, nullptr);
  inst->wZuvRegisterCallBacks("func_vad_end", record, nullptr);
  ASSERT_EQ(inst->wZuvStart(res, 3), 0);
  // Frame k carries 200 + k when loud (mean square above 22026) and -k when quiet.
  for (int k = 0; k < 140; ++k) {
    const bool loud = k >= 20 && k <= 100;
    // A quiet frame peaks at 139 squared, 19321, below the threshold; the weakest loud one is 220
    // squared, 48400.
    std::vector<std::int16_t> frame(160, std::int16_t(loud ? 200 + k : -k));
    ASSERT_EQ(inst->wZuvWrite(reinterpret_cast<const char*>(frame.data()), 320, 0), 0);
  }
  std::vector<std::string> expected = {"{\"rlt\":[\"ibegin\":10]}"};
  // Frames 11 to 19 are quiet pre-roll, 20 to 100 speech, and 101 to 130 the quiet tail before the
  // end is declared.
  for (int k = 11; k <= 130; ++k) {
    char e[16];
    std::snprintf(e, sizeof e, "a%d", k <= 100 && k >= 20 ? 200 + k : -k);
    expected.emplace_back(e);
  }
  expected.push_back("{\"rlt\":[\"iend\":130]}");
  EXPECT_EQ(fake::world().events, expected);
  fake::world().events.clear();
  // The last frame of the 140 is number 139, which the finish event reports.
  ASSERT_EQ(inst->wZuvWrite("", 0, 1), 0);
  EXPECT_EQ(fake::world().events, (std::vector<std::string>{"{\"rlt\":[\"ifinish\":139]}"}));
  ASSERT_EQ(inst->wZuvStop(), 0);
  ASSERT_EQ(mgr->wZuvDestroy(inst), 0);
  ASSERT_EQ(wZuvUninitialize(mgr), 0);
}

}  // namespace
