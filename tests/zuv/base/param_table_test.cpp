/*
 * Checks the parameter table through its ways in: typed access by index, text access by key, and a
 * section of a configuration file. Text setters are strict and refuse what does not convert, while
 * init is lenient and stores a fallback value instead. The tests also fix the order of the key
 * list, the defaults, the text form of values and the independence of copies.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/zuv/base/test_files.h"
#include "zuv/include/util/cfg_zuv.h"

namespace {

TEST(ParamTable, KeyListAndDefaults) {
  using spZuv::keys::zuv_param_str;
  // A key's place in the list is part of what is fixed here: inserting or removing one shifts
  // those behind it and fails these lines.
  EXPECT_STREQ(zuv_param_str[22], "wzuv_param_version");
  EXPECT_STREQ(zuv_param_str[44], "wfea_param_normal_count");
  EXPECT_STREQ(zuv_param_str[93], "wres_param_bRegisterThreshold");
  EXPECT_STREQ(zuv_param_str[105], "wzuv_param_normal_count");
  EXPECT_STREQ(zuv_param_str[127], "wzuv_param_special_count");
  CFG_ZUV t;
  // The table covers the keys 0 to 105, the last being wzuv_param_normal_count; the key list
  // itself runs on beyond that.
  EXPECT_EQ(t.size(), 106);
  EXPECT_EQ(t.get_int(CFG_ZUV::kSampleRate), 16000);
  EXPECT_EQ(t.get_int(CFG_ZUV::kMlpDim), 3004);
  EXPECT_EQ(t.get_text(CFG_ZUV::kVersion), "3.17.7.0");
  const std::string dump = t.dump();
  // Searching backwards from position 0 can match only at the start, so this tests the prefix of
  // the dump.
  EXPECT_EQ(dump.rfind("wzuv_param_normal_none:0,wzuv_param_sampleRate:16000,", 0), 0u);
  EXPECT_NE(dump.find("wvad_param_nEnergyThreshold:22026,"), std::string::npos);
  EXPECT_NE(dump.find("wdec_param_nLogCM:0.8,"), std::string::npos);
  EXPECT_NE(dump.find("wdec_param_filler_decoder_type:0grame,"), std::string::npos);
  EXPECT_EQ(dump.back(), ',');
}

TEST(ParamTable, SetAndGetByText) {
  CFG_ZUV t;
  EXPECT_TRUE(t.set_para_value("wzuv_param_mode", "2"));
  EXPECT_EQ(t.get_int(CFG_ZUV::kMode), 2);
  EXPECT_TRUE(t.set_para_value("wzuv_param_bDebugOn", "TRUE"));
  EXPECT_TRUE(t.get_bool(CFG_ZUV::kDebugOn));
  EXPECT_EQ(t.set_value("wzuv_param_bDebugOn", "yes"), spZuv::SetResult::kBadValue);
  EXPECT_TRUE(t.get_bool(CFG_ZUV::kDebugOn));  // a refused value changes nothing
  EXPECT_EQ(t.set_value("wzuv_param_mode", "2.5"), spZuv::SetResult::kBadValue);
  // The key appears in the dump, but setting it by text is refused as unknown, just like a key
  // that is not in the list.
  EXPECT_EQ(t.set_value("wzuv_param_normal_none", "1"), spZuv::SetResult::kUnknownKey);
  EXPECT_EQ(t.set_value("wzuv_param_sid", "x"), spZuv::SetResult::kUnknownKey);
  EXPECT_EQ(t.set_value("WZUV_PARAM_MODE", "1"), spZuv::SetResult::kUnknownKey);  // case matters here

  char buf[64];
  // The float 0.8 is written with nine significant digits, unlike the short form in the dump. That
  // makes 11 characters plus the terminator, so 12 bytes suffice, while 11 are refused and the
  // buffer is left as it was.
  EXPECT_TRUE(t.get_para_value("wdec_param_nLogCM", buf, 12));
  EXPECT_STREQ(buf, "0.800000012");
  std::strcpy(buf, "untouched");
  EXPECT_FALSE(t.get_para_value("wdec_param_nLogCM", buf, 11));
  EXPECT_STREQ(buf, "untouched");
  EXPECT_TRUE(t.get_para_value("wvad_param_nEnergyThreshold", buf, sizeof buf));
  EXPECT_STREQ(buf, "22026");
  EXPECT_TRUE(t.get_para_value("wzuv_param_bDebugOn", buf, sizeof buf));
  // A boolean reads back as a digit, whatever spelling it was set with.
  EXPECT_STREQ(buf, "1");
  EXPECT_TRUE(t.set_para_value("wvad_param_nEnergyThreshold", "-inf"));
  EXPECT_TRUE(t.get_para_value("wvad_param_nEnergyThreshold", buf, sizeof buf));
  EXPECT_STREQ(buf, "-inf");
  EXPECT_FALSE(t.get_para_value("wzuv_param_normal_none", buf, sizeof buf));
}

TEST(ParamTable, InitReadsItsSectionLeniently) {
  zuv_test::ScratchDir dir("params");
  const std::string path = dir.write("zuv_g.cfg",
                                     "[zuv]\n"
                                     "WZUV_PARAM_MODE = 3\n"
                                     "wzuv_param_bDebugOn = yes\n"
                                     "wzuv_param_bVadOn = \n"
                                     "wvad_param_nEnergyThreshold = loud\n"
                                     "wzuv_param_normal_count = 9\n"
                                     "wzuv_param_sid = abc\n"
                                     "wdec_param_filler_decoder_type = \"\"bigram\"\"\n"
                                     "[other]\nwzuv_param_nChannel = 4\n");
  CFG_ZUV t;
  // Both switches start as true, so that the results can be told apart: one must be overwritten
  // with false, the other must keep its value.
  t.set_bool(CFG_ZUV::kDebugOn, true);
  t.set_bool(CFG_ZUV::kVadOn, true);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(t.init(path.c_str()));
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(t.get_int(CFG_ZUV::kMode), 3);      // the look-up ignores case
  EXPECT_FALSE(t.get_bool(CFG_ZUV::kDebugOn));  // a value that does not convert stores false
  EXPECT_TRUE(t.get_bool(CFG_ZUV::kVadOn));     // an empty value leaves the field
  // The word does not convert, so 0 replaces the default of 22026, where set_value would have
  // refused it and kept the old value.
  EXPECT_EQ(t.get_float(t.find("wvad_param_nEnergyThreshold")), 0.0f);
  EXPECT_EQ(t.get_int(CFG_ZUV::kNormalCount), 9);
  // The 4 stands in another section and must not reach the table.
  EXPECT_EQ(t.get_int(CFG_ZUV::kChannel), 1);
  // The value stands in two pairs of quotes in the file, and both are gone.
  EXPECT_EQ(t.get_text(t.find("wdec_param_filler_decoder_type")), "bigram");
  // The notice names keys without an exact match among the settable ones. It does not mean that
  // the value was dropped: the mode and the count were both stored above.
  EXPECT_NE(printed.find("param = WZUV_PARAM_MODE\n"), std::string::npos);
  EXPECT_NE(printed.find("param = wzuv_param_normal_count\n"), std::string::npos);
  EXPECT_NE(printed.find("param = wzuv_param_sid\n"), std::string::npos);
  EXPECT_EQ(printed.find("wzuv_param_bDebugOn"), std::string::npos);

  CFG_ZUV untouched;
  // Without a file, init reports failure and the defaults stay, which the dump compares for the
  // whole table at once.
  EXPECT_FALSE(untouched.init(dir.file("missing.cfg").c_str()));
  EXPECT_EQ(untouched.dump(), CFG_ZUV().dump());
}

TEST(ParamTable, CopiesAreIndependent) {
  CFG_ZUV a;
  a.set_text(CFG_ZUV::kVersion, "x");
  a.set_int(CFG_ZUV::kMode, 1);
  // The copy is taken between two changes of the source, so a shared text or number would show the
  // later value.
  CFG_ZUV b(a);
  a.set_int(CFG_ZUV::kMode, 2);
  a.set_text(CFG_ZUV::kVersion, "y");
  EXPECT_EQ(b.get_int(CFG_ZUV::kMode), 1);
  EXPECT_EQ(b.get_text(CFG_ZUV::kVersion), "x");
  b = a;
  EXPECT_EQ(b.dump(), a.dump());
}

}  // namespace
