// Custom keywords from text: the key index and segmenter, the grammar container, the text-to-states
// conversion through a small GBK grammar with a context-dependent triphone table, the content resource
// and the grapheme-to-phoneme transducer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/zuv/w_res/gram_fixtures.h"
#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/include/res_loader/gram_res.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/include/res_loader/state_arc_net.h"
#include "zuv/include/wfst/triphone_syms.h"
#include "zuv/source/w_res/res_loader/loaders_gram.h"

namespace {

using gramtest::Bytes;
using ZUV::MakeResSet;

const std::string kUtf8Text =
    "\xE5\xB0\x8F\xE6\x98\x8E\xE8\xA1\x8C"
    "25";  // 小明行25
const std::string kGbkText =
    "\xD0\xA1\xC3\xF7\xD0\xD0"
    "25";

// Sets a resource setting for one test and puts the old value back.
class ResSetting {
 public:
  ResSetting(const char* key, const char* value) : key_(key) {
    char old[32] = {};
    CFG_RES::get_inst().get_para_value(key, old, sizeof(old));
    old_ = old;
    EXPECT_TRUE(CFG_RES::get_inst().set_para_value(key, value));
  }
  ~ResSetting() { CFG_RES::get_inst().set_para_value(key_, old_.c_str()); }

 private:
  const char* key_;
  std::string old_;
};

struct Engine {
  ZUV::IRes_mgr* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
  ZUV::WREC_RES_SET gram = MakeResSet(4, "ZUV_GRAM"), content = MakeResSet(3, "ZUV_CONTENT");
  ~Engine() { ZUV::destroyResMgr(mgr); }
  int AddGram(const Bytes& file) { return mgr->Res_addM(gram, file.data(), file.size(), nullptr, 0, 0); }
  int Add(const std::string& text) { return mgr->Res_addM(content, text.data(), text.size(), &gram, 1, 0); }
  int Update(const std::string& text) { return mgr->Res_update(content, text.data(), text.size(), &gram, 1); }
  const ZUV::KeywordNet* net() { return mgr->Res_query(content)->built<ZUV::KeywordNet>(); }
  std::vector<short> States(int arc) {
    const auto& a = net()->pArc[static_cast<std::size_t>(arc)];
    return {a.stateId.begin(), a.stateId.begin() + a.nStateNum};
  }
};

std::vector<std::uint64_t> Hashes(const std::vector<std::string>& keys) {
  std::vector<std::uint64_t> h;
  h.reserve(keys.size());
  for (const auto& k : keys) h.push_back(MurmurHash::MurmurHash64A(k.data(), k.size(), 0));
  return h;
}

TEST(WordIndex, FindsKeysByHashAndFirstOfEqualHashes) {
  ZUV::FBSpliterResParser index;
  ASSERT_TRUE(index.build_offset_count(Hashes({"ab", "cd", "ab"})));
  EXPECT_EQ(index.get_word_index("cd", 2) >= 0, true);
  const int ab = index.get_word_index("ab", 2);
  ASSERT_GE(ab, 0);
  EXPECT_EQ(index.get_word_index("zz", 2), -1);
  EXPECT_EQ(index.get_word_index("", 0), -1);
  // Both copies of "ab" share a bucket; the first in key order is found.
  std::vector<std::uint64_t> one = Hashes({"ab"});
  EXPECT_LT(ab, 3);
  ZUV::FBSpliterResParser empty;
  ASSERT_TRUE(empty.build_offset_count({}));
  EXPECT_EQ(empty.get_word_index("ab", 2), -1);
  // More than 255 equal hashes do not fit a bucket's count.
  ZUV::FBSpliterResParser full;
  EXPECT_FALSE(full.build_offset_count(std::vector<std::uint64_t>(256, one[0])));
}

struct SplitCase {
  std::vector<std::string> keys;
  std::string text, cut;
  bool utf8;
};

TEST(Segmenter, CutsByForwardAndBackwardMatching) {
  const SplitCase cases[] = {
      // A two-character word and its characters: one word.
      {{"\xD0\xA1\xC3\xF7", "\xD0\xA1", "\xC3\xF7"}, "\xD0\xA1\xC3\xF7", "\xD0\xA1\xC3\xF7", false},
      // Forward gives AB/C, backward A/BC: equal scores, the backward cut wins.
      {{"\xB0\xA1\xB0\xA2", "\xB0\xA2\xB0\xA3"},
       "\xB0\xA1\xB0\xA2\xB0\xA3",
       "\xB0\xA1/\xB0\xA2\xB0\xA3",
       false},
      // A GBK lead byte at the end stands alone; nothing past the terminator is read.
      {{"\xB0\xA1"}, "\xB0\xA1\xB0", "\xB0\xA1/\xB0", false},
      // A full-width letter of GBK text is one pair.
      {{"\xA3\xC1\xB0\xA1"}, "\xA3\xC1\xB0\xA1", "\xA3\xC1\xB0\xA1", false},
      // UTF-8 characters are whole units.
      {{"\xE5\xB0\x8F\xE6\x98\x8E"},
       "\xE5\xB0\x8F\xE6\x98\x8E\xE8\xA1\x8C",
       "\xE5\xB0\x8F\xE6\x98\x8E/\xE8\xA1\x8C",
       true},
  };
  for (const auto& c : cases) {
    ZUV::FBSpliterResParser index;
    ASSERT_TRUE(index.build_offset_count(Hashes(c.keys)));
    for (const auto& k : c.keys) index.longest_key = std::max<std::uint64_t>(index.longest_key, k.size());
    std::vector<char> work(ZUV::FBSpliter::kWorkSize);
    ZUV::FBSpliter s{&index, work.data(), c.utf8};
    char out[128];
    ASSERT_TRUE(s.BuildSpliter(c.text.c_str(), out, sizeof(out))) << c.cut;
    EXPECT_EQ(std::string(out), c.cut);
  }
  ZUV::FBSpliterResParser index;
  ASSERT_TRUE(index.build_offset_count(Hashes({"ab"})));
  index.longest_key = 2;
  std::vector<char> work(ZUV::FBSpliter::kWorkSize);
  ZUV::FBSpliter s{&index, work.data(), false};
  std::vector<char> out(2048);
  EXPECT_FALSE(s.BuildSpliter(std::string(300, 'x').c_str(), out.data(), out.size()));  // 599 bytes cut
  char small[4];
  EXPECT_FALSE(s.BuildSpliter("abab", small, sizeof(small)));
}

TEST(GramTables, ListDictionaryAndMappingRows) {
  ZUV::GramListLoader list;
  const Bytes abc = gramtest::Text("a\nb\na\n");
  ASSERT_EQ(list.load_mem_res(abc.data(), abc.size()), 0);
  EXPECT_EQ(list.get_count(), 3u);
  EXPECT_EQ(*list.find("a"), (std::vector<std::int32_t>{0, 2}));
  EXPECT_EQ(list.load_mem_res(abc.data(), abc.size() - 1), 0);
  EXPECT_EQ(list.get_count(), 2u);  // text after the last line end is not read

  ZUV::GramDictLoader dict;
  const Bytes words = gramtest::Text("xing2\nhang2\nxing2\n");
  ASSERT_EQ(dict.load_mem_res(words.data(), words.size()), 0);
  const auto e = dict.lookup("xing2");
  EXPECT_EQ(std::vector<std::uint64_t>(e.begin(), e.end()), (std::vector<std::uint64_t>{0, 2}));
  const Bytes crlf = gramtest::Text("xing2\r\n");  // the key keeps the carriage return, the entry not
  EXPECT_EQ(dict.load_mem_res(crlf.data(), crlf.size()), ZUV::WRES_ERROR_BAD_DATA);

  ZUV::GramMappingLoader<std::uint8_t> fixed;
  Bytes b(116, 1);
  b[0] = 3;
  ASSERT_EQ(fixed.load_mem_res(b.data(), b.size()), 0);
  EXPECT_EQ(fixed.get_count(), 33u);
  ZUV::GramMappingLoader<std::int16_t> rows;
  const Bytes v = gramtest::Mapping16({{1, 2, 3}, {4, 5, 6}, {7, 8, 9, 10, -1}}, 0);
  ASSERT_EQ(rows.load_mem_res(v.data(), v.size()), 0);
  ASSERT_EQ(rows.get_count(), 3u);
  EXPECT_EQ(rows.row(2).size(), 5u);
  EXPECT_EQ(rows.row(2)[4], -1);
  EXPECT_TRUE(rows.row(3).empty());
  EXPECT_NE(rows.load_mem_res(v.data(), v.size() - 1), 0);  // a row that runs past its block
}

TEST(GramContainer, LoadsTheEightKindsAndRefusesDamage) {
  auto blocks = gramtest::ChineseBlocks();
  {
    Engine e;
    EXPECT_EQ(e.AddGram(gramtest::Compress(gramtest::GramImage(blocks, "alpha.syms"))), 0);
  }
  auto with = [&](auto edit) {
    auto b = blocks;
    edit(b);
    Engine e;
    return e.AddGram(gramtest::Compress(gramtest::GramImage(b)));
  };
  EXPECT_EQ(with([](auto& b) { b.push_back({"extra.syms", gramtest::Text("x\n")}); }), 0);
  EXPECT_EQ(with([](auto& b) { b.pop_back(); }), ZUV::WRES_ERROR_INVALID_RES);
  EXPECT_EQ(with([](auto& b) { b.back() = b.front(); }), ZUV::WRES_ERROR_INVALID_RES);  // a kind twice
  EXPECT_EQ(with([](auto& b) { b[6].second = gramtest::Text("\xD0\xA1\r\n"); }), ZUV::WRES_ERROR_INVALID_RES);
  EXPECT_EQ(with([](auto& b) { b[5].second[200] ^= 1; }), ZUV::WRES_ERROR_INVALID_RES);  // model digest
  Bytes image = gramtest::GramImage(blocks);
  image[300] ^= 0x20;
  Engine e;
  EXPECT_EQ(e.AddGram(gramtest::Compress(image)), ZUV::WRES_ERROR_INVALID_RES);
  Bytes packed = gramtest::ChineseGrammar();
  packed.pop_back();
  EXPECT_EQ(e.AddGram(packed), ZUV::WRES_ERROR_BAD_DATA);
  EXPECT_EQ(e.AddGram(Bytes(4, 0)), ZUV::RES_MGR_ERROR_INVALID_PARA_VALUE);
}

TEST(ContentText, ChineseTextGivesTheSameStatesAsGbkAndPinyin) {
  const std::vector<std::string> readings = {"xiao3 ming2 xing2 er4 shi2 wu3", "xiao3 ming2 xing2 er4 wu3",
                                             "xiao3 ming2 hang2 er4 shi2 wu3", "xiao3 ming2 hang2 er4 wu3"};
  for (const std::string& text : {kUtf8Text, kGbkText}) {
    Engine e;
    ASSERT_EQ(e.AddGram(gramtest::ChineseGrammar()), 0);
    ASSERT_EQ(e.Add(text), 0);
    const auto* net = e.net();
    ASSERT_EQ(net->nArcNum, 4);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(e.States(i), gramtest::ExpectedStates(readings[i])) << readings[i];
      EXPECT_EQ(net->pArc[i].nID, 0);
      EXPECT_EQ(net->pArc[i].nCM, 1000);
      EXPECT_STREQ(net->name(net->pArc[i].nNameIdx), kUtf8Text.c_str());
    }
    // Word starts, three states a phone: xiao3 at 0, ming2 at 4 phones, xing2 at 8, then er4 shi2 wu3.
    const auto& a = net->pArc[0];
    EXPECT_EQ(std::vector<short>(a.wordEnd.begin(), a.wordEnd.begin() + a.nWordNum),
              (std::vector<short>{0, 12, 24, 36, 39, 45}));
  }
  Engine e;
  ASSERT_EQ(e.AddGram(gramtest::ChineseGrammar()), 0);
  ASSERT_EQ(e.Add("xiao3 ming2 xing2 25"), 0);
  ASSERT_EQ(e.net()->nArcNum, 2);
  EXPECT_EQ(e.States(0), gramtest::ExpectedStates(readings[0]));
  EXPECT_EQ(e.States(1), gramtest::ExpectedStates(readings[1]));
  // Six digits have no number flag: they are read one by one, in one sequence.
  ASSERT_EQ(e.Update("xiao3 123456"), 0);
  ASSERT_EQ(e.net()->nArcNum, 3);
  EXPECT_EQ(e.States(2), gramtest::ExpectedStates("xiao3 yi1 er4 san1 si4 wu3 liu4"));
}

TEST(ContentText, NamesSettingsAndSavedLines) {
  Engine e;
  ASSERT_EQ(e.AddGram(gramtest::ChineseGrammar()), 0);
  // The tiny model spells only "a"; ":" and a line feed never reach the saved line.
  ASSERT_EQ(e.Add("a:a\n;nCM:5000;ID:7"), 0);
  ASSERT_EQ(e.Update("aa;nCM:0;Pass2CM:40"), 0);
  ASSERT_EQ(e.Update("a?a.;nCM:x;bAbsord:2"), 0);
  const auto* net = e.net();
  ASSERT_EQ(net->nArcNum, 3);
  EXPECT_EQ(net->pArc[0].nCM, 3000);
  EXPECT_EQ(net->pArc[0].nID, 7);
  EXPECT_EQ(net->pArc[1].nCM, 1000);
  EXPECT_EQ(net->pArc[1].nID, 1);
  EXPECT_EQ(net->pArc[1].nPass2CM, 40);
  EXPECT_EQ(net->pArc[2].nCM, 1000);
  EXPECT_EQ(net->pArc[2].bAbsord, 1);
  EXPECT_STREQ(net->name(net->pArc[0].nNameIdx), "aa");
  EXPECT_STREQ(net->name(net->pArc[2].nNameIdx), "aa");
  EXPECT_EQ(e.States(0), gramtest::ExpectedPhoneStates({0, 0}));
  char buf[1024];
  std::uint32_t n = 0;
  ASSERT_EQ(e.mgr->Res_save(e.content, buf, sizeof(buf), n), 0);
  const auto keyword = MakeResSet(9, "ZUV_KEYWORD");
  ASSERT_EQ(e.mgr->Res_addM(keyword, buf, n, nullptr, 0, 0), 0);
  const auto* saved = e.mgr->Res_query(keyword)->built<ZUV::KeywordNet>();
  ASSERT_EQ(saved->nArcNum, 3);
  EXPECT_EQ(saved->pArc[1].nStateNum, 6);
  EXPECT_EQ(saved->pArc[1].stateId[0], net->pArc[1].stateId[0]);
  EXPECT_STREQ(saved->name(saved->pArc[0].nNameIdx), "aa");
  EXPECT_EQ(e.mgr->Res_save(e.content, buf, 40, n), ZUV::WRES_ERROR_BUFFER_SMALL);
}

TEST(ContentText, RefusesWhatItCannotConvertAndKeepsTheOldNet) {
  Engine e;
  ASSERT_EQ(e.AddGram(gramtest::ChineseGrammar()), 0);
  ASSERT_EQ(e.Add("xiao3"), 0);
  const std::vector<short> kept = e.States(0);
  const struct {
    std::string text;
    int code;
  } cases[] = {
      {"", ZUV::WRES_ERROR_BAD_DATA},                     // empty: refused by the manager
      {std::string(129, 'a'), ZUV::WRES_ERROR_BAD_DATA},  // over 128 bytes
      {"???", ZUV::WRES_ERROR_BAD_DATA},                  // nothing left to say
      {"bcd", ZUV::WRES_ERROR_BAD_DATA},                  // letters the model cannot spell
      {"\x80", ZUV::WRES_ERROR_BAD_DATA},                 // neither UTF-8 nor GBK
      {":", ZUV::WRES_ERROR_BAD_DATA},                    // a keyword of nothing
      {"a;:", ZUV::WRES_ERROR_BAD_DATA},                  // a setting of nothing
  };
  for (const auto& c : cases) {
    const int r = e.Update(c.text);
    EXPECT_NE(r, 0) << c.text;
    if (!c.text.empty() && c.text.size() <= 128) {
      EXPECT_EQ(r, c.code) << c.text;
    }
  }
  EXPECT_EQ(e.net()->nArcNum, 1);
  EXPECT_EQ(e.States(0), kept);
  {
    ResSetting type("wres_param_nLanguageType", "1");  // letters are no Chinese: no g2p
    EXPECT_EQ(e.Update("aa"), ZUV::WRES_ERROR_BAD_DATA);
  }
  // Dependencies: none, two, or one that is no grammar.
  EXPECT_EQ(e.mgr->Res_addM(MakeResSet(5, "ZUV_CONTENT"), "xiao3", 5, nullptr, 0, 0),
            ZUV::RES_MGR_ERROR_NULL_HANDLE);
  const auto filler = MakeResSet(1, "ZUV_FILLER");
  const Bytes f = restest::FillerFile("1 2,300,sil\n3\n");
  ASSERT_EQ(e.mgr->Res_addM(filler, f.data(), f.size(), nullptr, 0, 0), 0);
  EXPECT_EQ(e.mgr->Res_addM(MakeResSet(5, "ZUV_CONTENT"), "xiao3", 5, &filler, 1, 0),
            ZUV::RES_MGR_ERROR_NULL_HANDLE);
  const ZUV::WREC_RES_SET two[] = {e.gram, e.gram};
  EXPECT_EQ(e.mgr->Res_addM(MakeResSet(5, "ZUV_CONTENT"), "xiao3", 5, two, 2, 0),
            ZUV::RES_MGR_ERROR_NULL_HANDLE);
}

TEST(ContentText, GrammarFaultsFailTheConversion) {
  auto load = [](auto edit, const std::string& text) {
    auto blocks = gramtest::ChineseBlocks();
    edit(blocks);
    Engine e;
    EXPECT_EQ(e.AddGram(gramtest::Compress(gramtest::GramImage(blocks))), 0);
    return e.Add(text);
  };
  // No "sil" syllable.
  EXPECT_EQ(load([](auto& b) { b[1].second = gramtest::Text("xxx\nxiao3\n"); }, "xiao3"),
            ZUV::WRES_ERROR_BAD_DATA);
  // A triphone table that ends before the first triphone of the word.
  EXPECT_EQ(load([](auto& b) { b[3].second.resize(16 + 2 * 100); }, "xiao3"), ZUV::WRES_ERROR_BAD_DATA);
  // A spelled phone must lie below the last two of the 11 phones ("sil" and "eps"): "sil" inside a word
  // would end it. The refusal (60022) reaches the caller as the failed conversion's 60011.
  auto spelled_as = [](const char* phone) {
    return [phone](auto& b) {
      b[5].second =
          gramtest::Headed("g2pmodel", gramtest::G2pPayload({"<eps>", "a"}, {"<eps>", "<r1>", "<r2>", phone},
                                                            {{{1, 3, 10, 0}}}, {{0, 0}}));
    };
  };
  EXPECT_EQ(load(spelled_as("8"), "a"), 0);
  EXPECT_EQ(load(spelled_as("9"), "a"), ZUV::WRES_ERROR_BAD_DATA);
  // Of the two readings of the GBK character, the second (xing2) takes more than 256 states and is left
  // out; the first stays.
  auto blocks = gramtest::ChineseBlocks();
  blocks[7].second = gramtest::Text("xiao3 ming2\nhang2\nxing2\nxiao3\nming2\n");
  std::vector<std::vector<std::int16_t>> rows;
  rows.reserve(30);
  for (int p = 0; p < 30; ++p) rows.push_back(std::vector<std::int16_t>(p < 10 ? 3 : 90, 1));
  blocks[4].second = gramtest::Mapping16(rows, 0);
  Engine e;
  ASSERT_EQ(e.AddGram(gramtest::Compress(gramtest::GramImage(blocks))), 0);
  ASSERT_EQ(e.Add("\xD0\xD0"), 0);
  ASSERT_EQ(e.net()->nArcNum, 1);
  EXPECT_EQ(e.net()->pArc[0].nStateNum, 3 + 90 + 3 + 90);  // hang2
}

gramtest::Bytes TinyModel() {
  // Letters p, h, p|h, a, "-", d; "ph" costs less as one group than as p and h.
  using gramtest::Arc;
  return gramtest::G2pPayload(
      {"<eps>", "p", "h", "p|h", "a", "-", "d"}, {"<eps>", "<r1>", "<r2>", "1", "2", "3", "4|5", "6"},
      {{{1, 3, 500, 0}, {2, 4, 500, 0}, {3, 5, 100, 0}, {4, 6, 0, 0}, {5, 0, 0, 0}, {6, 7, 0, 0}}}, {{0, 7}});
}

TEST(G2p, ConvertsWordsThroughTheTransducer) {
  ZUV::G2pRes model;
  const Bytes m = TinyModel();
  ASSERT_EQ(model.load_model(m.data(), m.size()), 0);
  ZUV::Fst_g2p g2p;
  const struct {
    const char* word;
    int result;
    std::vector<std::string> phones;
  } cases[] = {
      {"Ph-D", 0, {"3", "6"}},  // lower-cased, "-" kept (and silent), "ph" one group
      {"pa", 0, {"1", "4", "5"}},
      {"p'a", -1, {}},
      {"p2", -1, {}},
      {"p a", -1, {}},
      {"p\xC3\xA9", -1, {}},
      {"x", -1, {}},  // no letter symbol: no path
      {"-", -1, {}},  // a path, but no phone
  };
  for (const auto& c : cases) {
    std::vector<std::string> phones;
    EXPECT_EQ(g2p.get_oneword_phonelist(c.word, phones, &model), c.result) << c.word;
    EXPECT_EQ(phones, c.phones) << c.word;
  }
}

TEST(G2p, RefusesModelsThatBreakTheFormat) {
  using gramtest::Arc;
  const struct {
    const char* what;
    std::vector<std::vector<Arc>> states;
    std::map<int, int> finals;
  } cases[] = {
      {"destination past the states", {{{1, 3, 0, 1}}}, {{0, 0}}},
      {"label past its table", {{{9, 3, 0, 0}}}, {{0, 0}}},
      {"arcs not sorted by input", {{{2, 3, 0, 0}, {1, 3, 0, 0}}}, {{0, 0}}},
      {"final state past the states", {{{1, 3, 0, 0}}}, {{4, 0}}},
  };
  for (const auto& c : cases) {
    const Bytes m =
        gramtest::G2pPayload({"<eps>", "a", "b"}, {"<eps>", "<r1>", "<r2>", "0"}, c.states, c.finals);
    ZUV::G2pRes model;
    EXPECT_EQ(model.load_model(m.data(), m.size()), -1) << c.what;
    EXPECT_TRUE(model.states.empty()) << c.what;
  }
  const Bytes m = TinyModel();
  for (std::size_t cut : {std::size_t{0}, std::size_t{100}, m.size() - 9, m.size() - 1}) {
    ZUV::G2pRes model;
    EXPECT_EQ(model.load_model(m.data(), cut), -1) << cut;
  }
}

}  // namespace

namespace {

int Load(ZUV::TriphoneSyms& t, const std::string& text) {
  return t.load_mem_res({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(TriphoneTable, LooksTriphonesUpByTheirLines) {
  ZUV::TriphoneSyms t;
  ASSERT_EQ(Load(t, "a-b+c\nsil\na-b+a\na-b+b\nb-a+c\n#\nc-a+b\n#end\nb-b+b\n"), 0);
  const int a = t.get_phone("a"), b = t.get_phone("b"), c = t.get_phone("c"), sil = t.get_phone("sil");
  ASSERT_GE(a, 0);
  EXPECT_EQ(t.get_triphoneID(a, b, c), -1);  // the first entry is never entered
  EXPECT_EQ(t.get_triphoneID(a, b, a), 2);
  EXPECT_EQ(t.get_triphoneID(a, b, b), 3);
  EXPECT_EQ(t.get_triphoneID(b, a, c), 4);
  EXPECT_EQ(t.get_triphoneID(c, a, b), 5);    // a "#" of one byte is skipped
  EXPECT_EQ(t.get_triphoneID(b, b, b), -1);   // after "#end" nothing is read
  EXPECT_EQ(t.get_triphoneID(a, sil, b), 1);  // silence between two phones
  EXPECT_STREQ(t.get_phone(sil), "sil");
  EXPECT_EQ(t.get_phone(99), nullptr);
  ZUV::TriphoneSyms twice;
  EXPECT_EQ(Load(twice, "xx\na-b+c\na-b+c\nb-a+c\n"), ZUV::WRES_ERROR_WFST_LOAD);  // a triphone twice
}

TEST(TriphoneTable, RefusesTablesItCannotIndex) {
  auto phones = [](int n) {
    std::string text = "xx\n";
    for (int i = 0; i < n; ++i) text.append(1, 'p').append(std::to_string(i)).append(1, '\n');
    return text;
  };
  const std::string many = phones(180);  // with "xx": 181 phones
  std::string most = phones(179);
  most += "p0-p1+p178\n";
  const struct {
    std::string text;
    int code;
  } cases[] = {{many, ZUV::WRES_ERROR_WFST_LOAD},
               {most, 0},
               {"xx\na-b+c\nb-a+c\na-b+a\n", ZUV::WRES_ERROR_WFST_LOAD},  // a pair split over the table
               {"xx\na-+c\n", ZUV::WRES_ERROR_WFST_LOAD},
               {"xx\n-a+b\na-b\nab\n", 0}};  // unparsable lines are skipped
  for (const auto& c : cases) {
    ZUV::TriphoneSyms t;
    EXPECT_EQ(Load(t, c.text), c.code) << c.text.substr(0, 20);
  }
}

}  // namespace

namespace {

TEST(GramContainer, RandomDamageIsRefusedOrHarmless) {
  const Bytes clean = gramtest::GramImage(gramtest::ChineseBlocks());
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  int loaded = 0;
  for (int i = 0; i < 300; ++i) {
    Bytes image = clean;
    for (int k = 0, n = 1 + static_cast<int>(next() % 4); k < n; ++k)
      image[128 + next() % (image.size() - 128)] = static_cast<std::uint8_t>(next() >> 24);
    // The container digest is made to fit, so that the damage reaches the sub-blocks' own checks.
    const std::string digest = STDMD5::Md5Hex(std::span<const std::uint8_t>(image).subspan(128));
    std::memcpy(image.data() + 62, digest.data(), 32);
    Engine e;
    if (e.AddGram(gramtest::Compress(image)) != 0) continue;
    ++loaded;
    for (const std::string& text : {std::string("xiao3 ming2"), kGbkText, std::string("aa")})
      e.Add(text), e.Update(text);
  }
  EXPECT_GT(loaded, 0);  // damage inside texts and tables often leaves a loadable grammar
}

}  // namespace

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(G2p, DiagnosticsListLatticeAndDump) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qel_g2p_diag_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path before = fs::current_path();
  fs::current_path(dir);  // the diagnostics write into the working directory
  ZUV::G2pRes model;
  const Bytes m = TinyModel();
  ASSERT_EQ(model.load_model(m.data(), m.size()), 0);
  ZUV::Fst_g2p g2p;

  std::vector<std::string> words;
  const std::string list = "Ph-D\r\npa\r\n\r\nx";
  ZUV::load_wordlist(list.data(), list.size(), words);
  EXPECT_EQ(words, (std::vector<std::string>{"Ph-D", "pa", "x"}));
  std::ofstream("words.txt") << "pa\r\nPh-D\r\n";
  ASSERT_EQ(g2p.test_from_wordlist("words.txt", &model), 0);
  EXPECT_EQ(ReadText("wordlist_result.txt"), "pa  0.003868  1  4  5  \nPh-D  0.000816  3  6  \n");
  std::ofstream("bad.txt") << "pa\r\np2\r\nph\r\n";
  EXPECT_EQ(g2p.test_from_wordlist("bad.txt", &model), -1);
  EXPECT_EQ(ReadText("wordlist_result.txt"), "pa  0.003868  1  4  5  \np2  ");

  std::vector<ZUV::NetNode> nodes;
  std::unordered_map<int, int> finals;
  const std::string lattice = " 0\tp\t1\t500\n";  // three fields after the state: no such form
  EXPECT_EQ(g2p.load_word_lat(lattice.data(), lattice.size(), nodes, finals, &model), -1);
  const std::string unknown = "0\t1\tzz\t1\n";
  EXPECT_EQ(g2p.load_word_lat(unknown.data(), unknown.size(), nodes, finals, &model), -1);
  nodes.clear();
  const std::string good =
      "0\t1\tp\t1\t500\r\n\xA1\xA1"
      "0\t2\ta\t4|5\n1\t7\n";
  ASSERT_EQ(g2p.load_word_lat(good.data(), good.size(), nodes, finals, &model), 0);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].arcs.size(), 2u);
  EXPECT_EQ(finals.at(1), 7);
  ASSERT_EQ(g2p.dump_wfst(nodes, &model), 0);
  EXPECT_EQ(ReadText("wfst_dump.txt"), "0\t1\tp\t1\t500\n0\t2\ta\t4|5\t\n0\t7\n");
  fs::current_path(before);
  fs::remove_all(dir);
}

}  // namespace
