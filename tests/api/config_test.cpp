// The product configuration reader, the front engine text generated from it, and the host-facing log.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/front_engine_cfg.h"
#include "api/ini_file.h"
#include "api/log.h"
#include "include/qel/qel_vuv6_vivara.h"

namespace qel::api {
namespace {

// Names match whatever their case, and the first of a repeated key or section wins: "Beam = 2"
// hides the later "beam = 3", and the second [kob] adds nothing.
TEST(IniFile, KeysAndSections) {
  CIniFile ini;
  ASSERT_TRUE(
      ini.OpenIniFile("early=1\n"
                      "[KOB]\n"
                      "Beam = 2 ; a comment\n"
                      "beam = 3\n"
                      "path = a=b\n"
                      "empty = ;nothing\n"
                      "flag = true\n"
                      "two = 2\n"
                      "hex = 0x10\n"
                      "digits = 12ab\r\n"
                      "list = [1, 2]\n"  // brackets inside a value: still a key, and the section goes on
                      "after = 5\n"
                      "[commented] ; here\n"
                      "x = 1\n"
                      " [blank]\n"
                      "y = 1\n"
                      "[kob]\n"
                      "late = 1\n"));
  struct Case {
    const char* section;
    const char* key;
    int value;
  } ints[] = {
      {"kob", "beam", 2}, {"kob", "BEAM", 2},    {"kob", "empty", 0}, {"kob", "flag", 0},
      {"kob", "hex", 0},  {"kob", "digits", 12}, {"kob", "after", 5}, {"commented", "x", -1},
      {"blank", "y", -1}, {"kob", "early", -1},  {"kob", "late", -1},  // keys before any section, and of a
                                                                       // repeated section
  };
  // The default of -1 tells a missing key from one whose value is no number: "flag = true" is
  // present and reads as 0, "0x10" stops at the x and gives 0, "12ab" gives 12.
  for (const Case& c : ints)
    EXPECT_EQ(ini.ReadInt(c.section, c.key, -1), c.value) << c.section << "/" << c.key;
  EXPECT_STREQ(ini.ReadString("kob", "path", "?"), "a=b");
  EXPECT_STREQ(ini.ReadString("kob", "list", "?"), "[1, 2]");
  // A key with nothing before its comment counts as present, so the empty string comes back and
  // not the default.
  EXPECT_STREQ(ini.ReadString("kob", "empty", "?"), "");
  EXPECT_EQ(ini.ReadBool("kob", "flag", 1), 0);  // the word true reads as 0
  EXPECT_EQ(ini.ReadBool("kob", "two", 0), 1);
  EXPECT_EQ(ini.ReadBool("kob", "absent", 1), 1);
  // The default pointer is handed back as it is, so a caller may pass null to detect a missing
  // key.
  EXPECT_EQ(ini.ReadString("kob", "absent", nullptr), nullptr);
  EXPECT_DOUBLE_EQ(ini.ReadDouble("kob", "two", 0.0), 2.0);
}

TEST(IniFile, RefusedTexts) {
  CIniFile ini;
  EXPECT_FALSE(ini.OpenIniFile(nullptr));
  EXPECT_FALSE(ini.OpenIniFile("[kob] beam=1"));  // neither a file nor text with a line feed
  // The last line needs no line feed of its own; the one after the section line is enough to mark
  // the argument as text.
  EXPECT_TRUE(ini.OpenIniFile("[kob]\nbeam=1"));
  EXPECT_EQ(ini.ReadInt("kob", "beam", 0), 1);
  EXPECT_FALSE(ini.OpenIniFile(("[kob]\nbeam=" + std::string(260, '1') + "\n").c_str()));
  // This line has only 132 characters, about half of the one refused above, so here it is the
  // length of the key that counts.
  EXPECT_FALSE(ini.OpenIniFile(("[kob]\n" + std::string(130, 'k') + "=1\n").c_str()));
  EXPECT_EQ(ini.ReadInt("kob", "beam", -1), -1);  // a refused text leaves nothing to read
  for (const char* text : {"beam = [1]\nzuv = 1\n", "x [kob]\ny\n", "[kob] beam = 1\nz\n"}) {
    EXPECT_FALSE(ini.OpenIniFile(text)) << text;  // a section is a line of its own
    EXPECT_EQ(ini.problem(), "holds no section") << text;
  }
  EXPECT_TRUE(ini.OpenIniFile("\t[kob] ; main\n"));  // blanks and a comment around it are no obstacle
}

TEST(IniFile, ReadsAFileWithCarriageReturns) {
  const std::string path = ::testing::TempDir() + "/product.ini";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  std::fputs("[zuv]\r\nzuv_num = 2\r\nres_path = /a b/c.pkg \r\n", file);
  // Closing flushes the buffered text to disk; the reader opens the file by its path and could
  // otherwise find it empty.
  std::fclose(file);
  CIniFile ini;
  ASSERT_TRUE(ini.OpenIniFile(path.c_str()));
  EXPECT_EQ(ini.ReadInt("zuv", "zuv_num", 3), 2);
  // The blank and the carriage return at the end are trimmed, while the blank inside the path
  // stays.
  EXPECT_STREQ(ini.ReadString("zuv", "res_path", ""), "/a b/c.pkg");
}

// Puts the keys under [kobEngine] and returns the text generated from them. The checks are EXPECT
// because ASSERT needs a function returning void, so after a failure the caller still gets
// whatever text there is.
std::string FrontText(const std::string& engine_keys, bool* debug = nullptr, std::string* dir = nullptr) {
  CIniFile ini;
  EXPECT_TRUE(ini.OpenIniFile(("[kobEngine]\n" + engine_keys + "\n").c_str()));
  std::string text, debug_dir;
  bool on = false;
  EXPECT_EQ(generateKobCfg(ini, text, on, debug_dir), 0);
  if (debug != nullptr) *debug = on;
  if (dir != nullptr) *dir = debug_dir;
  return text;
}

TEST(FrontEngineCfg, DefaultText) {
  const std::string text = FrontText("");
  EXPECT_EQ(
      text,
      "[kob]\r\nnMicNum = 6\r\n\r\nnRefNum = 2\r\n\r\nnChiefBeam = 5\r\n\r\nnMicDist = 0.035\r\n\r\n"
      "nDerType = 1\r\n\r\nnOutSampleRate = 16000\r\n\r\nnOneshotEnable = false\r\nnOneshotType = 1\r\n\r\n"
      "[delay]\r\ndelay_on = false\r\n\r\n[aec]\r\naec_on = true\r\naec_debug = false\r\naec_level = 5\r\n"
      "aec_fft_size = 512\r\naec_coef = \r\n\r\n[der]\r\nder_on = true\r\nder_debug = false\r\nnOrder = "
      "20\r\n\r\n"
      "[mab]\r\nmab_debug = false\r\n\r\n[post]\r\npost_on = true\r\npost_debug = false\r\n\r\n[agc]\r\n"
      "agc_on = true\r\nagc_debug = false\r\n\r\n[mlp]\r\naes_on = true\r\naes_debug = false\r\ntd_on = "
      "false\r\n"
      "partition_delay_on = false\r\n\r\n");
  int lines = 0;
  // Stepping two characters past each match counts every line end once, those of blank lines
  // included.
  for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, 48);
}

TEST(FrontEngineCfg, DerivedValues) {
  // Each case looks for one fragment of the text. 40 mm becomes 0.040, distances are printed with
  // three decimals, and aec_coef_path goes before aec_coef when both are given.
  struct Case {
    std::string keys;
    std::string expected;
  } cases[] = {
      {"mic_dist_mm=40", "nMicDist = 0.040"},
      {"nMicDist=0.0425", "nMicDist = 0.042"},
      {"aec_coef_path=/p\naec_coef=/c", "aec_coef = /p\r\n"},
      {"aec_coef=/c", "aec_coef = /c\r\n"},
      {"aec_on=2", "aec_on = true"},
      {"aec_on=0", "aec_on = false"},
  };
  for (const Case& c : cases) EXPECT_NE(FrontText(c.keys).find(c.expected), std::string::npos) << c.keys;
}

TEST(FrontEngineCfg, DebugDumpsGoOnlyIntoANamedDirectoryWithAllItsLevels) {
  const std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / "qel_debug_dir";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  const std::string nested = (root / "a" / "b" / "c").string();
  // A regular file stands where a directory would be needed, so "file/d" cannot be made; that case
  // still expects debug on and the name unchanged.
  std::ofstream(root / "file") << "x";
  struct Case {
    std::string keys;
    bool debug;
    std::string dir;
  } cases[] = {
      {"debug_on=1\ndebug_dir=" + nested, true, nested},  // every missing level is made
      {"debug_on=1\ndebug_dir=" + nested + "/", true, nested + "/"},
      {"debug_on=1", false, ""},  // no directory named: no dumps into the working directory
      {"debug_on=1\ndebug_dir=" + (root / "file" / "d").string(), true, (root / "file" / "d").string()},
      {"debug_dir=" + (root / "off").string(), false, ""},
  };
  for (const Case& c : cases) {
    bool debug = false;
    std::string dir = "?";
    const std::string text = FrontText(c.keys, &debug, &dir);
    EXPECT_EQ(debug, c.debug) << c.keys;
    // The directory is compared only when debug is on; otherwise the case holds an empty name and
    // the returned one is not looked at.
    EXPECT_EQ(debug ? dir : "", c.dir) << c.keys;
    // The switches in the text follow debug_on alone: with no directory named, the returned flag
    // is false and yet aec_debug is true.
    const bool on = c.keys.find("debug_on=1") != std::string::npos;
    EXPECT_EQ(text.find("aec_debug = true") != std::string::npos, on) << c.keys;
    EXPECT_EQ(text.find("aes_debug = true") != std::string::npos, on) << c.keys;
  }
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_FALSE(std::filesystem::exists(root / "off"));
  std::filesystem::remove_all(root);
}

std::string g_records;
int g_calls = 0;
// Keeps the latest record only, taking its size from the length argument, and counts the calls.
void Sink(const char* text, int length) {
  g_records.assign(text, static_cast<std::size_t>(length));
  ++g_calls;
}

TEST(Log, ThresholdFormatAndCut) {
  ResLogCB(Sink);
  ASSERT_EQ(setLogLevel(kLogInfo), 1);
  g_calls = 0;
  QEL_LOG(kLogDebug, "hidden");
  EXPECT_EQ(g_calls, 0);
  // 0 and 6 lie just outside the accepted levels 1 to 5; a refused level must leave the threshold
  // where it was.
  EXPECT_EQ(setLogLevel(0), 0);
  EXPECT_EQ(setLogLevel(6), 0);
  EXPECT_EQ(getLogLevel(), kLogInfo);

  initLog(1);
  g_calls = 0;
  writeLog("createKOB", 42, kLogErr, "%s", std::string(5000, 'x').c_str());
  ASSERT_EQ(g_calls, 1);
  // "[yyyy-mm-dd_hh:mm:ss.mmm][ERR][createKOB:42] " then 4094 characters and one line feed.
  const std::string head = "[ERR][createKOB:42] ";
  const auto at = g_records.find(head);
  // The time stamp in its brackets takes 25 characters and the head 20, so the whole record is 25
  // + 20 + 4094 + 1 = 4140.
  ASSERT_EQ(at, 25u);
  EXPECT_EQ(g_records.size(), 25 + head.size() + 4094 + 1);
  EXPECT_EQ(g_records.back(), '\n');

  unInitLog();
  QEL_LOG(kLogErr, "after");
  // One call for the long record and one for this: unInitLog itself writes nothing at the info
  // threshold.
  EXPECT_EQ(g_calls, 2);  // records keep flowing after unInitLog
  EXPECT_EQ(initLog(0), 0);
  initLog(1);
}

TEST(Log, ItsOwnNotesGoToTheSinkAtTheirLevel) {
  std::string all;
  // A lambda passed as a plain function pointer cannot capture, so it reaches the local string
  // through this static pointer.
  static std::string* seen = nullptr;
  seen = &all;
  ResLogCB([](const char* text, int length) { seen->append(text, static_cast<std::size_t>(length)); });
  ASSERT_EQ(setLogLevel(kLogDebug), 1);
  // Makes sure the log is initialised whichever test ran before, so that the next call is a repeat
  // and leaves the "already init" note.
  initLog(1);
  ::testing::internal::CaptureStderr();
  initLog(1);
  EXPECT_EQ(setLogLevel(9), 0);
  unInitLog();
  EXPECT_EQ(initLog(0), 0);
  // The refused initLog(0) leaves the log uninitialised after unInitLog, so it is started again
  // here; the repeat further down relies on that.
  initLog(1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // the host installed a sink
  EXPECT_NE(all.find("[DEBUG][init:"), std::string::npos) << all;
  EXPECT_NE(all.find("log already init.\n"), std::string::npos) << all;
  EXPECT_NE(all.find("[ERR][setLevel:"), std::string::npos) << all;
  EXPECT_NE(all.find("work thread num error. should be [1 ---"), std::string::npos) << all;

  all.clear();
  ASSERT_EQ(setLogLevel(kLogInfo), 1);
  initLog(1);
  EXPECT_EQ(all, "");  // a debug note below the threshold
  // The string dies with this test, so the sink that writes into it must be replaced before a
  // later record arrives.
  ResLogCB(Sink);
}

}  // namespace
}  // namespace qel::api
