/*
 * Checks the ini reader and the engine configuration read from ini text or from a file. An
 * ini_section is bound to one section, and its getters write the value through a reference,
 * returning 0 for a key that is there and -1 for one that is not. KOBConfig::Read reports whether
 * it found a section it knows, and Problem() then gives null for settings that are accepted.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "front/ini_section.h"
#include "front/kob_config.h"

namespace qel::front {
namespace {

TEST(IniSection, SectionNamesMatchIgnoringCaseButNotPadding) {
  sp::ini_section lower("[kob]\nnOutNum=2\n", "KOB");
  std::int32_t v = 0;
  EXPECT_EQ(lower.get_int_value("noutnum", v), 0);
  EXPECT_EQ(v, 2);
  sp::ini_section padded("[ KOB ]\nnOutNum=2\n", "KOB");
  EXPECT_EQ(padded.get_int_value("nOutNum", v), -1);
  // A key above the first header belongs to no section, so KOB is present here but has no nOutNum.
  sp::ini_section outside("nOutNum=5\n[KOB]\n", "KOB");
  EXPECT_EQ(outside.get_int_value("nOutNum", v), -1);
}

TEST(IniSection, ValuesFollowTheNumberAndBooleanRules) {
  const char* text =
      "[S]\r\n a = FALSE \n b=0\n c=2\n d=0x1\n e=\n n=010\n n=3\n h=0x10\n f=2.5\n"
      " p=\"/tmp/x y.bin\"\n q='single'\n junk=abc\n#k=1\n;k=2\nflag\n";
  sp::ini_section s(text, "S");
  struct {
    const char* key;
    bool initial, expected;
  } bools[] = {{"a", true, false}, {"b", true, false}, {"c", false, true},
               {"d", false, true}, {"e", true, true},  {"junk", true, false}};
  // Except for e, each starting value is the opposite of the expected one, so a getter that
  // returns 0 without writing is caught. The empty value of e must leave v true.
  for (const auto& c : bools) {
    bool v = c.initial;
    EXPECT_EQ(s.get_bool_value(c.key, v), 0) << c.key;
    EXPECT_EQ(v, c.expected) << c.key;
  }
  std::int32_t n = 0, h = 0;
  s.get_int_value("n", n);
  s.get_int_value("h", h);
  EXPECT_EQ(n, 8);  // octal, and the first of two wins
  EXPECT_EQ(h, 16);
  float f = 0;
  // The text has a lower-case f: keys match in any case, as section names do.
  s.get_float_value("F", f);
  EXPECT_FLOAT_EQ(f, 2.5f);
  std::string p, q, missing;
  s.get_str_value("p", p);
  s.get_str_value("q", q);
  EXPECT_EQ(p, "/tmp/x y.bin");
  EXPECT_EQ(q, "single");
  // k stands only in the two comment lines, one with # and one with ;, so the default is stored
  // although the call returns -1.
  EXPECT_EQ(s.get_str_value("k", missing, "dflt"), -1);
  EXPECT_EQ(missing, "dflt");
  EXPECT_EQ(s.get_str_value("flag", missing), 0);  // a line without '=' is a key with an empty value
}

TEST(IniSection, ReadsFilesAndTreatsDirectoryNamesAsText) {
  const auto dir = std::filesystem::temp_directory_path() / ("ini_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "front.ini").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Read opens it.
  std::ofstream(path) << "[AGC]\nagc_on=1\n";
  KOBConfig from_file;
  EXPECT_TRUE(from_file.Read(path.c_str()));  // the source opened a section that the engine reads
  EXPECT_TRUE(from_file.agc.agc_on);
  KOBConfig from_dir;
  EXPECT_FALSE(from_dir.Read(dir.string().c_str()));  // parsed as text: nothing in it
  EXPECT_FALSE(from_dir.agc.agc_on);
  for (const char* other : {"[kobEngine]\nnOutNum=0\n", "nOutNum=0\n[ KOB ]\n", "; [KOB]\n"})
    EXPECT_FALSE(KOBConfig().Read(other)) << other;
  EXPECT_TRUE(KOBConfig().Read(" [delay]\n"));  // a section without entries is still there
  std::filesystem::remove_all(dir);
}

TEST(KOBConfig, DefaultsForcedValuesAndRefusals) {
  KOBConfig c;
  c.Read("[KOB]\nnMicNum=4\nnDerType=1\n[DER]\nnDerTypeK=3\nder_batch=7\n[AEC]\naec_batch=5\n");
  EXPECT_EQ(c.nMicNum, 6);
  // The result follows nDerType = 1 from [KOB], not the 3 given in [DER]. The microphone count and
  // both batch sizes likewise ignore what the text asks for.
  EXPECT_EQ(c.der.nDerTypeK, 1);
  EXPECT_EQ(c.der.der_batch, 2);
  EXPECT_EQ(c.aec.aec_batch, 2);
  EXPECT_EQ(c.mlp.aes_freq_dim, 512);
  EXPECT_EQ(c.nOutNum, 3);
  EXPECT_EQ(c.nRefNum, 2);
  EXPECT_FLOAT_EQ(c.nMicDist, 0.035f);
  EXPECT_EQ(c.Problem(), nullptr);
  for (const char* bad : {"[KOB]\nnChiefBeam=6", "[KOB]\nnChiefBeam=-2", "[AEC]\naec_fft_size=1024",
                          "[KOB]\nnOutNum=7", "[KOB]\nnOutNum=-1", "[KOB]\nnRefNum=-1", "[KOB]\nnDerType=4",
                          "[KOB]\nnDerType=0", "[KOB]\nnMicDist=0", "[KOB]\nn6mic_flag=1\nnRefNum=0"}) {
    // A new object for each text keeps one refused setting from causing the next refusal.
    KOBConfig b;
    b.Read(bad);
    EXPECT_NE(b.Problem(), nullptr) << bad;
  }
}

}  // namespace
}  // namespace qel::front
