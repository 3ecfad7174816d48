// The decoder's parameter table and the instance's parameter operations.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/zuv/base/logged.h"
#include "zuv/source/w_dec/dec_res_kinds.h"
#include "zuv/source/w_dec/w_dec.h"

namespace ZUV {
namespace {

TEST(DecParams, FileValuesConvertOrFallBack) {
  const std::string path = ::testing::TempDir() + "dec_params.cfg";
  {
    // The stream lives in its own block so that the file is flushed and closed before init reads
    // it.
    std::ofstream out(path);
    out << "[fea]\nwdec_param_nCmThreshold=1\n[dec]\n; comment\nwdec_param_nCmThreshold = abc\n"
           "wdec_param_bWarmup=yes\nwdec_param_filler_decoder_type=\"bigrame\"\nwdec_param_nLogCM=\n"
           "wdec_param_nMaxDelayFrame=-12\nwdec_param_normal_count=5\n";
  }
  CFG_DEC cfg;
  cfg.bWarmup = true;
  cfg.init(path.c_str());
  // Three outcomes are told apart here: 1 would mean the [fea] section was read, 425 that the
  // default was kept. Text that is no number becomes 0.
  EXPECT_EQ(cfg.nCmThreshold, 0);
  // bWarmup was preset to true, so false shows that "yes" was read and taken as not true, rather
  // than skipped.
  EXPECT_FALSE(cfg.bWarmup);
  EXPECT_EQ(cfg.filler_decoder_type, "bigrame");
  EXPECT_FLOAT_EQ(cfg.nLogCM, 0.8f);  // empty value keeps the member
  EXPECT_EQ(cfg.nMaxDelayFrame, -12);
  EXPECT_EQ(cfg.normal_count, 5);
  std::remove(path.c_str());
}

TEST(DecParams, DumpAndValueTexts) {
  CFG_DEC cfg;
  const std::string dump = cfg.dump();
  EXPECT_EQ(dump.rfind("wdec_param_normal_none:0,wdec_param_nCmThreshold:425,", 0), 0u);
  EXPECT_NE(dump.find("wdec_param_nLogCM:0.8,"), std::string::npos);
  // The two closing entries take 26 characters each, hence 52. Adding an entry at the end of the
  // table changes this tail.
  EXPECT_EQ(dump.substr(dump.size() - 52), "wdec_param_nDecModeType:0,wdec_param_normal_count:0,");
  char buf[16];
  // The text has nine significant digits, more than the dump's 0.8. Its 11 characters and the
  // terminator need exactly 12 bytes, so 11 is refused.
  EXPECT_TRUE(cfg.get_para_value("wdec_param_nLogCM", buf, 12));
  EXPECT_STREQ(buf, "0.800000012");
  EXPECT_FALSE(cfg.get_para_value("wdec_param_nLogCM", buf, 11));
  EXPECT_FALSE(cfg.get_para_value("wdec_param_normal_none", buf, 16));
  EXPECT_TRUE(cfg.set_para_value("wdec_param_bWarmup", "TRUE"));
  EXPECT_TRUE(cfg.bWarmup);
  // The setter is stricter than the file reader: "12a" is refused and the old value stays, where
  // init would store a number. 2147483648 is one more than a 32-bit int can hold.
  EXPECT_FALSE(cfg.set_para_value("wdec_param_nCmThreshold", "12a"));
  EXPECT_EQ(cfg.nCmThreshold, 425);
  EXPECT_FALSE(cfg.set_para_value("wdec_param_nMaxDelayFrame", "2147483648"));
}

TEST(DecParams, InstanceParametersAndKinds) {
  DecInterface* factory = nullptr;
  ASSERT_EQ(wZuvDecInitialize(&factory, "/nonexistent/zuv_g.cfg"), 0);
  // Kinds are matched on the whole name, so one extra letter is enough to make it undefined.
  EXPECT_EQ(DecResParserSingleton::get_inst().parser("ZUV_KEYWORDS"), DecResKind::kUndefined);
  EXPECT_EQ(DecResParserSingleton::get_inst().parser("RES_MAP"), DecResKind::kResMap);
  DecInst* dec = nullptr;
  ASSERT_EQ(factory->wDecCreate(&dec), 0);
  char buf[2048];
  // "undefine" has eight characters, so nine bytes with the terminator is the smallest buffer that
  // works.
  EXPECT_EQ(dec->wDecGetParameter("wdec_param_sid", buf, 9), 0);
  EXPECT_STREQ(buf, "undefine");
  // A short buffer is told the room the text needs, whatever room it has.
  const std::string log = zuv_test::Logged([&] {
    EXPECT_EQ(dec->wDecGetParameter("wdec_param_sid", buf, 8), WDEC_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(dec->wDecGetParameter("wdec_param_sid", buf, 3), WDEC_ERROR_BUFFER_TOO_SMALL);
  });
  const std::string line = "wDecGetParameter | err, param = wdec_param_sid, need buff = 9 ERROR: ret = 30006";
  const std::size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(line, first + line.size()), std::string::npos) << log;
  // For a table parameter a short buffer is reported as an invalid parameter; the too-small code
  // above belongs to the sid.
  EXPECT_EQ(dec->wDecGetParameter("wdec_param_nLogCM", buf, 11), WDEC_ERROR_INVALID_PARA);
  EXPECT_EQ(dec->wDecGetParameter(nullptr, buf, 11), WDEC_ERROR_NULL_HANDLE);
  // The keyword score can be read, as below, but not set.
  EXPECT_EQ(dec->wDecSetParameter("wdec_param_keyword_score", "1"), WDEC_ERROR_INVALID_PARA);
  EXPECT_EQ(dec->wDecSetParameter("wdec_param_nCmThreshold", "x"), WDEC_ERROR_INVALID_PARA);
  const std::string long_sid(2000, 's');
  // An overlong sid is accepted and cut to 1023 characters without an error, so a caller learns of
  // the cut only by reading it back.
  EXPECT_EQ(dec->wDecSetParameter("wdec_param_sid", long_sid.c_str()), 0);
  EXPECT_EQ(dec->wDecGetParameter("wdec_param_sid", buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf).size(), 1023u);
  EXPECT_EQ(dec->wDecSetParameter("wdec_param_nCmThreshold", "600"), 0);
  EXPECT_EQ(dec->wDecGetParameter("wdec_param_keyword_score", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "{\"rlt\":[]}");
  EXPECT_EQ(dec->wDecGetCallBackResult(0, 5, buf, 1023), 0);
  // Stopping undoes what was set on the instance: the threshold returns from 600 to 425 and the
  // sid to "undefine". Parameters must therefore be set again before the next start.
  dec->wDecStop();
  EXPECT_EQ(dec->wDecGetParameter("wdec_param_nCmThreshold", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "425");
  EXPECT_EQ(dec->wDecGetParameter("wdec_param_sid", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "undefine");
  factory->wDecDestroy(dec);
  wZuvDecUninitialize(factory);
  // Uninitializing also empties the resource kind table, so a name known before is now undefined.
  EXPECT_EQ(DecResParserSingleton::get_inst().parser("RES_MAP"), DecResKind::kUndefined);
}

// A name outside the table is first refused by the table's setter (its information line), then taken
// as an instance-only key or refused by the instance.
TEST(DecParams, InstanceKeysFollowTheTablesRefusal) {
  struct Case {
    const char* name;
    int result;
    bool table_refuses;
    std::string error;  // the instance's own line, whole; empty when it writes none
  };
  const std::string invalid = "wDecSetParameter | invalid para , param = ";
  // normal_count can be set from the config file but not through an instance. Its refusal carries
  // the error code in the log, while special_none and keyword_score are refused without one,
  // though all return the same result.
  const Case cases[] = {
      {"wdec_param_nCmThreshold", 0, false, ""},
      {"wdec_param_sid", 0, true, ""},
      {"wdec_param_special_none", WDEC_ERROR_INVALID_PARA, true,
       invalid + "wdec_param_special_none, value = 7\n"},
      {"wdec_param_keyword_score", WDEC_ERROR_INVALID_PARA, true,
       invalid + "wdec_param_keyword_score, value = 7\n"},
      {"wdec_param_normal_count", WDEC_ERROR_INVALID_PARA, true,
       invalid + "wdec_param_normal_count, value = 7 ERROR: ret = 30003\n"},
      {"wdec_param_none_such", WDEC_ERROR_INVALID_PARA, true,
       invalid + "wdec_param_none_such, value = 7 ERROR: ret = 30003\n"},
  };
  DecInterface* factory = nullptr;
  ASSERT_EQ(wZuvDecInitialize(&factory, "/nonexistent/zuv_g.cfg"), 0);
  DecInst* dec = nullptr;
  ASSERT_EQ(factory->wDecCreate(&dec), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from -1, which no case expects, keeps a call that never ran from passing as
    // success.
    int result = -1;
    const std::string log = zuv_test::Logged([&] { result = dec->wDecSetParameter(c.name, "7"); });
    EXPECT_EQ(result, c.result);
    const std::size_t refused = log.find(
        "set_para_value | para not suitable for normal operation, param = " + std::string(c.name) + "\n");
    EXPECT_EQ(refused != std::string::npos, c.table_refuses) << log;
    if (c.error.empty()) {
      EXPECT_EQ(log.find(invalid), std::string::npos) << log;
    } else {
      const std::size_t error = log.find(c.error);
      ASSERT_NE(error, std::string::npos) << log;
      // Positions in the captured log stand for time: the table's refusal has to come before the
      // instance's own line.
      EXPECT_LT(refused, error) << log;
    }
  }
  char buf[16];
  // The cases share one instance, so this also shows that the refused names after the sid left it
  // untouched.
  EXPECT_EQ(dec->wDecGetParameter("wdec_param_sid", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "7");
  factory->wDecDestroy(dec);
  wZuvDecUninitialize(factory);
}

}  // namespace
}  // namespace ZUV
