#include <gtest/gtest.h>

#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/include/res_loader/mem_res.h"
#include "zuv/source/w_res/res_loader/cnn_text.h"
#include "zuv/source/w_res/res_loader/mlp_header.h"

namespace {

using restest::MakeVar;

std::vector<restest::Var> ShuffleV2Vars() {
  return {MakeVar<std::int32_t>("mean", "int", 1, 4, {1, 2, 3, 4}),
          MakeVar<std::int32_t>("var", "int", 1, 4, {8192, 8192, 8192, 8192}),
          MakeVar<std::int32_t>("pri", "int", 1, 3, {-5, -6, -7}),
          MakeVar<std::int8_t>("QBias", "char", 1, 2, {3, 4}),
          MakeVar<std::int32_t>("QWeight", "int", 1, 2, {100, 200}),
          MakeVar<std::int32_t>("conv0_bias", "int", 1, 2, {7, 8}),
          MakeVar<std::int16_t>("conv0_weight", "short", 2, 2, {1, -2, 3, -4}),
          MakeVar<std::int32_t>("conv1_bias", "int", 1, 3, {9, 10, 11}),
          MakeVar<std::int8_t>("conv1_weight", "char", 2, 3, {1, 2, 3, 4, 5, 6}),
          MakeVar<std::int16_t>("shuffle1", "short", 1, 3, {2, 0, 1})};
}

const char* kLayers =
    "layer { name: \"conv0\" num_output: 2 kernel_h: 3 stride_w: 2 }\n"
    "layer { name: conv1 bottom: conv0 num_output: 3 group: 260 DeepWiseConvolution right_context: 2 }\n"
    "layer { name: shuffle1 bottom: conv1 }\nlayer { name: pool1 bottom: shuffle1 kernel_w: 2 }\n"
    "layer { name: end }\n";

TEST(Model, BuildsTheShuffleUnitNetwork) {
  auto* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
  const auto file = restest::ModelFile("MLP_RES_CNN_FIX_V2", ShuffleV2Vars(), kLayers);
  const auto set = ZUV::MakeResSet(1, "ZUV_MLP");
  ASSERT_EQ(mgr->Res_addM(set, file.data(), file.size(), nullptr, 0, 0), 0);
  const auto* m = mgr->Res_query(set)->built<ZUV::CNNMemResFix>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->kind, ZUV::CNNMemResFix::Kind::kShuffleV2);
  EXPECT_EQ(m->get_fea_dim(), 4);
  EXPECT_EQ(m->get_outdim(), 3);
  EXPECT_EQ(m->conv_num, 2);
  EXPECT_EQ(m->pool_num, 1);
  EXPECT_EQ(std::vector<int>(m->pri.begin(), m->pri.end()), std::vector<int>({-5, -6, -7}));
  EXPECT_EQ(std::vector<int>(m->QBias.begin(), m->QBias.end()), std::vector<int>({3, 4}));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m->mean.data()) % 32, 0u);
  const auto& c0 = m->layers[0];
  EXPECT_EQ(std::vector<int>(c0.wide_weights.begin(), c0.wide_weights.end()),
            std::vector<int>({1, -2, 3, -4}));
  EXPECT_TRUE(c0.weights.empty());
  EXPECT_EQ(c0.kernel_h, 3);
  EXPECT_EQ(c0.stride_w, 2);
  EXPECT_EQ(c0.in_channels, 1);
  const auto& c1 = m->layers[1];
  EXPECT_EQ(c1.weights.size(), 6u);
  EXPECT_EQ(c1.weight_rows, 2);
  EXPECT_EQ(c1.weight_cols, 3);
  EXPECT_EQ(c1.bias.back(), 11);
  EXPECT_EQ(c1.group, 4);  // low 8 bits of 260
  EXPECT_EQ(c1.depthwise, 1);
  EXPECT_EQ(c1.right_context, 2);
  EXPECT_EQ(c1.in_channels, 2);  // the last weighted slot reads the one before it
  EXPECT_EQ(c1.num_output, 8);   // and is raised to whole groups of 8
  EXPECT_TRUE(c1.shuffle && c1.pool);
  EXPECT_EQ(std::vector<int>(c1.shuffle_index.begin(), c1.shuffle_index.end()), std::vector<int>({2, 0, 1}));
  EXPECT_EQ(m->layers[2].kernel_w, 2);
  EXPECT_EQ(m->layers[3].kernel_w, 1);  // an unfilled slot keeps its defaults
  EXPECT_EQ(ZUV::destroyResMgr(mgr), 0);
}

TEST(Model, RefusesWhatItCannotBuild) {
  auto* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
  const auto set = ZUV::MakeResSet(1, "ZUV_MLP");
  auto vars = ShuffleV2Vars();
  vars.pop_back();  // the shuffle table is missing
  auto no_weights = ShuffleV2Vars();
  no_weights.erase(no_weights.begin() + 8);  // conv1_weight
  const restest::Bytes cases[] = {
      restest::ModelFile("MLP_RES_CNN_FIX_V3", ShuffleV2Vars(), kLayers),
      restest::ModelFile("MLP_RES_CNN_FIX_V2", vars, kLayers),
      restest::ModelFile("MLP_RES_CNN_FIX_V2", no_weights, kLayers),
  };
  for (const auto& file : cases)
    EXPECT_EQ(mgr->Res_addM(set, file.data(), file.size(), nullptr, 0, 0), ZUV::WRES_ERROR_INVALID_RES);
  auto unpacked = restest::ModelUnpacked("MLP_RES_CNN_FIX_V2", ShuffleV2Vars(), kLayers);
  unpacked.push_back(0);
  restest::FixModelDigest(unpacked);
  const auto longer = restest::PackModel(unpacked);
  EXPECT_EQ(mgr->Res_addM(set, longer.data(), longer.size(), nullptr, 0, 0), ZUV::WRES_ERROR_BAD_DATA);
  auto good = restest::ModelFile("MLP_RES_CNN_FIX_V2", ShuffleV2Vars(), kLayers);
  good[0] ^= 1;  // the length field no longer matches
  EXPECT_EQ(mgr->Res_addM(set, good.data(), good.size(), nullptr, 0, 0), ZUV::WRES_ERROR_UNPACK);

  CFG_RES::get_inst().set_bool(CFG_RES::kUseSnpe, true);
  EXPECT_EQ(mgr->Res_addM(set, "12345", 5, nullptr, 0, 0), 0);
  EXPECT_NE(mgr->Res_query(set)->built<ZUV::RawModelBlock>(), nullptr);
  EXPECT_EQ(mgr->Res_query(set)->built<ZUV::ZuvMemResBase>(), nullptr);  // no network runs on it
  CFG_RES::get_inst().reset_defaults();
  EXPECT_EQ(ZUV::destroyResMgr(mgr), 0);
}

TEST(LayerText, ShuffleParserResolvesChannels) {
  const auto layers = ZUV::parser_shuffle_TNet(
      "layer { name: a num_output: 24 } layer { name: b num_output: 24 }"
      "layer { name: concat1 bottom: a bottom: b } layer { name: sum1 bottom: a bottom: b }"
      "layer { name: x bottom: label bottom: nobody } layer { name: last }");
  ASSERT_EQ(layers.size(), 6u);
  EXPECT_EQ(layers[2].in_channels, 48);
  EXPECT_EQ(layers[2].num_output, 48);
  EXPECT_EQ(layers[3].in_channels, 24);
  EXPECT_EQ(layers[4].in_channels, 0);
  EXPECT_EQ(layers[5].num_output, -1);  // the last layer stays unresolved
  const auto plain = ZUV::parser_TNet("layer { name: c1 num_output: 16 } layer { name: c2 num_output: 32 }");
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[1].in_channels, 16);
}

TEST(ModelHeader, CountsAndWildcards) {
  EXPECT_TRUE(ZUV::WildcardMatch("conv*_bias", "CONV12_BIAS"));
  EXPECT_TRUE(ZUV::WildcardMatch("conv*_bias", "conv_bias"));
  EXPECT_FALSE(ZUV::WildcardMatch("conv*_bias", "conv0_bias_x"));
  EXPECT_FALSE(ZUV::WildcardMatch("conv*_bias", "xconv0_bias"));
  EXPECT_EQ(ZUV::Padded(1), 1);
  EXPECT_EQ(ZUV::Padded(40), 64);
  EXPECT_EQ(ZUV::Padded(64), 64);
}

}  // namespace

namespace {

TEST(FloatBuilder, PlainNetworkSlots) {
  auto f = [](const std::string& n, int count) {
    return MakeVar<float>(n, "float", 1, count, std::vector<float>(count, 0.5f));
  };
  // Three convolution layers (weight and bias each: six "conv" variables), one projection.
  const std::vector<restest::Var> vars = {f("mean", 3),         f("var", 3),          f("pri", 2),
                                          f("conv1_weight", 4), f("conv1_bias", 2),   f("conv2_weight", 4),
                                          f("conv2_bias", 2),   f("conv3_weight", 4), f("conv3_bias", 2),
                                          f("prj1_weight", 2),  f("prj1_bias", 1)};
  const std::string text =
      "layer { name: pool1 } layer { name: conv1 num_output: 2 } layer { name: conv2 num_output: 2 }"
      "layer { name: conv3 num_output: 2 kernel_w: 3 } layer { name: pool2 stride_w: 2 } layer { name: prj1 "
      "}";
  auto* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
  const auto file = restest::ModelFile("MLP_RES_CNN_FLOAT", vars, text);
  const auto set = ZUV::MakeResSet(1, "ZUV_MLP");
  ASSERT_EQ(mgr->Res_addM(set, file.data(), file.size(), nullptr, 0, 0), 0);
  const auto* m = mgr->Res_query(set)->built<ZUV::CNNMemResFloat>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->conv_num, 3);
  EXPECT_EQ(m->prj_num, 1);
  EXPECT_EQ(m->pool_num, 1);  // pool1 came before any convolution and was skipped
  EXPECT_EQ(m->fea_dim, 3);
  EXPECT_EQ(m->outdim, 2);
  EXPECT_EQ(m->in_planes, 1);
  EXPECT_TRUE(m->layers[2].pool);
  EXPECT_EQ(m->layers[2].kernel_w, 3);
  EXPECT_EQ(m->layers[3].name, "prj1");  // slot C + k
  EXPECT_FALSE(m->layers[2].prj);        // the plain network sets no projection flag
  EXPECT_EQ(m->layers[3].weights.size(), 2u);
  EXPECT_EQ(m->layers[4].stride_w, 2);  // pooling slot C + P
  EXPECT_EQ(m->layers[1].in_channels, 2);
  EXPECT_FLOAT_EQ(m->mean[2], 0.5f);
  EXPECT_EQ(ZUV::destroyResMgr(mgr), 0);
}

TEST(FixBuilder, EntryLayerIsSixteenBitAndShuffleNamesItsTable) {
  const std::vector<restest::Var> vars = {MakeVar<std::int32_t>("mean", "int", 1, 2, {0, 0}),
                                          MakeVar<std::int32_t>("var", "int", 1, 2, {1, 1}),
                                          MakeVar<std::int32_t>("pri", "int", 1, 2, {0, 0}),
                                          MakeVar<std::int8_t>("QBias", "char", 1, 1, {0}),
                                          MakeVar<std::int32_t>("QWeight", "int", 1, 1, {0}),
                                          MakeVar<std::int32_t>("QBiasOut", "int", 1, 1, {9}),
                                          MakeVar<std::int32_t>("conv0_1_bias", "int", 1, 1, {0}),
                                          MakeVar<std::int16_t>("conv0_1_weight", "short", 1, 1, {-300}),
                                          MakeVar<std::int32_t>("conv1_bias", "int", 1, 1, {0}),
                                          MakeVar<std::int8_t>("conv1_weight", "char", 1, 1, {-3}),
                                          MakeVar<std::int16_t>("shuffle_x2", "short", 1, 2, {1, 0})};
  const std::string text =
      "layer { name: conv0_1 num_output: 2 } layer { name: conv1 num_output: 2 }"
      "layer { name: shuffle1x2 } layer { name: relu1 }";
  auto* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
  const auto file = restest::ModelFile("MLP_RES_CNN_FIX", vars, text);
  const auto set = ZUV::MakeResSet(1, "ZUV_MLP");
  ASSERT_EQ(mgr->Res_addM(set, file.data(), file.size(), nullptr, 0, 0), 0);
  const auto* m = mgr->Res_query(set)->built<ZUV::CNNMemResFix>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->kind, ZUV::CNNMemResFix::Kind::kCnnFix);
  EXPECT_EQ(m->layers[0].wide_weights[0], -300);
  EXPECT_EQ(m->layers[1].weights[0], -3);
  EXPECT_EQ(m->layers[1].shuffle_index.size(), 2u);  // shuffle1x2 reads shuffle_x2
  EXPECT_TRUE(m->layers[1].relu);
  EXPECT_EQ(m->QBiasOut[0], 9);
  EXPECT_EQ(ZUV::destroyResMgr(mgr), 0);
}

// What each kind answers to parameters, updates and saves it has none of.
TEST(Loaders, ParametersUpdatesAndSavesTheyLack) {
  auto* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
  const auto filler = restest::FillerFile("1\n2\n");
  const auto fset = ZUV::MakeResSet(1, "ZUV_FILLER"), mset = ZUV::MakeResSet(2, "ZUV_MLP");
  ASSERT_EQ(mgr->Res_addM(fset, filler.data(), filler.size(), nullptr, 0, 0), 0);
  const auto model = restest::ModelFile("MLP_RES_CNN_FIX_V2", ShuffleV2Vars(), kLayers);
  ASSERT_EQ(mgr->Res_addM(mset, model.data(), model.size(), nullptr, 0, 0), 0);
  char buf[8];
  std::uint32_t out = 5;
  EXPECT_EQ(mgr->Res_setParam(fset, "k", "v"), 0);
  EXPECT_EQ(mgr->Res_setParam(fset, "k", nullptr), ZUV::RES_MGR_ERROR_INVALID_PARA_VALUE);
  EXPECT_EQ(mgr->Res_getParam(fset, "k", buf, sizeof(buf)), 0);
  EXPECT_EQ(mgr->Res_update(fset, "x", 1, nullptr, 0), 0);
  EXPECT_EQ(mgr->Res_save(fset, buf, sizeof(buf), out), 0);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(mgr->Res_setParam(mset, "k", "v"), ZUV::RES_MGR_ERROR_INVALID_PARA_VALUE);
  EXPECT_EQ(mgr->Res_getParam(mset, "k", buf, sizeof(buf)), ZUV::RES_MGR_ERROR_INVALID_PARA_VALUE);
  EXPECT_EQ(mgr->Res_update(mset, "x", 1, nullptr, 0), ZUV::WRES_ERROR_BAD_DATA);
  EXPECT_EQ(mgr->Res_save(mset, buf, sizeof(buf), out), ZUV::WRES_ERROR_BAD_DATA);
  EXPECT_EQ(mgr->Res_save(mset, buf, 0, out), ZUV::WRES_ERROR_BAD_DATA);
  EXPECT_EQ(mgr->Res_setParam(ZUV::MakeResSet(9, "ZUV_MLP"), "k", "v"), ZUV::WRES_ERROR_ALREADY_LOADED);
  EXPECT_EQ(mgr->Res_addM(ZUV::MakeResSet(3, "ZUV_KEYWORD"), nullptr, 0, nullptr, 0, 0),
            ZUV::RES_MGR_ERROR_INVALID_PARA_VALUE);
  const std::string long_path(2000, 'p');
  const auto speech = ZUV::MakeResSet(4, "ZUV_SPEECH");
  EXPECT_EQ(mgr->Res_add(speech, long_path.c_str(), 0, nullptr, 0), ZUV::WRES_ERROR_READ_FILE);
  EXPECT_EQ(ZUV::destroyResMgr(mgr), 0);
}

}  // namespace
