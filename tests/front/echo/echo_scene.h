// Echo scenes for the canceller's tests: random room-like paths, references and the block driver.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "front/echo/ux_aec.h"
#include "tests/fixtures/room.h"

namespace qel::front::test {

inline constexpr int kMics = 6;
inline constexpr int kBlock = 512;

// A 1000-tap echo path: Gaussian taps under a decay of 60 dB over the length, unit energy, scaled by gain.
inline std::vector<float> RandomPath(unsigned seed, int taps = 1000, float gain = 0.5f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> h(taps);
  double energy = 0.0;
  for (int i = 0; i < taps; ++i) {
    h[i] = g(rng) * std::pow(10.0f, -3.0f * static_cast<float>(i) / static_cast<float>(taps));
    energy += double(h[i]) * h[i];
  }
  for (float& v : h) v = static_cast<float>(v * gain / std::sqrt(energy));
  return h;
}

// The same path as a microphone records it: through the converter's anti-alias low-pass (7.6 kHz, 63-tap
// Hann-windowed sinc). The canceller leaves the top three bins (7.94 kHz and above) alone by design, so an
// echo with energy there is cancelled only down to that energy.
inline std::vector<float> RecordedPath(unsigned seed, float gain = 0.5f) {
  constexpr int kTaps = 63;
  std::vector<float> lp(kTaps);
  const double fc = 7600.0 / 16000.0;
  for (int i = 0; i < kTaps; ++i) {
    const double t = i - (kTaps - 1) / 2.0;
    const double sinc = t == 0 ? 2 * fc : std::sin(2 * M_PI * fc * t) / (M_PI * t);
    lp[i] = static_cast<float>(sinc * (0.5 - 0.5 * std::cos(2 * M_PI * (i + 1) / (kTaps + 1))));
  }
  const std::vector<float> h = RandomPath(seed, 1000 - kTaps + 1, gain);
  return qel::test::Convolve(h, lp);
}

struct EchoRun {
  std::vector<float> mic0;  // microphone 0 as recorded
  std::vector<float> out0;  // microphone 0 after the canceller
};

// Runs the canceller over whole signals: mics[m] and refs[r] of equal length, a multiple of the block.
inline void RunBlocks(UxAEC& aec, const qel::test::Channels& mics, const qel::test::Channels& refs,
                      std::vector<std::vector<float>>& out) {
  const std::size_t n = mics[0].size();
  out.assign(mics.size(), std::vector<float>(n, 0.0f));
  std::vector<float> mb, rb;
  for (std::size_t b = 0; b + kBlock <= n; b += kBlock) {
    mb = qel::test::Interleave(mics, b, kBlock);
    rb = qel::test::Interleave(refs, b, kBlock);
    aec.Process(mb.data(), rb.data());
    for (std::size_t m = 0; m < mics.size(); ++m) {
      const float* h = aec.OutputHistory(static_cast<int>(m)) + aec.hop();
      std::copy(h, h + kBlock, out[m].begin() + static_cast<long>(b));
    }
  }
}

// Echo return loss enhancement in dB over [from, to) samples, all microphones together.
inline double ErleDb(const qel::test::Channels& mics, const std::vector<std::vector<float>>& out,
                     std::size_t from, std::size_t to) {
  double in = 0, res = 0;
  for (std::size_t m = 0; m < mics.size(); ++m) {
    for (std::size_t i = from; i < to; ++i) {
      in += double(mics[m][i]) * mics[m][i];
      res += double(out[m][i]) * out[m][i];
    }
  }
  return 10.0 * std::log10(in / std::max(res, 1e-9));
}

}  // namespace qel::front::test
