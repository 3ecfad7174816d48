/*
 * Tests the short-time Fourier layer: its window, the forward and inverse transforms, the
 * converter from two 512-point frames to one 1024-point frame, and the debug dumps. Inverse
 * transforms and the converter overlap successive frames through state stored under the name
 * passed in. A new name therefore starts from zeros, and repeated calls under one name must follow
 * signal order. The dump tests add a private directory and read the files back once
 * Uninitialization has closed them.
 */
#include "front/dsp/mc_stft.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <random>
#include <vector>

#include "common/file_util.h"

namespace qel::front {
namespace {

// Dividing by len + 1 makes the window symmetric and keeps both ends above zero: for 512, samples
// 0 and 511 are both sin(pi / 513).
float Window(int n, int len) { return std::sin(std::numbers::pi_v<float> * (n + 1) / (len + 1)); }

class Stft : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so no test runs on a failed
  // initialisation.
  void SetUp() override { ASSERT_TRUE(stft.Initialization()); }
  MC_STFT stft;
};

TEST_F(Stft, WindowTableFollowsItsFormula) {
  for (int n = 0; n < 512; ++n) ASSERT_FLOAT_EQ(FFT_win[n], Window(n, 512));
  EXPECT_NEAR(FFT_win[0], FFT_win[511], 1e-7f);
}

TEST_F(Stft, ForwardThenInverseGivesSquaredWindowOnFreshName) {
  std::vector<float> x(2 * 512), re(2 * 257), im(2 * 257), out(2 * 256);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
  for (float& v : x) v = u(rng);
  stft.FFT_r2c(x.data(), re.data(), im.data(), FFT_512, 2);
  // The window is applied once in each direction, and under a new name there is no earlier tail to
  // add, so the first hop keeps the factor w * w. At n = 127 that is about 0.498. In a running
  // stream the next frame supplies the remainder to nearly 1.
  stft.FFT_c2r(re.data(), im.data(), out.data(), FFT_512, 2, "t");
  for (int c = 0; c < 2; ++c) {
    for (int n = 0; n < 256; ++n) {
      const float w = Window(n, 512);
      ASSERT_NEAR(out[c * 256 + n], w * w * x[c * 512 + n], 2e-3f) << c << " " << n;
    }
  }
}

// Runs a signal through 512-point analysis, the 1024-point converter and 1024-point synthesis; the result
// is the input 768 samples later.
TEST_F(Stft, ConverterChainReconstructsTheSignal) {
  const int blocks = 40;
  std::vector<float> x(512 * blocks), y(512 * blocks);
  std::mt19937 rng(2);
  std::normal_distribution<float> g(0.0f, 3000.0f);
  for (float& v : x) v = g(rng);
  std::vector<float> frame(512), re(2 * 257), im(2 * 257), re2(513), im2(513);
  for (int j = 0; j < blocks; ++j) {
    for (int s = 0; s < 2; ++s) {
      // For j = 0, s = 0 the frame starts at -256, so its first half is filled with zeros. For j =
      // 1, s = 0 it covers 256 to 767.
      const int start = 512 * j + 256 * s - 256;  // frame = previous hop + new hop
      for (int n = 0; n < 512; ++n) frame[n] = start + n >= 0 ? x[start + n] : 0.0f;
      stft.FFT_r2c(frame.data(), re.data() + 257 * s, im.data() + 257 * s, FFT_512, 1);
    }
    // Two sub-frames of 257 bins become one frame of 513. The converter and the synthesis below
    // use different names, which keeps their overlap states apart.
    stft.FFT_Convert512To1024(re.data(), im.data(), re2.data(), im2.data(), 1, "conv");
    stft.FFT_c2r(re2.data(), im2.data(), y.data() + 512 * j, FFT_1024, 1, "syn");
  }
  double err = 0, sig = 0;
  // Starting at 4096 leaves eight blocks for the chain to settle and keeps n - 768 from going
  // negative.
  for (int n = 4096; n < 512 * blocks; ++n) {
    const double d = y[n] - x[n - 768];
    err += d * d;
    sig += double(x[n - 768]) * x[n - 768];
  }
  const double db = 10 * std::log10(err / sig);
  RecordProperty("reconstruction_db", std::to_string(db));
  // -45 dB means the error energy is below about 3.2e-5 of the signal energy.
  EXPECT_LT(db, -45.0);
}

TEST_F(Stft, ConverterFirstFrameStartsWithZeros) {
  std::vector<float> re(257, 0.0f), im(257, 0.0f), re2(513), im2(513), ref_re(513), ref_im(513);
  std::vector<float> frame(1024, 0.0f), time(512);
  re[3] = 500.0f;  // one sub-frame with a tone, the other silent
  std::vector<float> both_re(2 * 257, 0.0f), both_im(2 * 257, 0.0f);
  std::copy(re.begin(), re.end(), both_re.begin());
  stft.FFT_Convert512To1024(both_re.data(), both_im.data(), re2.data(), im2.data(), 1, "first");
  // Expected: the two synthesised hops land at 512 .. 1023 of a frame whose first half is zero.
  for (int s = 0; s < 2; ++s) {
    // Both passes use the name "ref", so the second adds the tail saved by the first. Its hop is
    // therefore not silent, although its own spectrum is zero.
    stft.FFT_c2r(both_re.data() + 257 * s, both_im.data() + 257 * s, time.data(), FFT_512, 1, "ref");
    std::copy(time.begin(), time.begin() + 256, frame.begin() + 512 + 256 * s);
  }
  stft.FFT_r2c(frame.data(), ref_re.data(), ref_im.data(), FFT_1024, 1);
  for (int k = 0; k < 513; ++k) {
    ASSERT_NEAR(re2[k], ref_re[k], 1e-3f) << k;
    ASSERT_NEAR(im2[k], ref_im[k], 1e-3f) << k;
  }
}

TEST_F(Stft, OverlapStoreKeepsValuesWhenResized) {
  float* a = stft.GetOverlapAddr("x", 4, 1);
  for (int i = 0; i < 4; ++i) a[i] = float(i + 1);
  EXPECT_EQ(stft.GetOverlapAddr("x", 4, 1), a);
  // Growing from 4 to 8 values may move the storage, so the address is fetched again and a is not
  // used after this call.
  float* b = stft.GetOverlapAddr("x", 4, 2);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b[i], float(i + 1));
  for (int i = 4; i < 8; ++i) EXPECT_EQ(b[i], 0.0f);
}

class StftDumps : public Stft {
 protected:
  void SetUp() override {
    Stft::SetUp();
    dir = std::filesystem::temp_directory_path() / ("stft_dump_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // dump_on is left alone here, which lets each test decide whether files may be written.
    stft.debug_dir = dir.string();
  }
  void TearDown() override {
    // Files are closed before their directory is removed. This also runs after tests that have
    // already called Uninitialization themselves, so a second call has to be harmless.
    stft.Uninitialization();
    std::filesystem::remove_all(dir);
  }
  std::vector<std::int16_t> Read(const std::string& file) {
    auto bytes = ReadFile((dir / file).string());
    // A file that cannot be read gives an empty vector, and an odd last byte is dropped.
    std::vector<std::int16_t> s(bytes ? bytes->size() / 2 : 0);
    if (bytes) std::memcpy(s.data(), bytes->data(), s.size() * 2);
    return s;
  }
  std::filesystem::path dir;
};

TEST_F(StftDumps, NothingIsOpenedWhileTheSwitchIsOff) {
  const float x[4] = {1, 2, 3, 4};
  std::vector<float> re(257, 1.0f), im(257, 0.0f);
  stft.LogTimeSignal(x, 4, "t");
  stft.LogFrequencySignal(re.data(), im.data(), FFT_512, 1, "f");
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(StftDumps, TimeAndSpectrumDumpsSaturate) {
  stft.dump_on = true;
  // Out-of-range values clamp to 32767 or -32768, and fractions are cut towards zero, so 1.9 gives
  // 1 and -1.9 gives -1.
  const float x[5] = {40000.0f, -40000.0f, 1.9f, -1.9f, 32767.5f};
  stft.LogTimeSignal(x, 5, "t");
  // A spectrum whose synthesis exceeds full scale: a DC bin far above 32767.
  std::vector<float> re(257, 0.0f), im(257, 0.0f);
  // This is the DC bin of a constant 100000. The sine window is about 0.71 at sample 128, which
  // still leaves some 71000, well beyond 16 bits.
  re[0] = 512.0f * 100000.0f;
  stft.LogFrequencySignal(re.data(), im.data(), FFT_512, 1, "f");
  stft.Uninitialization();  // closes the files
  EXPECT_EQ(Read("t_01.pcm"), (std::vector<std::int16_t>{32767, -32768, 1, -1, 32767}));
  const std::vector<std::int16_t> f = Read("f_01.pcm");
  ASSERT_EQ(f.size(), 256u);
  EXPECT_EQ(f[128], 32767);
}

TEST_F(StftDumps, FileListOfFirstUseIsKept) {
  stft.dump_on = true;
  EXPECT_EQ(stft.GetOfs("a", 2).size(), 2u);
  // The count from the first call wins: asking for six files under a known name still returns the
  // two already open.
  EXPECT_EQ(stft.GetOfs("a", 6).size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(dir / "a_02.pcm"));
}

TEST(StftPaths, SeparatorsAreNormalised) {
  EXPECT_EQ(MC_STFT::JoinDumpPath("a\\\\b//", "/x.pcm"), "a/b/x.pcm");
  EXPECT_EQ(MC_STFT::JoinDumpPath("", "x.pcm"), "x.pcm");
  // As a string this is \\srv\d: the leading pair of backslashes is kept, while the later one
  // becomes a slash.
  EXPECT_EQ(MC_STFT::JoinDumpPath("\\\\srv\\d", "x.pcm"), "\\\\srv/d/x.pcm");
  // The joined path would have 1020 + 1 + 5 = 1026 characters, and an overlong path yields an
  // empty string, not a truncated one.
  EXPECT_EQ(MC_STFT::JoinDumpPath(std::string(1020, 'a'), "x.pcm"), "");
}

}  // namespace
}  // namespace qel::front
