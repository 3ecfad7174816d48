// The resource side logs its work, and never a secret.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/zuv/base/logged.h"
#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/res_loader/aes_enc_dec.h"
#include "zuv/source/w_res/util/packed.h"

namespace {

// The config sets a password other than the one the filler was scrambled with, so the add has to
// fail and log while a secret is in use. The other calls bring out a failure each from the cipher
// and the unpacker, and the captured text is then searched for both messages and secrets.
TEST(ResLog, WritesFailuresButNoSecret) {
  // The stream closes at the end of this statement, before the manager reads the file.
  std::ofstream("res_log_test.cfg") << "[res_key]\nwres_key_password = hush12secret\n"
                                       "waes_key_aes = 0123456789abcdef\n";
  const std::string all = zuv_test::Logged([] {
    const auto file = restest::FillerFile("1,2\n");  // scrambled with the default password: refused
    auto* mgr = ZUV::createResMgr("res_log_test.cfg");
    EXPECT_NE(mgr->Res_addM(ZUV::MakeResSet(1, "ZUV_FILLER"), file.data(), file.size(), nullptr, 0, 0), 0);
    EXPECT_EQ(mgr->Res_setParam("wres_param_pad_size", "2"), 0);
    AesEncDecInst* cipher = nullptr;
    wAesCreateInst(&cipher);
    int size = 0;
    EXPECT_NE(cipher->aes_encode("x", 0, nullptr, &size), 0);
    wAesDestroyInst(cipher);
    // A literal of 5 bytes cut to 4: the length reads, the data does not unpack.
    const std::vector<std::uint8_t> cut = {10, 0, 0, 0, 5, 16, 'h', 'e', 'l', 'l'};
    EXPECT_FALSE(ZUV::ZuvUnzip(cut, 64, true));
    EXPECT_EQ(ZUV::destroyResMgr(mgr), 0);
  });
  // The keys are shared by the whole process, so they are put back for later tests. Doing it
  // before the searches also means the last one looks for the password that holds without this
  // config, while the configured one is searched for literally.
  CipherKeys::get_inst().reset();
  // The messages are matched with function name and error code, so rewording a log line breaks
  // this test.
  EXPECT_NE(all.find("Res_addM | loader->load error: resID=1 ERROR: ret = 60007"), std::string::npos);
  EXPECT_NE(all.find("aes_encode | encode srclen = 0 ERROR: ret = 70003"), std::string::npos);
  EXPECT_NE(
      all.find("MyKELO_SOV::snappy::Unzip function | KELO_SOV::snappy::RawUncompress err ERROR: ret = 5"),
      std::string::npos);
  EXPECT_EQ(all.find("hush12secret"), std::string::npos);
  EXPECT_EQ(all.find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(all.find(CipherKeys::get_inst().res_password), std::string::npos);
  std::remove("res_log_test.cfg");
}

// The manager traces its making, each add (from a file or from memory), a keyword's save, its teardown
// and the unloading inside it; queries and deletes write no trace.
TEST(ResLog, TheManagerTracesItsMakingAddsAndTeardown) {
  const std::string all = zuv_test::Logged([] {
    const auto file = restest::FillerFile("1 2,300,sil\n3\n");
    const auto keyword = restest::KeywordFile(restest::KeywordLine("1 2,\"ID\":1,\"Keyword\":a"));
    auto* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
    // A failed add also writes both its enter and its leave.
    EXPECT_EQ(mgr->Res_add(ZUV::MakeResSet(2, "ZUV_FILLER"), "/nonexistent/filler.bin", 0, nullptr, 0),
              60004);
    EXPECT_EQ(mgr->Res_addM(ZUV::MakeResSet(1, "ZUV_FILLER"), file.data(), file.size(), nullptr, 0, 0), 0);
    EXPECT_EQ(mgr->Res_addM(ZUV::MakeResSet(3, "ZUV_KEYWORD"), keyword.data(), keyword.size(), nullptr, 0, 0),
              0);
    // Placed among the traced calls so that a trace from a query would upset the list below.
    EXPECT_NE(mgr->Res_query(ZUV::MakeResSet(1, "ZUV_FILLER")), nullptr);
    std::uint32_t need = 0;
    // Asking only for the size counts as a save and is traced like one.
    EXPECT_EQ(mgr->Res_save(ZUV::MakeResSet(3, "ZUV_KEYWORD"), nullptr, 0, need), 0);
    EXPECT_EQ(ZUV::destroyResMgr(mgr), 0);
  });
  // Three add pairs stand for one Res_add and two Res_addM, since both trace under the name
  // Res_add. Res_unload sits between the enter and leave of destroyResMgr because the teardown
  // calls it.
  const std::vector<std::string> want = {
      "Res_mgr | enter.",    "Res_mgr | leave.",      "Res_add | enter.",       "Res_add | leave.",
      "Res_add | enter.",    "Res_add | leave.",      "Res_add | enter.",       "Res_add | leave.",
      "save | enter.",       "save | leave.",         "destroyResMgr | enter.", "Res_unload | enter.",
      "Res_unload | leave.", "destroyResMgr | leave."};
  // The lists must be equal in order and length, so a new trace in any of these calls has to be
  // added here too.
  EXPECT_EQ(zuv_test::Traces(all), want) << all;
}

}  // namespace
