#include "zuv/source/w_vpr/cfg_vpr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

TEST(CfgVpr, DefaultsTextsAndRefusedKeys) {
  CFG_VPR t;
  char buf[32];
  ASSERT_TRUE(t.get_para_value("wvpr_param_vid_threshold", buf, sizeof buf));
  EXPECT_STREQ(buf, "0.200000003");
  EXPECT_FALSE(t.get_para_value("wvpr_param_vid_threshold", buf, 11));  // needs 12 bytes
  EXPECT_EQ(t.ivector_type(), 6);
  EXPECT_EQ(t.cal_threads(), 1);
  EXPECT_TRUE(t.set_para_value("wvpr_param_cmn", "1"));
  ASSERT_TRUE(t.get_para_value("wvpr_param_cmn", buf, sizeof buf));
  EXPECT_STREQ(buf, "1");
  EXPECT_TRUE(t.set_para_value("wvpr_param_nPaddingFrame", "3"));
  EXPECT_EQ(t.padding_frames(), 3);
  // Markers and unknown names are refused; a value that does not convert is refused and changes nothing.
  EXPECT_FALSE(t.set_para_value("wvpr_param_normal_none", "1"));
  EXPECT_FALSE(t.set_para_value("wvpr_param_normal_count", "1"));
  EXPECT_FALSE(t.get_para_value("wvpr_param_normal_none", buf, sizeof buf));
  EXPECT_EQ(t.set_value("wvpr_param_nCalThread", "three"), spZuv::SetResult::kBadValue);
  EXPECT_EQ(t.cal_threads(), 1);
  // The instance copy does not touch the process-wide table.
  CFG_VPR copy(*CFG_VPR::get_inst());
  EXPECT_TRUE(copy.set_para_value("wvpr_param_nIvectorType", "2"));
  EXPECT_EQ(CFG_VPR::get_inst()->ivector_type(), 6);
}

TEST(CfgVpr, ReadsItsSection) {
  const std::string path = ::testing::TempDir() + "vpr_section.cfg";
  std::ofstream(path) << "[dec]\nwvpr_param_nCalThread = 5\n[vpr]\nwvpr_param_nCalThread = 3\n"
                         "wvpr_param_plda = 1\nwvpr_param_nPaddingFrame =\n";
  CFG_VPR t;
  ASSERT_TRUE(t.init(path.c_str()));
  EXPECT_EQ(t.cal_threads(), 3);
  EXPECT_TRUE(t.get_bool(CFG_VPR::kPlda));
  EXPECT_EQ(t.padding_frames(), 0);  // an empty value keeps the default
  std::remove(path.c_str());
}

}  // namespace
