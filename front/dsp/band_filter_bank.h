// A two-neighbour band filter bank on a compressive, Bark-like frequency scale: every bin j of a
// half-spectrum sits at position p_j on the band axis and belongs to bands floor(p_j) (weight
// 1 - frac) and floor(p_j) + 1 (weight frac). The networks of the engine were trained on features made
// with exactly these tables, so they are part of the models' contract.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qel::front {

class MelFilterBank {
 public:
  // Supported (bins, bands): (256, 24), (256, 64), (256, 128), (512, 64), (512, 128). Returns 0, or -1
  // for any other pair (then nothing is set up).
  int Initialize(int rate, int bins, int bands);
  int Uninitialize();

  // bands[0 .. K-1] := sum over bins j of the bin's weight for that band times x[j] (x has B values).
  void Freq2Bark(const float* x, float* bands) const;
  // out[j] := (1 - r_j) bands[k_j - 1] + r_j bands[k_j], for the B bins.
  void Bark2Freq(const float* bands, float* out) const;

  int bins() const { return bins_; }
  int bands() const { return bands_; }
  // Right band index k_j (1 .. K-1) and right weight r_j of bin j.
  int right_band(int j) const { return right_index_[j]; }
  float right_weight(int j) const { return right_weight_[j]; }

 private:
  int bins_ = 0;
  int bands_ = 0;
  int rate_ = 0;
  std::vector<std::int32_t> left_index_, right_index_;
  std::vector<float> left_weight_, right_weight_;
  std::vector<std::int32_t> first_bin_;  // per band: first bin whose left band it is (K + 1)
};

}  // namespace qel::front
