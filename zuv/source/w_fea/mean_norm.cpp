#include "zuv/source/w_fea/mean_norm.h"

#include <cmath>

#include "common/arith.h"

namespace ZUV {
namespace {

constexpr std::array<std::int32_t, 24> kPrior24 = {
    209189, 249754, 267929, 272523, 278282, 277661, 273698, 271532, 271541, 272490, 274810, 276688,
    276273, 277548, 281955, 284776, 285453, 287245, 287802, 285640, 281847, 279479, 278106, 270222};

// The measured 39 values; the 40th band repeats the one before.
constexpr std::array<std::int32_t, 40> kPrior40 = {
    144307, 177034, 196896, 223300, 254286, 236222, 259289, 260849, 264313, 258329,
    247639, 241873, 250770, 271024, 255213, 245704, 243261, 244447, 248966, 250085,
    255195, 265879, 279938, 278528, 263107, 265535, 270029, 264794, 267888, 253865,
    260946, 265194, 256851, 254148, 260102, 248368, 246094, 240834, 232190, 232190};

// Band b of B bands is centred at (b + 1) / (B + 1) of the mel range, so its place on the 40-band axis is
// (b + 1) * 41 / 65 - 1; the prior is interpolated linearly there and held at the ends.
std::array<std::int32_t, 64> Interpolate64() {
  std::array<std::int32_t, 64> out{};
  for (int b = 0; b < 64; ++b) {
    const double pos = (b + 1) * 41.0 / 65.0 - 1.0;
    if (pos <= 0) {
      out[b] = kPrior40[0];
      continue;
    }
    const int lo = static_cast<int>(pos);
    const int hi = lo + 1 < 40 ? lo + 1 : 39;
    const double f = pos - lo;
    out[b] = static_cast<std::int32_t>(std::lround(kPrior40[lo] * (1 - f) + kPrior40[hi] * f));
  }
  return out;
}

}  // namespace

std::span<const std::int32_t> PriorBandMeans(int bands) {
  static const std::array<std::int32_t, 64> prior64 = Interpolate64();
  switch (bands) {
    case 24:
      return kPrior24;
    case 40:
      return kPrior40;
    case 64:
      return prior64;
    default:
      return {};
  }
}

template <typename Frame>
void FeaCmnBuilderRecursion<Frame>::reset() {
  enabled_ = true;
  next_ = 0;
  final_ = 0;
  const auto prior = PriorBandMeans(kBands);
  std::copy(prior.begin(), prior.end(), mean_.begin());
}

template <typename Frame>
int FeaCmnBuilderRecursion<Frame>::doFilterBankCMN(Ring& ring, int) {
  for (; next_ < static_cast<int>(ring.tail()); ++next_) {
    if (!enabled_) continue;
    std::int32_t* x = ring.at(next_).data();
    for (int b = 0; b < kBands; ++b) {
      mean_[b] = qel::RoundAwaySat32(kForget * static_cast<float>(mean_[b]) +
                                     (1.0f - kForget) * static_cast<float>(x[b]));
      x[b] = qel::WrapAdd32(x[b], -mean_[b]);
    }
  }
  return final_ = next_;
}

template <typename Frame>
void FeaCmnBuilderGlobal<Frame>::reset() {
  last_taken_ = -1;
  accumulated_ = 0;
  final_ = 0;
  const auto prior = PriorBandMeans(kBands);
  std::copy(prior.begin(), prior.end(), prior_.begin());
  sum_.fill(0);
  pending_.clear();
}

template <typename Frame>
void FeaCmnBuilderGlobal<Frame>::disableCMN() {
  sum_.fill(0);
  prior_.fill(0);
}

template <typename Frame>
int FeaCmnBuilderGlobal<Frame>::doFilterBankCMN(Ring& ring, int flush) {
  for (int p = last_taken_ + 1; p < static_cast<int>(ring.tail()); ++p) {
    const std::int32_t* x = ring.at(p).data();
    for (int b = 0; b < kBands; ++b) sum_[b] += x[b];
    ++accumulated_;
    pending_.push_back(p);
    last_taken_ = p;
    if (accumulated_ >= kDelayFrames) flushFilterBankCMN(ring);
  }
  if (flush) flushFilterBankCMN(ring);
  return final_;
}

template <typename Frame>
void FeaCmnBuilderGlobal<Frame>::flushFilterBankCMN(Ring& ring) {
  const int n = accumulated_;
  if (final_ >= n) return;
  std::array<std::int32_t, kBands> mean{};
  // The prior's share, in 1/256: (200 - n) * 0.6 * 0.005 * 256 in single precision, truncated.
  const int share =
      n < kPriorHorizon
          ? static_cast<int>(static_cast<float>(kPriorHorizon - n) * kPriorWeight * kPriorRate * 256.0f)
          : 0;
  for (int b = 0; b < kBands; ++b) {
    const std::int64_t average = sum_[b] / n;
    mean[b] =
        n < kPriorHorizon
            ? static_cast<std::int32_t>((average * (256 - share) + std::int64_t{share} * prior_[b]) >> 8)
            : static_cast<std::int32_t>(average);
  }
  while (final_ < n && !pending_.empty()) {
    std::int32_t* x = ring.at(pending_.front()).data();
    pending_.pop_front();
    for (int b = 0; b < kBands; ++b) x[b] = qel::WrapAdd32(x[b], -mean[b]);
    ++final_;
  }
}

template class FeaCmnBuilderRecursion<StaticFeatureFB24>;
template class FeaCmnBuilderRecursion<StaticFeatureFB40>;
template class FeaCmnBuilderGlobal<StaticFeatureFB24>;
template class FeaCmnBuilderGlobal<StaticFeatureFB40>;
template class FeaCmnBuilderGlobal<StaticFeatureFB64>;

}  // namespace ZUV
