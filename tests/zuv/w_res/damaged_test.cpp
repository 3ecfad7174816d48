// Every resource format, cut short or with bytes changed (and its digests made to match again), loads
// as a valid resource or is refused with a resource code; afterwards the good resource adds again.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/source/w_res/res_loader/loaders.h"

namespace {

using restest::Bytes;

// Splits a format into the bytes to damage and the step that makes a file of them. Because wrap
// runs after the damage, digests fit again and the load gets past them to the parser behind.
struct Format {
  const char* type;
  Bytes plain;                              // the bytes a mutation changes
  std::function<Bytes(const Bytes&)> wrap;  // digests, packing and scrambling around them
};

std::vector<Format> Formats() {
  // The second line ends in a checksum of the text before its last comma, so the two copies of
  // that text must stay equal.
  const std::string keyword =
      restest::KeywordLine("1 2 3 -1 4 -2 5 -1,\"CM\":500,\"subCM\":0 300,\"ID\":1,\"Keyword\":hey") +
      "\n10 11,400,old," + std::to_string(ZUV::get_crc_code("10 11,400,old")) + "\n";
  const std::string filler = "1 2,5,sil\n3,0,sp\n4\n";
  const std::vector<restest::Var> vars = {
      restest::MakeVar<std::int32_t>("mean", "int", 1, 2, {1, 2}),
      restest::MakeVar<std::int32_t>("var", "int", 1, 2, {1, 2}),
      restest::MakeVar<std::int32_t>("pri", "int", 1, 2, {1, 2}),
      restest::MakeVar<std::int8_t>("QBias", "char", 1, 1, {1}),
      restest::MakeVar<std::int32_t>("QWeight", "int", 1, 1, {1}),
      restest::MakeVar<std::int32_t>("conv0_bias", "int", 1, 2, {1, 2}),
      restest::MakeVar<std::int16_t>("conv0_weight", "short", 2, 2, {1, 2, 3, 4})};
  const std::string layers =
      "layer { name: conv0 num_output: 2 kernel_h: 3 } layer { name: pool1 bottom: conv0 }";
  // Used twice: damaged before packing, so that the parser sees the changes, and packed first and
  // then damaged, so that the unpacking sees them.
  auto model = restest::ModelUnpacked("MLP_RES_CNN_FIX_V2", vars, layers, false);
  return {
      {"ZUV_KEYWORD", Bytes(keyword.begin(), keyword.end()),
       [](const Bytes& b) { return restest::KeywordFile(std::string(b.begin(), b.end())); }},
      {"ZUV_FILLER", Bytes(filler.begin(), filler.end()),
       [](const Bytes& b) { return restest::FillerFile(std::string(b.begin(), b.end())); }},
      {"ZUV_MLP", model,
       [](const Bytes& b) {
         Bytes unpacked = b;
         // The digest covers what follows byte 84. A model cut to 84 bytes or fewer has nothing
         // there and is packed as it is.
         if (unpacked.size() > 84) restest::FixModelDigest(unpacked);
         return restest::PackModel(unpacked);
       }},
      {"ZUV_MLP", restest::PackModel(model), [](const Bytes& b) { return b; }},  // the file as stored
  };
}

bool IsResourceCode(int r) { return r == 0 || (r >= 60001 && r <= 60022); }

TEST(Damaged, EveryFormatGivesACodeOrAValidResource) {
  // A fixed seed gives the same damage in every run, so the trial number in a failure message is
  // enough to repeat it.
  std::mt19937 rng(20240601);
  auto* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
  int id = 0;
  for (const Format& f : Formats()) {
    const Bytes good = f.wrap(f.plain);
    for (int t = 0; t < 400; ++t) {
      Bytes mutated = f.plain;
      if (t % 3 == 0) {
        // The new length runs from 0 to the full size, both included, so empty and uncut inputs
        // occur too.
        mutated.resize(rng() % (mutated.size() + 1));
      } else {
        // Changes one to four bytes. The test for empty guards the remainder by size, which would
        // otherwise divide by zero.
        for (int k = 1 + rng() % 4; k > 0 && !mutated.empty(); --k) mutated[rng() % mutated.size()] = rng();
      }
      const Bytes file = f.wrap(mutated);
      const auto set = ZUV::MakeResSet(++id, f.type);
      const int r = mgr->Res_addM(set, file.data(), file.size(), nullptr, 0, 0);
      ASSERT_TRUE(IsResourceCode(r)) << f.type << " trial " << t << " gave " << r;
      if (r == 0) {
        EXPECT_EQ(mgr->Res_delete(set), 0);
      }
      // Holds on both paths: a refused file was never registered, and a loaded one has just been
      // deleted.
      EXPECT_EQ(mgr->Res_query(set), nullptr);
    }
    // Takes the id of the last trial again on purpose, to show that neither a refusal nor a
    // deletion leaves it occupied.
    const auto set = ZUV::MakeResSet(id, f.type);
    EXPECT_EQ(mgr->Res_addM(set, good.data(), good.size(), nullptr, 0, 0), 0) << f.type;
  }
  EXPECT_EQ(ZUV::destroyResMgr(mgr), 0);
}

}  // namespace
