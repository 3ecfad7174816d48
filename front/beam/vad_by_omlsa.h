// Per-bin speech presence of one spectrum per call: noise power by minimum statistics, the optimally
// modified log-spectral-amplitude gain from the a-priori and a-posteriori SNRs, smoothed across
// frequency and thresholded into a 0/1 flag per bin. Spectra are B = N/2 + 1 bins of real and imaginary
// parts on the 16-bit scale.
#pragma once

#include <vector>

namespace qel::front {

class VadByOmlsa {
 public:
  // Sizes every array for an N-point transform and clears them; the frame counter starts at 0.
  void Initialization(int fft_size);
  void Uninitialization();

  // One full update; returns the fraction of bins flagged as speech (also kept in speech_fraction()).
  float UpdataVad(const float* re, const float* im);
  // Power, smoothing, minimum tracking and noise update only (for owners that read P and lambda).
  void UpdataVad_MicDre(const float* re, const float* im);

  int bins() const { return bins_; }
  const float* flags() const { return flags_.data(); }  // 1.0 speech, 0.0 not, per bin
  const float* power() const { return power_.data(); }  // |X|^2 of the last frame
  const float* noise() const { return noise_.data(); }  // lambda, floored at 1e-5
  const float* gain() const { return gain_.data(); }    // limited OMLSA gain of the last frame
  float speech_fraction() const { return speech_fraction_; }
  int frame_count() const { return frames_; }

 private:
  void TrackNoise(const float* re, const float* im);

  int bins_ = 0;
  int frames_ = 0;
  std::vector<float> power_, smooth_freq_, smooth_, min_, min_next_, noise_;
  std::vector<float> gamma_, gamma_prev_, xi_, v_, gain_;
  std::vector<float> padded_;  // 10 zeros, presence values, zeros
  std::vector<float> flags_;
  float speech_fraction_ = 0.0f;
};

}  // namespace qel::front
