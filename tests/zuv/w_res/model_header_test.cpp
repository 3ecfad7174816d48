#include <gtest/gtest.h>

#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/res_loader/mem_res.h"
#include "zuv/include/res_loader/res_object.h"
#include "zuv/source/w_res/res_loader/mlp_header.h"
#include "zuv/source/w_res/util/packed.h"

namespace {

using restest::MakeVar;

std::optional<ZUV::MlpResHeaderParserV3> Parse(const restest::Bytes& table) {
  return ZUV::MlpResHeaderParserV3::Parse(table, ZUV::MlpResFileHeaderV3CNN);
}

TEST(ModelHeader, CountsLayersByName) {
  const std::vector<restest::Var> vars = {MakeVar<float>("mean_0", "float", 1, 1, {0}),
                                          MakeVar<float>("mean_1", "float", 1, 1, {0}),
                                          MakeVar<float>("mean_10", "float", 1, 1, {0}),
                                          MakeVar<float>("meanX0", "float", 1, 1, {0}),
                                          MakeVar<float>("conv_1_a_weight", "float", 1, 1, {0}),
                                          MakeVar<float>("conv_1_a_bias", "float", 1, 1, {0}),
                                          MakeVar<float>("conv_2_a_weight", "float", 1, 1, {0}),
                                          MakeVar<float>("conv0_bias", "float", 1, 1, {0}),
                                          MakeVar<float>("CONV12_BIAS", "float", 1, 1, {0}),
                                          MakeVar<float>("conv0_bias_x", "float", 1, 1, {0})};
  const auto table = restest::VariableTable("MLP_RES_CNN_FLOAT", vars);  // the parser reads it in place
  const auto p = Parse(table);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->parse_nlayers("mean_*"), 2);
  EXPECT_EQ(p->parse_nlayers("meanX0"), 1);
  EXPECT_EQ(p->parse_var_layer_count("conv_"), 2);               // conv_1 counted once
  EXPECT_EQ(p->parse_var_layer_count_regular("conv*_bias"), 3);  // conv0_bias, CONV12_BIAS, conv_1_a_bias
  EXPECT_EQ(p->parse_var_layer_count_regular("conv*_bias_1234567"), 0);  // longer than 15
  EXPECT_EQ(p->get_var_offset(0), 0);
  EXPECT_EQ(p->get_var_offset(3), 12);
  EXPECT_EQ(p->register_noalign_dim("nope"), std::make_pair(-1, -1));
}

TEST(ModelHeader, OffsetsSkipUnknownTypesAndRefuseOverruns) {
  auto vars = std::vector<restest::Var>{MakeVar<float>("a", "float32", 2, 1, {1, 2}),
                                        MakeVar<float>("b", "float", 2, 1, {3, 4})};
  vars[0].data.clear();  // an unknown type takes no room in the data
  const auto unknown = restest::VariableTable("T", vars);
  const auto p = Parse(unknown);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->get_var_offset(1), 0);
  // Unknown types may declare any counts; the padded total that sizes a model block stays bounded.
  const std::int32_t big = 0x7fffffff;
  auto huge = restest::VariableTable(
      "T", {MakeVar<float>("a", "x", big, big, {}), MakeVar<float>("b", "x", big, big, {}),
            MakeVar<float>("c", "x", big, big, {})});
  ASSERT_TRUE(Parse(huge));
  EXPECT_EQ(Parse(huge)->get_none_vec_align_element_count(), std::int64_t{1} << 40);
  auto table = restest::VariableTable("T", {MakeVar<float>("a", "float", 3, 1, {1, 2, 3})});
  table.resize(table.size() - 1);  // the last element runs past the block
  EXPECT_FALSE(Parse(table));
  auto negative = restest::VariableTable("T", {MakeVar<float>("a", "float", -1, 1, {})});
  EXPECT_FALSE(Parse(negative));
  auto too_many = restest::VariableTable("T", {});
  const std::int32_t count = 257;
  std::memcpy(too_many.data() + 48, &count, 4);
  EXPECT_FALSE(Parse(too_many));
}

TEST(ModelHeader, PaddedCopiesStartRunsOnBoundaries) {
  std::vector<std::int32_t> values(66);
  for (int i = 0; i < 66; ++i) values[i] = i + 1;
  const auto table = restest::VariableTable("T", {MakeVar<std::int32_t>("w", "int", 33, 2, values)});
  const auto p = Parse(table);
  ASSERT_TRUE(p);
  ZUV::AlignedBlock block(ZUV::uxMemalign(4 * 4096));
  ZUV::ModelBlockWriter writer(block.get(), 4 * 4096);
  const auto w = writer.padded<std::int32_t>(*p, "w");
  ASSERT_EQ(w.size(), 2048u);  // padded(2) runs of padded(33)
  EXPECT_EQ(w[0], 1);
  EXPECT_EQ(w[32], 33);
  EXPECT_EQ(w[33], 0);
  EXPECT_EQ(w[64], 34);
  EXPECT_EQ(w[2047], 0);
  EXPECT_TRUE(writer.padded<float>(*p, "missing").empty());
  EXPECT_FALSE(writer.ok());
}

TEST(AlignedBlock, StoresItsDistance) {
  for (std::size_t size : {1u, 31u, 32u, 1000u}) {
    std::uint8_t* p = ZUV::uxMemalign(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 32, 0u);
    EXPECT_GE(p[-1], 1);
    EXPECT_LE(p[-1], 32);
    ZUV::uxMemfree(p);
  }
  EXPECT_EQ(ZUV::uxMemalign(8, 16), nullptr);
  EXPECT_EQ(ZUV::uxMemalign(ZUV::kMaxModelBlock + 1), nullptr);  // a size no model file may ask for
}

TEST(ContainerHeader, DefaultsReadBack) {
  const auto bytes = ZUV::Res_Header_V3().Write();
  qel::ByteReader reader(bytes);
  ZUV::Res_Header_V3 h;
  h.name = "x";
  ASSERT_TRUE(h.Read(reader));
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.header_size, 128);
  EXPECT_EQ(h.name, "NULL");
  EXPECT_EQ(h.field36, 1000);
  EXPECT_EQ(h.field38, 3);
  EXPECT_EQ(h.maker, "morvane");
  EXPECT_EQ(h.sub_blocks, 0);
  EXPECT_EQ(h.md5, "");
  EXPECT_EQ(h.data_length, 0u);
  EXPECT_EQ(h.marker, "NULL");
  EXPECT_EQ(h.field112, 128u);
  EXPECT_EQ(h.size_hint, 0u);
}

// The ShuffleNet-V2 head: with more than 60 weighted layers and no "dire" layer, the last six slots
// derive their input counts from the slots before them and two of them round their outputs up.
TEST(ShuffleV2Builder, HeadChannelsOfALongNetwork) {
  std::vector<restest::Var> vars = {
      MakeVar<std::int32_t>("mean", "int", 1, 2, {0, 0}), MakeVar<std::int32_t>("var", "int", 1, 2, {1, 1}),
      MakeVar<std::int32_t>("pri", "int", 1, 1, {0}), MakeVar<std::int8_t>("QBias", "char", 1, 1, {0}),
      MakeVar<std::int32_t>("QWeight", "int", 1, 1, {0})};
  std::string text;
  for (int i = 0; i < 70; ++i) {
    const std::string name = "conv" + std::to_string(i);
    vars.push_back(MakeVar<std::int32_t>(name + "_bias", "int", 1, 1, {i}));
    if (i == 0)
      vars.push_back(MakeVar<std::int16_t>(name + "_weight", "short", 1, 1, {1}));
    else
      vars.push_back(MakeVar<std::int8_t>(name + "_weight", "char", 1, 1, {1}));
    text += "layer { name: " + name + " num_output: " + std::to_string(i == 64 ? 12 : 20) + " }\n";
  }
  auto* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
  const auto file = restest::ModelFile("MLP_RES_CNN_FIX_V2", vars, text);
  const auto set = ZUV::MakeResSet(1, "ZUV_MLP");
  ASSERT_EQ(mgr->Res_addM(set, file.data(), file.size(), nullptr, 0, 0), 0);
  const auto* m = mgr->Res_query(set)->built<ZUV::CNNMemResFix>();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->conv_num, 70);
  const auto& l = m->layers;
  EXPECT_EQ(l[66].num_output, 24);  // C - 4: raised to whole groups of 8
  EXPECT_EQ(l[66].in_channels, 20);
  EXPECT_EQ(l[67].in_channels, 20);  // C - 3: the output of slot C - 5
  EXPECT_EQ(l[64].in_channels, 40);  // C - 6: twice the slot before
  EXPECT_EQ(l[65].in_channels, 12);  // C - 5: the slot before
  EXPECT_EQ(l[69].num_output, 24);
  EXPECT_EQ(l[69].in_channels, 20);
  EXPECT_EQ(l[10].in_channels, 20);  // elsewhere its own output count
  EXPECT_EQ(ZUV::destroyResMgr(mgr), 0);
}

}  // namespace
