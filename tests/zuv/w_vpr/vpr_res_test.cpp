// The voiceprint back-end model and the enrolled vectors: loading, checking, updating and saving.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "tests/zuv/w_res/res_fixtures.h"
#include "tests/zuv/w_vpr/speaker_files.h"
#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/include/vpr/ivec_res.h"
#include "zuv/include/vpr/vid_res.h"

namespace {

using namespace vpr_files;

// A model of one keyword: G components of Fd features, i-vectors of D; PLDA when asked.
Bytes VidFile(int fd_of_second, bool plda, bool two) {
  // Every vector below is sized from these three numbers, so the declared dimensions and the data
  // agree: t_ holds G * fd * D = 3 * 39 * 4 = 468 floats and t_var_t_trans_ holds G * D * D = 48.
  const int G = 3, Fd = 39, D = 4;
  std::vector<Var> v;
  for (int i = 0; i < (two ? 2 : 1); ++i) {
    const std::string k = std::to_string(i);
    // Only the second model takes the caller's width: 39 gives a matching pair, 24 a pair that
    // disagrees.
    const int fd = i == 1 ? fd_of_second : Fd;
    // The field is 32 zero bytes before the copy, so the 8 or 5 letters copied without a
    // terminator still end in a zero.
    std::vector<std::uint8_t> name(32, 0);
    std::memcpy(name.data(), i == 0 ? "computer" : "hello", i == 0 ? 8 : 5);
    v.push_back(TypedVar("name_" + k, "char", 32, 1, name));
    // Model 0 gets 0.25 and model 1 gets 1.25, so a test can tell from the value which model it
    // reads.
    v.push_back({"threshold_" + k, 1, 1, {0.25f + float(i)}});
    v.push_back({"weight_" + k, G, 1, std::vector<float>(G, 0.5f)});
    v.push_back({"mean_" + k, G, fd, std::vector<float>(std::size_t(G) * fd, 0.1f)});
    v.push_back({"var_" + k, G, fd, std::vector<float>(std::size_t(G) * fd, 1.0f)});
    v.push_back({"t_" + k, G, fd * D, std::vector<float>(std::size_t(G) * fd * D, 0.01f)});
    v.push_back({"t_var_" + k, G * D, fd, std::vector<float>(std::size_t(G) * D * fd, 0.01f)});
    v.push_back({"t_var_t_trans_" + k, G * D, D, std::vector<float>(std::size_t(G) * D * D, 0.02f)});
    // Without these matrices the file still loads, and the model's mat0 pointer is then null.
    if (plda) {
      v.push_back({"mat0_" + k, 1, 1, {1.0f}});
      v.push_back({"pldamean_" + k, 1, D, std::vector<float>(D, 0.0f)});
      v.push_back({"mu_" + k, 1, D, std::vector<float>(D, 0.0f)});
      for (const char* m : {"P_", "Q_", "vv_"}) v.push_back({m + k, D, D, std::vector<float>(D * D, 0.1f)});
    }
  }
  const Bytes table = Table("VPR_RES", v, "", false);
  return restest::Scramble(Block("VID", Block("VPR_MODEL", table, 0), 1));
}

TEST(VoiceprintModel, LoadsItsKeywordModelsAndRefusesMismatchedOnes) {
  // The link stays in a named variable because the model pointer taken from it is read in the
  // checks below.
  const Link ok = Load("ZUV_VID", VidFile(39, true, true));
  ASSERT_EQ(ok.code, 0);
  const auto* vid = ZUV::AsVidModel(ok.built());
  ASSERT_NE(vid, nullptr);
  EXPECT_EQ(vid->count, 2);
  EXPECT_EQ(vid->fea_dim, 39);
  EXPECT_EQ(vid->ivec_dim, 4);
  EXPECT_STREQ(vid->models[1].name, "hello");
  EXPECT_FLOAT_EQ(vid->models[1].threshold, 1.25f);
  EXPECT_EQ(vid->models[0].components, 3);
  EXPECT_NE(vid->models[0].plda.mat0, nullptr);
  // The temporary link lives until the end of this full expression, so no pointer into its model
  // may be kept.
  EXPECT_EQ(ZUV::AsVidModel(Load("ZUV_VID", VidFile(39, false, false)).built())->models[0].plda.mat0,
            nullptr);
  // A second keyword model of another feature width; a damaged digest; a cut file.
  EXPECT_NE(Load("ZUV_VID", VidFile(24, false, true)).code, 0);
  Bytes bad = restest::Scramble(Block("VID", Block("VPR_MODEL", Table("VPR_RES", {}, "", false), 0), 1));
  EXPECT_EQ(Load("ZUV_VID", bad).code, 0);  // no keyword model at all: an empty model
  Bytes cut = VidFile(39, false, false);
  cut.resize(cut.size() - 10);
  EXPECT_NE(Load("ZUV_VID", cut).code, 0);
}

// Loading no bytes gives an empty set. Add creates a fresh loader for each vector, so what
// accumulates is held by the link and not by the loader.
struct Enrolled {
  Link link = Load("ZUV_IVECTOR", {});
  ZUV::IvecResZuv* set() const { return link.res->built<ZUV::IvecResZuv>(); }
  int Add(const std::vector<float>& v) {
    // The update receives raw bytes, four per float: a vector of four arrives as 16 bytes, a
    // vector of three as 12.
    const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
    return ZUV::Create_ResLoader(ZUV::ResTypeId("ZUV_IVECTOR"), nullptr)
        ->update(*link.res, std::span<const std::uint8_t>(p, v.size() * 4), {});
  }
};

// The first and last components follow the base and the middle two are constant, which keeps the
// expected means easy to work out.
std::vector<float> Vec(float base) { return {base, 1.0f, 2.0f, base * 0.5f}; }

TEST(EnrolledVectors, RingMeansUpdatesAndRefusals) {
  auto& cfg = CFG_RES::get_inst();
  Enrolled e;
  ASSERT_EQ(e.link.code, 0);
  for (int i = 1; i <= 6; ++i) ASSERT_EQ(e.Add(Vec(float(i))), 0) << i;
  // Capacity 5: the sixth vector replaced the first.
  const auto* s = e.set();
  ASSERT_EQ(s->registered.size(), 6u);
  // Entry 0 is the mean and the vectors follow from entry 1. The first components then average (6
  // + 2 + 3 + 4 + 5) / 5 = 4, and the last ones, half as large, average 2.
  const float want[5] = {6, 2, 3, 4, 5};
  for (int j = 0; j < 5; ++j) EXPECT_EQ(s->registered[std::size_t(j) + 1][0], want[j]);
  EXPECT_FLOAT_EQ(s->registered[0][0], 4.0f);
  EXPECT_FLOAT_EQ(s->registered[0][3], 2.0f);
  EXPECT_EQ(e.Add({1, 2, 3}), ZUV::RES_MGR_ERROR_INVALID_PARA_VALUE);    // another width
  EXPECT_EQ(e.Add({0, 0, 0, 0}), ZUV::WRES_ERROR_NOT_SAME_SPEAKER);      // not a number against the mean
  EXPECT_EQ(e.Add({-4, -1, -2, -2}), ZUV::WRES_ERROR_NOT_SAME_SPEAKER);  // opposite to the mean
  // Save: the size query, a buffer one byte short of room for the terminator, and a reload.
  auto loader = ZUV::Create_ResLoader(ZUV::ResTypeId("ZUV_IVECTOR"), nullptr);
  std::uint32_t n = 0;
  ASSERT_EQ(loader->save(*e.link.res, nullptr, 0, n), 0);
  // That is 849 bytes: 128, five times 128 plus four floats, and one for the terminator. Five
  // vectors are counted although six entries are held, so the mean takes no room of its own.
  EXPECT_EQ(n, 128u + 5 * (128 + 16) + 1);
  std::vector<char> buf(n - 1);
  EXPECT_EQ(loader->save(*e.link.res, buf.data(), buf.size(), n), ZUV::WRES_ERROR_BUFFER_SMALL);
  buf.resize(n + 1);
  ASSERT_EQ(loader->save(*e.link.res, buf.data(), buf.size(), n), 0);
  const Link again = Load("ZUV_IVECTOR", Bytes(buf.begin(), buf.begin() + n));
  ASSERT_EQ(again.code, 0);
  const auto* r = again.res->built<ZUV::IvecResZuv>();
  EXPECT_EQ(r->nIvecDim, 4);
  // Starting at 0 includes the mean, which must come out of the reload equal too.
  for (int j = 0; j <= 5; ++j)
    for (int d = 0; d < 4; ++d) EXPECT_EQ(r->registered[std::size_t(j)][d], s->registered[std::size_t(j)][d]);
  Bytes damaged(buf.begin(), buf.begin() + n);
  // One flipped bit in a file of full length is enough for a refusal.
  damaged[300] ^= 1;
  EXPECT_NE(Load("ZUV_IVECTOR", damaged).code, 0);
  // Nothing to save yet.
  Enrolled empty;
  EXPECT_EQ(loader->save(*empty.link.res, buf.data(), buf.size(), n), ZUV::WRES_ERROR_NOT_LOADED);
  // With the second set in use the first takes capacity - 1 vectors.
  cfg.set_int(CFG_RES::kRegisterIvectorWay, 1);
  Enrolled two;
  for (int i = 1; i <= 6; ++i) ASSERT_EQ(two.Add(Vec(float(i))), 0);
  // Four vectors and their mean make five entries. Vectors 5 and 6 go to the second set, which
  // with its mean holds three, and (5 + 6) / 2 = 5.5.
  EXPECT_EQ(two.set()->registered.size(), 5u);
  EXPECT_EQ(two.set()->dynamic.size(), 3u);
  EXPECT_FLOAT_EQ(two.set()->dynamic[0][0], 5.5f);
  cfg.set_int(CFG_RES::kRegisterIvectorWay, 0);
}

}  // namespace
