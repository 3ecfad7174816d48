// The keyword container that carries a decoding-confidence network: written here block by block, loaded
// through the resource manager, and damaged one field at a time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/zuv/w_mlp/model_tables.h"
#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/include/res_loader/state_arc_net.h"
#include "zuv/source/w_res/util/packed.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ZUV::test::MakeVar;
using ZUV::test::Var;

// Lays a V3 header straight in front of the data and puts only the data's size in data_length.
// Block scrambles nothing itself: a caller that passes the marker "ENCRYPT" must already have run
// encrypt_data over the data.
Bytes Block(const std::string& name, const Bytes& data, const std::string& marker = "NULL",
            std::uint16_t version = 3) {
  ZUV::Res_Header_V3 h;
  h.name = name;
  h.marker = marker;
  h.field38 = version;
  h.data_length = data.size();
  const auto head = h.Write();
  Bytes out(head.size() + data.size());
  std::memcpy(out.data(), head.data(), head.size());
  // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!data.empty()) std::memcpy(out.data() + head.size(), data.data(), data.size());
  return out;
}

// The recipe for one container. The defaults load whole; a test changes a field or two and then
// calls File(), which computes lengths and digest afresh, so the change made is the one difference
// the loader meets.
struct Parts {
  std::string type = "MLP_RES_DNN_DECCONFIDENCE_FIX";
  // A network of three inputs, two outputs in layer 1 and two in layer 2, which is why mean and
  // var have three entries each. The last two arguments of MakeVar are a pair of shifts, with
  // different numbers in different variables so that a swapped pair shows in the test: layer1_bias
  // gives 9 and 7, mean 2 and 1, var 3 and 4.
  std::vector<Var> vars = {
      MakeVar("layer1_weight", "char", 3, 2, std::vector<std::int8_t>{1, -2, 3, 4, 5, -6}, 0, 4),
      MakeVar("layer1_bias", "int", 1, 2, std::vector<std::int32_t>{10, -20}, 9, 7),
      MakeVar("layer2_weight", "char", 2, 2, std::vector<std::int8_t>{7, 8, 9, 10}, 0, 5),
      MakeVar("layer2_bias", "int", 1, 2, std::vector<std::int32_t>{0, 1}, 8, 6),
      MakeVar("mean", "int", 1, 3, std::vector<std::int32_t>{1, 2, 3}, 2, 1),
      MakeVar("var", "int", 1, 3, std::vector<std::int32_t>{4, 5, 6}, 3, 4)};
  std::vector<std::pair<std::string, std::string>> params = {{"thresh", "0.25"}, {"keyword2", "computer"}};
  std::string tag = "morvane";
  std::string first = "KEYWORD", second = "DNN_MODEL";
  bool break_digest = false;

  // The model block: maker tag, digest of everything from byte 84, then a header and the substituted table.
  Bytes Model() const {
    // The table is scrambled before its header and the digest are made, so both describe the
    // scrambled bytes. A digest taken over the plain table would not match what the file stores.
    Bytes table = ZUV::test::Table(type, vars, params);
    ZUV::encrypt_data(table);
    const Bytes tail = Block("NULL", table, "ENCRYPT");
    Bytes out(84, 0);
    // The terminator is copied too. Tag and terminator must fit in the 20 bytes before the digest;
    // "morvane" takes 8.
    std::memcpy(out.data(), tag.c_str(), tag.size() + 1);
    const std::string digest = STDMD5::Md5Hex(tail);
    std::memcpy(out.data() + 20, digest.c_str(), digest.size() + 1);
    out.insert(out.end(), tail.begin(), tail.end());
    // Flipped after the digest was taken, so the stored digest no longer matches. The byte belongs
    // to the table's data, so the header in front of it stays intact.
    if (break_digest) out.back() ^= 1;
    return out;
  }
  // The body is the keyword block followed by the model block, scrambled as one piece. The model's
  // table was already scrambled in Model(), so it is scrambled twice in the finished file and has
  // to be undone twice, the outer layer first.
  Bytes File() const {
    Bytes body =
        Block(first, restest::KeywordFile(restest::KeywordLine("1 2,\"ID\":1,\"Keyword\":computer")));
    const Bytes model = Block(second, Model());
    body.insert(body.end(), model.begin(), model.end());
    ZUV::encrypt_data(body);
    return Block("ZUV_KEYWORD_WITH_DECCONFIDENCE", body, "ENCRYPT");
  }
};

// One resource manager for each test or case, destroyed with the object, so that nothing loaded in
// one case is seen by the next. The container is added as type "ZUV_KEYWORD", although its own
// header has the longer name.
struct Loaded {
  ZUV::IRes_mgr* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
  ZUV::WREC_RES_SET set = ZUV::MakeResSet(1, "ZUV_KEYWORD");
  ~Loaded() { ZUV::destroyResMgr(mgr); }
  int Add(const Bytes& file) { return mgr->Res_addM(set, file.data(), file.size(), nullptr, 0, 0); }
  // Call it only after Add returned 0: for a refused resource Res_query gives null, and the result
  // is used here without a test.
  const ZUV::KeywordNet* net() { return mgr->Res_query(set)->built<ZUV::KeywordNet>(); }
};

TEST(ConfidenceResource, LoadsTheKeywordNetAndItsNetwork) {
  Loaded k;
  ASSERT_EQ(k.Add(Parts().File()), 0);
  const auto* net = k.net();
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->nArcNum, 1);
  // The network is held through a base pointer. The cast gives null both when there is no network
  // and when it is of the float kind, so the assertion after it covers both.
  const auto* c = dynamic_cast<const ZUV::DNNMemResDecConfidenceFix*>(net->pDecConfidence.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->nlayers, 2);
  // The output count of layer 1, not its three inputs.
  EXPECT_EQ(c->layer_dim[0], 2);
  EXPECT_EQ(c->weights[0], (std::vector<std::int8_t>{1, -2, 3, 4, 5, -6}));
  EXPECT_EQ(c->bias[1], (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(c->shift[0], (std::array<std::int32_t, 2>{9, 7}));
  EXPECT_EQ(c->shift[1], (std::array<std::int32_t, 2>{8, 6}));
  // The second shift of layer1_weight. The matching shift of layer2_weight, 5, lands in
  // act_shift[0] instead, since it belongs to the values passed from layer 1 to layer 2.
  EXPECT_EQ(c->in_shift, 4);
  EXPECT_EQ(c->act_shift[0], 5);
  // The two shifts of mean followed by the two of var.
  EXPECT_EQ(c->norm_shift, (std::array<std::int32_t, 4>{2, 1, 3, 4}));
  EXPECT_EQ(c->mean, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_FLOAT_EQ(c->thresh, 0.25f);
  // keyword2 takes the first entry.
  EXPECT_EQ(c->keyword_num, 1);
  EXPECT_STREQ(c->keyword[0].data(), "computer");
  // The threshold is a run-time parameter of the keyword resource.
  char buf[64];
  ASSERT_EQ(k.mgr->Res_setParam(k.set, "wres_keyword_confidence_thres", "0.75"), 0);
  ASSERT_EQ(k.mgr->Res_getParam(k.set, "wres_keyword_confidence_thres", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "0.75");
  // The pointer c was taken before the parameter was set, so this shows that Res_setParam changes
  // the loaded network in place and does not build another.
  EXPECT_FLOAT_EQ(c->thresh, 0.75f);
}

// The threshold is the float of the whole text of "thresh"; a text that is not wholly a number gives 0.
TEST(ConfidenceResource, ThresholdTextIsWhollyANumberOrZero) {
  for (const auto& [text, want] : restest::kThresholdTexts) {
    SCOPED_TRACE(text);
    Parts p;
    p.params = {{"thresh", text}, {"keyword2", "computer"}};
    Loaded k;
    // The load must succeed for texts that are no number as well: a bad threshold becomes 0 and
    // does not refuse the container.
    ASSERT_EQ(k.Add(p.File()), 0);
    const auto* c = dynamic_cast<const ZUV::DNNMemResDecConfidenceFix*>(k.net()->pDecConfidence.get());
    ASSERT_NE(c, nullptr);
    // Compared exactly, without the tolerance of EXPECT_FLOAT_EQ, so the table must hold the very
    // float that the conversion yields.
    EXPECT_EQ(c->thresh, want);
  }
}

// A keyword file without a network has nowhere to keep the threshold. Setting and reading must
// both report an invalid parameter, not succeed with a default.
TEST(ConfidenceResource, PlainKeywordNetsHaveNoThreshold) {
  Loaded k;
  const Bytes file = restest::KeywordFile(restest::KeywordLine("1 2,\"ID\":1,\"Keyword\":a"));
  ASSERT_EQ(k.Add(file), 0);
  char buf[64];
  EXPECT_EQ(k.mgr->Res_setParam(k.set, "wres_keyword_confidence_thres", "0.5"),
            ZUV::RES_MGR_ERROR_INVALID_PARA_VALUE);
  EXPECT_EQ(k.mgr->Res_getParam(k.set, "wres_keyword_confidence_thres", buf, sizeof buf),
            ZUV::RES_MGR_ERROR_INVALID_PARA_VALUE);
}

TEST(ConfidenceResource, DamagedContainersGiveTheirCodes) {
  // Each case starts from a fresh Parts, so the changes do not add up from case to case.
  auto with = [](auto change) {
    Parts p;
    change(p);
    return p.File();
  };
  const struct {
    const char* what;
    Bytes file;
    int code;
  } cases[] = {
      {"maker tag", with([](Parts& p) { p.tag = "other"; }), ZUV::WRES_ERROR_INVALID_RES},
      {"digest", with([](Parts& p) { p.break_digest = true; }), ZUV::WRES_ERROR_BAD_DATA},
      {"first block name", with([](Parts& p) { p.first = "WORDS"; }), ZUV::WRES_ERROR_BAD_DATA},
      {"second block name", with([](Parts& p) { p.second = "MODEL"; }), ZUV::WRES_ERROR_BAD_DATA},
  };
  for (const auto& c : cases) {
    Loaded k;
    EXPECT_EQ(k.Add(c.file), c.code) << c.what;
    // A refused container must leave nothing registered, not even the keyword block, which in the
    // tag and digest cases is intact.
    EXPECT_EQ(k.mgr->Res_query(k.set), nullptr) << c.what;
  }
  // Every cut of the container is refused.
  const Bytes whole = Parts().File();
  // The cuts are samples 37 bytes apart: 129, 166, 203 and so on. The first keeps the 128-byte
  // header and a single byte of the body, so the header can be read while the data falls short of
  // its data_length.
  for (std::size_t n = 129; n < whole.size(); n += 37) {
    Loaded k;
    EXPECT_NE(k.Add(Bytes(whole.begin(), whole.begin() + n)), 0) << n;
  }
}

// A network that cannot be built is no load error: Add still returns 0 and the keyword net is
// usable, with pDecConfidence null.
TEST(ConfidenceResource, NetworksThatCannotRunLeaveOnlyTheKeywordNet) {
  auto network_of = [](const Parts& p) {
    Loaded k;
    EXPECT_EQ(k.Add(p.File()), 0);
    return k.net() && k.net()->pDecConfidence != nullptr;
  };
  // The float kind names its layers "weights12", "bias2", ...: 8-bit layer names give it none.
  Parts float_net;
  float_net.type = "MLP_RES_DNN_DECCONFIDENCE";
  Parts no_bias;
  // Index 1 is layer1_bias, so layer 1 is left with weights alone. Reordering the defaults in
  // Parts would make this remove another variable.
  no_bias.vars.erase(no_bias.vars.begin() + 1);
  Parts nine;
  // Seven biases without weights, for layers 3 to 9, on top of two complete layers. The result
  // must be no network at all, not the two layers that are whole.
  for (int l = 3; l <= 9; ++l)
    nine.vars.push_back(
        MakeVar("layer" + std::to_string(l) + "_bias", "int", 1, 2, std::vector<std::int32_t>{0, 0}));
  // The control case: without it the three refusals below could pass for a reason unrelated to
  // their changes.
  EXPECT_TRUE(network_of(Parts()));
  EXPECT_FALSE(network_of(float_net));
  EXPECT_FALSE(network_of(no_bias));
  EXPECT_FALSE(network_of(nine));
}

// Both kinds of network as the resource writer stores them.
const char* kWriter = R"PY(
import numpy as np
from tools.zres import writers
kw = writers.keyword(writers.keyword_line([1, 2, -1], "computer", 1) + "\n")
f = np.float32
v = [writers.variable("weights12", np.arange(12, dtype=f).reshape(4, 3) / 4),
     writers.variable("bias2", np.array([1, 2, 3, 4], f)),
     writers.variable("mean12", np.array([0.5, 0.25, 0, -1], f)),
     writers.variable("var12", np.array([2, 2, 1, 1], f)),
     writers.variable("afternormweights12", np.array([1, 1, 0.5, 0.5], f)),
     writers.variable("afternormbias2", np.array([0, -1, 0, 1], f)),
     writers.variable("weights23", np.arange(8, dtype=f).reshape(2, 4)),
     writers.variable("bias3", np.array([-1, 1], f))]
open("float.bin", "wb").write(writers.confidence_keyword(kw, "MLP_RES_DNN_DECCONFIDENCE", v, {}))
v = [writers.variable("layer1_weight", np.array([[1, -2, 3], [4, 5, -6]], np.int8)),
     writers.variable("layer1_bias", np.array([10, -20], np.int32)),
     writers.variable("mean", np.array([1, 2, 3], np.int32)), writers.variable("var", np.array([4, 5, 6], np.int32))]
fixed = {"layer1_weight": (0, 4), "layer1_bias": (9, 7), "mean": (2, 1), "var": (3, 4)}
open("fix.bin", "wb").write(writers.confidence_keyword(kw, "MLP_RES_DNN_DECCONFIDENCE_FIX", v,
                            {"thresh": "0.25", "keyword0": "computer"}, fixed, encrypt=False))
)PY";

TEST(ConfidenceResource, ToolWrittenNetworksLoadWithTheirKeywordNet) {
#ifdef QEL_NO_HOST_PYTHON
  GTEST_SKIP() << "the writer runs on the build machine";
#endif
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("qel_confidence_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The unnamed stream is closed at the end of this statement, so the script is fully written
  // before Python starts.
  std::ofstream(dir / "writer.py") << kWriter;
  // The script runs inside the directory because it writes its files by bare name; PYTHONPATH lets
  // it import the tools package from the source tree.
  const std::string command =
      "cd " + dir.string() + " && PYTHONPATH=" + QEL_SOURCE_DIR + " /usr/bin/python3 writer.py";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto read = [&](const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const Bytes float_file = read("float.bin"), fix_file = read("fix.bin");
  // Both files are in memory by now, so a failed expectation further down leaves nothing on disk.
  fs::remove_all(dir);

  Loaded f;
  ASSERT_EQ(f.Add(float_file), 0);
  ASSERT_NE(f.net(), nullptr);
  EXPECT_EQ(f.net()->nArcNum, 1);
  const auto* net = dynamic_cast<const ZUV::DNNMemResDecConfidence*>(f.net()->pDecConfidence.get());
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->nlayers, 2);
  EXPECT_EQ(net->layer_dim[0], 4);
  EXPECT_EQ(net->layer_dim[1], 2);
  ASSERT_EQ(net->weights[0].size(), 12u);
  // Weights are kept row by row: entry 5 of the 4 by 3 matrix is row 1, column 2, and holds 5 / 4
  // = 1.25.
  EXPECT_FLOAT_EQ(net->weights[0][5], 1.25f);
  EXPECT_EQ(net->bias[1], (std::vector<float>{-1, 1}));
  // In the float kind, mean and var have four entries, one for each output of layer 1, while the
  // fixed-point kind has one for each of its three inputs.
  EXPECT_EQ(net->mean[0], (std::vector<float>{0.5f, 0.25f, 0, -1}));
  EXPECT_EQ(net->var[0], (std::vector<float>{2, 2, 1, 1}));
  EXPECT_EQ(net->afternormweights[0], (std::vector<float>{1, 1, 0.5f, 0.5f}));
  EXPECT_EQ(net->afternormbias[0], (std::vector<float>{0, -1, 0, 1}));
  EXPECT_TRUE(net->mean[1].empty());  // the last layer has no normalisation
  // The float network has no threshold to set or read.
  char buf[64];
  EXPECT_EQ(f.mgr->Res_setParam(f.set, "wres_keyword_confidence_thres", "0.5"),
            ZUV::RES_MGR_ERROR_INVALID_PARA_VALUE);
  EXPECT_EQ(f.mgr->Res_getParam(f.set, "wres_keyword_confidence_thres", buf, sizeof buf),
            ZUV::RES_MGR_ERROR_INVALID_PARA_VALUE);

  Loaded x;
  ASSERT_EQ(x.Add(fix_file), 0);
  const auto* fix = dynamic_cast<const ZUV::DNNMemResDecConfidenceFix*>(x.net()->pDecConfidence.get());
  ASSERT_NE(fix, nullptr);
  EXPECT_EQ(fix->nlayers, 1);
  // The writer's array has 2 rows of 3, and the values come out in the same flat order as those
  // that Parts lists with the sizes 3, 2.
  EXPECT_EQ(fix->weights[0], (std::vector<std::int8_t>{1, -2, 3, 4, 5, -6}));
  EXPECT_EQ(fix->shift[0], (std::array<std::int32_t, 2>{9, 7}));
  EXPECT_EQ(fix->in_shift, 4);
  EXPECT_EQ(fix->norm_shift, (std::array<std::int32_t, 4>{2, 1, 3, 4}));
  EXPECT_FLOAT_EQ(fix->thresh, 0.25f);
  // The parameter is called "keyword0" here and "keyword2" in Parts; both end up as entry 0.
  ASSERT_EQ(fix->keyword_num, 1);
  EXPECT_STREQ(fix->keyword[0].data(), "computer");
}

}  // namespace
