// Delay estimator: how far the echo in the microphones lags the loudspeaker reference, in blocks of 64
// samples, from binary spectra (which of 32 bins of a 128-point transform lie above their running mean).
// The microphone pattern is compared with the reference patterns of the last 240 blocks; the lag of the
// lowest smoothed bit difference is the candidate, and a histogram of candidates decides when it replaces
// the current delay. Each engine block is then rewritten from two ring buffers so that the reference leads
// its echo by 6 blocks (384 samples): a positive shift delays the reference, a negative one the microphones.
// Samples are floats on the 16-bit scale, frames of interleaved channels. Front worker thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "front/dsp/real_fft.h"
#include "front/echo/aec_config.h"

namespace qel::front {

struct tagDelayEstEngine {
  static constexpr int kRing = 25600;   // frames in each ring (1.6 s)
  static constexpr int kHistory = 240;  // lags compared, in 64-sample blocks
  static constexpr int kBands = 32;     // bins 12 .. 43 of the 128-point transform
  static constexpr int kFirstBin = 12;
  static constexpr int kBlock = 64;

  std::vector<float> mic_ring, ref_ring;
  std::int32_t ref_read = 0, mic_read = 0, est_read = 0, mic_write = 0, ref_write = 0;
  std::int32_t M = 0, R = 0;
  std::int32_t history_write = 0;
  float near_frame[128] = {}, far_frame[128] = {};
  float near_mag[kBands] = {}, far_mag[kBands] = {}, near_mean[kBands] = {}, far_mean[kBands] = {};
  std::int16_t near_bits[kBands] = {}, far_bits[kBands] = {};
  std::vector<std::int16_t> far_history;  // 240 far binary spectra of 32 values
  std::int16_t bit_counts[kHistory] = {}, far_bit_counts[kHistory] = {};
  std::int32_t mean_bit_counts[kHistory] = {};
  std::int32_t min_probability = 16384, last_delay_probability = 16384;
  std::int16_t last_delay = -2, last_candidate = -2, current_shift = 0, compare_lag = 239, candidate_hits = 0;
  std::int16_t last_delay_histogram = 0, allowed_offset = 6;
  float histogram[kHistory] = {};
  bool near_mean_ready = false, far_mean_ready = false;
  const DELAY_Config* config = nullptr;
  std::unique_ptr<uxfft_fft_r2c_state_float32_t, RealFftDeleter> fft;
};

// 2 for a missing state, else 0.
int EngineDelayEstInit(tagDelayEstEngine* st, int mics, int refs, const DELAY_Config* config);
int EngineDelayEstUninit(tagDelayEstEngine* st);
int EngineDelayEstAudioAppend(tagDelayEstEngine* st, const float* mics, std::int16_t n_mic, const float* refs,
                              std::int16_t n_ref);
// One estimation step with step parameter a; loud tells whether the reference block carried signal.
int EngineDelayEstDoStep(tagDelayEstEngine* st, int a, std::int16_t* loud);
// One engine block: n_mic frames of M microphones and n_ref frames of R references, rewritten in place.
int EngineDelayEst(tagDelayEstEngine* st, float* mics, float* refs, int n_mic, int n_ref, int a);
// Magnitudes |X[k]| of a 128-point real frame for bins 12 .. 43 (the only ones the estimator uses).
void aec_rdft_forward_128(tagDelayEstEngine* st, const float* frame, float* magnitudes);

}  // namespace qel::front
