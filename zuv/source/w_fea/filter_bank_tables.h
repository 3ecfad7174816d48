// Constant tables of the fixed-point front end, computed once from their formulas at first use.
// All are indexed from 0; the band tables describe FFT bins 1 to 255 (row k is bin k + 1, 31.25 Hz apart).
#pragma once

#include <array>
#include <cstdint>

namespace ZUV {

// Triangular mel filter bank over the 512-point FFT of 16 kHz audio. Bin m sends `weight`/32768 of its
// value to band `index` - 1 and the rest to band `index`; an index of 0 or of the band count means that
// one side falls outside the bank.
struct MelBandTable {
  int bands = 0;
  std::array<std::int16_t, 255> weight{};
  std::array<std::uint8_t, 255> index{};
};

struct FrontEndTables {
  // 32768 cos(2 pi k / 512), truncated and limited to +-32767; entry k + 128 is -32768 sin(2 pi k / 512).
  std::array<std::int16_t, 384> cosine{};
  // 32768 (0.54 - 0.46 cos(2 pi i / 399)); entry 0 holds the pre-emphasised first sample's factor 79.
  std::array<std::int16_t, 400> hamming{};
  // 2 * (j with its 7 bits reversed): the even index of the packed complex input of FFT pair j.
  std::array<std::uint8_t, 128> bit_reverse{};
  // round(32768 ln(1 + i / 1024)): the mantissa part of the table logarithm.
  std::array<std::int16_t, 1024> log_mantissa{};
  MelBandTable fb24, fb40, fb64;
};

const FrontEndTables& GetFrontEndTables();

// The band table of 24, 40 or 64 bands; null for any other count.
const MelBandTable* MelBandTableFor(int bands);

}  // namespace ZUV
