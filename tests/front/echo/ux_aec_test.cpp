/*
 * Checks the echo canceller through UxAEC::Process on whole interleaved blocks and through direct
 * calls on a bare tagEC_Neon state. The block tests read back the presence flag, the output and
 * echo histories and the spectra, while the direct tests look at presets, touched weights and
 * coefficient files. One UxAEC or state carries history from call to call, so the order of blocks
 * inside a test is part of what is tested. The file tests depend on a filter being written by one
 * run and read by the initialisation of the next.
 */
#include "front/echo/ux_aec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "common/file_util.h"
#include "tests/front/echo/echo_scene.h"

namespace qel::front::test {
namespace {

using qel::test::Channels;

// Member order matters: cfg must exist before aec receives its address, while stft is built after
// aec and is therefore attached in the constructor body. The pointers between members also mean
// that a Front must not be copied or moved.
struct Front {
  static AEC_Config Batch2() {
    AEC_Config c;
    c.aec_batch = 2;
    return c;
  }
  explicit Front(int refs = 2) : aec(kMics, refs, &cfg) {
    EXPECT_TRUE(stft.Initialization());
    aec.stft = &stft;
  }
  AEC_Config cfg = Batch2();
  UxAEC aec;
  MC_STFT stft;
};

// A reference block with `loud` samples of channel `channel` at 100 and the rest at 20 (not loud).
std::vector<float> RefBlock(int loud, int channel, int refs = 2) {
  // Needs loud <= kBlock and channel < refs, as the writes are not bounds-checked.
  std::vector<float> r(kBlock * refs, 20.0f);
  for (int i = 0; i < loud; ++i) r[i * refs + channel] = 100.0f;
  return r;
}

TEST(UxAec, PresenceNeedsMoreThanFortyLoudSamplesOnReferenceZeroAndHangsOverNineBlocks) {
  Front f;
  std::vector<float> mics(kBlock * kMics, 0.0f);
  // The one case that raises the flag comes last. Presence hangs over into later blocks, so an
  // earlier hit would make the following cases read 1 too.
  const struct { int loud, channel, present; } cases[] = {{40, 0, 0}, {41, 1, 0}, {41, 0, 1}};
  for (const auto& c : cases) {
    f.aec.Process(mics.data(), RefBlock(c.loud, c.channel).data());
    EXPECT_EQ(f.aec.ref_present, c.present) << c.loud << " " << c.channel;
  }
  // Continues on the same instance: quiet blocks 1 to 9 still report presence and block 10 is the
  // first to report none.
  for (int b = 1; b <= 10; ++b) {
    f.aec.Process(mics.data(), RefBlock(0, 0).data());
    EXPECT_EQ(f.aec.ref_present, b < 10 ? 1 : 0) << b;
  }
}

TEST(UxAec, WithoutReferenceSignalTheMicrophonesPassThrough) {
  for (int refs : {2, 0}) {
    Front f(refs);
    std::vector<float> mics(kBlock * kMics);
    for (std::size_t i = 0; i < mics.size(); ++i) mics[i] = std::sin(0.01f * i) * 1000.0f;
    // With zero references the block still gets one channel, so that the pointer handed over is a
    // real buffer.
    f.aec.Process(mics.data(), RefBlock(0, 0, std::max(refs, 1)).data());
    EXPECT_EQ(f.aec.ref_present, 0);
    // The configuration is shared by pointer, and without references aec_on reads 0 in the
    // caller's copy afterwards.
    EXPECT_EQ(f.cfg.aec_on, refs > 0);
    for (int m = 0; m < kMics; ++m) {
      for (int i = 0; i < kBlock; ++i) {
        // The current block starts 256 samples into the history, behind one older hop. The
        // comparison is exact, so pass-through may not scale or round the samples.
        ASSERT_EQ(f.aec.OutputHistory(m)[256 + i], mics[i * kMics + m]);
        ASSERT_EQ(f.aec.EchoHistory(m)[256 + i], 0.0f);
      }
    }
  }
}

TEST(UxAec, SpectraSpanThePreviousAndCurrentHop) {
  Front f;
  std::vector<float> mics(kBlock * kMics), refs = RefBlock(0, 0);
  for (std::size_t i = 0; i < mics.size(); ++i) mics[i] = float(i % 97);
  f.aec.Process(mics.data(), refs.data());
  // The same block goes in twice, so the previous block's last hop can be taken from the same
  // array as the current block's first hop.
  f.aec.Process(mics.data(), refs.data());
  const int bins = 257;
  std::vector<float> re(2 * kMics * bins), im(re.size()), er(re.size()), ei(re.size());
  f.aec.GetFreqData(re.data(), im.data(), er.data(), ei.data());
  // Half-frame 0 of microphone 2: last hop of the previous block, then the first hop of this one.
  std::vector<float> frame(512), xr(bins), xi(bins);
  for (int i = 0; i < 256; ++i) {
    frame[i] = mics[(256 + i) * kMics + 2];
    frame[256 + i] = mics[i * kMics + 2];
  }
  f.stft.FFT_r2c(frame.data(), xr.data(), xi.data(), FFT_512, 1);
  for (int k = 0; k < bins; ++k) {
    // Spectra are laid out as 257 bins per microphone within a half-frame, so microphone 2 of
    // half-frame 0 starts at 2 * 257 = 514.
    ASSERT_EQ(re[2 * bins + k], xr[k]);
    ASSERT_EQ(im[2 * bins + k], xi[k]);
  }
}

TEST(EchoCanceller, LevelPresets) {
  const struct {
    int level, kept, m0, m1, m2;
  } cases[] = {{0, 5, 18, 12, 6}, {1, 1, 6, 6, 6}, {3, 3, 18, 6, 6}, {6, 6, 12, 12, 12}, {7, 5, 18, 12, 6}};
  for (const auto& c : cases) {
    AEC_Config cfg;
    cfg.aec_level = c.level;
    tagEC_Neon st;
    // Initialisation writes the level it settled on back into cfg: 0 and 7 both come back as 5 and
    // share its 18/12/6 lengths.
    ASSERT_EQ(ECInit_Neon(&st, 6, 2, &cfg), 0);
    EXPECT_EQ(cfg.aec_level, c.kept);
    EXPECT_EQ(st.M0, c.m0);
    EXPECT_EQ(st.M1, c.m1);
    EXPECT_EQ(st.M2, c.m2);
  }
  EXPECT_EQ(ECInit_Neon(nullptr, 6, 2, nullptr), 2);
}

// Which bands of which blocks one weight update touches: blocks 0 .. 5 at every step, later ones at every
// other step by parity, each only in the bands longer than it.
TEST(EchoCanceller, GradientScheduleFollowsBandLengthsAndPhase) {
  for (int phase = 0; phase < 2; ++phase) {
    AEC_Config cfg;
    tagEC_Neon st;
    ECInit_Neon(&st, 2, 1, &cfg);
    // Ones in both the history and the error give a nonzero gradient wherever an update runs, so a
    // weight that is still zero was not touched.
    std::fill(st.history.begin(), st.history.end(), 1.0f);
    std::fill(st.Ew.begin(), st.Ew.end(), 1.0f);
    st.step = 2 + phase;  // the constraint then touches block (step mod 17) + 1 = 3 or 4 only
    st.phase = phase;
    ECUpdataWeightGradient_Neon4(&st);
    for (int j = 0; j < st.P; ++j) {
      const float* w = st.Wb.data() + st.FilterAt(1, j, 0);
      auto touched = [&](int a, int b) {
        return std::any_of(w + a, w + b, [](float v) { return v != 0.0f; });
      };
      // With phase 0 the later blocks that take a turn are 7, 9, 11 and so on; with phase 1 they
      // are 6, 8, 10.
      const bool every = j <= 5, turn = (j + phase) % 2 == 1;
      EXPECT_EQ(touched(0, 2 * st.e1), every || turn) << phase << " " << j;
      EXPECT_EQ(touched(2 * st.e1, 2 * st.e2), every || (turn && j < st.M1)) << phase << " " << j;
      EXPECT_EQ(touched(2 * st.e2, st.K - 8), every) << phase << " " << j;
    }
  }
}

// Runs a short white-noise echo scene; returns the ERLE of its first second.
double FirstSecondErle(AEC_Config& cfg, double seconds, std::vector<float>* tail_out = nullptr) {
  // Cuts to whole blocks: 1.0 s is 16000 samples, which gives 31 blocks of 512, or 15872 samples.
  const std::size_t n = static_cast<std::size_t>(seconds * 16000) / kBlock * kBlock;
  // Fixed seeds for the noise and the paths keep the scene repeatable, so runs can be compared by
  // what the configuration loads.
  Channels refs{qel::test::WhiteNoise(n, 3000.0, 3)};
  Channels mics(kMics);
  for (int m = 0; m < kMics; ++m) {
    mics[m] = qel::test::Convolve(refs[0], RecordedPath(50 + m));
    mics[m].resize(n);
  }
  cfg.aec_batch = 2;
  UxAEC aec(kMics, 1, &cfg);
  std::vector<std::vector<float>> out;
  RunBlocks(aec, mics, refs, out);
  if (tail_out) *tail_out = out[0];
  return ErleDb(mics, out, 0, std::min<std::size_t>(n, 16000 / kBlock * kBlock));
}

class CoefficientFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from sharing a file.
    path =
        (std::filesystem::temp_directory_path() / ("eccoef_" + std::to_string(::getpid()) + ".bin")).string();
  }
  void TearDown() override { std::filesystem::remove(path); }
  std::string path;
};

TEST_F(CoefficientFile, SavedFilterCancelsAtOnceAndBadFilesAreIgnoredWhole) {
  AEC_Config cfg;
  cfg.aec_coef = path;
  const double fresh = FirstSecondErle(cfg, 6.0);  // written once 320 loud half-frames (5.1 s) have passed
  // 222912 bytes in all; the size must match exactly.
  const std::size_t bytes = 6u * 18 * 1 * 516 * sizeof(float);
  ASSERT_EQ(std::filesystem::file_size(path), bytes);
  const auto saved = ReadFile(path);

  AEC_Config again;
  again.aec_coef = path;
  // One second is only 62 half-frames, too few to reach the count of 320, so this run reads the
  // file without rewriting it.
  const double preloaded = FirstSecondErle(again, 1.0);
  std::printf("first-second ERLE: %.1f dB fresh, %.1f dB from the saved file\n", fresh, preloaded);
  EXPECT_GT(preloaded, 20.0);
  EXPECT_GT(preloaded, fresh + 10.0);

  // A short file and a file holding a NaN are both refused, with the message.
  std::vector<std::uint8_t> nan_file = *saved;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Byte 400 is a multiple of four, so exactly one stored float, number 100, becomes NaN.
  std::memcpy(nan_file.data() + 400, &nan, sizeof nan);
  const std::vector<std::uint8_t> short_file(saved->begin(), saved->end() - 4);
  const std::vector<std::uint8_t>* bad_files[] = {&short_file, &nan_file};
  for (const auto* bad : bad_files) {
    ASSERT_TRUE(WriteFileAtomically(path, *bad));
    AEC_Config cfg_bad;
    tagEC_Neon st;
    cfg_bad.aec_coef = path;
    ::testing::internal::CaptureStderr();
    ECInit_Neon(&st, 6, 1, &cfg_bad);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("] read eccoef failed.\n"), std::string::npos);
    // Both filter sets must stay zero: a file refused for one bad value may not leave the good
    // part loaded.
    EXPECT_TRUE(std::all_of(st.Wf.begin(), st.Wf.end(), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(st.Wb.begin(), st.Wb.end(), [](float v) { return v == 0.0f; }));
  }
}

TEST_F(CoefficientFile, WrittenOnceWhenTheLoudCountReachesATrigger) {
  AEC_Config cfg;
  cfg.aec_coef = path;
  tagEC_Neon st;
  ECInit_Neon(&st, 6, 1, &cfg);
  ECExchange record;
  std::vector<float> loud(257, 0.0f), quiet(257, 0.0f);
  for (int i = 1; i <= 256; ++i) loud[i] = (i % 2) ? 3000.0f : -3000.0f;
  // Two short of the trigger: the first loud call reaches 319 and writes nothing, the second
  // reaches 320 and writes.
  st.coef_counter = 318;
  ECRunRef_Neon(&st, loud.data(), &record);
  EXPECT_FALSE(std::filesystem::exists(path));
  ECRunRef_Neon(&st, loud.data(), &record);  // the count reaches 320
  EXPECT_TRUE(std::filesystem::exists(path));
  std::filesystem::remove(path);
  // Quiet input does not advance the count, and resting on a trigger value must not write the file
  // again on each call.
  for (int i = 0; i < 5; ++i) ECRunRef_Neon(&st, quiet.data(), &record);  // the count rests at 320
  EXPECT_EQ(st.coef_counter, 320);
  EXPECT_FALSE(std::filesystem::exists(path));

  // Changing cfg after initialisation takes effect in the next call, so the configuration has to
  // outlive the state.
  cfg.aec_coef = "/nonexistent-folder/eccoef.bin";
  st.coef_counter = 1873;
  ::testing::internal::CaptureStderr();
  ECRunRef_Neon(&st, loud.data(), &record);  // 1874 + 1 is a multiple of 1875
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("] open eccoef failed.\n"), std::string::npos);
}

TEST(EchoCanceller, HostileInputGivesFiniteOutput) {
  AEC_Config cfg;
  cfg.aec_batch = 2;
  UxAEC aec(kMics, 1, &cfg);
  std::vector<float> mics(kBlock * kMics), refs(kBlock);
  for (int b = 0; b < 200; ++b) {
    for (int i = 0; i < kBlock; ++i) {
      const float square = ((i / 16) % 2 ? 32767.0f : -32768.0f);
      refs[i] = square;
      for (int m = 0; m < kMics; ++m) mics[i * kMics + m] = m == 3 ? 0.0f : square;  // one dead microphone
    }
    // One NaN in the first frame, at microphone 5.
    if (b == 100) mics[5] = std::numeric_limits<float>::quiet_NaN();
    aec.Process(mics.data(), refs.data());
    // The poisoned block's own output is exempt, but from block 101 on every microphone must be
    // finite again, so the NaN may not stay in the filters.
    if (b == 100) continue;
    for (int m = 0; m < kMics; ++m) {
      for (int i = 0; i < kBlock; ++i)
        ASSERT_TRUE(std::isfinite(aec.OutputHistory(m)[256 + i])) << b << " " << m;
    }
  }
}

}  // namespace
}  // namespace qel::front::test
