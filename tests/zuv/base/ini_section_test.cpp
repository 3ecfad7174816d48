/*
 * Exercises the configuration reader and its text helpers, from raw file bytes to converted
 * values. The file tests write a small text into a scratch folder, open one section of it and look
 * keys up, so line parsing, trimming, section matching and conversion are covered together. The
 * helper tests call the conversion, trimming, splitting, width, path and time functions directly
 * with edge cases. The locale test changes process-wide state and puts it back at its end.
 */
#include "zuv/include/util/ini_section.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <regex>

#include "tests/zuv/base/test_files.h"

namespace {

using spZuv::ini_section;

TEST(IniSection, ReadsTrimmedEntriesOfEveryMatchingSectionIgnoringCase) {
  zuv_test::ScratchDir dir("ini");
  const std::string path = dir.write("a.cfg",
                                     "top = 1\r\n"
                                     "[log]\r\n"
                                     "   wlog_loglevel  =   2   \r\n"
                                     "# comment = 1\n"
                                     "; comment = 2\n"
                                     "q1 = \"  quoted  \"\n"
                                     "q2 = 'mixed\"\n"
                                     "note = 5 # kept\n"
                                     "bare\n"
                                     "= novalue\n"
                                     "[ zuv]\n"
                                     "hidden = 1\n"
                                     "[LOG]\n"
                                     "WLOG_LOGLEVEL = 3\n"
                                     "last = x");
  ini_section s;
  s.open(path.c_str(), "log");
  int level = -5;
  // A return of 0 says that the key exists. Both [log] and [LOG] match, so the key is present
  // twice, with 2 and then 3.
  EXPECT_EQ(s.get_int_value("wlog_loglevel", level), 0);
  EXPECT_EQ(level, 2);  // the first section's entry wins
  EXPECT_EQ(s.find("q1")->val, "  quoted  ");
  // Quotes are stripped only as a matching pair, so a value that opens with one kind and closes
  // with the other keeps both.
  EXPECT_EQ(s.find("q2")->val, "'mixed\"");
  EXPECT_EQ(s.find("note")->val, "5 # kept");
  EXPECT_EQ(s.find("bare")->val, "");
  // A line that starts with the equals sign is kept as an entry with an empty key, whereas a line
  // without one becomes a key with an empty value.
  EXPECT_EQ(s.find("")->val, "novalue");
  EXPECT_EQ(s.find("last")->val, "x");  // a last line without a line feed
  EXPECT_EQ(s.find("top"), nullptr);
  EXPECT_EQ(s.find("hidden"), nullptr);  // "[ zuv]" names " zuv"
  EXPECT_EQ(s.find("# comment"), nullptr);
}

TEST(IniSection, LookupsReportAbsenceEmptinessAndBadValues) {
  zuv_test::ScratchDir dir("ini");
  const std::string path = dir.write("b.cfg", "[s]\nbad = 12abc\nempty =\nyes = TRUE\nno = True\n");
  ini_section s;
  s.open(path.c_str(), "s");
  int v = 7;
  EXPECT_EQ(s.get_int_value("missing", v), -1);
  EXPECT_EQ(v, 7);
  // An empty value counts as found but leaves the variable alone, so the 7 survives. A value that
  // does not convert, as below, is also found but overwrites the variable with 0. Callers cannot
  // tell these two apart by the return code.
  EXPECT_EQ(s.get_int_value("empty", v), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(s.get_int_value("bad", v), 0);
  EXPECT_EQ(v, 0);
  bool b = false;
  EXPECT_EQ(s.get_bool_value("yes", b), 0);
  EXPECT_TRUE(b);
  // The mixed-case True is not an accepted spelling, so the lookup stores false over the true left
  // by the check before it.
  EXPECT_EQ(s.get_bool_value("no", b), 0);
  EXPECT_FALSE(b);

  ini_section missing, bom;
  EXPECT_EQ(missing.open(dir.file("nothing.cfg").c_str(), "s"), 0);
  EXPECT_TRUE(missing.entries().empty());
  bom.open(dir.write("bom.cfg", "\xEF\xBB\xBF[s]\nk = 1\n").c_str(), "s");
  EXPECT_TRUE(bom.entries().empty());  // the byte-order mark stays part of the first line
}

// A configuration path that names a FIFO, a device, a folder or a file beyond the bound reads as no file at
// once: the FIFO's open does not wait for a writer, and /dev/zero or /dev/urandom are not read without end.
TEST(IniSection, WhatIsNoBoundedRegularFileReadsAsMissing) {
  zuv_test::ScratchDir dir("ini");
  const std::string fifo = dir.file("fifo"), huge = dir.write("huge.cfg", "[log]\nwlog_loglevel = 1\n");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The shift is done in 64 bits because 16 << 30 does not fit an int. The file gets a size of 16
  // GiB without its blocks being written.
  std::filesystem::resize_file(huge, std::uintmax_t{16} << 30);  // sparse
  for (const std::string& path :
       {fifo, huge, dir.path().string(), std::string("/dev/zero"), std::string("/dev/urandom")}) {
    ini_section s;
    EXPECT_EQ(s.open(path.c_str(), "log"), 0) << path;
    EXPECT_TRUE(s.entries().empty()) << path;
    // The readable check and open differ for the oversized file: it is a regular file and passes
    // the check, yet open returns no entries from it.
    EXPECT_EQ(spZuv::config_file_readable(path.c_str()), path == huge) << path;
  }
  // The bound is inclusive: a file of exactly 1048576 bytes is still parsed, and its entry is
  // found ahead of the zero bytes that fill the rest.
  std::filesystem::resize_file(huge, 1u << 20);  // at the bound: read
  ini_section s;
  s.open(huge.c_str(), "log");
  EXPECT_EQ(s.find("wlog_loglevel")->val, "1");
}

TEST(TextHelpers, NumbersConvertWholeTextsOnly) {
  struct Case {
    const char* text;
    int i;
    double d;
  };
  // A text that is not consumed to its end, or does not fit the type, gives 0. So 2147483648, one
  // above the int maximum, is 0 as an int but exact as a double. The int minimum is spelled as a
  // subtraction because its digits alone exceed int.
  const Case cases[] = {{"12", 12, 12},
                        {"+7", 7, 7},
                        {"-0", 0, 0},
                        {" 1", 0, 0},
                        {"1.5", 0, 1.5},
                        {"2e3", 0, 2000},
                        {"12abc", 0, 0},
                        {"", 0, 0},
                        {"2147483648", 0, 2147483648.0},
                        {"-2147483648", -2147483647 - 1, -2147483648.0},
                        {"+-1", 0, 0},
                        {"inf", 0, INFINITY}};
  for (const auto& c : cases) {
    EXPECT_EQ(spZuv::strtoT<int>(c.text), c.i) << c.text;
    EXPECT_EQ(spZuv::strtoT<double>(c.text), c.d) << c.text;
  }
  // NaN is unequal to itself, so it needs isnan and cannot stand in the table above.
  EXPECT_TRUE(std::isnan(spZuv::strtoT<double>("NAN")));
  EXPECT_TRUE(std::isnan(spZuv::strtoT<double>("nan(x)")));
  EXPECT_EQ(spZuv::strtoT<double>("Inf"), 0.0);
  // The range is that of the target type: 40000 exceeds the short maximum of 32767, while -32768
  // is just inside.
  EXPECT_EQ(spZuv::strtoT<short>("40000"), 0);
  EXPECT_EQ(spZuv::strtoT<short>("-32768"), -32768);
  for (const char* t : {"1", "+1", "true", "TRUE"}) EXPECT_EQ(spZuv::parse_bool(t), true) << t;
  for (const char* t : {"0", "+0", "-0", "false", "FALSE"}) EXPECT_EQ(spZuv::parse_bool(t), false) << t;
  // The result is an optional, so a text that is no boolean can be told from one that means false.
  for (const char* t : {"yes", "True", " 1", "-1", ""}) EXPECT_FALSE(spZuv::parse_bool(t).has_value()) << t;
  EXPECT_EQ(spZuv::itostr(-42), "-42");
  EXPECT_EQ(spZuv::itostr(7, "%03d"), "007");
}

// Switches to a locale with a decimal comma: an installed one, or one compiled into dir.
bool UseDecimalCommaLocale(const zuv_test::ScratchDir& dir) {
  // setlocale returns null and changes nothing when the named locale is not installed, so the loop
  // stops at the first one that works.
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8"})
    if (std::setlocale(LC_ALL, name) != nullptr) return true;
  const std::string cmd = "localedef -i de_DE -f UTF-8 " + dir.file("de_DE.UTF-8") + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  // glibc searches the folder in LOCPATH for compiled locales, so it has to be set before the
  // setlocale call that asks for the new one.
  setenv("LOCPATH", dir.path().c_str(), 1);
  return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST(TextHelpers, NumbersParseTheSameInAnyHostLocale) {
  zuv_test::ScratchDir dir("locale");
  if (!UseDecimalCommaLocale(dir)) GTEST_SKIP() << "no locale with a decimal comma can be made here";
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  // Proves that the locale is really in force. Without this the checks below would also pass for a
  // parser that depends on the locale.
  EXPECT_EQ(std::strtod("0.8", nullptr), 0.0);  // the C library now stops at the point
  EXPECT_EQ(spZuv::strtoT<double>("0.8"), 0.8);
  EXPECT_EQ(spZuv::strtoT<float>("22026.5"), 22026.5f);
  EXPECT_EQ(spZuv::strtoT<double>("0,8"), 0.0);
  // The locale and the environment belong to the whole process, so they are restored for the tests
  // that run after this one.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}

TEST(TextHelpers, TrimmingKeepsTwoByteCharactersWhole) {
  // The literal is split because a and b are hexadecimal digits and would otherwise be read as
  // part of the escape before them. The pair 0xA1 0xA1 is the full-width blank in GBK, which is
  // trimmed like a plain one; the result is the length left.
  std::string s =
      "\xA1\xA1"
      "ab"
      "\xA1\xA1";
  EXPECT_EQ(spZuv::trim_str(s, " "), 2);
  EXPECT_EQ(s, "ab");
  std::string pair = " \xB0\x20";  // second byte is a blank but belongs to the character
  spZuv::trim_str(pair, " ");
  EXPECT_EQ(pair, "\xB0\x20");
  std::string blank = "  \t\r\n";
  EXPECT_EQ(spZuv::trim_str(blank, " "), 0);
  std::string brackets = "[[ name ]]\r";
  // The carriage return goes although the given set names only brackets, but the blanks stay,
  // since they are trimmed only when the set holds one.
  spZuv::trim_str(brackets, "[]");
  EXPECT_EQ(brackets, " name ");
}

TEST(TextHelpers, SplittingDropsEmptyPiecesAndStepsOverPairs) {
  std::vector<std::string> out;
  spZuv::split_full_str(",a,,b,", out, ",");
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
  out.clear();
  spZuv::split_full_str("x\xB0,y,z", out, ",");  // 0xB0 0x2C is one character
  EXPECT_EQ(out, (std::vector<std::string>{"x\xB0,y", "z"}));
  out.clear();
  // The limit counts bytes. The fifth byte is 0xB0, the first half of a pair, so 0xA1 is taken
  // along and the two z are left out.
  spZuv::split_full_str("ab,c\xB0\xA1zz", out, ",", 5);  // a pair starting at the limit stays whole
  EXPECT_EQ(out, (std::vector<std::string>{"ab", "c\xB0\xA1"}));
  out.clear();
  spZuv::split_full_strutf8("\xE4\xBD\xA0\n\r\xE5\xA5\xBD", out, "\n\r");
  EXPECT_EQ(out, (std::vector<std::string>{"\xE4\xBD\xA0", "\xE5\xA5\xBD"}));
}

TEST(TextHelpers, FullWidthToHalfWidth) {
  std::string out;
  // A pair led by 0xA3 maps to its second byte less 0x80, so 0xC1 becomes 0x41, the letter A. The
  // pair 0xA1 0xA1 becomes a blank, 0xA1 0xA4 is dropped, and 0xB0 0xA1 passes unchanged.
  spZuv::quanjiao_to_banjiao("\xA3\xC1\xA3\xB1\xA1\xA1x\xA1\xA4\xB0\xA1", out);
  EXPECT_EQ(out, "A1 x\xB0\xA1");
  spZuv::quanjiao_to_banjiao("ab\xA3", out);  // a lone lead byte at the end
  EXPECT_EQ(out, "ab");
}

TEST(TextHelpers, BaseNameWithoutExtension) {
  zuv_test::ScratchDir dir("names");
  std::filesystem::create_directories(dir.path() / "d.x");
  struct Case {
    const char* path;
    const char* base;
  };
  // A name comes back only when the path has both a separator and an extension. Just the last
  // extension is cut, and a backslash separates as well as a slash.
  const Case cases[] = {{"res/model/keyword.bin", "keyword"},
                        {"keyword.bin", ""},
                        {"res/keyword", ""},
                        {"a/b.c.d", "b.c"},
                        {"\\\\srv\\x\\y.z", "y"},
                        {"/tmp/utt1.wav", "utt1"},
                        {"a//b.c", "b"}};
  for (const auto& c : cases) EXPECT_EQ(spZuv::pathname_to_noextname(c.path), c.base) << c.path;
  EXPECT_EQ(spZuv::pathname_to_noextname(nullptr), "");
  // The folder was created above, so the path has the form of a file name but names a real
  // directory and yields nothing.
  EXPECT_EQ(spZuv::pathname_to_noextname((dir.path() / "d.x").c_str()), "");  // a directory
}

TEST(TextHelpers, TimeTexts) {
  char buf[128];
  EXPECT_TRUE(std::regex_match(sp::cur_time(buf, true, false, true),
                               std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)")));
  EXPECT_TRUE(std::regex_match(sp::cur_time(buf, false, true, true), std::regex(R"(\d\d:\d\d:\d\d \d{3})")));
  EXPECT_TRUE(std::regex_match(sp::cur_time(buf, false, false, false),
                               std::regex(R"(\d\d/\d\d/\d\d-\d\d:\d\d:\d\d)")));
}

}  // namespace
