// The echo canceller, the spectra and the dereverberation as the engine chains them: no allocation per
// block, and hostile input (long silence, full-scale squares, a dead microphone) gives finite output, no
// slow-down from denormal numbers and normal behaviour afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <new>
#include <vector>

#include "front/dereverb/ux_der.h"
#include "front/echo/delay_est.h"
#include "front/echo/ux_aec.h"
#include "tests/fixtures/alloc_counter.h"
#include "tests/fixtures/room.h"

namespace qel::front {
namespace {

constexpr int kMics = 6, kRefs = 2, kBlock = 512, kSpec = 2 * kMics * 257;

struct Chain {
  Chain() : aec(kMics, kRefs, &Config(aec_cfg)), der(kMics, &Config(der_cfg)) {
    stft.Initialization();
    aec.stft = der.stft = &stft;
    EngineDelayEstInit(&delay, kMics, kRefs, &delay_cfg);
  }
  static AEC_Config& Config(AEC_Config& c) {
    c.aec_batch = 2;
    return c;
  }
  static DER_Config& Config(DER_Config& c) {
    c.der_batch = 2;
    return c;
  }
  // One block; returns false when any output value is not finite.
  bool Step(std::vector<float>& mics, std::vector<float>& refs) {
    EngineDelayEst(&delay, mics.data(), refs.data(), kBlock, kBlock, 12);
    aec.Process(mics.data(), refs.data());
    aec.GetFreqData(re.data(), im.data(), echo_re.data(), echo_im.data());
    der.Process(aec.OutputHistory(0) + aec.hop(), re.data(), im.data());
    stft.FFT_Convert512To1024(der.out_re(), der.out_im(), re1024.data(), im1024.data(), kMics, "der1024");
    stft.FFT_c2r(re1024.data(), im1024.data(), time.data(), FFT_1024, kMics, "out");
    for (int i = 0; i < kSpec; ++i) {
      if (!std::isfinite(der.out_re()[i]) || !std::isfinite(der.out_im()[i])) return false;
    }
    for (float v : time) {
      if (!std::isfinite(v)) return false;
    }
    return true;
  }
  AEC_Config aec_cfg;
  DER_Config der_cfg;
  DELAY_Config delay_cfg;
  MC_STFT stft;
  UxAEC aec;
  UxDer der;
  tagDelayEstEngine delay;
  std::vector<float> re = std::vector<float>(kSpec), im = re, echo_re = re, echo_im = re;
  std::vector<float> re1024 = std::vector<float>(kMics * 513), im1024 = re1024;
  std::vector<float> time = std::vector<float>(kMics * 512);
};

// Far-end noise and its echo on every microphone (microphone `dead` silent), from block b.
void Loud(int b, std::vector<float>& mics, std::vector<float>& refs, const std::vector<float>& noise,
          int dead = -1) {
  const std::size_t n = noise.size();
  for (int i = 0; i < kBlock; ++i) {
    const std::size_t t = static_cast<std::size_t>(b) * kBlock + i;
    refs[kRefs * i] = noise[t % n];
    refs[kRefs * i + 1] = noise[(t * 7 + 3) % n];
    for (int m = 0; m < kMics; ++m) {
      mics[kMics * i + m] =
          m == dead ? 0.0f : 0.4f * noise[(t + n - 5 - m) % n] + 0.2f * noise[(t + n - 40) % n];
    }
  }
}

TEST(FrontChain, AllocatesNothingPerBlock) {
  Chain chain;
  std::vector<float> mics(kBlock * kMics), refs(kBlock * kRefs);
  const auto noise = qel::test::WhiteNoise(1 << 16, 3000.0, 1);
  for (int b = 0; b < 5; ++b) {  // names of the overlap store are made on first use
    Loud(b, mics, refs, noise);
    ASSERT_TRUE(chain.Step(mics, refs));
  }
  const long before = qel::test::Allocations();
  for (int b = 5; b < 60; ++b) {
    Loud(b, mics, refs, noise);
    chain.Step(mics, refs);
  }
  EXPECT_EQ(qel::test::Allocations() - before, 0);
}

// CPU time of this thread in milliseconds: what other processes on the machine do does not count.
double ThreadMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

double MsPerBlock(Chain& chain, int blocks, bool loud, const std::vector<float>& noise, int from,
                  bool& finite) {
  std::vector<float> mics(kBlock * kMics, 0.0f), refs(kBlock * kRefs, 0.0f);
  const double t0 = ThreadMs();
  for (int b = 0; b < blocks; ++b) {
    if (loud) Loud(from + b, mics, refs, noise);
    finite = chain.Step(mics, refs) && finite;
  }
  return (ThreadMs() - t0) / blocks;
}

TEST(FrontChain, HostileInputStaysFiniteAndFast) {
#if defined(QEL_SANITIZE) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int minutes_blocks = 1875;  // one minute under the sanitizers
#else
  const int minutes_blocks = 18750;  // ten minutes of 32 ms blocks
#endif
  Chain chain;
  const auto noise = qel::test::WhiteNoise(1 << 16, 3000.0, 2);
  bool finite = true;
  const double loud_ms = MsPerBlock(chain, 300, true, noise, 0, finite);
  const double silent_ms = MsPerBlock(chain, minutes_blocks, false, noise, 0, finite);
  EXPECT_TRUE(finite) << "silence";

  // Full-scale square waves on every channel, then one dead microphone under far-end noise.
  std::vector<float> mics(kBlock * kMics), refs(kBlock * kRefs);
  for (int b = 0; b < 300; ++b) {
    for (int i = 0; i < kBlock; ++i) {
      const float s = ((b * kBlock + i) / 40) % 2 ? 32767.0f : -32768.0f;
      for (int c = 0; c < kRefs; ++c) refs[kRefs * i + c] = s;
      for (int m = 0; m < kMics; ++m) mics[kMics * i + m] = s;
    }
    ASSERT_TRUE(chain.Step(mics, refs)) << "squares, block " << b;
  }
  for (int b = 0; b < 300; ++b) {
    Loud(b, mics, refs, noise, 3);
    ASSERT_TRUE(chain.Step(mics, refs)) << "dead microphone, block " << b;
  }
  const double after_ms = MsPerBlock(chain, 300, true, noise, 300, finite);
  EXPECT_TRUE(finite);
  std::printf("ms per block: %.3f far-end noise, %.3f silence, %.3f far-end noise afterwards\n", loud_ms,
              silent_ms, after_ms);
  // A denormal slow-down costs ten times and more; the margin allows for a busy machine (caches, shared
  // cores).
  EXPECT_LT(silent_ms, 5.0 * loud_ms + 0.1);
  EXPECT_LT(after_ms, 5.0 * loud_ms + 0.1);

  // Normal behaviour afterwards: the echo of microphone 0 is cancelled again.
  std::vector<float> m2(kBlock * kMics), r2(kBlock * kRefs);
  double in = 0, out = 0;
  for (int b = 0; b < 400; ++b) {
    Loud(600 + b, m2, r2, noise);
    std::vector<float> raw = m2;
    chain.aec.Process(m2.data(), r2.data());
    if (b >= 300) {
      for (int i = 0; i < kBlock; ++i) {
        in += double(raw[kMics * i]) * raw[kMics * i];
        out += double(chain.aec.OutputHistory(0)[256 + i]) * chain.aec.OutputHistory(0)[256 + i];
      }
    }
  }
  EXPECT_GT(10 * std::log10(in / out), 15.0);
}

}  // namespace
}  // namespace qel::front
