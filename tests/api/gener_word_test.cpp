// The keyword generator on the real wake-up engine, with the small test grammar of the resource tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/engine_binding.h"
#include "api/zuv_gener_word.h"
#include "include/qel/qel_vuv6_vivara.h"
#include "tests/fixtures/alloc_counter.h"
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

// A request takes at most 32 words of at most 128 bytes in at most 4096 bytes; every refusal, also the
// engine's own, comes as a code of the public header, and the generator goes on working.
TEST_F(GenerWord, TextsBeyondOneKeywordResourceAreRefusedWithTheHeadersCode) {
  ZuvGrnerWord g(Engine());
  ASSERT_EQ(g.init(gram_), 0);
  const auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const struct {
    std::string text;
    int code;
  } cases[] = {
      {repeat("aa,", 32), 0},
      {repeat("aa,", 33), QEL_ERR_KEYWORD_TEXT},
      {repeat("aa,", 100000), QEL_ERR_KEYWORD_TEXT},  // once far beyond any wait
      {repeat(" ", 4094) + "aa", 0},
      {repeat(" ", 4095) + "aa", QEL_ERR_KEYWORD_TEXT},
      {std::string(129, 'a'), QEL_ERR_KEYWORD_TEXT},
      {"", QEL_ERR_KEYWORD_TEXT},
      {" , ,", QEL_ERR_KEYWORD_TEXT},
      {"bcd", QEL_ERR_KEYWORD_TEXT},      // a word the grammar cannot spell
      {"xiao3;:", QEL_ERR_KEYWORD_TEXT},  // a setting piece without a key
  };
  std::vector<char> out(1 << 16);
  for (const auto& c : cases) {
    int n = static_cast<int>(out.size());
    EXPECT_EQ(g.createKeywordRes(c.text, out.data(), &n), c.code) << c.text.substr(0, 40);
    EXPECT_EQ(n > 0, c.code == 0) << c.text.substr(0, 40);
  }
  EXPECT_EQ(g.keywordCount(), 1);
  int n = static_cast<int>(out.size());
  EXPECT_EQ(g.createKeywordRes("xiao3", out.data(), &n), 0);
  EXPECT_EQ(g.uninit(), 0);
}

// The resource's length is all the room it needs; a shorter buffer learns that length.
TEST_F(GenerWord, ABufferOfTheReportedLengthIsEnough) {
  ZuvGrnerWord g(Engine());
  ASSERT_EQ(g.init(gram_), 0);
  std::vector<char> wide(4096, 'z');
  int length = static_cast<int>(wide.size());
  ASSERT_EQ(g.createKeywordRes("xiao3,aa", wide.data(), &length), 0);
  ASSERT_GT(length, 32);
  EXPECT_EQ(Lines(wide.data(), length).size(), 2u);

  std::vector<char> exact(static_cast<std::size_t>(length) + 1, 'z');
  int n = length;
  ASSERT_EQ(g.createKeywordRes("xiao3,aa", exact.data(), &n), 0);
  EXPECT_EQ(n, length);
  EXPECT_EQ(std::string(exact.data(), n), std::string(wide.data(), length));
  EXPECT_EQ(exact[static_cast<std::size_t>(length)], 'z');  // nothing written past the buffer given
  for (const int capacity : {length - 1, 1, 0, -5}) {
    n = capacity;
    EXPECT_EQ(g.createKeywordRes("xiao3,aa", exact.data(), &n), QEL_ERR_KEYWORD_BUFFER) << capacity;
    EXPECT_EQ(n, length) << capacity;
  }
  EXPECT_EQ(g.createKeywordRes("xiao3", exact.data(), nullptr), QEL_ERR_NO_ENGINE);
  n = length;
  EXPECT_EQ(g.createKeywordRes("xiao3", nullptr, &n), QEL_ERR_NO_ENGINE);
  EXPECT_EQ(g.uninit(), 0);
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

// A grammar file is held once: one at the bound costs its size (not twice that) before the engine refuses
// it, and one past the bound is refused before anything is read. The files are sparse, and the bound is
// this test's own.
TEST_F(GenerWord, AGrammarAtTheBoundIsHeldOnce) {
  constexpr std::size_t kBound = std::size_t{8} << 20;
  ZuvGrnerWord g(Engine());
  ASSERT_EQ(g.init(gram_), 0);
  for (const std::size_t size : {kBound, kBound + 1}) {
    const auto path = dir_ / "large.bin";
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, size);
    qel::test::ResetPeakBytes();
    const long long before = qel::test::LiveBytes();
    EXPECT_EQ(g.loadGramRes(path.string(), kBound), 600601) << size;
    const long long peak = qel::test::PeakBytes() - before;
    if (size == kBound) {
      EXPECT_GE(peak, static_cast<long long>(kBound));
      EXPECT_LT(peak, static_cast<long long>(kBound + kBound / 4));
    } else {
      EXPECT_LT(peak, static_cast<long long>(kBound / 16));
    }
    EXPECT_LT(qel::test::LiveBytes() - before, static_cast<long long>(kBound / 16)) << size;
  }
  EXPECT_EQ(g.loadGramRes(gram_), 0);
  char out[4096];
  int n = sizeof(out);
  EXPECT_EQ(g.createKeywordRes("xiao3", out, &n), 0);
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

namespace {

int Ignore(qel_common_callback_type_e, void*, int, void*, int, void*) { return 0; }

// Through the export the text is read no further than the length given, or than one byte past the
// longest text taken: a text without its terminator is refused, not read on.
TEST(GenerWordExport, TheTextIsReadNoFurtherThanItsBound) {
  const std::string config =
      "[kob]\nkob_enable=0\n[zuv]\ngener_keyword_enable=1\ngram_path=" + std::string(QEL_SOURCE_DIR) +
      "/resources/sample/gram.bin\n";
  void* handle = nullptr;
  ASSERT_EQ(KOBNewModern(&handle, config.c_str(), "", Ignore, nullptr), 0);
  std::vector<char> text(ZuvGrnerWord::kMaxText + 1, 'x');  // no terminator anywhere
  std::copy_n("computer", 8, text.begin());
  std::vector<char> out(16384);
  int n = static_cast<int>(out.size());
  EXPECT_EQ(KOBGenerKeyword(handle, text.data(), 0, out.data(), &n), QEL_ERR_KEYWORD_TEXT);
  EXPECT_EQ(n, 0);
  n = static_cast<int>(out.size());
  EXPECT_EQ(KOBGenerKeyword(handle, text.data(), 8, out.data(), &n), 0);
  EXPECT_GT(n, 32);
  EXPECT_EQ(KOBGenerKeyword(handle, nullptr, 8, out.data(), &n), QEL_ERR_KEYWORD_TEXT);
  EXPECT_EQ(KOBDestroy(handle), 0);
}

}  // namespace
