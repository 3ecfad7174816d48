#include "zuv/include/res_loader/text_code.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Every double-byte code that the tables know (but the deliberate differences: A1EA and the private use
// area) converts as iconv converts it, both ways, in one text.
TEST(TextCode, AgreesWithIconv) {
  if (std::system("iconv --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no iconv";
  std::string gbk;
  for (int code = 0x8140; code <= 0xFEFE; ++code) {
    const unsigned short u = GB2Unicode(static_cast<unsigned short>(code));
    if (u == 0 || code == 0xA1EA || (u >= 0xE000 && u <= 0xF8FF)) continue;
    gbk += static_cast<char>(code >> 8);
    gbk += static_cast<char>(code & 0xff);
  }
  ASSERT_GT(gbk.size(), 40000u);
  std::ofstream("all.gbk", std::ios::binary) << gbk;
  ASSERT_EQ(std::system("iconv -f GBK -t UTF-8 all.gbk > all.utf8"), 0);
  std::stringstream expected;
  expected << std::ifstream("all.utf8", std::ios::binary).rdbuf();
  EXPECT_EQ(gbk2utf8(gbk.c_str()), expected.str());
  EXPECT_EQ(utf8gbk(expected.str().c_str()), gbk);
  std::remove("all.gbk");
  std::remove("all.utf8");
}

TEST(TextCode, EdgesOfTheTables) {
  EXPECT_EQ(gbk2utf8(""), "");
  EXPECT_EQ(utf8gbk(""), "");
  EXPECT_EQ(gbk2utf8("ab\xC4"), "ab");                             // a trailing lead byte is dropped
  EXPECT_EQ(gbk2utf8("\xA1\xEA"), "\xC2\xA3");                     // A1EA is the pound sign
  EXPECT_EQ(utf8gbk("\xC2\xA3\xEF\xBF\xA1"), "\xA1\xEA\xA1\xEA");  // U+00A3 and U+FFE1
  EXPECT_EQ(GB2Unicode(0xFE50), 0xE815);
  EXPECT_EQ(Unicode2GB(0xE815), 0xFE50);
  EXPECT_EQ(utf8gbk("a\xF0\x9F\x98\x80"
                    "b"),
            "ab");  // a four-byte character vanishes
  EXPECT_EQ(utf8gbk("\xE9"
                    "ab"),
            "\xA8\xA6"
            "a");  // a stray byte reads as U+00E9; never longer
  EXPECT_EQ(IsGBKCode(0x8000), -1);
  unsigned short units[4] = {9, 9, 9, 9};
  EXPECT_EQ(utf8ucs2s("\xE4\xBD\xA0\xE5\xA5\xBD", units, 1), 1);
  EXPECT_EQ(units[0], 0x4F60);
  EXPECT_EQ(units[1], 0);
  const unsigned short empty[] = {0}, one[] = {65, 0};
  EXPECT_EQ(u16cmp(empty, empty), 0);
  EXPECT_EQ(u16cmp(empty, one), 1);
  EXPECT_EQ(u16len(one), 1);
}

}  // namespace
