#include <gtest/gtest.h>

#include <vector>

#include "zuv/source/w_fea/fea_delta_fb.h"
#include "zuv/source/w_fea/fea_pass_through.h"
#include "zuv/source/w_fea/kelo_fb.h"

namespace {

using namespace ZUV;

// A static builder that serves given frames (main and side alike), clamped as the real one is.
class FakeStatic final : public StaticFeatureBase {
 public:
  explicit FakeStatic(int bands) : bands_(bands) {}
  void add(std::vector<std::int32_t> frame) { frames_.push_back(std::move(frame)); }
  void add_value(std::int32_t v) { add(std::vector<std::int32_t>(std::size_t(bands_), v)); }
  void push_wav(const std::int16_t*, int) override {}
  const std::int32_t* get_static_ftr_at(int n) override { return at(n); }
  const std::int32_t* get_static_LPCC_at(int n) override { return at(n); }
  const std::int32_t* get_cmn_ftr_at(int n) override { return at(n); }
  void flush() override {}
  void reset() override {
    frames_.clear();
    pops_ = side_pops_ = 0;
  }
  void pop_frame() override { ++pops_; }
  void pop_plp_frame() override { ++side_pops_; }
  int get_frame_num() const override { return int(frames_.size()); }
  int pops_ = 0, side_pops_ = 0;

 private:
  const std::int32_t* at(int n) {
    n = std::clamp(n, 0, int(frames_.size()) - 1);
    return frames_[std::size_t(n)].data();
  }
  int bands_;
  std::vector<std::vector<std::int32_t>> frames_;
};

TEST(FeaDeltaNULL, HoldsBackFourFramesUntilTheLastBlock) {
  CFG_FEA cfg;
  FeaDeltaNULL<StaticFeatureFB64> delta(&cfg);
  FakeStatic s(64);
  for (int k = 0; k < 5; ++k) s.add_value(100 + k);
  delta.build_fea(s, 0);
  EXPECT_EQ(s.pops_, 5);
  int out[64] = {};
  std::vector<int> got;
  while (delta.read_front_fea(out, 0)) got.push_back(out[63]);
  EXPECT_EQ(got, (std::vector<int>{100}));
  while (delta.read_front_fea(out, 1)) got.push_back(out[0]);
  EXPECT_EQ(got, (std::vector<int>{100, 101, 102, 103, 104}));
  delta.reset();
  EXPECT_EQ(delta.read_front_fea(out, 1), 0);
}

TEST(FeaDeltaFakeAndKeloFbNull, ReleaseEverythingAndYieldNothing) {
  CFG_FEA cfg;
  FeaDeltaFake fake(&cfg);
  KeloFbNull side;
  FakeStatic s(24);
  for (int k = 0; k < 7; ++k) s.add_value(k);
  fake.build_fea(s, 0);
  side.build_kelo_fb(s, 0);
  fake.build_fea(s, 1);
  side.build_kelo_fb(s, 1);
  EXPECT_EQ(s.pops_, 7);
  EXPECT_EQ(s.side_pops_, 7);
  int out[1];
  float* f = reinterpret_cast<float*>(&s);
  EXPECT_EQ(fake.read_front_fea(out, 1), 0);
  EXPECT_EQ(side.read_kelo_fb(&f), 0);
  EXPECT_EQ(f, nullptr);
}

TEST(KeloFb, ConvertsQ10AndKeepsTheNewest64) {
  KeloFb kelo;
  float* f = nullptr;
  EXPECT_EQ(kelo.read_kelo_fb(&f), 0);
  EXPECT_EQ(f, nullptr);
  FakeStatic s(24);
  std::vector<std::int32_t> first(24, 1024);
  first[1] = -512;
  s.add(first);
  kelo.build_kelo_fb(s, 0);
  ASSERT_EQ(kelo.read_kelo_fb(&f), 1);
  EXPECT_EQ(f[0], 1.0f);
  EXPECT_EQ(f[1], -0.5f);

  kelo.reset();
  s.reset();
  for (int k = 0; k < 70; ++k) s.add_value(k * 1024);
  kelo.build_kelo_fb(s, 0);
  EXPECT_EQ(s.side_pops_, 70);
  std::vector<float> got;
  while (kelo.read_kelo_fb(&f)) got.push_back(f[23]);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front(), 6.0f);
  EXPECT_EQ(got.back(), 69.0f);
}

// Frames whose band i rises by `step` per frame from `base`.
void AddRamp(FakeStatic& s, int frames, int step, int base = 0) {
  for (int t = 0; t < frames; ++t) {
    std::vector<std::int32_t> f(24);
    for (int i = 0; i < 24; ++i) f[std::size_t(i)] = base + step * t + i;
    s.add(f);
  }
}

TEST(FeaDeltaNNBuilderFB, WindowsOfElevenFramesWithEdgesRepeated) {
  CFG_FEA cfg;
  FeaDeltaNNBuilderFB delta(&cfg);
  FakeStatic s(24);
  AddRamp(s, 10, 10);
  delta.build_fea(s, 0);
  EXPECT_EQ(delta.get_acc_order1_num(), 8);  // first order for frames 0..7
  EXPECT_EQ(s.pops_, 6);                     // second order for frames 0..5
  std::vector<int> out(800, -7);
  ASSERT_EQ(delta.read_front_fea(out.data(), 0), 1);
  EXPECT_EQ(delta.read_front_fea(out.data(), 0), 0);
  ASSERT_EQ(delta.read_front_fea(out.data(), 0), 0);
  std::vector<int> first(800, -7);
  // re-read the first window from a fresh builder to inspect it
  FeaDeltaNNBuilderFB again(&cfg);
  again.build_fea(s, 0);
  again.read_front_fea(first.data(), 0);
  for (int k = 0; k < 11; ++k) {
    const int frame = std::max(0, k - 5);
    EXPECT_EQ(first[std::size_t(k * 72)], frame * 10) << "slot " << k;
  }
  // A band rising by 10 a frame: (20 + 2 * 40) * 3277 >> 15 = 10 inside the stream.
  EXPECT_EQ(first[std::size_t(10 * 72 + 24)], 10);
  EXPECT_EQ(first[800 - 1], -7);  // 792 values written
  delta.build_fea(s, 1);
  int windows = 1;
  while (delta.read_front_fea(out.data(), 1)) ++windows;
  EXPECT_EQ(windows, 10);
  EXPECT_EQ(out[std::size_t(10 * 72)], 90);  // the last window repeats frame 9 at its end
}

TEST(FeaDeltaNNBuilderFB, ConstantBandsHaveNoDeltaAndNegativeSumsRoundDown) {
  CFG_FEA cfg;
  FeaDeltaNNBuilderFB delta(&cfg);
  FakeStatic s(24);
  // Band 0: 0, 0, 0, -1, 0 ... at frame 2 the sum is (-1 - 0) + 2 (0 - 0) = -1, giving -1.
  for (int t = 0; t < 12; ++t) {
    std::vector<std::int32_t> f(24, 500);
    f[0] = t == 3 ? -1 : 0;
    s.add(f);
  }
  delta.build_fea(s, 1);
  std::vector<int> out(800);
  ASSERT_EQ(delta.read_front_fea(out.data(), 1), 1);  // the window of frame 0
  ASSERT_EQ(delta.read_front_fea(out.data(), 1), 1);
  ASSERT_EQ(delta.read_front_fea(out.data(), 1), 1);  // the window of frame 2: its centre is slot 5
  EXPECT_EQ(out[std::size_t(5 * 72 + 24)], -1);
  EXPECT_EQ(out[std::size_t(5 * 72 + 25)], 0);  // a constant band
  EXPECT_EQ(out[std::size_t(5 * 72 + 49)], 0);
}

TEST(FeaDeltaNNBuilderFB, PitchSlotsAreLeftAsTheyWere) {
  CFG_FEA cfg;
  cfg.set_bool(CFG_FEA::kIsPitch, true);
  FeaDeltaNNBuilderFB delta(&cfg);
  FakeStatic s(24);
  AddRamp(s, 12, 1);
  delta.build_fea(s, 1);
  std::vector<int> out(11 * 75, -3);
  ASSERT_EQ(delta.read_front_fea(out.data(), 1), 1);
  for (int k = 0; k < 11; ++k)
    for (int j = 72; j < 75; ++j) EXPECT_EQ(out[std::size_t(k * 75 + j)], -3);
  EXPECT_EQ(out[std::size_t(10 * 75)], 5);  // slot 10 holds frame 5, band 0
}

}  // namespace
