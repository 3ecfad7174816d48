// The voiceprint module over the carried gender and age networks: loading (and refusing damaged or
// mismatched models), the module's entry points, the result text and the decoder-text parser.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/zuv/base/logged.h"
#include "tests/zuv/w_vpr/shuffle_fix_model.h"
#include "zuv/include/res_loader/dnn_res.h"
#include "zuv/include/res_loader/res_set.h"
#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_res/res_loader/res_loader.h"
#include "zuv/source/w_vpr/vpr_codes.h"
#include "zuv/source/w_vpr/vpr_inst.h"
#include "zuv/source/w_vpr/vpr_shuffle_fb40_fix.h"

namespace {

constexpr const char* kPassword = "qel24vuv06";

std::vector<std::uint8_t> Carried(const char* name) {
  std::ifstream f(std::string(QEL_SOURCE_DIR) + "/resources/carried/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

struct Link {
  std::unique_ptr<ZUV::GeneralResourceLink> res;
  int code = -1;
};

Link Load(const char* type, const std::vector<std::uint8_t>& bytes) {
  const ZUV::WREC_RES_SET set = ZUV::MakeResSet(1, type);
  Link l;
  l.res = std::make_unique<ZUV::GeneralResourceLink>(set, "");
  l.code = ZUV::Create_ResLoader(ZUV::ResTypeId(type), nullptr)->loadm(*l.res, bytes, set, {}, 0, kPassword);
  return l;
}

ZUV_VPR_SET Entry(const char* type, const Link& l) {
  ZUV_VPR_SET e{};
  e.res = l.res->built<ZUV::ResObject>();
  std::strncpy(e.type, type, sizeof e.type - 1);
  e.id = 1;
  return e;
}

// Speech-like integer bands: a level around 10 nats in Q14 with a slowly moving spectrum.
std::vector<std::int32_t> Frames(int n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.6);
  std::vector<std::int32_t> f(std::size_t(n) * 40);
  for (int t = 0; t < n; ++t)
    for (int b = 0; b < 40; ++b)
      f[std::size_t(t) * 40 + b] = std::int32_t((10.0 - 0.08 * b + noise(rng)) * 16384);
  return f;
}

TEST(SpeakerNetworkLoader, CarriedHeadsLoadAndBindToTheirKindOnly) {
  const Link gender = Load("ZUV_GENDER_MLP", Carried("gender_shufflev2.bin"));
  const Link age = Load("ZUV_CNN_AGE", Carried("age_shufflev2.bin"));
  ASSERT_EQ(gender.code, 0);
  ASSERT_EQ(age.code, 0);
  ZUV::Vpr_ShuffleV2_Fb40_iVector_fix net;
  const ZUV_VPR_SET both[] = {Entry("ZUV_GENDER_MLP", gender), Entry("ZUV_CNN_AGE", age)};
  EXPECT_EQ(net.start(both, 2), 0);
  // A two-class model offered as the three-class age head does not fit it.
  ZUV::Vpr_ShuffleV2_Fb40_iVector_fix wrong;
  const ZUV_VPR_SET swapped = Entry("ZUV_CNN_AGE", gender);
  EXPECT_EQ(wrong.start(&swapped, 1), ZUV::WVPR_ERROR_START_FAIL);
}

// A seeded model written to the stored form and loaded again computes exactly what the plain evaluation
// of the model computes, also when its 16-bit groups wrap.
TEST(SpeakerNetworkLoader, StoredModelEqualsPlainEvaluation) {
  for (int range : {20, 127}) {
    SCOPED_TRACE(range);
    vpr_test::Options o;
    o.seed = std::uint32_t(range);
    o.weight_range = range;
    const auto m = vpr_test::MakeModel(o);
    const Link link = Load("ZUV_VPR_MLP", vpr_test::PackedFile(*m));
    ASSERT_EQ(link.code, 0);
    ZUV::Vpr_ShuffleV2_Fb40_iVector_fix net;
    const ZUV_VPR_SET set = Entry("ZUV_VPR_MLP", link);
    ASSERT_EQ(net.start(&set, 1), 0);
    const auto flat = Frames(50, 5);
    std::vector<std::vector<std::int32_t>> frames;
    ZUV::VprLPCC store(40);
    for (int t = 0; t < 50; ++t) {
      frames.emplace_back(flat.begin() + 40 * t, flat.begin() + 40 * (t + 1));
      store.push(frames.back().data());
    }
    std::vector<float> emb(std::size_t(o.out_size), -1.0f);
    int index = -2;
    ASSERT_EQ(net.flush(&store, "computer", 8, 0, 50, &index, emb.data()), 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(emb, vpr_test::Reference(*m, frames, false, 0));
    EXPECT_NE(emb, std::vector<float>(emb.size(), 0.0f));
  }
}

TEST(SpeakerNetworkLoader, DamagedModelsGiveCodes) {
  const std::vector<std::uint8_t> good = Carried("gender_shufflev2.bin");
  ASSERT_GT(good.size(), 1000u);
  for (std::size_t cut : {std::size_t(3), std::size_t(100), good.size() / 2, good.size() - 1}) {
    const std::vector<std::uint8_t> part(good.begin(), good.begin() + std::ptrdiff_t(cut));
    EXPECT_NE(Load("ZUV_GENDER_MLP", part).code, 0) << cut;
  }
  for (std::size_t at : {std::size_t(10), std::size_t(200), good.size() / 3, good.size() - 20}) {
    std::vector<std::uint8_t> bad = good;
    bad[at] ^= 0x5A;
    EXPECT_NE(Load("ZUV_GENDER_MLP", bad).code, 0) << at;
  }
}

class VprModule : public ::testing::Test {
 protected:
  void SetUp() override {
    gender_ = Load("ZUV_GENDER_MLP", Carried("gender_shufflev2.bin"));
    age_ = Load("ZUV_CNN_AGE", Carried("age_shufflev2.bin"));
    ASSERT_EQ(wZuvVprCreateInst(&h_), 0);
    const ZUV_VPR_SET sets[] = {Entry("ZUV_GENDER_MLP", gender_), Entry("ZUV_CNN_AGE", age_)};
    ASSERT_EQ(wZuvVprSetParameter(h_, "wvpr_param_sid", "gender_age_check"), 0);
    ASSERT_EQ(wZuvVprStart(h_, sets, 2), 0);
  }
  void TearDown() override {
    EXPECT_EQ(wZuvVprStop(h_), 0);
    EXPECT_EQ(wZuvVprDestroyInst(h_), 0);
  }
  std::string Result() {
    char text[1024] = {};
    EXPECT_EQ(wZuvVprGetResult(h_, text, sizeof text - 1), 1);
    return text;
  }
  Link gender_, age_;
  ZUV::VprHandle h_ = nullptr;
};

// Pushed frames, a flush over all of them and a result with the sid and the five scores.
TEST_F(VprModule, AgeAndGenderReachTheResultText) {
  const auto f = Frames(98, 3);
  for (int t = 0; t < 98; ++t) ASSERT_EQ(wZuvVprPush(h_, f.data() + 40 * t, nullptr), 0);
  EXPECT_EQ(wZuvVprFlush(h_, nullptr), 0);
  const std::string text = Result();
  EXPECT_EQ(text.rfind("{\"rlt\":[{\"sid\":\"gender_age_check\"},{\"age\":[{\"child\":\"", 0), 0u) << text;
  for (const char* key : {"\"middle\":\"", "\"old\":\"", "},{\"gender\":[{\"female\":\"", "\"male\":\""})
    EXPECT_NE(text.find(key), std::string::npos) << key << " in " << text;
  EXPECT_EQ(text.substr(text.size() - 2), "]}");
}

// Segments too short to pool, or none at all, leave the scores at zero rather than "nan".
TEST_F(VprModule, FewFramesGiveNoNan) {
  for (int n : {0, 1, 3, 7}) {
    const auto f = Frames(n, 9);
    for (int t = 0; t < n; ++t) wZuvVprPush(h_, f.data() + 40 * t, nullptr);
    wZuvVprFlush(h_, nullptr);
    EXPECT_EQ(Result().find("nan"), std::string::npos) << n;
  }
}

// With mean normalisation on, a speaker network that takes filter-bank frames has no PLP frame to
// normalise: the flush is refused; with it off the same frames flush.
TEST_F(VprModule, MeanNormalisationWithoutPlpFramesRefusesTheFlush) {
  CFG_VPR& table = *CFG_VPR::get_inst();
  ASSERT_EQ(table.set_value("wvpr_param_cmn", "1"), spZuv::SetResult::kOk);
  const auto f = Frames(60, 4);
  for (int t = 0; t < 60; ++t) ASSERT_EQ(wZuvVprPush(h_, f.data() + 40 * t, nullptr), 0);
  const int refused = wZuvVprFlush(h_, nullptr);
  ASSERT_EQ(table.set_value("wvpr_param_cmn", "0"), spZuv::SetResult::kOk);
  EXPECT_EQ(refused, ZUV::WVPR_ERROR_INVALID_PARA);
  EXPECT_EQ(wZuvVprFlush(h_, "{\"rlt\":[{\"iduration\":60,\"keyword\":\"computer\"}]}"), 0);
}

// Every push is traced; a get that finds nothing to write logs the name and the buffer's text, read no
// further than its length.
TEST_F(VprModule, PushTraceAndGetFailureLines) {
  const auto f = Frames(1, 2);
  char unknown[16] = "abc", short_buffer[12] = "xxxxxxxxyyy";
  const std::string log = zuv_test::Logged([&] {
    EXPECT_EQ(wZuvVprPush(h_, f.data(), nullptr), 0);
    EXPECT_EQ(wZuvVprGetParameter(h_, "wvpr_param_unknown", unknown, sizeof unknown),
              ZUV::WVPR_ERROR_INVALID_PARA);
    // The threshold's text needs 12 bytes.
    EXPECT_EQ(wZuvVprGetParameter(h_, "wvpr_param_vid_threshold", short_buffer, 8),
              ZUV::WVPR_ERROR_INVALID_PARA);
  });
  for (const char* line :
       {"wZuvVprPush | enter.", "wZuvVprPush | leave.Elapsed time: ",
        " invalid para , param = wvpr_param_unknown, value = abc ERROR: ret = 90004",
        " invalid para , param = wvpr_param_vid_threshold, value = xxxxxxxx ERROR: ret = 90004"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

// One layer from 4 values to 2 classes: enough for a classifier to start and flush.
struct TinyClassifier {
  std::vector<float> weights = std::vector<float>(8, 0.1f), bias = {0.0f, 0.5f},
                     mean = std::vector<float>(4, 0.0f), var = std::vector<float>(4, 1.0f),
                     prior = {0.5f, 0.5f};
  ZUV::DNNMemResZuv model;
  TinyClassifier() {
    model.nlayers = 1;
    model.in_dim[0] = 4;
    model.out_dim[0] = 2;
    model.weights[0] = weights;
    model.bias[0] = bias;
    model.mean = mean;
    model.var = var;
    model.pri = prior;
    model.fea_dim = 4;
    model.outdim = 2;
  }
  ZUV_VPR_SET Entry(const char* type) const {
    ZUV_VPR_SET e{};
    e.res = const_cast<ZUV::DNNMemResZuv*>(&model);
    std::strncpy(e.type, type, sizeof e.type - 1);
    return e;
  }
};

// A failing classifier is a warning: the flush gives the code of the last classifier run (gender after
// age). A reset leaves a classifier in the instance, no longer started, and the next start keeps it under
// its kind, so that it fails its flush.
TEST(VprModuleClassifiers, FlushGivesTheLastClassifiersCode) {
  const TinyClassifier tiny;
  const struct {
    const char* stale;
    int code;
  } cases[] = {{"ZUV_AGE", 0}, {"ZUV_GENDER", ZUV::WVPR_ERROR_NOT_START}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stale);
    ZUV::VprHandle h = nullptr;
    ASSERT_EQ(wZuvVprCreateInst(&h), 0);
    const ZUV_VPR_SET stale = tiny.Entry(c.stale);
    ASSERT_EQ(wZuvVprStart(h, &stale, 1), 0);
    ASSERT_EQ(wZuvVprReset(h), 0);
    const ZUV_VPR_SET both[] = {tiny.Entry("ZUV_AGE"), tiny.Entry("ZUV_GENDER")};
    ASSERT_EQ(wZuvVprStart(h, both, 2), 0);
    const auto f = Frames(20, 6);
    for (int t = 0; t < 20; ++t) ASSERT_EQ(wZuvVprPush(h, f.data() + 40 * t, nullptr), 0);
    EXPECT_EQ(wZuvVprFlush(h, nullptr), c.code);
    EXPECT_EQ(wZuvVprStop(h), 0);
    EXPECT_EQ(wZuvVprDestroyInst(h), 0);
  }
}

TEST(VprModuleArguments, RefusedCallsGiveTheirCodes) {
  EXPECT_EQ(wZuvVprCreateInst(nullptr), ZUV::WVPR_ERROR_NULL_HANDLE);
  ZUV::VprHandle h = nullptr;
  ASSERT_EQ(wZuvVprCreateInst(&h), 0);
  const ZUV_VPR_SET none{};
  EXPECT_EQ(wZuvVprStart(h, &none, 0), ZUV::WVPR_ERROR_INVALID_PARA_VALUE);
  EXPECT_EQ(wZuvVprStop(h), 0);  // never started
  char text[64];
  EXPECT_EQ(wZuvVprGetResult(h, text, 0), 0);
  EXPECT_EQ(wZuvVprGetResult(h, nullptr, 64), 0);
  // A value that does not parse is refused, not thrown.
  EXPECT_EQ(wZuvVprSetParameter(h, "wvpr_param_nCalThread", "three"), ZUV::WVPR_ERROR_INVALID_PARA_VALUE);
  EXPECT_EQ(wZuvVprSetParameter(h, "wvpr_param_cmn", "1"), 0);
  ASSERT_EQ(wZuvVprGetParameter(h, "wvpr_param_cmn", text, sizeof text), 0);
  EXPECT_STREQ(text, "1");
  EXPECT_EQ(wZuvVprDestroyInst(h), 0);
}

TEST(WakeupText, MultiByteKeywordsStayWhole) {
  struct Case {
    const char* text;
    const char* keyword;
  } cases[] = {
      {"{\"rlt\":[{\"sid\":\"x\",\"istart\":3,\"iduration\":40,\"keyword\":\"\xE7\x94\xB5\xE8\x84\x91x\"}]}",
       "\xE7\x94\xB5\xE8\x84\x91x"},                                            // UTF-8 of odd length
      {"{\"keyword\":\"a\x81,b\",\"iduration\":5}", "a\x81,b"},                 // a double-byte code
      {"{\"keyword\":\"hi\",\"iduration\":5,\"keyword\":\"there\"}", "there"},  // the later one counts
  };
  for (const auto& c : cases) {
    std::string keyword;
    int start = 0, duration = 0;
    ASSERT_EQ(ZUV::ParseWakeupText(c.text, &keyword, &start, &duration), 0) << c.text;
    EXPECT_EQ(keyword, c.keyword);
  }
  std::string keyword;
  int start = 0, duration = 0;
  EXPECT_EQ(ZUV::ParseWakeupText("{\"keyword\":\"hi\",\"iduration\":0}", &keyword, &start, &duration),
            ZUV::WVPR_ERROR_INVALID_DEC_RESULT);
  EXPECT_EQ(ZUV::ParseWakeupText("", &keyword, &start, &duration), ZUV::WVPR_ERROR_INVALID_DEC_RESULT);
}

}  // namespace
