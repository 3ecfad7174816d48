// The engine over the modules linked into the library, without any resource.
#include <gtest/gtest.h>

#include "zuv/include/zuv_interface.h"

namespace {

TEST(EngineLinked, InitialisesCreatesAndTearsDownOverTheLinkedModules) {
  ZuvInterface* mgr = nullptr;
  // A configuration file that does not exist is no error; the parameter read below still has a
  // value.
  ASSERT_EQ(wZuvInitialize(&mgr, "/nonexistent/zuv_g.cfg"), 0);
  ASSERT_NE(mgr, nullptr);
  ZuvInstBase* inst = nullptr;
  ASSERT_EQ(mgr->wZuvCreate(&inst), 0);
  // Nothing was loaded under this id, so the start fails, yet the instance can still be destroyed
  // normally.
  ZUV_RES_SET missing[] = {{1, "ZUV_KEYWORD"}};
  EXPECT_EQ(inst->wZuvStart(missing, 1), WZUV_ERROR_RES_FAIL);
  char buf[32];
  ASSERT_EQ(mgr->wZuvGetParam("wfea_param_feaType", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "4");
  EXPECT_EQ(mgr->wZuvDestroy(inst), 0);
  EXPECT_EQ(wZuvUninitialize(mgr), 0);
}

}  // namespace
