#include "zuv/source/w_fea/fixed_fft.h"

#include <array>
#include <cmath>
#include <cstdlib>

#include "common/arith.h"
#include "common/simd.h"
#include "zuv/include/log/zuv_log.h"

namespace ZUV {
namespace {

using qel::Wrap;

constexpr std::int32_t Wrap32(std::int64_t v) { return Wrap<std::int32_t>(v); }
constexpr std::int16_t Low16(std::int32_t v) { return static_cast<std::int16_t>(v); }

// (a * b + c * d + 2^14) >> 15 in 32-bit arithmetic: a Q15 complex product half.
constexpr std::int32_t MulQ15(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
  return Wrap32(std::int64_t{a} * b + std::int64_t{c} * d + 16384) >> 15;
}

// Halving with rounding, as the scaled butterflies keep 16-bit headroom.
constexpr std::int16_t HalfRound(std::int32_t v) { return Low16(Wrap32(std::int64_t{v} + 1) >> 1); }

// v * w / 32768 for a 32-bit v and a Q15 weight, split in halves so that no product leaves 32 bits.
constexpr std::int32_t WeightQ15(std::int32_t v, std::int32_t w) {
  const std::int32_t high = Wrap32(std::int64_t{Wrap32(std::int64_t{v >> 16} * w)} * 2);
  const std::int32_t low = Wrap32((std::int64_t{v & 0xFFFF} * w) >> 15);
  return Wrap32(std::int64_t{high} + low);
}

}  // namespace

FFTFix32::FFTFix32(int main_bands, int side_bands)
    : main_bands_(main_bands), side_bands_(side_bands), main_table_(MelBandTableFor(main_bands)) {
  if (!main_table_) {
    ZLOG(INFO) << "Input FFT transform_chansnum = " << main_bands;
    main_bands_ = 0;
  }
}

void FFTFix32::build_filterbank(std::span<std::int32_t, kWorkLength> work, std::int32_t* main,
                                std::int32_t* side, bool pcen) {
  if (sample_rate_ != 16000) return;
  const int exponent = static_filterbank_16k(work);
  filterbank_16k(exponent, main_bands_ > 0 ? main : nullptr, side_bands_ > 0 ? side : nullptr, pcen);
}

// Window, normalise and pack the frame; returns the block exponent after the first butterfly stage.
int FFTFix32::static_filterbank_16k(std::span<std::int32_t, kWorkLength> y) {
  const FrontEndTables& t = GetFrontEndTables();
  std::int32_t sum = 0;
  for (int i = 0; i < kFrameLength; ++i) sum = Wrap32(std::int64_t{sum} + y[i]);
  const auto mean = static_cast<std::int32_t>(sum * 0.0025);
  for (int i = kFrameLength; i < kWorkLength; ++i) y[i] = 0;

  // Pre-emphasis by 31785/32768 and the window, newest first so that each step still sees d[i - 1].
  for (int i = kFrameLength - 1; i >= 1; --i) {
    const std::int32_t d = Wrap32(std::int64_t{y[i]} - mean);
    const std::int32_t prev = Wrap32(std::int64_t{y[i - 1]} - mean);
    const std::int32_t emphasised = Wrap32(std::int64_t{d} * 32768 - std::int64_t{prev} * 31785);
    y[i] = WeightQ15(emphasised, t.hamming[i]);
  }
  y[0] = Wrap32(std::int64_t{Wrap32(std::int64_t{y[0]} - mean)} * t.hamming[0]);

  std::uint32_t peak = 0x8000;
  for (int i = 1; i < kFrameLength; ++i) peak |= static_cast<std::uint32_t>(std::abs(std::int64_t{y[i]}));
  int n = 0;
  while (n < 15 && peak <= 0x3FFFFFFF) {
    peak <<= 1;
    ++n;
  }
  const int shift = 17 - n;
  const std::int32_t round = std::int32_t{1} << (16 - n);

  // The first radix-2 stage of the bit-reversed complex sequence z[p] = y[2p] + i y[2p + 1].
  for (int j = 0; j < 128; ++j) {
    const int q = t.bit_reverse[j];
    const std::int64_t a_re = std::int64_t{y[q]} + round, a_im = std::int64_t{y[q + 1]} + round;
    re_[2 * j] = Low16(Wrap32(a_re + y[q + 256]) >> shift);
    re_[2 * j + 1] = Low16(Wrap32(a_re - y[q + 256]) >> shift);
    im_[2 * j] = Low16(Wrap32(a_im + y[q + 257]) >> shift);
    im_[2 * j + 1] = Low16(Wrap32(a_im - y[q + 257]) >> shift);
  }
  return n - 2;
}

namespace {

// The twiddles of the stages of half-span 4 .. 128 in order of j: cosine and sine of the stage of
// half-span h from offset h - 4 (4 + 8 + .. + 128 = 252 each).
struct StageTwiddles {
  std::array<std::int32_t, 252> c{}, z{};
  StageTwiddles() {
    const FrontEndTables& t = GetFrontEndTables();
    for (int h = 4; h <= 128; h *= 2) {
      for (int j = 0; j < h; ++j) {
        c[h - 4 + j] = j == 0 ? 32767 : t.cosine[j * 256 / h];
        z[h - 4 + j] = j == 0 ? 0 : t.cosine[j * 256 / h + 128];
      }
    }
  }
};

const StageTwiddles& GetStageTwiddles() {
  static const StageTwiddles twiddles;
  return twiddles;
}

// One stage of half-span h >= 4 on four butterflies (adjacent j) at a time, in the 32-bit wrapping
// arithmetic of the plain butterfly below.
void VectorStage(std::int16_t* re, std::int16_t* im, int h, bool halve) {
  using namespace qel::simd;
  const StageTwiddles& tw = GetStageTwiddles();
  const I32 round = SplatI32(16384), one = SplatI32(1);
  for (int u0 = 0; u0 < 256; u0 += 2 * h) {
    for (int j = 0; j < h; j += 4) {
      const int u = u0 + j, v = u + h;
      const I32 c = LoadI32(&tw.c[h - 4 + j]), z = LoadI32(&tw.z[h - 4 + j]);
      const I32 rv = LoadI16ToI32(re + v), iv = LoadI16ToI32(im + v);
      const I32 ur = LoadI16ToI32(re + u), ui = LoadI16ToI32(im + u);
      const I32 tr = ShiftRightI32<15>(AddI32(SubI32(MulI32(c, rv), MulI32(z, iv)), round));
      const I32 ti = ShiftRightI32<15>(AddI32(AddI32(MulI32(c, iv), MulI32(z, rv)), round));
      I32 vr = SubI32(ur, tr), vi = SubI32(ui, ti), wr = AddI32(ur, tr), wi = AddI32(ui, ti);
      if (halve) {
        vr = ShiftRightI32<1>(AddI32(vr, one));
        vi = ShiftRightI32<1>(AddI32(vi, one));
        wr = ShiftRightI32<1>(AddI32(wr, one));
        wi = ShiftRightI32<1>(AddI32(wi, one));
      }
      StoreLowI16(re + v, vr);
      StoreLowI16(im + v, vi);
      StoreLowI16(re + u, wr);
      StoreLowI16(im + u, wi);
    }
  }
}

}  // namespace

// Seven radix-2 stages; all but the one of half-span 16 halve with rounding and lower the exponent.
void FFTFix32::ComplexStages(int& exponent) {
  const FrontEndTables& t = GetFrontEndTables();
  for (int h = 2; h <= 128; h *= 2) {
    const bool halve = h != 16;
    if (h >= 4) {
      VectorStage(re_.data(), im_.data(), h, halve);
      if (halve) --exponent;
      continue;
    }
    for (int j = 0; j < h; ++j) {
      const std::int32_t c = j == 0 ? 32767 : t.cosine[j * 256 / h];
      const std::int32_t z = j == 0 ? 0 : t.cosine[j * 256 / h + 128];
      for (int u = j; u < 256; u += 2 * h) {
        const int v = u + h;
        const std::int32_t tr = MulQ15(c, re_[v], -z, im_[v]);
        const std::int32_t ti = MulQ15(c, im_[v], z, re_[v]);
        const std::int32_t ur = re_[u], ui = im_[u];
        if (halve) {
          re_[v] = HalfRound(ur - tr);
          im_[v] = HalfRound(ui - ti);
          re_[u] = HalfRound(ur + tr);
          im_[u] = HalfRound(ui + ti);
        } else {
          re_[v] = Low16(ur - tr);
          im_[v] = Low16(ui - ti);
          re_[u] = Low16(ur + tr);
          im_[u] = Low16(ui + ti);
        }
      }
    }
    if (halve) --exponent;
  }
}

// Bins 0 to 256 of the 512-point real DFT from the 256-point complex one; bin 128 is left as it is.
void FFTFix32::SplitRealSpectrum() {
  const FrontEndTables& t = GetFrontEndTables();
  re_[256] = re_[0];
  im_[256] = im_[0];
  for (int i = 0; i < 128; ++i) {
    const int k = 256 - i;
    const std::int32_t c = i == 0 ? 32767 : t.cosine[i];
    const std::int32_t z = i == 0 ? 0 : t.cosine[i + 128];
    const std::int32_t dr = (re_[k] - re_[i] + 1) >> 1;
    const std::int32_t si = (im_[i] + im_[k] + 1) >> 1;
    const std::int32_t sr = (re_[i] + re_[k] + 1) >> 1;
    const std::int32_t di = (im_[i] - im_[k] + 1) >> 1;
    const std::int32_t xi = MulQ15(z, si, c, dr);
    re_[i] = Low16(sr + MulQ15(c, si, -z, dr));
    im_[i] = Low16(xi + di);
    re_[k] = Low16(sr + MulQ15(z, dr, -c, si));
    im_[k] = Low16(xi - di);
  }
}

void FFTFix32::BandSums(std::int32_t* main, std::int32_t* side) {
  const MelBandTable& side_table = GetFrontEndTables().fb24;
  for (int b = 0; main && b < main_bands_; ++b) main[b] = 0;
  for (int b = 0; side && b < kSideBands; ++b) side[b] = 0;
  auto spread = [](std::int32_t* bands, int count, std::int32_t value, std::int32_t w, int x) {
    const std::int32_t lower = WeightQ15(value, w);
    if (x < count) bands[x] = Wrap32(std::int64_t{bands[x]} + value - lower);
    if (x > 0 && x <= count) bands[x - 1] = Wrap32(std::int64_t{bands[x - 1]} + lower);
  };
  for (int m = 1; m <= 255; ++m) {
    const std::int32_t power = Wrap32(std::int64_t{re_[m]} * re_[m] + std::int64_t{im_[m]} * im_[m]);
    if (main) spread(main, main_bands_, power, main_table_->weight[m - 1], main_table_->index[m - 1]);
    if (side) {
      const std::int32_t magnitude =
          power < 0 ? 0 : static_cast<std::int32_t>(std::sqrt(static_cast<float>(power)));
      spread(side, kSideBands, magnitude, side_table.weight[m - 1], side_table.index[m - 1]);
    }
  }
}

void FFTFix32::filterbank_16k(int exponent, std::int32_t* main, std::int32_t* side, bool pcen) {
  ComplexStages(exponent);
  SplitRealSpectrum();
  BandSums(main, side);
  if (main) {
    if (pcen) {
      EnergyNormalise(exponent, main);
    } else {
      const auto q = static_cast<std::int8_t>(2 * exponent);
      for (int b = 0; b < main_bands_; ++b) {
        main[b] = simple_table_ln(static_cast<std::uint32_t>(main[b]) + 1, q) >> 8;
      }
    }
  }
  if (side) {
    // Q10 magnitudes of loud frames pass 32 bits: they saturate rather than wrap to negative values.
    for (int b = 0; b < kSideBands; ++b) {
      side[b] = qel::Saturate<std::int32_t>((std::int64_t{side[b]} + 1) << (10 - exponent));
    }
  }
}

// sqrt(E / S^0.98 + 2) - sqrt(2) in Q14, S a first-order smoothing of the band energy E. A band that has
// been silent since the smoothing started (S = 0) gives 0 rather than the NaN of 0/0.
void FFTFix32::EnergyNormalise(int exponent, std::int32_t* main) {
  const float scale = std::ldexp(1.0f, -2 * exponent);
  for (int b = 0; b < main_bands_; ++b) energy_[b] = static_cast<float>(main[b]) * scale;
  if (first_frame_) {
    first_frame_ = false;
    for (int b = 0; b < main_bands_; ++b) smoothed_[b] = energy_[b];
  }
  for (int b = 0; b < main_bands_; ++b) {
    smoothed_[b] = std::fma(smoothed_[b], 0.975f, energy_[b] * 0.025f);
    const float ratio = smoothed_[b] > 0.0f ? energy_[b] / std::pow(smoothed_[b], 0.98f) : 0.0f;
    main[b] = qel::TruncSat32((std::sqrt(ratio + 2.0f) - 1.4142135f) * 16384.0f);
  }
}

std::int32_t FFTFix32::simple_table_ln(std::uint32_t x, std::int8_t q) {
  std::uint32_t v = x + 1;
  // NOLINTNEXTLINE(bugprone-signed-char-misuse): the exponent is signed
  int ex = q;
  for (int step = 16; step >= 1; step /= 2) {
    if ((v >> (32 - step)) == 0) {
      ex += step;
      v <<= step;
    }
  }
  constexpr std::int32_t kLn2Q22 = 2907270;
  return (31 - ex) * kLn2Q22 + GetFrontEndTables().log_mantissa[(v >> 21) & 1023] * 128;
}

}  // namespace ZUV
