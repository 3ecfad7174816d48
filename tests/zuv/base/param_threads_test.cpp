#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zuv/include/util/cfg_zuv.h"

namespace {

// A host thread sets process-wide parameters while an instance is made (copying the table) and a
// builder reads a switch per frame: every read sees a whole value, and the sanitizer sees no race.
TEST(ParamTableThreads, SettingWhileOthersCopyAndRead) {
  CFG_ZUV shared;
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; i < 20000; ++i) {
      shared.set_para_value("wzuv_param_mode", i % 2 ? "1" : "3");
      shared.set_para_value("wzuv_param_version", i % 2 ? "one" : "three");
      shared.set_para_value("wvad_param_nEnergyThreshold", i % 2 ? "1.5" : "2.5");
    }
    stop = true;
  });
  int copies = 0;
  while (!stop) {
    CFG_ZUV copy(shared);  // NOLINT(performance-unnecessary-copy-initialization): the copy is under test
    const int mode = copy.get_int(CFG_ZUV::kMode);
    const std::string version = copy.get_text(CFG_ZUV::kVersion);
    const float threshold = shared.get_float(shared.find("wvad_param_nEnergyThreshold"));
    ASSERT_TRUE(mode == 0 || mode == 1 || mode == 3);
    ASSERT_TRUE(version == "3.17.7.0" || version == "one" || version == "three");
    ASSERT_TRUE(threshold == 22026.0f || threshold == 1.5f || threshold == 2.5f);
    ++copies;
  }
  setter.join();
  EXPECT_GT(copies, 0);
}

}  // namespace
