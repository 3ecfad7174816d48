// The engine's initialisation from several threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/zuv/base/test_files.h"
#include "tests/zuv/w_zuv/fake_modules.h"
#include "zuv/include/util/cfg_zuv.h"
#include "zuv/include/zuv_interface.h"
#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_zuv/zuv_interface_imp.h"

namespace {

using fake::world;

// A second thread initialises while the first one's failed initialisation is being undone: it must
// wait for the whole rollback, and then build a whole engine of its own.
TEST(EngineThreads, AFailedInitialisationIsUndoneWholeBeforeAnotherBegins) {
  fake::reset_world();
  *CFG_ZUV::get_inst() = CFG_ZUV();
  const zuv_test::ScratchDir dir{"engine_threads"};
  const std::string cfg = dir.write("zuv_g.cfg", "[zuv]\n");
  world().fail = "dec.init";

  bool lock_free = false, started = false;
  int other_result = -1;
  ZuvInterface* other_mgr = nullptr;
  std::thread other;
  world().on_step = [&](const std::string& step) {
    if (step != "vad.uninit" || started) return;  // the rollback is half done
    started = true;
    std::thread([&] {
      lock_free = ZUV::init_mutex().try_lock();
      if (lock_free) ZUV::init_mutex().unlock();
    }).join();
    other =
        std::thread([&] { other_result = ZUV::EngineInitialize(&other_mgr, cfg.c_str(), fake::modules()); });
    // Nothing holds the other one back: let it run to its end first, as the scheduler may.
    if (lock_free) other.join();
  };
  ZuvInterface* mgr = nullptr;
  EXPECT_EQ(ZUV::EngineInitialize(&mgr, cfg.c_str(), fake::modules()), WZUV_ERROR_NULL_HANDLE);
  if (other.joinable()) other.join();
  world().on_step = nullptr;

  EXPECT_TRUE(started);
  EXPECT_FALSE(lock_free) << "the rollback ran outside the initialisation lock";
  EXPECT_EQ(mgr, nullptr);
  ASSERT_EQ(other_result, 0);
  // The failed initialisation, its whole rollback, then the other one.
  const std::vector<std::string> want = {
      "fea.init",   "res.create", "vad.init",   "vpr.init",    "dec.init",    // fails
      "dec.uninit", "vpr.uninit", "vad.uninit", "res.destroy", "fea.uninit",  // undone
      "fea.init",   "res.create", "vad.init",   "vpr.init",    "dec.init"};
  EXPECT_EQ(world().trace, want);
  ASSERT_NE(ZUV::pGlobalResMgr, nullptr);
  EXPECT_EQ(wZuvUninitialize(other_mgr), 0);
  EXPECT_EQ(ZUV::pGlobalZuvMgr, nullptr);
}

}  // namespace
