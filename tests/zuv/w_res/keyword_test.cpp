/*
 * Feeds keyword and speech resources to a resource manager as bytes in memory and checks the arc
 * nets built from them. Text lines are wrapped into a resource, loaded under a key, and the net is
 * then read back through a query on that key. The keyword cases cover both line formats, refusals,
 * thresholds changed after loading, and a save that is loaded again under a second key. The speech
 * case needs a filler set loaded first, because the update names it as a dependency. A checksum
 * test stands apart, as the keyword lines rely on the same function.
 */
#include <gtest/gtest.h>

#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/include/res_loader/state_arc_net.h"
#include "zuv/source/w_res/res_loader/loaders.h"
#include "zuv/source/w_res/util/packed.h"

namespace {

using ZUV::MakeResSet;

// One manager and one keyword key per instance. The destructor takes the manager down, so a net
// obtained from it must not be used after the instance is gone.
struct Loaded {
  ZUV::IRes_mgr* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
  ZUV::WREC_RES_SET set = MakeResSet(1, "ZUV_KEYWORD");
  ~Loaded() { ZUV::destroyResMgr(mgr); }
  int Add(const std::string& text) {
    const auto file = restest::KeywordFile(text);
    return mgr->Res_addM(set, file.data(), file.size(), nullptr, 0, 0);
  }
  // Call it only after Add has returned 0: a refused add leaves the query null, and this
  // dereferences the result.
  const ZUV::KeywordNet* net() { return mgr->Res_query(set)->built<ZUV::KeywordNet>(); }
};

// 0x31C3 is the published check value of CRC-16/XMODEM for these nine digits.
TEST(Crc, IsXmodem) { EXPECT_EQ(ZUV::get_crc_code("123456789"), 0x31C3); }

TEST(Keyword, ReadsNewAndOldLines) {
  Loaded k;
  // The old format is states, threshold and name, followed by the checksum in decimal, taken over
  // everything before the last comma.
  const std::string old_body = "10 11 12,500,hi";
  const std::string text =
      restest::KeywordLine(
          "10 11 12 -1 13 -2 14 -1,\"CM\": 620,\"subCM\":1 300;0 200,\"ID\":3,\"Keyword\": 你好,"
          "\"bAbsord\":1,\"Pass2CM\":40") +
      "\r\n" + old_body + "," + std::to_string(ZUV::get_crc_code(old_body)) + "\n" +
      restest::KeywordLine("5 6,\"ID\":3,\"Keyword\":other") + "\n";
  ASSERT_EQ(k.Add(text), 0);
  const auto* net = k.net();
  ASSERT_EQ(net->nArcNum, 3);
  const auto& a = net->pArc[0];
  // Negative ids are marks, not states. "10 11 12 -1 13 -2 14 -1" leaves five states; each -1
  // records a word end as the number of states so far, 3 and then 5, and the -2 records a word
  // boundary at 4.
  EXPECT_EQ(a.nStateNum, 5);
  EXPECT_EQ(a.nWordNum, 2);
  EXPECT_EQ(a.wordEnd[0], 3);
  EXPECT_EQ(a.wordEnd[1], 5);
  EXPECT_EQ(a.nWordBoundNum, 1);
  EXPECT_EQ(a.wordBound[0], 4);
  // The states are closed with a -1 just after the last one.
  EXPECT_EQ(a.stateId[5], -1);
  EXPECT_EQ(a.nCM, 620);
  EXPECT_EQ(a.bAbsord, 1);
  EXPECT_EQ(a.nPass2CM, 40);
  EXPECT_EQ(a.nID, 3);
  // "1 300;0 200" is read as pairs of word and threshold and kept in written order, so word 1
  // comes first.
  ASSERT_EQ(a.nSubCMNum, 2);
  EXPECT_EQ(a.subCM[0].word, 1);
  EXPECT_EQ(a.subCM[0].cm, 300);
  EXPECT_STREQ(net->name(a.nNameIdx), " 你好");  // a UTF-8 name keeps the comma after it apart
  EXPECT_EQ(net->pArc[1].nCM, 500);
  EXPECT_STREQ(net->name(net->pArc[1].nNameIdx), "hi");
  EXPECT_EQ(net->pArc[2].nNameIdx, a.nNameIdx);  // same ID, the first keyword text
}

TEST(Keyword, RefusesBadLines) {
  // The two rows without a remark have a colon inside the keyword and a subCM entry with a word
  // but no threshold.
  const struct {
    std::string text;
    int code;
  } cases[] = {
      {"x", ZUV::WRES_ERROR_BAD_DATA},                                        // two bytes or fewer
      {"   \n", ZUV::WRES_ERROR_BAD_DATA},                                    // blank line
      {"1 2,\"ID\":1,\"Keyword\":a,\"CRC\":1", ZUV::WRES_ERROR_INVALID_RES},  // wrong CRC
      {restest::KeywordLine("1 2,\"Keyword\":a"), ZUV::WRES_ERROR_BAD_DATA},  // no ID
      {restest::KeywordLine("1 2,\"ID\":1,\"Keyword\":a:b"), ZUV::WRES_ERROR_BAD_DATA},
      {restest::KeywordLine("1 2,\"ID\":1,\"subCM\":1,\"Keyword\":a"), ZUV::WRES_ERROR_BAD_DATA},
  };
  // A new manager for each row, so no row depends on what an earlier one left; the null query
  // shows that a refused add leaves nothing under the key.
  for (const auto& c : cases) {
    Loaded k;
    EXPECT_EQ(k.Add(c.text), c.code) << c.text;
    EXPECT_EQ(k.mgr->Res_query(k.set), nullptr);
  }
  std::string states;
  // The ids repeat from 0 to 49, so it is the number of states that makes this line unusual, not
  // any single id.
  for (int i = 0; i < 257; ++i) states += std::to_string(i % 50) + " ";
  Loaded k;
  EXPECT_EQ(k.Add(restest::KeywordLine(states + ",\"ID\":1,\"Keyword\":a")), ZUV::WRES_ERROR_BAD_DATA);
  auto file = restest::KeywordFile(restest::KeywordLine("1 2,\"ID\":1,\"Keyword\":a"));
  file[0] ^= 1;  // the trailer no longer matches
  EXPECT_EQ(k.mgr->Res_addM(k.set, file.data(), file.size(), nullptr, 0, 0), ZUV::WRES_ERROR_BAD_DATA);
  EXPECT_EQ(k.mgr->Res_addM(k.set, file.data(), 32, nullptr, 0, 0), ZUV::WRES_ERROR_BAD_DATA);
}

TEST(Keyword, ParametersAndSaveRoundTrip) {
  Loaded k;
  // The first keyword has word ends after 3, 5 and 6 states, which gives it words 0 to 2; the
  // subCM calls below depend on that.
  const std::string text = restest::KeywordLine("1 2 3 -1 4 5 -1 6 -1,\"ID\":1,\"Keyword\":one,\"CM\":100") +
                           "\n" + restest::KeywordLine("7 8,\"ID\":2,\"Keyword\":two") + "\n";
  ASSERT_EQ(k.Add(text), 0);
  // The number before the colon is the arc's position, not its ID: arc 0 is ID 1 and arc 1 is ID
  // 2.
  EXPECT_EQ(k.mgr->Res_setParam(k.set, "wres_keyword_ncm", "0:600,1:550"), 0);
  EXPECT_EQ(k.mgr->Res_setParam(k.set, "wres_keyword_ncm", "0:-5"), ZUV::WRES_ERROR_NOT_DIGITS);
  EXPECT_EQ(k.mgr->Res_setParam(k.set, "wres_keyword_ncm", "2:5"), ZUV::RES_MGR_ERROR_INVALID_PARA_VALUE);
  // The arc comes first, then pairs of word and threshold: in arc 0, word 1 gets 300 and word 2
  // gets 250. The refused calls that follow name word 3, leave out the threshold, and name arc 5.
  EXPECT_EQ(k.mgr->Res_setParam(k.set, "wres_keyword_subncm", "0 1 300 2 250"), 0);
  EXPECT_EQ(k.mgr->Res_setParam(k.set, "wres_keyword_subncm", "0 3 300"),
            ZUV::RES_MGR_ERROR_INVALID_PARA_VALUE);
  EXPECT_EQ(k.mgr->Res_setParam(k.set, "wres_keyword_subncm", "0 1"), ZUV::RES_MGR_ERROR_INVALID_PARA_VALUE);
  EXPECT_EQ(k.mgr->Res_setParam(k.set, "wres_keyword_subncm", "5 0 1"),
            ZUV::RES_MGR_ERROR_INVALID_PARA_VALUE);
  char buf[256];
  ASSERT_EQ(k.mgr->Res_getParam(k.set, "wres_keyword_ncm", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "one, id: 1, nCm: 600\ntwo, id: 2, nCm: 550\n");
  // A buffer that is too short is refused with an error, not filled with cut text.
  EXPECT_EQ(k.mgr->Res_getParam(k.set, "wres_keyword_ncm", buf, 10), ZUV::RES_MGR_ERROR_INVALID_PARA_VALUE);

  // Saving takes two calls: a null buffer asks for the size, the second call writes. The size
  // asked for is 2 more than what is written, so the length to load again is need - 2.
  std::uint32_t need = 0;
  ASSERT_EQ(k.mgr->Res_save(k.set, nullptr, 0, need), 0);
  std::vector<char> saved(need);
  std::uint32_t written = 0;
  ASSERT_EQ(k.mgr->Res_save(k.set, saved.data(), saved.size(), written), 0);
  EXPECT_EQ(written + 2, need);
  // A buffer of exactly the written length is still refused. The call also takes written as its
  // output, so the reload below works from need instead.
  EXPECT_EQ(k.mgr->Res_save(k.set, saved.data(), written, written), ZUV::WRES_ERROR_BUFFER_SMALL);

  const auto again = MakeResSet(2, "ZUV_KEYWORD");
  ASSERT_EQ(k.mgr->Res_addM(again, saved.data(), need - 2, nullptr, 0, 0), 0);
  const auto* net = k.mgr->Res_query(again)->built<ZUV::KeywordNet>();
  ASSERT_EQ(net->nArcNum, 2);
  // The threshold set through Res_setParam is what was saved, not the 100 from the loaded line.
  EXPECT_EQ(net->pArc[0].nCM, 600);
  EXPECT_EQ(net->pArc[0].nStateNum, 6);
  EXPECT_EQ(net->pArc[0].nWordNum, 2);  // a word end after the last state is not written
  EXPECT_EQ(net->pArc[0].nSubCMNum, 2);
  EXPECT_EQ(net->pArc[0].subCM[1].cm, 250);
  EXPECT_STREQ(net->name(net->pArc[1].nNameIdx), "two");
}

TEST(Speech, UpdatesKeepTheLastFiveLines) {
  auto* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
  const auto filler = restest::FillerFile("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  const auto fset = MakeResSet(1, "ZUV_FILLER"), sset = MakeResSet(2, "ZUV_SPEECH");
  ASSERT_EQ(mgr->Res_addM(fset, filler.data(), filler.size(), nullptr, 0, 0), 0);
  const std::string two = restest::KeywordLine("1 2,\"ID\":1,\"Keyword\":a") + "\n" +
                          restest::KeywordLine("3 4,\"ID\":2,\"Keyword\":b");
  std::vector<std::uint8_t> bytes(two.begin(), two.end());
  // A speech resource is passed through the substitution table as a whole, with no wrapper around
  // its lines.
  for (auto& b : bytes) b = ZUV::kSubstitution.encrypt[b];
  ASSERT_EQ(mgr->Res_addM(sset, bytes.data(), bytes.size(), nullptr, 0, 0), 0);
  std::string lines;
  // Each line has a single state, i % 6, so the state and the name together tell which line a
  // record holds.
  for (int i = 0; i < 7; ++i) lines += std::to_string(i % 6) + ",0,w" + std::to_string(i) + "\n";
  ASSERT_EQ(mgr->Res_update(sset, lines.data(), lines.size(), &fset, 1), 0);
  const auto* net = mgr->Res_query(sset)->built<ZUV::SpeechStateArcNet>();
  EXPECT_EQ(net->nArcNum, 5);
  EXPECT_EQ(net->nNameNum, 6);
  // The count goes on past the five records: 2 loaded and 7 updated make 9. A line goes to the
  // record given by the count before it, modulo 5, so the last one, at count 8, lands in record 3.
  EXPECT_EQ(net->nAddCount, 9);
  // Lines went to records 2, 3, 4, 0, 1, 2, 3: record 3 holds the last line.
  EXPECT_STREQ(net->name(net->pArc[3].nNameIdx), "w6");
  EXPECT_EQ(net->pArc[3].stateId[0], 0);
  EXPECT_STREQ(net->name(net->pArc[0].nNameIdx), "w3");
  EXPECT_EQ(ZUV::destroyResMgr(mgr), 0);
}

}  // namespace
