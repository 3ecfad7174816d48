#include "zuv/source/w_fea/fixed_fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace ZUV {
namespace {

using Frame = std::array<std::int32_t, FFTFix32::kWorkLength>;

// Values quoted for the stored tables that the models were trained with.
TEST(FrontEndTables, MatchTheTrainedTables) {
  const FrontEndTables& t = GetFrontEndTables();
  struct Entry {
    const char* table;
    int row, value, expected;
  };
  const Entry entries[] = {
      {"cosine", 0, t.cosine[0], 32767},         {"cosine", 1, t.cosine[1], 32765},
      {"cosine", 64, t.cosine[64], 23170},       {"cosine", 128, t.cosine[128], 0},
      {"cosine", 256, t.cosine[256], -32767},    {"cosine", 313, t.cosine[313], -25072},
      {"cosine", 383, t.cosine[383], -402},      {"hamming", 0, t.hamming[0], 79},
      {"hamming", 1, t.hamming[1], 2623},        {"hamming", 85, t.hamming[85], 14225},
      {"hamming", 100, t.hamming[100], 17754},   {"hamming", 199, t.hamming[199], 32767},
      {"hamming", 200, t.hamming[200], 32767},   {"hamming", 399, t.hamming[399], 2621},
      {"reverse", 1, t.bit_reverse[1], 128},     {"reverse", 3, t.bit_reverse[3], 192},
      {"reverse", 127, t.bit_reverse[127], 254}, {"ln", 1, t.log_mantissa[1], 32},
      {"ln", 512, t.log_mantissa[512], 13286},   {"ln", 1023, t.log_mantissa[1023], 22697},
  };
  for (const Entry& e : entries) EXPECT_EQ(e.value, e.expected) << e.table << " row " << e.row;

  struct Rows {
    const MelBandTable* table;
    std::array<std::pair<int, int>, 5> first;
    std::pair<int, int> last;
  };
  const Rows rows[] = {
      {&t.fb24, {{{0, 18570}, {0, 4966}, {1, 24677}, {1, 12124}, {1, 38}}}, {24, 1169}},
      {&t.fb40, {{{0, 9483}, {1, 19942}, {2, 31296}, {2, 10709}, {3, 23656}}}, {40, 1918}},
      {&t.fb64, {{{1, 28622}, {2, 26020}, {3, 24839}, {4, 24970}, {5, 26314}}}, {64, 3041}},
  };
  for (const Rows& r : rows) {
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(r.table->index[k], r.first[k].first) << r.table->bands << " bands, row " << k;
      EXPECT_EQ(r.table->weight[k], r.first[k].second) << r.table->bands << " bands, row " << k;
    }
    EXPECT_EQ(r.table->index[254], r.last.first);
    EXPECT_EQ(r.table->weight[254], r.last.second);
  }
}

TEST(TableLogarithm, FollowsTheNaturalLogarithm) {
  for (std::uint32_t x : {0u, 1u, 2u, 7u, 1000u, 65535u, 1u << 20, 123456789u, 0xFFFFFFF0u}) {
    for (int q : {-16, 0, 14}) {
      const double expected = std::log((x + 1.0) * std::ldexp(1.0, -q));
      const double got = FFTFix32::simple_table_ln(x, static_cast<std::int8_t>(q)) / 4194304.0;
      EXPECT_NEAR(got, expected, 1e-3) << x << " " << q;
    }
  }
}

// Silence and a constant frame (whose mean is removed exactly) both give ln(2 * 2^-14) in every band.
TEST(FixedFilterBank, SilenceGivesTheFloorInEveryBand) {
  for (int bands : {24, 40, 64}) {
    for (std::int32_t level : {0, 1234, -32768}) {
      FFTFix32 fft(bands, 24);
      Frame work{};
      std::fill_n(work.begin(), 400, level);
      std::vector<std::int32_t> main(bands), side(24);
      fft.build_filterbank(work, main.data(), side.data(), false);
      for (int b = 0; b < bands; ++b) ASSERT_EQ(main[b], -147635) << bands << " bands, level " << level;
      for (int b = 0; b < 24; ++b) ASSERT_EQ(side[b], 8);
    }
  }
}

// Loud frames: the side magnitudes grow with the level and saturate at the top instead of wrapping.
TEST(FixedFilterBank, SideMagnitudesSaturate) {
  const Frame tone = [] {  // a full-scale square wave: strong harmonics in every band
    Frame f{};
    for (int i = 0; i < 400; ++i) f[i] = i / 2 % 2 ? 32767 : -32768;
    return f;
  }();
  FFTFix32 fft(0, 24);
  std::vector<std::int32_t> quiet(24), loud(24);
  Frame work = tone;
  for (int i = 0; i < 400; ++i) work[i] /= 64;
  fft.build_filterbank(work, nullptr, quiet.data(), false);
  work = tone;
  fft.build_filterbank(work, nullptr, loud.data(), false);
  for (int b = 0; b < 24; ++b) {
    EXPECT_GT(loud[b], 0) << b;
    EXPECT_GE(loud[b], quiet[b]) << b;
  }
  EXPECT_EQ(*std::max_element(loud.begin(), loud.end()), std::numeric_limits<std::int32_t>::max());
}

// The same filter bank in double precision: exact mean, pre-emphasis and window, a direct DFT and the
// mel weights of the formula, giving ln of each band's weighted sum of |Y|^2 in sample units.
std::vector<double> ReferenceLogBands(const Frame& x, int bands) {
  using std::numbers::pi;
  double mean = 0;
  for (int i = 0; i < 400; ++i) mean += x[i];
  mean /= 400;
  std::vector<double> y(400);
  for (int i = 0; i < 400; ++i) {
    const double d = x[i] - mean, prev = (i > 0 ? x[i - 1] : x[0]) - mean;
    y[i] = (d - prev * 31785.0 / 32768.0) * (0.54 - 0.46 * std::cos(2 * pi * i / 399));
  }
  auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
  const double top = mel(8000);
  std::vector<double> out(bands, 0.0);
  for (int m = 1; m <= 255; ++m) {
    std::complex<double> sum = 0;
    for (int i = 0; i < 400; ++i) sum += y[i] * std::polar(1.0, -2 * pi * m * i / 512);
    const double power = std::norm(sum);
    const double pos = mel(m * 31.25) / top * (bands + 1) - 1;  // band position: centre b at b
    const int upper = static_cast<int>(std::floor(pos)) + 1;
    const double to_lower = upper - pos;
    if (upper < bands) out[upper] += power * (1 - to_lower);
    if (upper > 0 && upper <= bands) out[upper - 1] += power * to_lower;
  }
  for (double& v : out) v = std::log(v);
  return out;
}

// Low-pass noise: uniform white noise through a one-pole low-pass (pole 0.95), at a level chosen per frame.
Frame LowPassNoise(std::mt19937& rng, double deviation) {
  constexpr double kPole = 0.95;
  // Unit-variance output: uniform input of variance 1/3, gain 1 / (1 - pole^2).
  const double gain = deviation * std::sqrt(3.0 * (1 - kPole * kPole));
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  double state = 0;
  for (int i = 0; i < 200; ++i) state = kPole * state + u(rng);  // settle
  Frame f{};
  for (int i = 0; i < 400; ++i) {
    state = kPole * state + u(rng);
    f[i] = static_cast<std::int32_t>(std::clamp(std::lround(state * gain), -32768l, 32767l));
  }
  return f;
}

// Noise of deviation 3 to 8000 (log-spaced, one level a frame). The 64-band bank's lowest bands gather
// one or two bins each, where pre-emphasis leaves quiet frames only a few bits after the FFT's scaling.
TEST(FixedFilterBank, AgreesWithDoublePrecisionOnNoise) {
  struct Case {
    int bands;
    double median, p99;
  };
  const int frames = 120;
  for (const Case c : {Case{24, 0.002, 0.02}, Case{40, 0.002, 0.02}, Case{64, 0.002, 0.03}}) {
    std::mt19937 rng(7);
    std::vector<double> errors;
    for (int n = 0; n < frames; ++n) {
      const double deviation = 3.0 * std::pow(8000.0 / 3.0, n / (frames - 1.0));
      const Frame input = LowPassNoise(rng, deviation);
      Frame work = input;
      FFTFix32 fft(c.bands, 0);
      std::vector<std::int32_t> main(c.bands);
      fft.build_filterbank(work, main.data(), nullptr, false);
      const std::vector<double> ref = ReferenceLogBands(input, c.bands);
      for (int b = 0; b < c.bands; ++b) errors.push_back(std::abs(main[b] / 16384.0 - ref[b]));
    }
    std::sort(errors.begin(), errors.end());
    const double median = errors[errors.size() / 2], p99 = errors[errors.size() * 99 / 100];
    EXPECT_LT(median, c.median) << c.bands << " bands";
    EXPECT_LT(p99, c.p99) << c.bands << " bands";
    std::printf("%d bands: median %.5f, 99th percentile %.5f nats\n", c.bands, median, p99);
  }
}

// Per-channel energy normalisation: a band silent since the smoothing started gives 0 (not the NaN of
// 0/0), and reset starts the smoothing afresh.
TEST(FixedFilterBank, EnergyNormalisationHandlesSilenceAndReset) {
  FFTFix32 fft(40, 0);
  std::vector<std::int32_t> main(40);
  Frame silence{};
  fft.build_filterbank(silence, main.data(), nullptr, true);
  for (std::int32_t v : main) ASSERT_EQ(v, 0);

  std::mt19937 rng(3);
  const Frame loud = LowPassNoise(rng, 1000.0);
  auto run = [&](const Frame& f) {
    Frame work = f;
    fft.build_filterbank(work, main.data(), nullptr, true);
    return main;
  };
  fft.reset();
  const std::vector<std::int32_t> first = run(loud);
  // sqrt(E^0.02 + 2) - sqrt(2) for band energies between 1e-3 and 1e12.
  for (std::int32_t v : first) EXPECT_TRUE(v > 4500 && v < 8600) << v;
  run(LowPassNoise(rng, 10.0));
  EXPECT_NE(run(loud), first);
  fft.reset();
  EXPECT_EQ(run(loud), first);
}

// Frames that exercise every wrap and saturation path; the checksum of their outputs was taken on x86-64
// and must come out the same on Arm. Integer-only signal generation keeps the input itself portable.
TEST(FixedFilterBank, SameBitsOnEveryTarget) {
  std::uint32_t lcg = 12345;
  auto next = [&] { return lcg = lcg * 1664525u + 1013904223u; };
  std::uint64_t hash = 1469598103934665603ull;
  auto mix = [&](std::int32_t v) {
    for (int i = 0; i < 4; ++i)
      hash = (hash ^ ((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF)) * 1099511628211ull;
  };
  for (int bands : {24, 40, 64}) {
    FFTFix32 fft(bands, 24);
    std::vector<std::int32_t> main(bands), side(24);
    for (int n = 0; n < 64; ++n) {
      Frame work{};
      const int shift = n % 17;  // levels from full scale down to a few units
      for (int i = 0; i < 400; ++i) {
        const auto r = static_cast<std::int32_t>(next() >> 16) - 32768;
        work[i] = n % 8 == 7 ? (i / (1 + n % 5) % 2 ? 32767 : -32768) : r >> shift;
      }
      fft.build_filterbank(work, main.data(), side.data(), n % 4 == 3);
      for (std::int32_t v : main) mix(v);
      for (std::int32_t v : side) mix(v);
    }
  }
  EXPECT_EQ(hash, 17628986183167851030u);
}

}  // namespace
}  // namespace ZUV
