// The false-wake-up network: its input from the score history, its integer layers and table softmax, and
// its veto of a wake-up through a decoder instance.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/zuv/base/logged.h"
#include "tests/zuv/w_dec/planted_nets.h"
#include "zuv/source/w_dec/dec_confidence.h"
#include "zuv/source/w_dec/keyword_lines_decoder.h"
#include "zuv/source/w_dec/w_dec.h"

namespace ZUV {
namespace {

TEST(ConfidenceNet, IntegerLayersGiveExactLogits) {
  DNNMemResDecConfidenceFix net;
  net.nlayers = 2;
  net.norm_shift = {2, 0, 1, 0};
  // The second input shows the order of the normalization: -2 << 2 is -8, minus the mean 4 is -12,
  // times 1 and shifted right by 1 is -6.
  net.mean = {0, 4, 0};
  net.var = {2, 1, 1};
  // Weights lie row by row, one row per output. Row (-1 0 1) gives -12 + 10 = -2, which the bias
  // pulls further below zero, so the second hidden value is cut to 0.
  net.weights[0] = {1, 2, 3, -1, 0, 1};
  net.bias[0] = {4, -100};
  net.layer_dim[0] = 2;
  net.shift[0] = {3, 1};
  net.act_shift[0] = 1;
  // The first logit is 2 * 31 + 1 * 0 = 62. The second is -1 * 31 + 3 * 0 = -31 before its bias,
  // which enters shifted and raises it by 5 to -26.
  net.weights[1] = {2, 1, -1, 3};
  net.bias[1] = {0, 10};
  net.layer_dim[1] = 2;
  net.shift[1] = {1, 0};
  // x = (3 -2 5 << 2 - mean) * var >> 1 = (12 -6 10); hidden (31 0); logits (62 -26).
  EXPECT_EQ(RunConfidenceNet(net, {3, -2, 5}), (std::vector<std::int32_t>{62, -26}));
  // An input wider than the first layer does not run.
  EXPECT_TRUE(RunConfidenceNet(net, {3, -2}).empty());
}

TEST(ConfidenceNet, TableSoftmax) {
  struct Case {
    std::vector<std::int32_t> logits;
    float second;
  };
  // Only the distance to the largest logit counts. Equal logits weigh 1 each and share 0.5; one
  // apart, the smaller weighs e^-1 = 0.367879, so the larger gets about 0.731.
  const Case cases[] = {{{7, 7}, 0.5f},
                        {{0, 1}, 1.0f / (1.0f + 0.367879f)},
                        {{40, 25}, 0.0f},  // 15 apart: the smaller is 0
                        {{62, -26}, 0.0f}};
  for (const Case& c : cases) {
    float out[2];
    vec_softmax(c.logits.data(), out, 2);
    EXPECT_FLOAT_EQ(out[1], c.second) << c.logits[0] << "," << c.logits[1];
    EXPECT_FLOAT_EQ(out[0] + out[1], 1.0f);
  }
}

// Rows hold (r, -r), so the second column tests rounding toward zero and maxima over negative
// means. Durations are consumed from the last state back, starting at the newest row.
TEST(ConfidenceNet, InputTakesSegmentMaximaOfStateMeans) {
  ConfidenceHistory h;
  h.start(2);
  for (std::int16_t r = 0; r < 10; ++r) {
    const std::int16_t row[2] = {r, static_cast<std::int16_t>(-r)};
    h.push(row);
  }
  // The bounds name the first state of each segment: state 0 alone, then states 1 and 2. In the
  // second segment, state 1 has no rows and counts as mean 0, so the maxima of (8, -8) and (0, 0)
  // are 8 and 0. The segment durations, 2 and 0 + 3, follow the maxima.
  std::int16_t bounds[kConfidenceBounds] = {0, 1};
  const std::uint8_t durations[] = {2, 0, 3};
  std::vector<std::int32_t> input;
  // State 2 takes rows 9..7 (mean 8), state 1 none, state 0 rows 6..5 (mean 5, -11 / 2 = -5).
  EXPECT_EQ(buildInput_max_state(h, durations, bounds, input), 2);
  EXPECT_EQ(input, (std::vector<std::int32_t>{5, -5, 8, 0, 2, 3}));
  EXPECT_EQ(h.pos, 5);  // the oldest row read
  // Ten states of one frame each split into states 0-2, 3-6 and 7-9, hence durations 3, 4 and 3.
  std::int16_t three[kConfidenceBounds] = {0, 3, 7};
  const std::vector<std::uint8_t> ten(10, 1);
  EXPECT_EQ(buildInput_max_state(h, ten, three, input), 3);
  EXPECT_EQ(std::vector<std::int32_t>(input.end() - 3, input.end()), (std::vector<std::int32_t>{3, 4, 3}));
}

// One keyword line over states 1..6 of a twelve-state frame, judged by a network whose logits are the
// bias (0, 1) whatever the input: its confidence is e^0 / (e^-1 + e^0).
class ConfidenceInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    wZuvDecInitialize(&factory_, "/nonexistent/zuv_g.cfg");
    planted::Filler(filler_, 12);
    planted::Computer(net_);
    auto conf = std::make_unique<DNNMemResDecConfidenceFix>();
    conf->nlayers = 1;
    conf->layer_dim[0] = 2;
    // The 13 inputs are the twelve state maxima of a single segment plus its duration. A different
    // frame width or segment count needs weights, mean and var resized together.
    conf->weights[0].assign(2 * 13, 0);
    conf->bias[0] = {0, 1};
    conf->mean.assign(13, 0);
    conf->var.assign(13, 1);
    conf->keyword_num = 1;
    std::strcpy(conf->keyword[0].data(), "computer");
    // The raw pointer is taken before the move and lets tests alter the threshold and keyword
    // between runs. net_ owns the network, so conf_ dangles once pDecConfidence is replaced.
    conf_ = conf.get();
    net_.pDecConfidence = std::move(conf);
  }
  void TearDown() override { wZuvDecUninitialize(factory_); }

  // Each call creates and destroys its own instance, so parameters and search state do not carry
  // over between runs; changes made through conf_ do.
  std::vector<std::string> Run(bool dump = false) {
    DecInst* dec = nullptr;
    factory_->wDecCreate(&dec);
    EXPECT_EQ(dec->wDecSetParameter("wdec_param_decConfidenceType", "2"), 0);
    if (dump) {
      EXPECT_EQ(dec->wDecSetParameter("wdec_param_bDumpDecStateMeanMaxScore", "1"), 0);
      EXPECT_EQ(dec->wDecSetParameter("wdec_param_sid", "rec/take3.wav"), 0);
    }
    EXPECT_EQ(planted::Start(dec, net_, filler_), 0);
    std::vector<std::string> wakeups;
    char buf[1024];
    for (const auto& f : planted::ComputerUtterance()) {
      dec->wDecProcessFrame(f.data(), 0);
      if (dec->wDecGetCallBackResult(0, kDecWakeUp, buf, 1023)) wakeups.push_back(buf);
    }
    dec->wDecFlush();
    if (dec->wDecGetCallBackResult(0, kDecWakeUp, buf, 1023)) wakeups.push_back(buf);
    dec->wDecStop();
    factory_->wDecDestroy(dec);
    return wakeups;
  }

  DecInterface* factory_ = nullptr;
  FillerNet filler_;
  KeywordNet net_;
  DNNMemResDecConfidenceFix* conf_ = nullptr;
};

TEST_F(ConfidenceInstance, VetoesBelowItsThresholdAndPassesAbove) {
  // The two thresholds bracket the fixed confidence 0.731059: 0.75 lies above it and vetoes, 0.73
  // lies below it and passes.
  conf_->thresh = 0.75f;
  EXPECT_TRUE(Run().empty());
  conf_->thresh = 0.73f;
  const auto passed = Run();
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_NE(passed[0].find("\"decConfidence\":0.731059"), std::string::npos) << passed[0];
  // A keyword that the network does not list is not judged.
  conf_->thresh = 0.99f;
  // The threshold of 0.99 would veto 0.731 if the network were consulted, so a wake-up here proves
  // that the name lookup failed first. The reported confidence then stays 0.
  std::strcpy(conf_->keyword[0].data(), "other");
  const auto unjudged = Run();
  ASSERT_EQ(unjudged.size(), 1u);
  EXPECT_NE(unjudged[0].find("\"decConfidence\":0.000000"), std::string::npos) << unjudged[0];
}

using zuv_test::Logged;

TEST_F(ConfidenceInstance, LogsEachVerdict) {
  conf_->thresh = 0.75f;
  // Checking that the opposite verdict is absent matters as much as finding the expected one,
  // since a run that logged both would otherwise pass.
  std::string text = Logged([&] { EXPECT_TRUE(Run().empty()); });
  EXPECT_NE(text.find("bFalseWakeup = 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("bFalseWakeup = 0"), std::string::npos);
  conf_->thresh = 0.5f;
  text = Logged([&] { EXPECT_EQ(Run().size(), 1u); });
  EXPECT_NE(text.find("bFalseWakeup = 0"), std::string::npos) << text;
  EXPECT_EQ(text.find("bFalseWakeup = 1"), std::string::npos);
}

// A float network is held with its keyword net but lists no keyword: the wake-up is not judged.
TEST_F(ConfidenceInstance, FloatNetworkJudgesNoKeyword) {
  auto net = std::make_unique<DNNMemResDecConfidence>();
  net->nlayers = 1;
  net->layer_dim[0] = 2;
  net->weights[0].assign(2 * 13, 0.0f);
  net->bias[0] = {0.0f, 1.0f};
  // This assignment destroys the network built in SetUp, so conf_ must not be used from here on.
  net_.pDecConfidence = std::move(net);
  std::vector<std::string> wakeups;
  const std::string text = Logged([&] { wakeups = Run(); });
  ASSERT_EQ(wakeups.size(), 1u);
  EXPECT_NE(wakeups[0].find("\"decConfidence\":0.000000"), std::string::npos) << wakeups[0];
  EXPECT_NE(text.find("keyword not in decConfidence res"), std::string::npos) << text;
  // A held network without the keyword and no network at all are logged differently; only the
  // first message may appear. The unjudged wake-up is still logged as not false.
  EXPECT_EQ(text.find("have not dec confidenceRes"), std::string::npos) << text;
  EXPECT_NE(text.find("bFalseWakeup = 0"), std::string::npos) << text;
}

TEST_F(ConfidenceInstance, DumpsTheNetworkInput) {
  const auto dir = std::filesystem::temp_directory_path() / ("qel_conf_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto old = std::filesystem::current_path();
  // The dump goes to posterior_probability under the current directory, so the process moves into
  // a directory of its own. The process id in its name keeps parallel test runs apart.
  std::filesystem::current_path(dir);
  conf_->thresh = 0.5f;
  ASSERT_EQ(Run(true).size(), 1u);
  std::filesystem::current_path(old);
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir / "posterior_probability"))
    files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  // The sid was "rec/take3.wav"; the file name keeps only "take3", without directory or extension.
  EXPECT_EQ(name.rfind("take3_start", 0), 0u) << name;
  EXPECT_NE(name.find("_max_fea_state.txt"), std::string::npos) << name;
  std::ifstream in(files[0]);
  std::string row, durations;
  std::getline(in, row);
  std::getline(in, durations);
  int values = 0;
  std::istringstream split(row);
  for (std::string v; split >> v;) ++values;
  EXPECT_EQ(values, 12);  // one segment of the frame width
  EXPECT_GT(std::stoi(durations), 0);
  std::filesystem::remove_all(dir);
}

// Prefixes come parent first, the order in which directories have to be created. A leading slash
// gives no empty prefix, a trailing one no repeated entry, and a backslash does not separate.
TEST(DirTree, PrefixesAtEachSeparator) {
  struct Case {
    const char* path;
    std::vector<std::string> tree;
  };
  const Case cases[] = {{"./posterior_probability", {".", "./posterior_probability"}},
                        {"/a/b", {"/a", "/a/b"}},
                        {"a/b/", {"a", "a/b"}},
                        {"c:\\x", {"c:\\x"}}};
  for (const Case& c : cases) {
    std::vector<std::string> tree;
    EXPECT_EQ(spZuv::path_to_dir_tree(c.path, tree), 0);
    EXPECT_EQ(tree, c.tree) << c.path;
  }
  std::vector<std::string> none;
  EXPECT_EQ(spZuv::path_to_dir_tree("", none), -1);
  EXPECT_TRUE(spZuv::is_dir_exist("/"));
  EXPECT_FALSE(spZuv::is_dir_exist("/nonexistent/dir"));
}

}  // namespace
}  // namespace ZUV
