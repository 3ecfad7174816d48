// The acoustic-model module's entry points and parameter texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "zuv/include/res_loader/mem_res.h"
#include "zuv/source/w_mlp/w_mlp.h"

namespace {

// Every test begins with module initialization and ends by restoring the defaults. The settings
// live in one process-wide object, so a value set by one test would otherwise carry over into the
// next.
class MlpModule : public ::testing::Test {
 protected:
  // The path names no configuration file, and initialization must still return 0.
  void SetUp() override { ASSERT_EQ(wZuvMLPInitialize("/nonexistent/zuv_g.cfg"), 0); }
  void TearDown() override { CFG_MLP::get_inst().reset_defaults(); }
};

TEST_F(MlpModule, ProcessWideSetterConvertsAndRefuses) {
  EXPECT_EQ(wZuvMLPParamSet("wmlp_param_normal_none", "1"), WMLP_ERROR_INVALID_PARA);
  EXPECT_EQ(wZuvMLPParamSet("wmlp_param_sid", "x"), WMLP_ERROR_INVALID_PARA);
  EXPECT_EQ(wZuvMLPParamSet("wmlp_param_do_softmax", "FALSE"), 0);
  EXPECT_FALSE(CFG_MLP::get_inst().get_bool(CFG_MLP::kDoSoftmax));
  // The flag was just set to false, so reading true afterwards proves that "+1" was converted and
  // not ignored.
  EXPECT_EQ(wZuvMLPParamSet("wmlp_param_do_softmax", "+1"), 0);
  EXPECT_TRUE(CFG_MLP::get_inst().get_bool(CFG_MLP::kDoSoftmax));
  // A stride below 1 would queue nothing; more than four channels overflow the task slots.
  for (const char* v : {"0", "-3", "x"})
    EXPECT_EQ(wZuvMLPParamSet("wmlp_param_nframe_stride", v), 50003) << v;
  EXPECT_EQ(wZuvMLPParamSet("wmlp_param_nChannel", "5"), 50003);
  // The refused strides left the earlier value of 1 in place.
  EXPECT_EQ(CFG_MLP::get_inst().get_int(CFG_MLP::kFrameStride), 1);
  EXPECT_EQ(wZuvMLPParamSet(nullptr, "1"), WMLP_ERROR_INVALID_PARA);
  char buf[4] = "abc";
  // The call reports success but writes nothing, so the buffer still holds its old text.
  EXPECT_EQ(wZuvMLPParamGet("wmlp_param_mlp_type", buf), 0);
  EXPECT_STREQ(buf, "abc");
}

TEST_F(MlpModule, InstanceParametersAndLifecycle) {
  ZUV::MlpHandle h = nullptr;
  ASSERT_EQ(wZuvMLPCreate(&h), 0);
  char buf[128];
  EXPECT_EQ(wZuvMLPParameterGet(h, "wmlp_param_do_softmax", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "true");
  // "true" takes 5 bytes with its terminator, so a size of 4 is refused.
  EXPECT_EQ(wZuvMLPParameterGet(h, "wmlp_param_do_softmax", buf, 4), WMLP_ERROR_INVALID_PARA);
  EXPECT_EQ(wZuvMLPParameterGet(h, "wmlp_param_sid", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "undefined");
  // "undefined" has 9 characters and needs 10 bytes. One byte short gives a different code here
  // than the boolean above.
  EXPECT_EQ(wZuvMLPParameterGet(h, "wmlp_param_sid", buf, 9), WMLP_ERROR_BUFFER_TOO_SMALL);
  const std::string long_sid(100, 'q');
  EXPECT_EQ(wZuvMLPParameterSet(h, "wmlp_param_sid", long_sid.c_str()), 0);
  EXPECT_EQ(wZuvMLPParameterGet(h, "wmlp_param_sid", buf, sizeof buf), 0);
  // An overlong sid is accepted but cut: of 100 characters the first 63 are kept.
  EXPECT_EQ(std::string(buf), long_sid.substr(0, 63));
  EXPECT_EQ(wZuvMLPParameterSet(h, "wmlp_param_mlp_type", "4"), 0);
  EXPECT_EQ(wZuvMLPParameterGet(h, "wmlp_param_mlp_type", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "4");
  EXPECT_EQ(wZuvMLPParameterSet(h, "wmlp_param_bogus", "1"), WMLP_ERROR_INVALID_PARA);
  MLP_RES_SET none{nullptr, 0};
  EXPECT_EQ(wZuvMLPStart(h, &none, 0), WMLP_ERROR_INVALID_PARA_VALUE);
  EXPECT_EQ(wZuvMLPStart(h, &none, 1), WMLP_ERROR_INVALID_PARA_VALUE);  // no model to run
  EXPECT_EQ(wZuvMLPStop(h), 0);
  EXPECT_EQ(wZuvMLPParameterGet(h, "wmlp_param_mlp_type", buf, sizeof buf), 0);
  // Stop puts the instance parameters back, even though neither start succeeded: the type set to 4
  // reads 8 and the sid is "undefined" again.
  EXPECT_STREQ(buf, "8");
  EXPECT_EQ(wZuvMLPParameterGet(h, "wmlp_param_sid", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "undefined");
  // Calls on an instance that is not started do nothing.
  const std::int32_t frame[4] = {};
  EXPECT_EQ(wZuvMLPPushTask(h, frame), 0);
  EXPECT_EQ(wZuvMLPFlushTask(h), 0);
  const std::int16_t* out[4];
  EXPECT_EQ(wZuvMLPReadMlpFea(h, out, 4), 0);
  wZuvMLPDestroy(h);
}

TEST_F(MlpModule, ConfigurationSectionConvertsOrKeeps) {
  const std::string path = ::testing::TempDir() + "mlp_params.cfg";
  {
    // The inner scope closes the stream, so the text is on disk before initialization reads it.
    std::ofstream out(path);
    // One case per line: a valid number, text that is no number, an empty value that leaves the
    // flag true, and a stride under [dec], which must not affect the [mlp] settings.
    out << "[mlp]\nwmlp_param_normal_count=5\nwmlp_param_mlp_type=abc\nwmlp_param_do_softmax=\n"
           "wmlp_param_nChannel=2\n[dec]\nwmlp_param_nframe_stride=3\n";
  }
  ASSERT_EQ(wZuvMLPInitialize(path.c_str()), 0);
  const CFG_MLP& cfg = CFG_MLP::get_inst();
  EXPECT_EQ(cfg.get_int(CFG_MLP::kNormalCount), 5);
  EXPECT_EQ(cfg.get_int(CFG_MLP::kMlpType), 0);
  EXPECT_TRUE(cfg.get_bool(CFG_MLP::kDoSoftmax));
  EXPECT_EQ(cfg.get_int(CFG_MLP::kChannel), 2);
  EXPECT_EQ(cfg.get_int(CFG_MLP::kFrameStride), 1);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves later entries open.
  EXPECT_EQ(cfg.dump().rfind("wmlp_param_normal_none:0,wmlp_param_mlp_type:0,wmlp_param_do_softmax:1,", 0),
            0u);
  std::remove(path.c_str());
}

TEST_F(MlpModule, ModelsOfAnotherKindAreRefusedAtStart) {
  ZUV::MlpHandle h = nullptr;
  ASSERT_EQ(wZuvMLPCreate(&h), 0);
  ZUV::RawModelBlock raw;  // the unparsed copy kept when the raw-copy setting is on
  ZUV::CNNMemResFix plain;
  plain.kind = ZUV::CNNMemResFix::Kind::kCnnFix;
  for (ZUV::ResObject* res : {static_cast<ZUV::ResObject*>(&raw), static_cast<ZUV::ResObject*>(&plain)}) {
    const MLP_RES_SET set{res, 1};
    EXPECT_EQ(wZuvMLPStart(h, &set, 1), WMLP_ERROR_INVALID_PARA_VALUE);
  }
  wZuvMLPDestroy(h);
}

TEST_F(MlpModule, UnsupportedTypeLeavesTheHandleUntouched) {
  ASSERT_EQ(wZuvMLPParamSet("wmlp_param_mlp_type", "1"), 0);
  // A marker value that is never dereferenced; it shows that a failed create does not write to the
  // handle.
  ZUV::MlpHandle h = reinterpret_cast<ZUV::MlpHandle>(0x1);
  EXPECT_EQ(wZuvMLPCreate(&h), WMLP_ERROR_INVALID_PARA);
  EXPECT_EQ(h, reinterpret_cast<ZUV::MlpHandle>(0x1));
  // The unsupported type is still set, so the null pointer's error takes precedence.
  EXPECT_EQ(wZuvMLPCreate(nullptr), WMLP_ERROR_INVALID_HANDLE);
}

}  // namespace
