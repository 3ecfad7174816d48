/*
 * Checks the resource manager from the outside: what it builds, what it refuses, and what state a
 * refusal leaves behind. Filler resources are the usual material, since they load without a
 * dependency; speech sets serve for dependencies and updates. Results are read by querying the key
 * and looking at the built net. Settings and cipher keys live in objects shared by the whole
 * process, so the tests that load them from a file put the defaults back at the end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/res_loader/aes_enc_dec.h"
#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/include/res_loader/state_arc_net.h"

namespace {

using restest::Manager;
using ZUV::MakeResSet;

// A line is state ids, a value and a name, the last two optional. The blank line makes no arc, so
// five lines give four.
TEST(Filler, BuildsArcsAndNames) {
  Manager m;
  const auto file = restest::FillerFile("3 4 5,7,sil\n12\n\n1 2,0,averylongname\n8,1,sil\n");
  ASSERT_EQ(m->Res_addM(MakeResSet(1, "ZUV_FILLER"), file.data(), file.size(), nullptr, 0, 0), 0);
  const auto* net = m->Res_query(MakeResSet(1, "ZUV_FILLER"))->built<ZUV::FillerNet>();
  ASSERT_NE(net, nullptr);
  ASSERT_EQ(net->nArcNum, 4);
  const auto& a = net->pArc[0];
  // Only the first two ids are kept, together with how many there were: "3 4 5" becomes 3, 4 and a
  // count of 3.
  EXPECT_EQ(std::vector<int>({a.firstId, a.secondId, a.idCount, a.nNameIdx, a.value}),
            std::vector<int>({3, 4, 3, 1, 7}));
  const auto& b = net->pArc[1];
  // A line with a single id gets -1 as its second, value 0 and name index 0, the "-" entry.
  EXPECT_EQ(std::vector<int>({b.firstId, b.secondId, b.idCount, b.nNameIdx, b.value}),
            std::vector<int>({12, -1, 1, 0, 0}));
  // The second "sil" shares the entry of the first, so the table holds three names: "-", "sil" and
  // the shortened one.
  EXPECT_EQ(net->pArc[3].nNameIdx, 1);
  ASSERT_EQ(net->nNameNum, 3);
  EXPECT_STREQ(net->name(0), "-");
  // Names are cut to seven characters.
  EXPECT_STREQ(net->name(2), "averylo");
}

TEST(Filler, RefusesDamagedResources) {
  Manager m;
  const auto plain = restest::FillerPlain("x");
  const struct {
    restest::Bytes bytes;
    int code;
  } cases[] = {
      {restest::FillerFile("1,1,a", true), ZUV::WRES_ERROR_INVALID_RES},  // upper-case digest
      {restest::Scramble(restest::Bytes(plain.begin(), plain.begin() + 84)),
       ZUV::WRES_ERROR_INVALID_RES},                               // no body
      {restest::FillerFile("\n\n"), ZUV::WRES_ERROR_INVALID_RES},  // no arc
      {restest::FillerFile(",,\n"), ZUV::WRES_ERROR_READ_FILE},    // separators only
      {restest::Bytes(), ZUV::RES_MGR_ERROR_NULL_HANDLE},
  };
  // All rows use one manager and one key, so each refusal must also leave the key free for the
  // next row.
  for (const auto& c : cases) {
    EXPECT_EQ(m->Res_addM(MakeResSet(1, "ZUV_FILLER"), c.bytes.data(), c.bytes.size(), nullptr, 0, 0),
              c.code);
    EXPECT_EQ(m->Res_query(MakeResSet(1, "ZUV_FILLER")), nullptr);
  }
}

TEST(Manager, KeysTypesAndDependencies) {
  Manager m;
  const auto filler = restest::FillerFile("1,5\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  const char* path = "manager_test_filler.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(filler.data()), filler.size());
  const auto set = MakeResSet(3, "ZUV_FILLER");
  EXPECT_EQ(m->Res_add(set, "missing.bin", 0, nullptr, 0), ZUV::WRES_ERROR_READ_FILE);
  EXPECT_EQ(m->Res_add(set, path, 0, nullptr, 0), 0);  // the failed add left the key free
  // Loading a taken key from a file is refused, yet the same key loaded from memory just below
  // returns 0. Callers cannot count on Res_addM to report a duplicate.
  EXPECT_EQ(m->Res_add(set, path, 0, nullptr, 0), ZUV::WRES_ERROR_ALREADY_LOADED);
  EXPECT_EQ(m->Res_addM(set, filler.data(), filler.size(), nullptr, 0, 0), 0);
  // The key is loaded at this point, so the error shows that the null path is noticed before the
  // duplicate.
  EXPECT_EQ(m->Res_add(set, nullptr, 0, nullptr, 0), ZUV::RES_MGR_ERROR_NULL_HANDLE);
  std::remove(path);

  // An unusable type gives different codes by entry point: Res_add and Res_delete report an
  // invalid parameter value, Res_addM and Res_save an unknown type.
  for (const char* type : {"ZUV_NOPE", "PHONESYMS", "STATESYMS"}) {
    EXPECT_EQ(m->Res_add(MakeResSet(1, type), "x", 0, nullptr, 0), ZUV::RES_MGR_ERROR_INVALID_PARA_VALUE)
        << type;
    EXPECT_EQ(m->Res_delete(MakeResSet(1, type)), ZUV::RES_MGR_ERROR_INVALID_PARA_VALUE) << type;
    EXPECT_EQ(m->Res_addM(MakeResSet(1, type), "x", 1, nullptr, 0, 0), ZUV::WRES_ERROR_UNKNOWN_TYPE) << type;
    // Starts at 7 so that the check for 0 proves the failed save wrote to it.
    std::uint32_t out = 7;
    EXPECT_EQ(m->Res_save(MakeResSet(1, type), nullptr, 0, out), ZUV::WRES_ERROR_UNKNOWN_TYPE) << type;
    EXPECT_EQ(out, 0u);
  }

  const auto speech = MakeResSet(4, "ZUV_SPEECH");
  const auto missing = MakeResSet(9, "ZUV_FILLER");
  // A dependency that is not loaded fails the add, even though a speech set can be added with no
  // dependency at all.
  EXPECT_EQ(m->Res_addM(speech, nullptr, 0, &missing, 1, 0), ZUV::WRES_ERROR_NOT_LOADED);
  EXPECT_EQ(m->Res_addM(speech, nullptr, 0, &set, 1, 0), 0);  // an empty speech net

  ZUV::Res* res = m->Res_query(set);
  res->inc_ref_count();
  EXPECT_EQ(m->Res_delete(set), ZUV::WRES_ERROR_IN_USE);
  // Teardown is all or nothing: one resource in use is enough to refuse it, and the speech set,
  // which nobody holds, must still answer afterwards.
  EXPECT_EQ(ZUV::destroyResMgr(m.mgr), ZUV::WRES_ERROR_IN_USE);  // leaves the manager usable
  EXPECT_NE(m->Res_query(speech), nullptr);
  EXPECT_EQ(res->dec_ref_count(), 0);
  EXPECT_EQ(res->dec_ref_count(), 0);  // never below 0
  // The speech set added with this filler as its dependency is still loaded, so a dependency alone
  // does not count as use; only the reference count does.
  EXPECT_EQ(m->Res_delete(set), 0);
  EXPECT_EQ(m->Res_delete(set), ZUV::WRES_ERROR_NOT_LOADED);
}

TEST(Manager, UpdateWaitsForNobody) {
  Manager m;
  const auto filler = restest::FillerFile("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  const auto fset = MakeResSet(1, "ZUV_FILLER"), sset = MakeResSet(2, "ZUV_SPEECH");
  ASSERT_EQ(m->Res_addM(fset, filler.data(), filler.size(), nullptr, 0, 0), 0);
  ASSERT_EQ(m->Res_addM(sset, nullptr, 0, nullptr, 0, 0), 0);
  const std::string text = "1 2 9 3 4 5 8 6,600,hello";
  ZUV::Res* speech = m->Res_query(sset);
  {
    // The update must return READ_BUSY at once instead of waiting for the reader. The inner block
    // ends the lock, without which the updates below would be refused as well.
    std::shared_lock reading(speech->user_lock());  // an instance runs on it
    EXPECT_EQ(m->Res_update(sset, text.data(), text.size(), &fset, 1), ZUV::WRES_ERROR_READ_BUSY);
  }
  // An update needs its filler set named in the call, although the add above did without one.
  EXPECT_EQ(m->Res_update(sset, text.data(), text.size(), nullptr, 0), ZUV::WRES_ERROR_NOT_LOADED);
  ASSERT_EQ(m->Res_update(sset, text.data(), text.size(), &fset, 1), 0);
  // Read again after the second update below: an update changes the built net in place and does
  // not replace it.
  const auto* net = speech->built<ZUV::SpeechStateArcNet>();
  ASSERT_EQ(net->nArcNum, 1);
  // The 9 and the 8 split the line into the runs 1 2, 3 4 5 and 6, and the longest run becomes the
  // arc.
  EXPECT_EQ(net->pArc[0].nStateNum, 3);  // 3 4 5: ids 7 and above separate runs
  EXPECT_EQ(net->pArc[0].stateId[0], 3);
  EXPECT_EQ(net->pArc[0].stateId[3], -1);
  EXPECT_EQ(net->pArc[0].nCM, 600);
  EXPECT_STREQ(net->name(net->pArc[0].nNameIdx), "hello");
  const std::string none = "7 8 9 -1,500,nothing";  // no id names a state: the line is left out
  // Returns 0 although nothing is added, so a caller learns of a dropped line only from the
  // unchanged counts.
  ASSERT_EQ(m->Res_update(sset, none.data(), none.size(), &fset, 1), 0);
  EXPECT_EQ(net->nArcNum, 1);
  EXPECT_EQ(net->nAddCount, 1);
}

TEST(Manager, GlobalSettings) {
  Manager m;
  char buf[32];
  EXPECT_EQ(m->Res_getParam("wres_param_kernel_size", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "3");
  // One byte has no room for "3" and its terminator.
  EXPECT_EQ(m->Res_getParam("wres_param_kernel_size", buf, 1), ZUV::WRES_ERROR_GET_PARAM);
  EXPECT_EQ(m->Res_setParam("wres_param_bRegisterThreshold", "0.7"), 0);
  EXPECT_EQ(m->Res_getParam("wres_param_bRegisterThreshold", buf, sizeof(buf)), 0);
  // The value is stored as a float and printed with nine digits, so 0.7 does not come back as
  // written.
  EXPECT_STREQ(buf, "0.699999988");
  for (const char* key : {"wres_param_normal_none", "wres_param_normal_count", "nope"}) {
    EXPECT_EQ(m->Res_setParam(key, "1"), ZUV::WRES_ERROR_SET_PARAM) << key;
    EXPECT_EQ(m->Res_getParam(key, buf, sizeof(buf)), ZUV::WRES_ERROR_GET_PARAM) << key;
  }
  EXPECT_EQ(m->Res_setParam("wres_param_pad_size", "x1"), ZUV::WRES_ERROR_SET_PARAM);
  EXPECT_EQ(m->Res_setParam(nullptr, "1"), ZUV::RES_MGR_ERROR_INVALID_PARA_VALUE);

  // Has to come before the add. With the digest switched off, get_md5 returns "NULL" followed by
  // the type and the id.
  ASSERT_EQ(m->Res_setParam("wres_param_is_calc_md5", "0"), 0);
  const auto file = restest::FillerFile("1,2");
  ASSERT_EQ(m->Res_addM(MakeResSet(7, "ZUV_FILLER"), file.data(), file.size(), nullptr, 0, 0), 0);
  EXPECT_STREQ(m->Res_query(MakeResSet(7, "ZUV_FILLER"))->get_md5(), "NULLZUV_FILLER7");
}

TEST(Settings, ReadsSectionRes) {
  const char* path = "settings_test.cfg";
  std::ofstream(path)
      << "[zuv]\nwres_param_pad_size = 9\n[res]\nwres_param_pad_size = 4\nwres_param_input_chinese = "
         "0\nwres_param_bRegisterThreshold = abc\n";
  CFG_RES::get_inst().init(path);
  const auto& s = CFG_RES::get_inst();
  // Both sections set this key; the 4 from [res] counts and the 9 from [zuv] is ignored.
  EXPECT_EQ(s.get_int(CFG_RES::kPadSize), 4);
  EXPECT_FALSE(s.get_bool(CFG_RES::kInputChinese));
  // Text that is no number reads as 0 from a file and raises no error, whereas Res_setParam
  // refuses such a value.
  EXPECT_EQ(s.get_float(CFG_RES::kRegisterThreshold), 0.0f);
  // Not in the file, so this is the built-in default.
  EXPECT_EQ(s.get_int(CFG_RES::kRegisterIvectorMaxnum), 5);
  CFG_RES::get_inst().reset_defaults();
  std::remove(path);
}

}  // namespace

namespace {

// The password is a setting of section "res_key"; what the library carries loads whatever it says.
TEST(Password, SettingAndCarriedResources) {
  const char* path = "password_test.cfg";
  std::ofstream(path) << "[res_key]\nwres_key_password = other12pass\nwaes_key_xor = short\n";
  const auto file = restest::FillerFile("1,2\n");  // scrambled with the default password
  auto* mgr = ZUV::createResMgr(path);
  EXPECT_EQ(CipherKeys::get_inst().res_password, "other12pass");
  // "short" has five characters where the key takes eight, so the earlier key stays in place.
  EXPECT_EQ(CipherKeys::get_inst().xor_key.size(), 8u);  // a key of the wrong length is ignored
  const auto set = ZUV::MakeResSet(1, "ZUV_FILLER");
  EXPECT_EQ(mgr->Res_addM(set, file.data(), file.size(), nullptr, 0, 0), ZUV::WRES_ERROR_INVALID_RES);
  // The same bytes under the same key load here, because carried resources do not go by the
  // configured password.
  EXPECT_EQ(mgr->Res_addCarried(set, file.data(), file.size()), 0);
  EXPECT_EQ(ZUV::destroyResMgr(mgr), 0);
  // Without this, later tests in the process would go on with "other12pass" and fail to load their
  // fillers.
  CipherKeys::get_inst().reset();
  std::remove(path);
}

}  // namespace
