// The streaming around the default network, driven through an acoustic-model instance with a stand-in
// executor that scores every pass: each of the 8 new rows of a block gives one frame whose first score is
// the row's first normalised value.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "zuv/source/w_mlp/shuffle_net.h"
#include "zuv/source/w_mlp/w_mlp.h"

namespace ZUV {
namespace {

constexpr int kDim = 4;
constexpr int kStates = 5;

class EveryPassExecutor final : public ShuffleExecutor {
 public:
  bool start(const CNNMemResFix*, int) override { return true; }
  void try_alloc_mem(int& bytes) override { bytes = std::max(bytes, 4096); }
  void reset() override { ++resets; }
  void reset_index() override {}
  void convolution(void* in, void* out, int unit, int& layer, int& rows, int& cols) override {
    auto* scores = static_cast<std::int32_t*>(out);
    if (unit == 0) {
      const auto* block = static_cast<const std::int16_t*>(in);
      for (int r = 0; r < 8; ++r)
        for (int j = 0; j < 8; ++j) scores[r * 8 + j] = j == 0 ? block[(r + 2) * (kDim + 2) + 1] : j;
      ++passes;
    } else {
      std::copy_n(static_cast<const std::int32_t*>(in), 64, scores);
    }
    layer = 60;
    rows = 8, cols = 1;
  }
  void multitask_calc(void*, int) override {}
  void set_multitask_state(MULTITASK_LEVEL_STATE) override {}
  bool has_multitask_head() const override { return false; }
  int passes = 0;
  int resets = 0;
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_.kind = CNNMemResFix::Kind::kShuffleV2;
    model_.fea_dim = kDim;
    model_.outdim = kStates;
    model_.conv_num = 60;
    model_.mean = mean_;
    model_.var = var_;
    model_.pri = pri_;
    model_.layers[0].pad_h = 1;
    ASSERT_EQ(wZuvMLPParamSet("wmlp_param_do_softmax", "0"), 0);
    auto executor = std::make_unique<EveryPassExecutor>();
    executor_ = executor.get();
    inst_ = std::make_unique<MlpInst>(std::make_unique<DecoderCNNFixShuffleV2>(1, std::move(executor)));
    const MLP_RES_SET set{static_cast<ResObject*>(&model_), 1};
    ASSERT_EQ(inst_->start(set), 0);
  }
  void TearDown() override { CFG_MLP::get_inst().reset_defaults(); }

  // Pushes frames whose first value counts up from `first`; returns the first score of every frame read.
  std::vector<int> Push(int count, int first = 1) {
    std::vector<int> got;
    for (int i = 0; i < count; ++i) {
      frames_.push_back(std::vector<std::int32_t>(kDim, first + i));
      inst_->decode({0, frames_.back().data()});
      Drain(got);
    }
    return got;
  }
  void Drain(std::vector<int>& got) {
    const std::int16_t* out[64];
    for (int n; (n = inst_->read_mlp_fea(out, 64)) > 0;)
      for (int i = 0; i < n; ++i) got.push_back(out[i][0] / 256);
  }

  std::vector<std::int32_t> mean_ = std::vector<std::int32_t>(kDim, 0);
  std::vector<std::int32_t> var_ = std::vector<std::int32_t>(kDim, 8192);  // identity with 13 fraction bits
  std::vector<std::int32_t> pri_ = std::vector<std::int32_t>(kStates, 0);
  std::deque<std::vector<std::int32_t>> frames_;
  CNNMemResFix model_;
  EveryPassExecutor* executor_ = nullptr;
  std::unique_ptr<MlpInst> inst_;
};

TEST_F(StreamTest, FirstPushWarmsUpAndBlocksFollowEveryEightPushes) {
  EXPECT_TRUE(Push(1).empty());
  EXPECT_EQ(executor_->passes, 4);
  EXPECT_TRUE(Push(7, 2).empty());
  const auto got = Push(1, 9);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9}));  // the new rows of the block, in order
}

TEST_F(StreamTest, EveryPushCountGetsExactlyItsFramesAfterAFlush) {
  for (int pushes = 1; pushes <= 26; ++pushes) {
    inst_->stop();
    const MLP_RES_SET set{static_cast<ResObject*>(&model_), 1};
    ASSERT_EQ(inst_->start(set), 0);
    std::vector<int> got = Push(pushes);
    inst_->flush();
    Drain(got);
    EXPECT_EQ(static_cast<int>(got.size()), pushes) << pushes;
    // Nothing stays queued to be handed out ahead of the next utterance.
    inst_->reset();
    std::vector<int> next = Push(1, 100);
    EXPECT_TRUE(next.empty()) << pushes;
  }
}

TEST_F(StreamTest, StrideQueuesEveryScoreTwice) {
  ASSERT_EQ(wZuvMLPParamSet("wmlp_param_nframe_stride", "2"), 0);
  const auto got = Push(17);
  ASSERT_EQ(got.size(), 16u);
  for (std::size_t i = 0; i + 1 < got.size(); i += 2) EXPECT_EQ(got[i], got[i + 1]);
}

TEST_F(StreamTest, ResetKeepsPendingFramesForTheNextWarmUp) {
  Push(12);
  inst_->reset();
  const int before = executor_->passes;
  Push(1);
  EXPECT_EQ(executor_->passes - before, 4);  // the pending frames become the warm-up's real frames
}

TEST_F(StreamTest, MultitaskSwitchIsIgnoredWithoutTheHead) {
  Push(9);
  inst_->multiTaskSwitch(1);
  std::vector<int> got;
  Drain(got);
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace ZUV
