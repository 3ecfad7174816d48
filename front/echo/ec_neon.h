// Multichannel band echo canceller: a multidelay block frequency-domain adaptive filter per microphone and
// reference, cut into blocks of hop = N/2 samples and applied with N-point transforms at half overlap.
//  - three frequency bands (0-3, 3-5, 5-8 kHz for N = 512) with their own filter lengths, the higher shorter;
//  - a background filter that adapts every step and a foreground filter that keeps the last one judged
//    better; a test on the residual energies of all microphones makes either replace the other;
//  - per microphone, the output is the residual of whichever filter left less energy in this step;
//  - a learning rate per slot from a leak estimate and a residual-to-error ratio, proportionate block
//    weights per band, error clipping, and a full reset when a microphone diverges;
//  - an optional coefficient file that saves the foreground filter while running and preloads it at start.
// Samples are floats on the 16-bit scale at 16 kHz. Spectra use the grouped layout of real_fft.h, seen as
// slots: slot 0 DC, slot 1 + 4g + l lane l of group g, slot N/2 + 1 Nyquist. Front worker thread only.
//
// Per half-frame the owner runs ECRunRef_Neon (the reference hop), then ECRunStep_Neon (the microphone hop)
// with the same exchange record.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "front/dsp/real_fft.h"
#include "front/echo/aec_config.h"

namespace qel::front {

// Results of the reference step that the following canceller step reads.
struct ECExchange {
  const float* ref_rows = nullptr;  // R rows of N pre-emphasised reference samples
  const float* history = nullptr;   // block spectrum history, (P + 1) slots x R spectra of K floats
  const float* xp = nullptr;        // far-end power spectrum, one value per slot
  float px = 0.0f;                  // far-end energy of the new hop, all references
};

// One product term of a filter output: spectrum x (with its spread form) times filter block w over the
// floats [0, end).
struct ECMacTerm {
  const float* x;
  const float* spread;
  const float* w;
  int end;
};

struct tagEC_Neon {
  // Sizes.
  int M = 0, R = 0, N = 0, hop = 0, K = 0, slots = 0;
  int len_long = 0, len_mid = 0, len_short = 0;
  int M0 = 0, M1 = 0, M2 = 0, P = 0;  // band filter lengths in blocks, P = M0
  int e1 = 0, e2 = 0;                 // band edges in slots
  int head_blocks = 0, every_step_blocks = 0;

  // Counters and schedule.
  std::int32_t coef_counter = 0, step = 0, saturation = 0, phase = 0, current_slot = 0;

  // Time constants.
  float a_s = 0, beta0 = 0, beta_max = 0, ss = 0, preemph = 0.9f;

  // Per microphone.
  std::vector<std::int32_t> adapted, divergence;
  std::vector<float> sigma, leak, Fm, Bm, Dm, Cey, Cyy, Qyy, Qey, Pin, memE, memY, memD, notch0, notch1;
  float F = 0, B = 0, D = 0, delta1 = 0, delta2 = 0, phi1 = 0, phi2 = 0;
  bool taken_over = false;

  // Time rows.
  std::vector<float> e, y, scratch, fres, fecho, bres, becho, d;
  // Reference side.
  std::vector<float> ref_rows, history, Xp;
  // Each history spectrum spread for the filter products: per group of four bins, (re x 4, re x 4) and
  // (-im x 4, im x 4); 2 (K - 4) floats a spectrum, in the slots of the history.
  std::vector<float> history_spread;
  float Px = 0;
  // Spectra (M x K).
  std::vector<float> out, tail, E, Ew;
  std::vector<float> Ew_turned;  // each group of Ew as (imaginary parts, negated real parts)
  // Power rows (M x slots).
  std::vector<float> Ep, Yp, Es, Ys, mu, amag, smag;
  // Far-end average.
  std::vector<float> Pi, Pi10, Pi10inv;
  // Filters, M x P x R x K each: microphone, block, reference, spectrum.
  std::vector<float> Wb, Wf;
  // Block weights per band: active and new, P x M each (block-major).
  std::vector<float> weights[3], new_weights[3];
  // The terms of one filter output, P x R at most.
  std::vector<ECMacTerm> mac_terms;

  const AEC_Config* config = nullptr;
  std::unique_ptr<uxfft_fft_r2c_state_float32_t, RealFftDeleter> fft;
  bool ready = false;  // every array and the transform exist

  // Offsets into the filters and the history.
  std::size_t FilterAt(int m, int j, int r) const {
    return ((static_cast<std::size_t>(m) * P + j) * R + r) * static_cast<std::size_t>(K);
  }
  // Spectrum of reference r from j steps ago, and its spread form.
  const float* X(int j, int r) const {
    const int slot = (current_slot + j) % (P + 1);
    return history.data() + (static_cast<std::size_t>(slot) * R + r) * K;
  }
  const float* XSpread(int j, int r) const {
    const int slot = (current_slot + j) % (P + 1);
    return history_spread.data() + (static_cast<std::size_t>(slot) * R + r) * 2 * (K - 4);
  }
  int BandLength(int b) const { return b == 0 ? M0 : (b == 1 ? M1 : M2); }
  int BandStart(int b) const { return b == 0 ? 0 : (b == 1 ? 2 * e1 : 2 * e2); }
  int BandEnd(int b) const { return b == 0 ? 2 * e1 : (b == 1 ? 2 * e2 : K); }
};

// 2 for a missing state; 0 otherwise (also with aec_on false, when nothing is set up). Loads the
// coefficient file when aec_coef names one.
int ECInit_Neon(tagEC_Neon* st, int mics, int refs, AEC_Config* config);
// Sets the filter-length preset from aec_level (any other level becomes 5 in the record).
void ECSetParam_Neon(tagEC_Neon* st, AEC_Config* config);
void ECReset_Neon(tagEC_Neon* st);
// Filters, statistics and weights back to their starting values; the counters survive.
void aec_echo_state_reset_Neon(tagEC_Neon* st);
// staging: per reference, the last raw sample of the previous hop, then hop new samples.
int ECRunRef_Neon(tagEC_Neon* st, float* staging, ECExchange* record);
// mics: hop frames of M interleaved samples. out: M rows of N echo-cancelled samples, M rows of N echo
// estimates (the new hop in elements hop .. N - 1 of each row), then M leak estimates.
int ECRunStep_Neon(tagEC_Neon* st, const float* mics, float* out, const ECExchange* record);
int ECUninitialize_Neon(tagEC_Neon* st);

// ---- kernels (ec_kernels.cpp) ----
void filter_dc_notch_float_Neon4(tagEC_Neon* st, const float* mics, int hop);
void ECAppendData_Neon4(tagEC_Neon* st, const float* mics, const ECExchange* record);
// mode 0: out = tail(B) + head(A) and the tail is kept; mode 1: out = kept tail + head(B).
void spectral_mul_accum_aec_band_Neon4(tagEC_Neon* st, const float* A, const float* B, float* out, int mode);
void ECUpdataWeightGradient_Neon4(tagEC_Neon* st);
// Gradient step of block j of Wb over band set 0 (band 0), 1 (bands 0, 1) or 2 (all).
void weighted_spectral_mul_conj_aec_band_Neon4(tagEC_Neon* st, int j, int band_set);
// Proportionate weights of one band of filter W over floats [a, b) and n blocks.
void mdf_adjust_prop_aec_Freq258_Neon4(tagEC_Neon* st, float* W, int a, int b, int n, float* weights,
                                       const float* ratio);
// power[s] = |slot s|^2 for the K/2 slots; the _Ref form adds.
void power_spectrum_aec_Neon4_ser(const float* spectrum, float* power, int K);
void power_spectrum_aec_Ref_Neon(const float* spectrum, float* power, int K);
// acc + sum x^2 over count values.
float mdf_inner_prod_aec_Ref_Neon(const float* x, float acc, int count);
float mdf_inner_prod_aec2(const float* a, const float* b, int count);

}  // namespace qel::front
