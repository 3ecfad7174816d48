/*
 * Turns one spectrum per call into a noise estimate and, through UpdataVad, a gain and a 0/1 flag
 * per bin. Both update calls run TrackNoise first, which refreshes power, smoothed power, running
 * minima and noise; UpdataVad then derives the SNRs, the gain and the flags from them. The per-bin
 * arrays carry state from frame to frame, so Initialization must come first and frames must arrive
 * in order.
 */
#include "front/beam/vad_by_omlsa.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/simd.h"

namespace qel::front {
namespace {

// Hann window of 11 taps normalised to sum 1, centred at tap 5.
constexpr int kSmoothTaps = 11;
constexpr int kPad = 10;
const std::array<float, kSmoothTaps>& PresenceWindow() {
  static const std::array<float, kSmoothTaps> w = [] {
    std::array<float, kSmoothTaps> t{};
    // Sampling at j + 1 skips the zero ends of the 12-step Hann period; the eleven values of 1 -
    // cos add up to 12, hence the division by 12.
    for (int j = 0; j < kSmoothTaps; ++j)
      t[j] = static_cast<float>((1.0 - std::cos(2.0 * M_PI * (j + 1) / 12.0)) / 12.0);
    return t;
  }();
  return w;
}

// Windows end on multiples of this length: frames 3, 6, 9, then 30, 60, 90, then 150, 300 and so
// on, so early minima renew quickly.
int MinimumWindow(int frames) { return frames <= 9 ? 3 : frames <= 99 ? 30 : 150; }

// Approximation of the exponential integral used by the gain.
float ExpIntegral(float v) {
  if (static_cast<double>(v) < 0.1) return -2.3f * std::log10(v) - 0.6f;
  if (v < 1.0f) return -1.544f * std::log10(v) + 0.166f;
  return std::pow(10.0f, -0.52f * v - 0.26f);
}

}  // namespace

void VadByOmlsa::Initialization(int fft_size) {
  bins_ = fft_size / 2 + 1;
  frames_ = 0;
  for (auto* a : {&power_, &smooth_freq_, &smooth_, &min_, &min_next_, &noise_, &gamma_, &gamma_prev_, &xi_,
                  &v_, &gain_, &flags_})
    a->assign(bins_, 0.0f);
  padded_.assign(bins_ + 3 * kPad, 0.0f);
  speech_fraction_ = 0.0f;
}

void VadByOmlsa::Uninitialization() {
  for (auto* a : {&power_, &smooth_freq_, &smooth_, &min_, &min_next_, &noise_, &gamma_, &gamma_prev_, &xi_,
                  &v_, &gain_, &flags_, &padded_})
    std::vector<float>().swap(*a);
  bins_ = 0;
}

void VadByOmlsa::TrackNoise(const float* re, const float* im) {
  using namespace qel::simd;
  const int B = bins_;
  ++frames_;
  int k = 0;
  for (; k + kFloatLanes <= B; k += kFloatLanes)
    Store(&power_[k], Fma(Mul(Load(re + k), Load(re + k)), Load(im + k), Load(im + k)));
  for (; k < B; ++k) power_[k] = re[k] * re[k] + im[k] * im[k];
  // Without this seeding the minima would stay 0 through frame 5, and the test s < 5 * 0 would
  // keep the noise from updating.
  if (frames_ == 1) {
    std::copy(power_.begin(), power_.end(), smooth_.begin());
    std::copy(power_.begin(), power_.end(), min_.begin());
    std::copy(power_.begin(), power_.end(), min_next_.begin());
    std::copy(power_.begin(), power_.end(), noise_.begin());
  }
  smooth_freq_[0] = power_[0];
  smooth_freq_[B - 1] = power_[B - 1];
  for (k = 1; k < B - 1; ++k)
    smooth_freq_[k] = 0.25f * power_[k - 1] + 0.5f * power_[k] + 0.25f * power_[k + 1];
  // min_next_ collects the minimum since the last window end. At a window end it is handed to min_
  // and restarted from s, so min_ spans between one and two windows and can rise again after old
  // quiet frames drop out.
  const bool window_end = frames_ % MinimumWindow(frames_) == 0;
  const F32 c08 = Splat(0.8f), c02 = Splat(0.2f), c5 = Splat(5.0f);
  for (k = 0; k + kFloatLanes <= B; k += kFloatLanes) {
    const F32 s = Add(Mul(c08, Load(&smooth_[k])), Mul(c02, Load(&smooth_freq_[k])));
    Store(&smooth_[k], s);
    F32 mn, next;
    if (window_end) {
      mn = Min(Load(&min_next_[k]), s);
      next = s;
    } else {
      mn = Min(Load(&min_[k]), s);
      next = Min(Load(&min_next_[k]), s);
    }
    Store(&min_[k], mn);
    Store(&min_next_[k], next);
    for (int l = 0; l < kFloatLanes; ++l)  // lambda follows P only where speech is judged absent
      if (Lane(s, l) < Lane(Mul(c5, mn), l)) noise_[k + l] = 0.8f * noise_[k + l] + 0.2f * power_[k + l];
  }
  for (; k < B; ++k) {
    const float s = 0.8f * smooth_[k] + 0.2f * smooth_freq_[k];
    smooth_[k] = s;
    if (window_end) {
      min_[k] = std::min(min_next_[k], s);
      min_next_[k] = s;
    } else {
      min_[k] = std::min(min_[k], s);
      min_next_[k] = std::min(min_next_[k], s);
    }
    if (s < 5.0f * min_[k]) noise_[k] = 0.8f * noise_[k] + 0.2f * power_[k];
  }
}

// Leaves the gain, the flags and the speech fraction as the last UpdataVad set them.
void VadByOmlsa::UpdataVad_MicDre(const float* re, const float* im) {
  TrackNoise(re, im);
  for (int k = 0; k < bins_; ++k) noise_[k] = std::max(noise_[k], 1e-5f);
}

float VadByOmlsa::UpdataVad(const float* re, const float* im) {
  using namespace qel::simd;
  TrackNoise(re, im);
  const int B = bins_;
  int k = 0;
  const F32 floor = Splat(1e-5f), one = Splat(1.0f), zero = Zero();
  for (; k + kFloatLanes <= B; k += kFloatLanes) {
    const F32 lambda = Max(Load(&noise_[k]), floor);
    Store(&noise_[k], lambda);
    const F32 gamma = Div(Load(&power_[k]), lambda);
    const F32 g = Load(&gain_[k]);
    // The 0.8 term needs the gain and gamma of the previous frame, so this must run before
    // gamma_prev_ and gain_ are overwritten. With gain 0.5, previous gamma 8 and current gamma 6,
    // xi = 0.2 * 5 + 0.8 * 0.25 * 8 = 2.6.
    const F32 xi = Max(Add(Mul(Splat(0.2f), Max(Sub(gamma, one), zero)),
                           Mul(Mul(Splat(0.8f), Mul(g, g)), Load(&gamma_prev_[k]))),
                       Splat(0.05f));
    Store(&gamma_[k], gamma);
    Store(&gamma_prev_[k], gamma);
    Store(&xi_[k], xi);
    Store(&v_[k], Min(Max(Div(Mul(xi, gamma), Add(one, xi)), Splat(0.001f)), Splat(1000.0f)));
  }
  for (; k < B; ++k) {
    noise_[k] = std::max(noise_[k], 1e-5f);
    const float gamma = power_[k] / noise_[k];
    const float xi =
        std::max(0.2f * std::max(gamma - 1.0f, 0.0f) + 0.8f * gain_[k] * gain_[k] * gamma_prev_[k], 0.05f);
    gamma_[k] = gamma_prev_[k] = gamma;
    xi_[k] = xi;
    // The lower bound keeps the logarithm in ExpIntegral finite.
    v_[k] = std::clamp(xi * gamma / (1.0f + xi), 0.001f, 1000.0f);
  }
  for (k = 0; k < B; ++k) {
    const float g = xi_[k] / (1.0f + xi_[k]) * std::exp(ExpIntegral(v_[k]) / 2.0f);
    // The exponential can push the gain far above 1: xi = 10 with v = 0.001 gives 0.909 *
    // exp(3.15), about 21.
    gain_[k] = std::min(g, 1.0f);
    padded_[kPad + k] = gain_[k];
  }
  const auto& w = PresenceWindow();
  int speech = 0;
  for (k = 0; k < B; ++k) {
    // Taps beyond either end read the zero padding, which pulls edge bins down: with gain 1
    // everywhere, bin 0 gets 7/12 = 0.583 and is still flagged.
    const float* p = &padded_[kPad + k - 5];
    float q = 0.0f;
    for (int j = 0; j < kSmoothTaps; ++j) q += w[j] * p[j];
    flags_[k] = q > 0.5f ? 1.0f : 0.0f;
    speech += q > 0.5f;
  }
  speech_fraction_ = static_cast<float>(speech) / static_cast<float>(B);
  return speech_fraction_;
}

}  // namespace qel::front
