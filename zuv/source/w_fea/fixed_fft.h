// One 25 ms frame of 16 kHz audio to integer filter-bank values, in fixed point throughout: DC removal,
// pre-emphasis and Hamming window in 32 bits, a block-normalised 512-point real FFT computed as a 256-point
// complex FFT in 16 bits, triangular mel bands over the bin powers (main output: ln energy in Q14) and
// 24 mel bands over the bin magnitudes (side output: magnitude sums in Q10). All 32-bit sums and
// products wrap and 16-bit stores keep the low 16 bits, so both targets give the same bits.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "zuv/source/w_fea/filter_bank_tables.h"

namespace ZUV {

class FFTFix32 {
 public:
  static constexpr int kFrameLength = 400;
  static constexpr int kWorkLength = 512;
  static constexpr int kSideBands = 24;

  // main_bands: 24, 40 or 64, or anything else for no main output; side_bands: 24, or 0 for none.
  FFTFix32(int main_bands, int side_bands);

  int main_bands() const { return main_bands_; }
  int side_bands() const { return side_bands_; }

  // Only 16000 computes anything; other rates leave the outputs untouched.
  void set_sample_rate(std::int16_t rate) { sample_rate_ = rate; }

  // The next frame starts the energy normalisation's smoothing afresh.
  void reset() { first_frame_ = true; }

  // work: the frame's 400 samples in positions 0 to 399; it is overwritten with the windowed frame and
  // zero padding. main: main_bands() values or null; side: 24 values or null. pcen selects per-channel
  // energy normalisation of the main values in place of the logarithm.
  void build_filterbank(std::span<std::int32_t, kWorkLength> work, std::int32_t* main, std::int32_t* side,
                        bool pcen);

  // ln((x + 1) * 2^-q) in Q22, from a normalising shift and a 1024-entry mantissa table.
  static std::int32_t simple_table_ln(std::uint32_t x, std::int8_t q);

 private:
  int static_filterbank_16k(std::span<std::int32_t, kWorkLength> work);
  void filterbank_16k(int exponent, std::int32_t* main, std::int32_t* side, bool pcen);
  void ComplexStages(int& exponent);
  void SplitRealSpectrum();
  void BandSums(std::int32_t* main, std::int32_t* side);
  void EnergyNormalise(int exponent, std::int32_t* main);

  int main_bands_;
  int side_bands_;
  std::array<std::int16_t, kWorkLength> re_{};
  std::array<std::int16_t, kWorkLength> im_{};
  std::int16_t sample_rate_ = 16000;
  const MelBandTable* main_table_;
  std::array<float, 64> energy_{};
  std::array<float, 64> smoothed_{};
  bool first_frame_ = true;
};

}  // namespace ZUV
