// The WFST container: a network image and its state map, packed, read sub-block by sub-block.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/include/wfst/triphone_syms.h"
#include "zuv/include/wfst/wfst_net.h"
#include "zuv/include/wfst/word_syms.h"
#include "zuv/source/w_res/util/packed.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using restest::Manager;
using ZUV::MakeResSet;

void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Two nodes (levels 0 and 1), one HMM arc 0 -> 1 with label 1, final node 1.
Bytes Image(std::int16_t version = 1000) {
  Bytes b(544 + 16 + 4 + 10, 0);
  b[0] = version & 0xff;
  b[1] = version >> 8 & 0xff;
  Put32(b, 16, 2);
  Put32(b, 20, 1);
  Put32(b, 24, 1);
  b[28] = 1;
  b[544 + 4] = 1;          // node 0: level 0, first arc 0, one HMM arc
  b[544 + 8] = 1;          // node 1: level 1
  Put32(b, 560, 1);        // final node 1
  b[564 + 0] = 7;          // weight 7
  b[564 + 2] = 1;          // destination 1
  Put32(b, 568, 1u << 7);  // label 1
  return b;
}

struct Block {
  std::string name;
  Bytes data;
  std::uint64_t hint = 0;
  std::string md5;
  std::string maker = "morvane";
};

Bytes Container(const std::vector<Block>& blocks, const std::string& name = "WfstRes") {
  ZUV::Res_Header_V3 main;
  main.name = name;
  main.sub_blocks = static_cast<std::uint16_t>(blocks.size());
  main.md5 = std::string(32, 'a');
  const auto head = main.Write();
  Bytes out(head.begin(), head.end());
  ZUV::Res_Header_V3 h;
  for (const Block& b : blocks) {
    h.name = b.name;
    h.maker = b.maker;
    h.data_length = b.data.size();
    h.size_hint = b.hint;
    h.md5 = b.md5;
    const auto sub = h.Write();
    out.insert(out.end(), sub.begin(), sub.end());
    out.insert(out.end(), b.data.begin(), b.data.end());
    out.resize((out.size() + 3) / 4 * 4, 0);
  }
  return out;
}

std::string Md5(const Bytes& b) {
  char text[40] = {};
  STDMD5::MD5(b.data(), b.size()).hexdigest(text);
  return text;
}

Block NetBlock(const Bytes& image = Image()) {
  return {"WFSTNETRES", restest::PackBlock(image), image.size(), Md5(image)};
}
Block MapBlock() { return {"TRIPHO2STATEID", restest::PackBlock({0, 0, 1, 0, 2, 0}), 6, ""}; }

std::string Write(const Bytes& bytes, const std::string& name) {
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return name;
}

TEST(WfstRes, LoadsTheNetworkAndLinksTheSharedMap) {
  Manager m;
  const auto path = Write(Container({NetBlock(), {"WORDSYMS", {1, 2, 3}, 0, ""}, MapBlock()}), "wfst_ok.bin");
  const auto path2 = Write(Container({MapBlock(), NetBlock(), {"G2P", {}, 0, ""}}), "wfst_ok2.bin");
  ASSERT_EQ(m->Res_add(MakeResSet(1, "WFST"), path.c_str(), 1, nullptr, 0), 0);
  ASSERT_EQ(m->Res_add(MakeResSet(2, "WFST"), path2.c_str(), 1, nullptr, 0), 0);
  ZUV::Res* res = m->Res_query(MakeResSet(1, "WFST"));
  const auto* net = res->built<ZUV::WfstNet>();
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->nNodeNum, 2);
  EXPECT_EQ(net->nFinalNum, 1);
  EXPECT_EQ(net->nArcNum, 1);
  EXPECT_EQ(net->nMaxLevel, 1);
  EXPECT_EQ(ZUV::WfstArcWeight(ZUV::WfstArc(*net, 0)), 7);
  ASSERT_EQ(res->linked_count, 1);
  const auto* map = res->linked[0]->built<ZUV::Tripho2StateMap>();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->nCount, 3u);
  EXPECT_EQ(map->pStateId[2], 2);
  EXPECT_TRUE(ZUV::WfstNetConsistent(*net, *map));
  // Both containers link the one map; it stays while either network is loaded.
  EXPECT_EQ(m->Res_query(MakeResSet(2, "WFST"))->linked[0], res->linked[0]);
  EXPECT_EQ(m->Res_delete(MakeResSet(1, "WFST")), 0);
  EXPECT_NE(m->Res_query(MakeResSet(11, "TRIPHO2STATEID")), nullptr);
  EXPECT_EQ(m->Res_delete(MakeResSet(2, "WFST")), 0);
  EXPECT_EQ(m->Res_query(MakeResSet(11, "TRIPHO2STATEID")), nullptr);
  std::remove(path.c_str());
  std::remove(path2.c_str());
}

// The shared map (id 11) sorts before a network of a higher id that holds it: the manager's teardown
// releases the network first and then the map, instead of stopping at the map that is still held; with
// the network in use it is refused and deletes nothing.
TEST(WfstRes, TeardownReleasesANetworkBeforeTheMapItHolds) {
  const auto path = Write(Container({NetBlock(), MapBlock()}), "wfst_teardown.bin");
  ZUV::IRes_mgr* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
  ASSERT_EQ(mgr->Res_add(MakeResSet(12, "WFST"), path.c_str(), 1, nullptr, 0), 0);
  ASSERT_NE(mgr->Res_query(MakeResSet(11, "TRIPHO2STATEID")), nullptr);
  // While an instance holds the network, the teardown is refused and leaves both in place.
  ZUV::Res* net = mgr->Res_query(MakeResSet(12, "WFST"));
  net->inc_ref_count();
  EXPECT_EQ(ZUV::destroyResMgr(mgr), ZUV::WRES_ERROR_IN_USE);
  EXPECT_NE(mgr->Res_query(MakeResSet(11, "TRIPHO2STATEID")), nullptr);
  EXPECT_EQ(mgr->Res_query(MakeResSet(12, "WFST")), net);
  net->dec_ref_count();
  EXPECT_EQ(ZUV::destroyResMgr(mgr), 0);
  std::remove(path.c_str());
}

TEST(WfstRes, DamagedContainersAreRefused) {
  Manager m;
  Block wrong_md5 = NetBlock();
  wrong_md5.md5 = std::string(32, '0');
  Block small_hint = NetBlock();
  small_hint.hint = 0;
  small_hint.data = restest::PackBlock(Bytes(8000, 0));  // expands past hint + 4096
  Block bad_maker = MapBlock();
  bad_maker.maker = "other";
  Bytes short_image = Image();
  Put32(short_image, 16, 1000);  // node table past the image
  const Bytes good = Container({NetBlock(), MapBlock()});
  const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes bad_zip = good;
  bad_zip[128 + 128 + 6] ^= 0xff;
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"name", Container({NetBlock()}, "Other")},
      {"version", Container({NetBlock(Image(999))})},
      {"md5", Container({wrong_md5})},
      {"size hint", Container({small_hint})},
      {"maker", Container({NetBlock(), bad_maker})},
      {"tables",
       Container({{"WFSTNETRES", restest::PackBlock(short_image), short_image.size(), Md5(short_image)}})},
      {"after G2P", Container({{"G2P", Bytes(200, 1), 0, ""}, NetBlock()})},
      {"cut", cut},
      {"packed data", bad_zip},
  };
  for (const auto& [what, bytes] : cases) {
    const auto path = Write(bytes, "wfst_bad.bin");
    EXPECT_EQ(m->Res_add(MakeResSet(5, "WFST"), path.c_str(), 1, nullptr, 0), 60001) << what;
    EXPECT_EQ(m->Res_query(MakeResSet(5, "WFST")), nullptr) << what;
    std::remove(path.c_str());
  }
  // A file add of length 0 is refused even for a sound container.
  const auto sound = Write(good, "wfst_sound.bin");
  EXPECT_EQ(m->Res_add(MakeResSet(8, "WFST"), sound.c_str(), 0, nullptr, 0), 60001);
  EXPECT_EQ(m->Res_query(MakeResSet(8, "WFST")), nullptr);
  std::remove(sound.c_str());
  // A network comes only from its file: a memory add gives the resource without one, and no map.
  ASSERT_EQ(m->Res_addM(MakeResSet(6, "WFST"), good.data(), good.size(), nullptr, 0, 0), 0);
  const ZUV::Res* from_memory = m->Res_query(MakeResSet(6, "WFST"));
  ASSERT_NE(from_memory, nullptr);
  EXPECT_EQ(from_memory->built<ZUV::WfstNet>(), nullptr);
  EXPECT_EQ(from_memory->linked_count, 0);
  EXPECT_EQ(m->Res_delete(MakeResSet(6, "WFST")), 0);
  // Without the digest check a wrong digest loads.
  ASSERT_EQ(m->Res_setParam("wres_param_is_calc_md5", "0"), 0);
  const auto path = Write(Container({wrong_md5}), "wfst_md5.bin");
  EXPECT_EQ(m->Res_add(MakeResSet(7, "WFST"), path.c_str(), 1, nullptr, 0), 0);
  std::remove(path.c_str());
}

// Phones "a", "sil", "b"; the pair (sil, sil) holds right phones 0 and 1 as triphones 40 and 41.
Bytes TriphoneImage() {
  Bytes table(11 * 4, 0);
  Put32(table, 4 * 4, 9u | 2u << 23);
  Put32(table, 9 * 4, 0u | 40u << 10);
  Put32(table, 10 * 4, 1u | 41u << 10);
  const std::string names("a\0sil\0b\0", 8);
  Bytes out(256 + table.size() + names.size(), 0);
  ZUV::Res_Header_V3 h;
  h.data_length = table.size();
  std::memcpy(out.data(), h.Write().data(), 128);
  std::memcpy(out.data() + 128, table.data(), table.size());
  h.data_length = names.size();
  std::memcpy(out.data() + 128 + table.size(), h.Write().data(), 128);
  std::memcpy(out.data() + 256 + table.size(), names.data(), names.size());
  return out;
}

TEST(TriphoneSyms, MapsTriplesAndNames) {
  Manager m;
  const Bytes packed = restest::PackBlock(TriphoneImage());
  ASSERT_EQ(m->Res_addM(MakeResSet(1, "TRIPHONESYMS"), packed.data(), packed.size(), nullptr, 0, 0), 0);
  const auto* t = m->Res_query(MakeResSet(1, "TRIPHONESYMS"))->built<ZUV::TriphsymsChineseRes>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->phone_count(), 3);
  EXPECT_EQ(t->sil_phone(), 1);
  EXPECT_EQ(t->get_siltriphoneID(), 41);
  EXPECT_EQ(t->get_triphoneID(1, 1, 0), 40);
  EXPECT_EQ(t->get_triphoneID(1, 1, 2), -1);  // not among the pair's entries
  EXPECT_EQ(t->get_triphoneID(3, 1, 1), -1);  // no such phone
  EXPECT_EQ(t->get_triphoneID(0, 0, 0), -1);  // a pair without entries
  EXPECT_EQ(t->get_phone("b"), 2);
  EXPECT_EQ(t->get_phone("x"), -1);
  EXPECT_STREQ(t->get_phone(1), "sil");
  EXPECT_EQ(t->get_phone(3), nullptr);
  EXPECT_EQ(t->get_blanktriphoneID(), -1);
  // Sizes beyond the image are refused.
  Bytes bad = TriphoneImage();
  Put32(bad, 96, 4000);
  const Bytes bad_packed = restest::PackBlock(bad);
  EXPECT_EQ(m->Res_addM(MakeResSet(2, "TRIPHONESYMS"), bad_packed.data(), bad_packed.size(), nullptr, 0, 0),
            60001);
}

TEST(TriphoneSyms, TheTextFormLoadsThroughTheSameType) {
  Manager m;
  const std::string text = "sil\na-b+c\na-b+a\nb-a+c\n";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  ASSERT_EQ(m->Res_addM(MakeResSet(1, "TRIPHONESYMS"), bytes, text.size(), nullptr, 0, 0), 0);
  const auto* t = m->Res_query(MakeResSet(1, "TRIPHONESYMS"))->built<ZUV::TriphoneSyms>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->get_triphoneID(t->get_phone("a"), t->get_phone("b"), t->get_phone("a")), 2);
  EXPECT_EQ(t->get_triphoneID(t->get_phone("b"), t->get_phone("a"), t->get_phone("c")), 3);
  const std::string twice = "sil\na-b+c\na-b+c\n";
  EXPECT_EQ(m->Res_addM(MakeResSet(2, "TRIPHONESYMS"), reinterpret_cast<const std::uint8_t*>(twice.data()),
                        twice.size(), nullptr, 0, 0),
            60001);
}

// Version-3 words "ab", "" and "c" with their records, data, tags, extended arrays and two names.
Bytes WordImage(std::int16_t version = 3) {
  Bytes img(64, 0);
  auto region = [&img](std::size_t field, const Bytes& bytes) {
    Put32(img, field, static_cast<std::uint32_t>(img.size()));
    img.insert(img.end(), bytes.begin(), bytes.end());
  };
  std::memcpy(img.data() + 4, &version, 2);
  region(8, {'a', 'b', 0, 0, 'c', 0});
  region(12, {2, 0, 1});
  region(16, Bytes(16, 0x11));
  region(20, {1, 2, 3, 4, 5});
  region(24, {1, 0xfe, 3});
  region(28, {2, 0, 3});
  // word 0: one array of 2 values; word 1: none; word 2: arrays of 1 and 0 values.
  region(32, {7, 2, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 9, 5, 1, 0, 42, 0, 0, 0});
  region(36, {1, 0, 2});
  region(40, {'n', '1', 0, 'n', '2', 0});
  Put32(img, 44, 3);
  Put32(img, 48, 2);
  Put32(img, 52, 6);
  Put32(img, 56, 5);
  Put32(img, 60, 6);
  return img;
}

TEST(WordSyms, LoadsWordsDataAndExtendedArrays) {
  Manager m;
  const Bytes packed = restest::PackBlock(WordImage());
  ASSERT_EQ(m->Res_addM(MakeResSet(1, "WORDSYMS"), packed.data(), packed.size(), nullptr, 0, 0), 0);
  const auto* w = m->Res_query(MakeResSet(1, "WORDSYMS"))->built<ZUV::WordSymsRes>();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->word_count(), 3);
  EXPECT_STREQ(w->word(0), "ab");
  EXPECT_STREQ(w->word(1), "");
  EXPECT_STREQ(w->word(2), "c");
  EXPECT_EQ(w->tag(1), -2);
  EXPECT_EQ(*w->data(2), 3);  // after the steps 2 and 0
  EXPECT_EQ(w->records().size(), 16u);
  EXPECT_EQ(w->names(), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(w->extended_bytes(0).size(), 2u);
  EXPECT_EQ(w->extended_arrays(0), (std::vector<std::vector<std::int32_t>>{{1, -1}}));
  EXPECT_TRUE(w->extended_arrays(1).empty());
  EXPECT_EQ(w->extended_arrays(2), (std::vector<std::vector<std::int32_t>>{{42}, {}}));
  // The empty word has no index slot: the slots follow "ab" and "c".
  EXPECT_EQ(w->get_word_index("ab", 2), 0);
  EXPECT_EQ(w->get_word_index("c", 1), 1);
  EXPECT_EQ(w->get_word_index("b", 1), -1);
  EXPECT_EQ(w->index().longest_key, 2u);
}

TEST(WordSyms, VersionTwoHasNoExtendedPartAndDamageIsRefused) {
  Manager m;
  const Bytes v2 = restest::PackBlock(WordImage(2));
  ASSERT_EQ(m->Res_addM(MakeResSet(1, "WORDSYMS"), v2.data(), v2.size(), nullptr, 0, 0), 0);
  const auto* w = m->Res_query(MakeResSet(1, "WORDSYMS"))->built<ZUV::WordSymsRes>();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->names().empty());
  EXPECT_TRUE(w->extended_arrays(0).empty());
  const struct {
    const char* what;
    std::size_t at;
    std::uint32_t value;
  } damages[] = {{"text size", 52, 5},
                 {"word count", 44, 1000},
                 {"blob offset", 20, 0xfffffff0},
                 {"record count", 48, 0x40000000},
                 {"name list size", 60, 100}};
  int id = 2;
  for (const auto& d : damages) {
    Bytes bad = WordImage();
    Put32(bad, d.at, d.value);
    const Bytes packed = restest::PackBlock(bad);
    EXPECT_EQ(m->Res_addM(MakeResSet(id++, "WORDSYMS"), packed.data(), packed.size(), nullptr, 0, 0), 60001)
        << d.what;
  }
  // An extended count that runs past the image, and every cut of the image.
  Bytes long_count = WordImage();
  long_count[long_count.size() - 6 - 3 + 2] = 100;  // word 2's count
  const Bytes packed = restest::PackBlock(long_count);
  EXPECT_EQ(m->Res_addM(MakeResSet(id++, "WORDSYMS"), packed.data(), packed.size(), nullptr, 0, 0), 60001);
  const Bytes whole = WordImage();
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const Bytes cut = restest::PackBlock(Bytes(whole.begin(), whole.begin() + n));
    EXPECT_NE(m->Res_addM(MakeResSet(id++, "WORDSYMS"), cut.data(), cut.size(), nullptr, 0, 0), 0) << n;
  }
}

}  // namespace
