// The keyword generator on the real wake-up engine, with the small test grammar of the resource tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/engine_binding.h"
#include "api/zuv_gener_word.h"
#include "tests/zuv/w_res/gram_fixtures.h"
#include "zuv/source/w_res/util/packed.h"

namespace {

using qel::api::ZuvGrnerWord;

class GenerWord : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qel_gener_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    gram_ = (dir_ / "gram.bin").string();
    const auto bytes = gramtest::ChineseGrammar();
    std::ofstream(gram_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static qel::api::ZuvEngineEntry Engine() { return qel::api::BuiltInEngineBinding().zuv_engine; }

  // The keyword lines of a saved resource (text, then its digest; both substituted).
  static std::vector<std::string> Lines(const char* out, int length) {
    std::vector<std::uint8_t> text(out, out + length - 32);
    ZUV::decrypt_data(text);
    std::vector<std::string> lines;
    std::string line;
    for (const char c : text) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line.push_back(c);
      }
    }
    return lines;
  }

  std::filesystem::path dir_;
  std::string gram_;
};

TEST_F(GenerWord, EachRequestGivesItsOwnWords) {
  ZuvGrnerWord g(Engine());
  ASSERT_EQ(g.init(gram_), 0);
  char out[4096];
  int n = sizeof(out);
  ASSERT_EQ(g.createKeywordRes("  xiao3 , aa ", out, &n), 0);
  EXPECT_EQ(g.keywordCount(), 2);
  auto lines = Lines(out, n);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"Keyword\":xiao3,"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"Keyword\":aa,"), std::string::npos) << lines[1];
  n = sizeof(out);
  ASSERT_EQ(g.createKeywordRes("aa", out, &n), 0);
  lines = Lines(out, n);
  ASSERT_EQ(lines.size(), 1u);  // nothing of the earlier request
  EXPECT_NE(lines[0].find("\"Keyword\":aa,"), std::string::npos);

  // Refusals give a code and leave the generator working.
  for (const char* text : {"", " , ,", "bcd", "???", "xiao3;:"}) {
    n = sizeof(out);
    EXPECT_NE(g.createKeywordRes(text, out, &n), 0) << text;
    EXPECT_EQ(n, 0) << text;
  }
  n = 40;
  EXPECT_NE(g.createKeywordRes("xiao3", out, &n), 0);  // a buffer too short for the line
  n = sizeof(out);
  EXPECT_EQ(g.createKeywordRes(std::string(129, 'a'), out, &n) != 0, true);
  n = sizeof(out);
  EXPECT_EQ(g.createKeywordRes("xiao3", out, &n), 0);
  EXPECT_EQ(g.uninit(), 0);
}

TEST_F(GenerWord, TwoGeneratorsKeepTheirResourcesApart) {
  ZuvGrnerWord a(Engine()), b(Engine());
  ASSERT_EQ(a.init(gram_), 0);
  ASSERT_EQ(b.init(gram_), 0);
  char out[4096];
  int n = sizeof(out);
  ASSERT_EQ(a.createKeywordRes("xiao3", out, &n), 0);
  EXPECT_EQ(b.uninit(), 0);  // gives back b's grammar only
  n = sizeof(out);
  EXPECT_EQ(a.createKeywordRes("aa", out, &n), 0);
  EXPECT_EQ(Lines(out, n).size(), 1u);
  EXPECT_EQ(a.uninit(), 0);
}

TEST_F(GenerWord, MissingGrammarAndNoEngine) {
  ZuvGrnerWord g(Engine());
  EXPECT_EQ(g.init((dir_ / "none.bin").string()), 600601);
  EXPECT_EQ(g.uninit(), 0);  // the engine reference taken before is given back
  char out[64];
  int n = sizeof(out);
  EXPECT_EQ(g.createKeywordRes("xiao3", out, &n), 600600);
  std::ofstream(dir_ / "bad.bin") << "not a grammar";
  EXPECT_EQ(g.init((dir_ / "bad.bin").string()), 600601);
  EXPECT_EQ(g.uninit(), 0);
}

TEST(GenerWordSplit, CommasAlwaysSplit) {
  const struct {
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a,,b ,", {"a", "b "}},
      {"\xE5\xB0\x8F,a", {"\xE5\xB0\x8F", "a"}},        // UTF-8 of odd length: the comma is no trail byte
      {"\xB0\xA1,\xB0\xA2", {"\xB0\xA1", "\xB0\xA2"}},  // GBK pairs stay whole
      {"\xB0\x2C", {"\xB0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ZuvGrnerWord::splitKeywords(c.text), c.tokens) << c.text;
}

}  // namespace

namespace {

// The sample grammar: a dictionary phrase and an invented name come out on the sample model's general
// phone states (three a phone, below the keyword's own states and silence).
TEST(GenerWordSample, PhrasesAndInventedNamesComeOutOnPhoneStates) {
  ZuvGrnerWord g(qel::api::BuiltInEngineBinding().zuv_engine);
  ASSERT_EQ(g.init(std::string(QEL_SOURCE_DIR) + "/resources/sample/gram.bin"), 0);
  std::vector<char> out(16384);
  for (const auto& [text, phones] : {std::pair<std::string, int>{"smart mirror", 9}, {"Kelvaro", 0}}) {
    int n = static_cast<int>(out.size());
    ASSERT_EQ(g.createKeywordRes(text, out.data(), &n), 0) << text;
    std::vector<std::uint8_t> saved(out.begin(), out.begin() + n - 32);
    ZUV::decrypt_data(saved);
    const std::string line(saved.begin(), std::find(saved.begin(), saved.end(), '\n'));
    std::vector<int> states;
    std::istringstream in(line.substr(0, line.find(',')));
    for (int s; in >> s;)
      if (s >= 0) states.push_back(s);
    if (phones != 0) {
      EXPECT_EQ(states.size(), 3u * phones) << line;
    }
    ASSERT_FALSE(states.empty()) << line;
    EXPECT_EQ(states.size() % 3, 0u) << line;
    for (std::size_t i = 0; i < states.size(); i += 3) {
      EXPECT_LT(states[i], 117) << line;
      EXPECT_EQ(states[i] % 3, 0) << line;
      EXPECT_EQ(states[i + 1], states[i] + 1) << line;
      EXPECT_EQ(states[i + 2], states[i] + 2) << line;
    }
  }
  EXPECT_EQ(g.uninit(), 0);
}

}  // namespace
