/*
 * Feeds the dereverberation front end random or silent spectra and checks what comes out. Block
 * supplies the input and Config the settings. UxDer builds a variant from the settings, and
 * Process leaves its result in out_re() and out_im(). Spectra are stored sub-frame by sub-frame,
 * then microphone by microphone, so sub-frame s, microphone m, bin k sits at s * kFrame + m *
 * kBins + k. A new UxDer is built for each case because it carries history from one Process call
 * to the next.
 */
#include "front/dereverb/ux_der.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "front/dereverb/der_variants.h"

namespace qel::front {
namespace {

constexpr int kMics = 6, kBins = 257, kFrame = kMics * kBins;

struct Block {
  // The spectra hold two sub-frames, 2 * 6 * 257 = 3084 values per part, to match der_batch = 2.
  // The time samples are drawn independently of the spectra, so the two do not describe the same
  // signal.
  explicit Block(unsigned seed) : re(2 * kFrame), im(2 * kFrame), time(512) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 20000.0f);
    for (float& v : re) v = g(rng);
    for (float& v : im) v = g(rng);
    for (float& v : time) v = g(rng) / 100.0f;
  }
  std::vector<float> re, im, time;
};

DER_Config Config(bool on, int type, int order = 20) {
  DER_Config c;
  c.der_on = on;
  c.nDerTypeK = type;
  c.der_batch = 2;
  c.nOrder = order;
  return c;
}

TEST(UxDer, OffOrUnknownVariantPassesSpectraThroughBitForBit) {
  // The first configuration names a valid variant but is switched off, the second is switched on
  // with a type outside 1 to 3. Elements of an initializer list are const, so the copy into cfg is
  // what makes it modifiable.
  for (auto cfg : {Config(false, 1), Config(true, 4)}) {
    UxDer der(kMics, &cfg);
    EXPECT_EQ(der.variant(), nullptr);
    const Block b(1);
    der.Process(b.time.data(), b.re.data(), b.im.data());
    EXPECT_EQ(std::vector<float>(der.out_re(), der.out_re() + 2 * kFrame), b.re);
    EXPECT_EQ(std::vector<float>(der.out_im(), der.out_im() + 2 * kFrame), b.im);
  }
}

TEST(UxDer, DebugDumpsTheSpectraEvenWhenOff) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("der_dump_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // stft is declared before der, so it is destroyed after it and the pointer stored in der.stft
    // stays valid for der's whole life.
    MC_STFT stft;
    stft.Initialization();
    stft.dump_on = true;
    stft.debug_dir = dir.string();
    auto cfg = Config(false, 1);
    cfg.der_debug = true;
    UxDer der(kMics, &cfg);
    der.stft = &stft;
    const Block b(5);
    for (int i = 0; i < 3; ++i) der.Process(b.time.data(), b.re.data(), b.im.data());
  }  // the service closes its files
  for (int m = 1; m <= kMics; ++m) {
    const auto file = dir / ("der_0" + std::to_string(m) + ".pcm");
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), 3u * 2 * 256 * 2);  // blocks x sub-frames x hop x bytes
  }
  std::filesystem::remove_all(dir);
}

TEST(UxDer, VariantsBuildTheirPredictionVectors) {
  // For type 3 an odd order is rounded up to even (11 gives 12, 23 gives 24), while 9 and 25 fall
  // back to 20. That 9 does not become 10 shows the lower limit applies to the order before
  // rounding. max_len is the longest of the three lengths.
  const struct {
    int type, order, l1, l2, l3, max_len;
  } cases[] = {{1, 20, 20, 14, 12, 20}, {2, 20, 21, 15, 12, 21}, {3, 20, 20, 20, 20, 20},
               {3, 9, 20, 20, 20, 20},  {3, 10, 10, 10, 10, 10}, {3, 11, 12, 12, 12, 12},
               {3, 23, 24, 24, 24, 24}, {3, 25, 20, 20, 20, 20}};
  for (const auto& c : cases) {
    auto cfg = Config(true, c.type, c.order);
    UxDer der(kMics, &cfg);
    // The cast is unchecked and relies on types 1 to 3 deriving from DerWpe. A null variant stays
    // null through it, so the assertion below still catches one.
    auto* v = static_cast<DerWpe*>(der.variant());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->positions(0), c.l1) << c.type << " " << c.order;
    EXPECT_EQ(v->positions(1), c.l2);
    EXPECT_EQ(v->positions(2), c.l3);
    EXPECT_EQ(der.io()->nMaxFilterLen, c.max_len);
    DerByAwpeParsSet set;
    v->GetParamater(&set);
    EXPECT_EQ(set.nChannels, kMics);
    EXPECT_EQ(set.nChanMaskMode, 2);
  }
}

TEST(UxDer, NoiseValuesComeFromTruncatedSamplesModuloFour) {
  auto cfg = Config(true, 1);
  UxDer der(kMics, &cfg);
  std::vector<float> time(20, 0.0f), noise(20);
  // 5.9 truncates to 5 and 5 % 4 = 1, giving 1000. A C++ remainder takes the sign of the dividend,
  // so -5.9 gives -1000 and -2 gives -2000.
  time[0] = 5.9f, time[1] = -5.9f, time[2] = 7.0f, time[3] = -2.0f;
  der.variant()->Update_White_Noise_Nor(time.data(), noise.data());
  EXPECT_EQ(noise[0], 1000.0f);
  EXPECT_EQ(noise[1], -1000.0f);
  EXPECT_EQ(noise[2], 3000.0f);
  EXPECT_EQ(noise[3], -2000.0f);
}

// First sub-frame: the delay lines are empty, so the output is the input, except the bin each variant
// leaves out (256 for bins 0-255, 0 for bins 1-256).
TEST(UxDer, FirstSubFrameIsTheInputAndTheUnusedBinIsZero) {
  for (int type = 1; type <= 3; ++type) {
    auto cfg = Config(true, type);
    // With one sub-frame per call just the first half of the block is read, which keeps the delay
    // lines empty for everything compared here.
    cfg.der_batch = 1;
    UxDer der(kMics, &cfg);
    const Block b(2);
    der.Process(b.time.data(), b.re.data(), b.im.data());
    const int unused = type == 2 ? 0 : 256;
    for (int m = 0; m < kMics; ++m) {
      for (int k = 0; k < kBins; ++k) {
        const float expect_re = k == unused ? 0.0f : b.re[m * kBins + k];
        // The tolerance scales with the expected value, so at the unused bin it is 0 and the
        // output must be exactly zero.
        ASSERT_NEAR(der.out_re()[m * kBins + k], expect_re, 1e-3f * std::abs(expect_re)) << type << " " << k;
      }
    }
  }
}

TEST(UxDer, SilenceResetsEveryBinAndStaysSilent) {
  for (int type = 1; type <= 3; ++type) {
    auto cfg = Config(true, type);
    UxDer der(kMics, &cfg);
    std::vector<float> zeros(2 * kFrame, 0.0f), time(512, 0.0f);
    // Ten blocks carry twenty silent sub-frames, yet sub_frames() must still read 0 afterwards.
    for (int i = 0; i < 10; ++i) der.Process(time.data(), zeros.data(), zeros.data());
    EXPECT_EQ(static_cast<DerWpe*>(der.variant())->sub_frames(), 0) << type;
    for (int i = 0; i < 2 * kFrame; ++i) ASSERT_EQ(der.out_re()[i], 0.0f);
  }
}

// A sub-frame that is not finite must not poison the bins: they are reset, the output stays finite and
// the prediction works again afterwards.
TEST(UxDer, NonFiniteInputResetsTheBinAndOutputStaysFinite) {
  for (int type = 1; type <= 3; ++type) {
    auto cfg = Config(true, type);
    UxDer der(kMics, &cfg);
    for (int blk = 0; blk < 60; ++blk) {
      Block b(100 + blk);
      // By block 20 the bins hold real history. The NaN hits bin 10 of all six microphones, the
      // infinity just bin 30 of microphone 0, both in the first sub-frame.
      if (blk == 20) {
        for (int m = 0; m < kMics; ++m) b.re[m * kBins + 10] = std::numeric_limits<float>::quiet_NaN();
        b.im[30] = std::numeric_limits<float>::infinity();
      }
      der.Process(b.time.data(), b.re.data(), b.im.data());
      for (int i = 0; i < 2 * kFrame; ++i) {
        ASSERT_TRUE(std::isfinite(der.out_re()[i]) && std::isfinite(der.out_im()[i])) << type << " " << blk;
      }
      // Blocks 21 to 59 give the bin 78 clean sub-frames to recover. Index kFrame + 10 is
      // microphone 0, bin 10 of the second sub-frame.
      if (blk == 59) {
        // Bin 10 predicts again: its output differs from its input.
        EXPECT_NE(der.out_re()[kFrame + 10], b.re[kFrame + 10]) << type;
      }
    }
  }
}

}  // namespace
}  // namespace qel::front
