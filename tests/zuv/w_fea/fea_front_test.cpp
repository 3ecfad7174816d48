/*
 * Feeds 16-bit audio to the front end as bytes and checks how many feature frames come out, when
 * they can be read and what they hold. A 400-sample window moves by 160 samples, so n samples give
 * (n - 400) / 160 + 1 frames: 16000 give 98. RunFront goes through start, write, read, flush and a
 * last read, with ReadAll draining what is ready. Other tests drive the front end directly.
 */
#include "zuv/source/w_fea/fea_front.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "zuv/source/w_fea/fixed_fft.h"

namespace ZUV {
namespace {

// The fixed seed gives the same samples on each call, so runs that cut the audio differently can
// be compared.
std::vector<std::int16_t> Noise(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(-6000, 6000);
  std::vector<std::int16_t> s(n);
  for (auto& v : s) v = static_cast<std::int16_t>(u(rng));
  return s;
}

CFG_FEA Config(int type) {
  CFG_FEA c;
  c.set_int(CFG_FEA::kFeaType, type);
  return c;
}

// Drains the front end until it reports no frame, keeping the first width values of each; width
// must not exceed the 800-value buffer.
std::vector<std::vector<int>> ReadAll(FeaFront& front, int last_block, int width) {
  std::vector<std::vector<int>> frames;
  std::vector<int> f(800);
  while (front.read_front_fea(f.data(), last_block)) frames.emplace_back(f.begin(), f.begin() + width);
  return frames;
}

// Writes the audio in pieces of the given byte sizes (cycled), reading after each write.
std::vector<std::vector<int>> RunFront(int type, const std::vector<std::int16_t>& audio,
                                       std::vector<int> pieces, int width, int* before_flush = nullptr) {
  const CFG_FEA config = Config(type);
  FeaFront front(&config);
  front.start();
  std::vector<std::vector<int>> frames;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(audio.data());
  const int total = static_cast<int>(audio.size() * 2);
  for (int at = 0, k = 0; at < total; ++k) {
    // The last piece is cut to what remains: for 32000 bytes, five rounds of 2, 666, 1000 and 4094
    // take 28810, and the sixth ends with 1522 instead of 4094. Pieces must be positive, or the
    // loop does not advance.
    const int n = std::min(pieces[k % pieces.size()], total - at);
    front.push_wav_build_fea(bytes + at, n, 0);
    for (auto& f : ReadAll(front, 0, width)) frames.push_back(f);
    at += n;
  }
  if (before_flush) *before_flush = static_cast<int>(frames.size());
  // Adds no audio; the last-block flag releases the frames held back.
  front.push_wav_build_fea(nullptr, 0, 1);
  for (auto& f : ReadAll(front, 1, width)) frames.push_back(f);
  return frames;
}

TEST(FeatureFrontEnd, OneSecondGives94FramesBeforeTheFlushAnd98AfterHoweverItIsWritten) {
  const std::vector<std::int16_t> audio = Noise(16000, 1);
  int before = 0;
  const auto reference = RunFront(4, audio, {32000}, 40, &before);
  EXPECT_EQ(before, 94);
  ASSERT_EQ(reference.size(), 98u);
  for (const std::vector<int>& pieces : {std::vector<int>{1024}, {2, 666, 1000, 4094}, {2}}) {
    EXPECT_EQ(RunFront(4, audio, pieces, 40, &before), reference) << pieces.size();
    EXPECT_EQ(before, 94);
  }
}

// A write of many frames at once is cut into slices, so the static builder's 128-frame ring is never
// overrun; the delta builder keeps the newest 128 for a reader that comes late, each one intact.
TEST(FeatureFrontEnd, LargeWritesKeepTheNewestFramesIntact) {
  const std::vector<std::int16_t> audio = Noise(16000 * 4, 2);
  for (int type : {4, 8}) {
    const int width = type == 8 ? 64 : 40;
    const auto small = RunFront(type, audio, {1024}, width);
    ASSERT_EQ(small.size(), 398u);
    // A single write leaves no chance to read in between, so of frames 0 to 397 only 270 to 397
    // remain.
    const auto whole = RunFront(type, audio, {static_cast<int>(audio.size() * 2)}, width);
    ASSERT_EQ(whole.size(), 128u);
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), small.end() - 128)) << type;
  }
}

// 560 samples make two frames, fewer than the four held back, so nothing is readable before the
// flush.
TEST(FeatureFrontEnd, HoldsBackFourFramesUntilTheLastBlock) {
  const std::vector<std::int16_t> audio = Noise(560, 3);
  const CFG_FEA config = Config(4);
  FeaFront front(&config);
  front.start();
  front.push_wav_build_fea(audio.data(), 1120, 0);
  EXPECT_TRUE(ReadAll(front, 0, 40).empty());
  front.push_wav_build_fea(nullptr, 0, 1);
  EXPECT_EQ(ReadAll(front, 1, 40).size(), 2u);
}

TEST(FeatureFrontEnd, AnOddByteIsDroppedNotCarried) {
  const std::vector<std::int16_t> audio = Noise(560, 4);
  const CFG_FEA config = Config(4);
  FeaFront front(&config);
  front.start();
  front.push_wav_build_fea(audio.data(), 801, 0);        // 400 samples and half of the next
  front.push_wav_build_fea(audio.data() + 400, 320, 0);  // samples 400 to 559
  front.push_wav_build_fea(nullptr, 0, 1);
  const auto frames = ReadAll(front, 1, 40);
  ASSERT_EQ(frames.size(), 2u);
  FFTFix32 fft(40, 0);
  std::array<std::int32_t, 512> work{};
  std::copy(audio.begin() + 160, audio.begin() + 560, work.begin());
  std::vector<std::int32_t> expected(40);
  fft.build_filterbank(work, expected.data(), nullptr, false);
  // Frame 1 joins samples 160 to 399 of the first write to 400 to 559 of the second; a carried
  // byte would misalign the second part and change these values.
  EXPECT_EQ(std::vector<int>(expected.begin(), expected.end()), frames[1]);
}

TEST(FeatureFrontEnd, SideFramesOnlyForTheTypesThatHaveThem) {
  const std::vector<std::int16_t> silence(720, 0);
  struct Case {
    int type;
    bool model_frames, side_frames;
  };
  for (const Case c : {Case{1, true, false}, Case{2, true, true}, Case{4, true, false}, Case{5, true, true},
                       Case{7, false, true}, Case{8, true, false}}) {
    const CFG_FEA config = Config(c.type);
    FeaFront front(&config);
    front.start();
    front.push_wav_build_fea(silence.data(), 1440, 1);
    std::vector<int> out(800);
    EXPECT_EQ(front.read_front_fea(out.data(), 1) == 1, c.model_frames) << c.type;
    // Starts non-null, so the null check below shows that the call itself cleared the pointer.
    float* side = reinterpret_cast<float*>(&out);
    EXPECT_EQ(front.read_kelo_fb(&side) == 1, c.side_frames) << c.type;
    if (c.side_frames) {
      EXPECT_FLOAT_EQ(side[0], 8.0f / 1024);  // the silent magnitude floor, Q10
    } else {
      EXPECT_EQ(side, nullptr);
    }
  }
}

TEST(FeatureFrontEnd, TypesWithoutBuildersGiveAnEmptyFrontEnd) {
  const std::vector<std::int16_t> audio = Noise(1600, 5);
  for (int type : {3, 6, 9, -1}) {
    const CFG_FEA config = Config(type);
    FeaFront front(&config);
    EXPECT_TRUE(front.empty());
    front.start();
    front.push_wav_build_fea(audio.data(), 3200, 1);
    // The fill value shows whether a read that returns 0 wrote to the buffer.
    std::vector<int> out(800, 7);
    EXPECT_EQ(front.read_front_fea(out.data(), 1), 0);
    EXPECT_EQ(out[0], 7);
    float* side = nullptr;
    EXPECT_EQ(front.read_kelo_fb(&side), 0);
    front.stop();
  }
}

TEST(FeatureFrontEnd, RecursiveNormalisationOver64BandsMakesItUnusable) {
  CFG_FEA config = Config(8);
  config.set_bool(CFG_FEA::kIsNoCMN, false);
  EXPECT_FALSE(FeaFront(&config).usable());
  // Only the type changes, so the same normalisation setting is accepted with 40 bands.
  config.set_int(CFG_FEA::kFeaType, 4);
  EXPECT_TRUE(FeaFront(&config).usable());
}

}  // namespace
}  // namespace ZUV
