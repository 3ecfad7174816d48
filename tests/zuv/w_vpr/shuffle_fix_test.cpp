#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tests/zuv/w_vpr/shuffle_fix_model.h"
#include "zuv/include/log/zuv_log.h"
#include "zuv/include/res_loader/state_arc_net.h"
#include "zuv/source/w_vpr/vpr_codes.h"
#include "zuv/source/w_vpr/vpr_shuffle_fb40_fix.h"

namespace {

using ZUV::Vpr_ShuffleV2_Fb40_iVector_fix;
using Frames = std::vector<std::vector<std::int32_t>>;

Frames RandomFrames(int n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, 30000);
  Frames f(n, std::vector<std::int32_t>(40));
  for (auto& fr : f) {
    for (auto& v : fr) v = d(rng);
  }
  return f;
}

ZUV::VprLPCC Store(const Frames& f) {
  ZUV::VprLPCC s(40);
  for (const auto& fr : f) s.push(fr.data());
  return s;
}

// Entries carry the resource object, as the engine hands them over.
ZUV_VPR_SET Entry(const char* type, const ZUV::ResObject* res) {
  ZUV_VPR_SET e{};
  e.res = const_cast<ZUV::ResObject*>(res);
  std::strncpy(e.type, type, sizeof(e.type) - 1);
  return e;
}

// The network's pass and the plain evaluation agree bit for bit, for models that keep their 16-bit
// groups in range and for models whose groups wrap (there the exact-sum evaluation differs).
TEST(ShuffleFb40Fix, SpeakerPassEqualsPlainEvaluation) {
  struct Case {
    int weight_range;
    int frames;
    int padding;
    bool wraps;
  } cases[] = {{20, 60, 0, false}, {20, 7, 0, false}, {127, 33, 0, true}, {127, 300, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.weight_range);
    SCOPED_TRACE(c.frames);
    vpr_test::Options o;
    o.seed = static_cast<std::uint32_t>(c.frames);
    o.weight_range = c.weight_range;
    auto m = vpr_test::MakeModel(o);
    Vpr_ShuffleV2_Fb40_iVector_fix net(c.padding);
    const ZUV_VPR_SET set = Entry("ZUV_VPR_MLP", m->res.get());
    ASSERT_EQ(net.start(&set, 1), 0);
    EXPECT_EQ(net.get_dim(), o.out_size);
    const Frames f = RandomFrames(c.frames, 7u + c.frames);
    const ZUV::VprLPCC store = Store(f);
    std::vector<float> emb(o.out_size, -1.0f);
    int index = -2;
    ASSERT_EQ(net.flush(&store, "computer", 8, 0, c.frames, &index, emb.data()), 0);
    EXPECT_EQ(index, 0);
    const std::vector<float> want = vpr_test::Reference(*m, f, false, c.padding);
    EXPECT_EQ(emb, want);
    bool nonzero = false;
    for (float v : emb) nonzero = nonzero || v != 0.0f;
    EXPECT_TRUE(nonzero);
    EXPECT_EQ(vpr_test::Reference(*m, f, false, c.padding, false) != want, c.wraps);
  }
}

TEST(ShuffleFb40Fix, HeadsEqualPlainEvaluationAndWriteTheirPieces) {
  vpr_test::Options o;
  o.head = true;
  o.seed = 11;
  o.out_size = 3;
  auto age = vpr_test::MakeModel(o);
  o.seed = 12;
  o.out_size = 2;
  o.weight_range = 127;
  auto gender = vpr_test::MakeModel(o);
  Vpr_ShuffleV2_Fb40_iVector_fix net;
  const ZUV_VPR_SET sets[] = {Entry("ZUV_CNN_AGE", age->res.get()),
                              Entry("ZUV_GENDER_MLP", gender->res.get())};
  ASSERT_EQ(net.start(sets, 2), 0);
  EXPECT_EQ(net.get_dim(), 0);
  const Frames f = RandomFrames(50, 3);
  const ZUV::VprLPCC store = Store(f);
  int index = 42;
  ASSERT_EQ(net.flush(&store, "computer", 8, 0, 50, &index, nullptr), 0);
  EXPECT_EQ(index, 42);
  EXPECT_EQ(std::vector<float>(net.age_scores(), net.age_scores() + 3),
            vpr_test::Reference(*age, f, true, 0));
  EXPECT_EQ(std::vector<float>(net.gender_scores(), net.gender_scores() + 2),
            vpr_test::Reference(*gender, f, true, 0));
  char text[256];
  ASSERT_EQ(net.get_age_gender_rlt(text, sizeof text), 0);
  EXPECT_EQ(std::strncmp(text, ",{\"age\":[{\"child\":\"", 19), 0) << text;
  EXPECT_NE(std::strstr(text, "}]},{\"gender\":[{\"female\":\""), nullptr) << text;
  EXPECT_EQ(std::strstr(text, "nan"), nullptr) << text;
}

// A segment of a few frames or with every logit below the table gives finite scores or a code with zeros,
// never "nan".
TEST(ShuffleFb40Fix, ShortSegmentsAndFlatLogitsGiveNoNan) {
  vpr_test::Options o;
  o.head = true;
  o.out_size = 2;
  o.fc_bias = -30000;
  auto gender = vpr_test::MakeModel(o);
  Vpr_ShuffleV2_Fb40_iVector_fix net;
  const ZUV_VPR_SET set = Entry("ZUV_GENDER_MLP", gender->res.get());
  ASSERT_EQ(net.start(&set, 1), 0);
  for (int frames : {0, 1, 2, 3, 5}) {
    SCOPED_TRACE(frames);
    const Frames f = RandomFrames(std::max(frames, 1), 5);
    const ZUV::VprLPCC store = Store(f);
    const int code = net.flush(&store, "", 0, 0, frames, nullptr, nullptr);
    const float* g = net.gender_scores();
    if (code == 0) {
      EXPECT_FLOAT_EQ(g[0], 0.5f);
      EXPECT_FLOAT_EQ(g[1], 0.5f);
    } else {
      EXPECT_EQ(code, ZUV::WVPR_ERROR_NO_FEATURE);
      EXPECT_EQ(g[0], 0.0f);
      EXPECT_EQ(g[1], 0.0f);
    }
    char text[128];
    net.get_age_gender_rlt(text, sizeof text);
    EXPECT_EQ(std::strstr(text, "nan"), nullptr) << text;
  }
  // Positions skipped at both ends that leave none to pool.
  Vpr_ShuffleV2_Fb40_iVector_fix padded(1000);
  ASSERT_EQ(padded.start(&set, 1), 0);
  const Frames f = RandomFrames(20, 9);
  const ZUV::VprLPCC store = Store(f);
  EXPECT_EQ(padded.flush(&store, "", 0, 0, 20, nullptr, nullptr), ZUV::WVPR_ERROR_NO_FEATURE);
}

TEST(ShuffleFb40Fix, DamagedOrMismatchedModelsAreRefused) {
  vpr_test::Options o;
  struct Damage {
    const char* what;
    void (*apply)(ZUV::CnnVectorShuffleFixRes_Short&);
  } damages[] = {
      {"layer count", [](auto& n) { n.layer_count = 51; }},
      {"pool count", [](auto& n) { n.pool_count = 200; }},
      {"channel chain", [](auto& n) { n.layers[5].in_channels += 1; }},
      {"kernel shape", [](auto& n) { n.layers[3].kernel_frames = 5; }},
      {"missing weights", [](auto& n) { n.layers[10].weight = nullptr; }},
      {"output size", [](auto& n) { n.out_size = 7; }},
      {"negative shift", [](auto& n) { const_cast<std::uint8_t*>(n.QOut)[4] = 30; }},
      {"missing pooling record", [](auto& n) { n.pool_count = 1; }},
      {"missing means", [](auto& n) { n.mean = nullptr; }},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    auto m = vpr_test::MakeModel(o);
    d.apply(m->res->subnets[0]);
    Vpr_ShuffleV2_Fb40_iVector_fix net;
    const ZUV_VPR_SET set = Entry("ZUV_VPR_MLP", m->res.get());
    EXPECT_EQ(net.start(&set, 1), ZUV::WVPR_ERROR_START_FAIL);
  }
  // A head whose class count is not the head's, and an entry without its model.
  auto three = vpr_test::MakeModel(vpr_test::Options{.seed = 2, .out_size = 3, .head = true});
  Vpr_ShuffleV2_Fb40_iVector_fix net;
  const ZUV_VPR_SET gender = Entry("ZUV_GENDER_MLP", three->res.get());
  EXPECT_EQ(net.start(&gender, 1), ZUV::WVPR_ERROR_START_FAIL);
  auto good = vpr_test::MakeModel(o);
  const ZUV_VPR_SET null_head[] = {Entry("ZUV_VPR_MLP", good->res.get()), Entry("ZUV_CNN_AGE", nullptr)};
  EXPECT_EQ(net.start(null_head, 2), ZUV::WVPR_ERROR_START_FAIL);
  const ZUV_VPR_SET keyword_only = Entry("ZUV_KEYWORD", nullptr);
  EXPECT_EQ(net.start(&keyword_only, 1), ZUV::WVPR_ERROR_START_FAIL);
}

TEST(ShuffleFb40Fix, KeywordChoosesTheSubNetwork) {
  auto m = vpr_test::MakeModel(vpr_test::Options{});
  Vpr_ShuffleV2_Fb40_iVector_fix net;
  const ZUV_VPR_SET set = Entry("ZUV_VPR_MLP", m->res.get());
  ASSERT_EQ(net.start(&set, 1), 0);
  const Frames f = RandomFrames(30, 1);
  const ZUV::VprLPCC store = Store(f);
  std::vector<float> emb(16, 3.0f);
  int index = 0;
  // A keyword no sub-network carries, and a prefix of one: nothing runs. The text is read to its
  // length only, never to a terminator.
  const std::vector<char> prefix = {'c', 'o', 'm', 'p', 'u', 't', 'e'};
  {
    // With the log on, so that the keyword's log line is written too.
    const int level = ZUV::google::detail::g_log_level.exchange(ZUV::google::INFO);
    const bool started = ZUV::google::detail::g_log_started.exchange(true);
    EXPECT_EQ(net.flush(&store, prefix.data(), 7, 0, 30, &index, emb.data()), 0);
    ZUV::google::detail::g_log_level = level;
    ZUV::google::detail::g_log_started = started;
  }
  EXPECT_EQ(index, -1);
  EXPECT_EQ(emb, std::vector<float>(16, 3.0f));
  const char* name = nullptr;
  float thresh = 0;
  net.get_keyword_info(0, &name, &thresh);
  EXPECT_STREQ(name, "computer");
  EXPECT_EQ(thresh, 0.5f);
}

}  // namespace

namespace {

// A speaker model of two seeded sub-networks, the first named "computer" and the second `second_name`,
// and keyword lines that name `lined` in order.
struct TwoSubnets {
  TwoSubnets(std::uint32_t seed, const char* second_name, const std::vector<const char*>& lined)
      : first(vpr_test::MakeModel(vpr_test::Options{.seed = seed})),
        second(vpr_test::MakeModel(vpr_test::Options{.seed = seed + 1})),
        model(*first->res) {
    model.subnets[1] = second->res->subnets[0];
    model.keyword[1] = second_name;
    model.subnet_count = 2;
    lines.pName.resize(lined.size() + 1);
    ZUV::KeywordNet::set_name(lines.pName[0], "-");
    lines.pArc.resize(lined.size());
    for (std::size_t i = 0; i < lined.size(); ++i) {
      ZUV::KeywordNet::set_name(lines.pName[i + 1], lined[i]);
      lines.pArc[i].nNameIdx = static_cast<std::int16_t>(i + 1);
    }
    lines.nNameNum = static_cast<int>(lined.size() + 1);
    lines.nArcNum = static_cast<int>(lined.size());
  }
  std::unique_ptr<vpr_test::Model> first, second;
  ZUV::ShuffleFixModelRes& model;
  ZUV::KeywordNet lines;
};

// Without a keyword, every sub-network that a bound keyword line names runs; the last one run gives the
// embedding and the index is the last sub-network's.
TEST(ShuffleFb40Fix, UndefinedKeywordRunsTheSubNetworksKeywordLinesName) {
  TwoSubnets two(21, "hello", {"computer", "hello"});
  auto& [first, second, model, lines] = two;
  const Frames f = RandomFrames(40, 8);
  const ZUV::VprLPCC store = Store(f);
  std::vector<float> emb(16, 9.0f);
  int index = -5;

  Vpr_ShuffleV2_Fb40_iVector_fix bare;
  const ZUV_VPR_SET alone = Entry("ZUV_VPR_MLP", &model);
  ASSERT_EQ(bare.start(&alone, 1), 0);
  EXPECT_EQ(bare.flush(&store, "undefine", 8, 0, 40, &index, emb.data()), 0);
  EXPECT_EQ(index, -1);                          // no sub-network computed an embedding
  EXPECT_EQ(emb, std::vector<float>(16, 9.0f));  // no keyword line: nothing ran

  Vpr_ShuffleV2_Fb40_iVector_fix net;
  const ZUV_VPR_SET sets[] = {Entry("ZUV_VPR_MLP", &model), Entry("ZUV_KEYWORD", &lines)};
  ASSERT_EQ(net.start(sets, 2), 0);
  EXPECT_EQ(net.flush(&store, "", 0, 0, 40, &index, emb.data()), 0);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(emb, vpr_test::Reference(*second, f, false, 0));
}

// "undefine" as a whole word runs what the keyword lines name; any other text, a prefix of it included,
// is a keyword that must name a sub-network.
TEST(ShuffleFb40Fix, OnlyTheWholeWordUndefineStandsForNoKeyword) {
  TwoSubnets two(31, "und", {"computer"});
  auto& [first, second, model, lines] = two;
  Vpr_ShuffleV2_Fb40_iVector_fix net;
  const ZUV_VPR_SET sets[] = {Entry("ZUV_VPR_MLP", &model), Entry("ZUV_KEYWORD", &lines)};
  ASSERT_EQ(net.start(sets, 2), 0);
  const Frames f = RandomFrames(30, 5);
  const ZUV::VprLPCC store = Store(f);
  const std::vector<float> untouched(16, 4.0f), of_first = vpr_test::Reference(*first, f, false, 0),
                                                of_second = vpr_test::Reference(*second, f, false, 0);
  ASSERT_NE(of_first, of_second);
  struct Case {
    const char* keyword;
    int index;
    const std::vector<float>* embedding;
  } cases[] = {
      {"undefine", 0, &of_first},    {"", 0, &of_first},        {"und", 1, &of_second},
      {"computer", 0, &of_first},    {"u", -1, &untouched},     {"undefin", -1, &untouched},
      {"undefined", -1, &untouched}, {"hello", -1, &untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword);
    std::vector<float> emb = untouched;
    int index = -5;
    EXPECT_EQ(net.flush(&store, c.keyword, int(std::strlen(c.keyword)), 0, 30, &index, emb.data()), 0);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(emb, *c.embedding);
  }
}

}  // namespace
