#include "front/dsp/band_filter_bank.h"

#include <algorithm>
#include <cmath>

namespace qel::front {
namespace {

// The band scale in Bark-like units at frequency f (Hz).
double BandScale(double f) {
  return 13.1 * std::atan(0.00074 * f) + 2.24 * std::atan(1.85e-8 * f * f) + 1e-4 * f;
}

bool Supported(int bins, int bands) {
  return (bins == 256 && (bands == 24 || bands == 64 || bands == 128)) ||
         (bins == 512 && (bands == 64 || bands == 128));
}

}  // namespace

int MelFilterBank::Initialize(int rate, int bins, int bands) {
  if (!Supported(bins, bands)) return -1;
  bins_ = bins;
  bands_ = bands;
  rate_ = rate;
  left_index_.assign(bins, 0);
  right_index_.assign(bins, 0);
  left_weight_.assign(bins, 0.0f);
  right_weight_.assign(bins, 0.0f);
  // Bin j of a B-bin half spectrum lies at 8000 j / B Hz, whatever the stored rate.
  const double top = BandScale(8000.0);
  for (int j = 0; j < bins; ++j) {
    const double p = (bands - 1) * BandScale(8000.0 * j / bins) / top;
    const int k = static_cast<int>(std::floor(p)) + 1;
    const float r = static_cast<float>(p - std::floor(p));
    right_index_[j] = k;
    left_index_[j] = k - 1;
    right_weight_[j] = r;
    left_weight_[j] = 1.0f - r;
  }
  // The left band never decreases from bin to bin: the bins of each left band are one run.
  first_bin_.assign(bands + 1, bins);
  for (int j = bins - 1; j >= 0; --j) first_bin_[left_index_[j]] = j;
  for (int k = bands - 1; k >= 0; --k) first_bin_[k] = std::min(first_bin_[k], first_bin_[k + 1]);
  return 0;
}

int MelFilterBank::Uninitialize() {
  bins_ = bands_ = 0;
  left_index_.clear();
  right_index_.clear();
  left_weight_.clear();
  right_weight_.clear();
  first_bin_.clear();
  return 0;
}

void MelFilterBank::Freq2Bark(const float* x, float* bands) const {
  // Band k sums the right shares of the bins whose left band is k - 1, then the left shares of the bins
  // whose left band is k, in ascending bin order, as a scatter over the bins would add them. One walk over
  // the bins of left band k finishes band k and starts band k + 1: two independent sums at a time.
  float started = 0.0f;  // right shares of the previous run: the start of this band
  for (int k = 0; k < bands_; ++k) {
    float sum = started, next = 0.0f;
    for (int j = first_bin_[k]; j < first_bin_[k + 1]; ++j) {
      sum += left_weight_[j] * x[j];
      next += right_weight_[j] * x[j];
    }
    bands[k] = sum;
    started = next;
  }
}

void MelFilterBank::Bark2Freq(const float* bands, float* out) const {
  for (int j = 0; j < bins_; ++j)
    out[j] = left_weight_[j] * bands[left_index_[j]] + right_weight_[j] * bands[right_index_[j]];
}

}  // namespace qel::front
