// Six fixed beams of the microphone ring: Y_b[k] = sum_m conj(W[b][m][k]) X_m[k] with constant weights.
// The weights are superdirective (diffuse-noise MVDR) beams held at a white-noise gain of 0 dB, designed
// for six microphones at 60-degree steps on a 35 mm radius; beam b looks towards azimuth 60 b degrees.
#pragma once

#include <vector>

namespace qel::front {

inline constexpr int kVivaraMics = 6;
inline constexpr int kVivaraBeams = 6;
inline constexpr int kVivaraBins = 513;  // of the 1024-point transform at 16 kHz

// Weight tables [beam][microphone][bin] (float index (b * 6 + m) * 513 + k), real and imaginary parts.
// Computed once on first use.
const float* WeightR_Vivara6();
const float* WeightI_Vivara6();

// Spectra of DoFix. Inputs: microphone m's bin k at m * bins + k (borrowed). Outputs are set by DoFix
// to the beamformer's own arrays, beam b's bin k at b * bins + k, valid until the next call.
struct FixBeamIO {
  const float* in_re = nullptr;
  const float* in_im = nullptr;
  const float* out_re = nullptr;
  const float* out_im = nullptr;
};

class FixBeam {
 public:
  // The tables are borrowed. The weight stride (floats between consecutive (beam, microphone) rows)
  // starts as `bins`.
  void Initialization(int mics, int bins, int beams, const float* weight_re, const float* weight_im);
  void set_weight_stride(int stride) { stride_ = stride; }
  void DoFix(FixBeamIO& io);
  void UnInitialization();

  const float* out_re() const { return out_re_.data(); }
  const float* out_im() const { return out_im_.data(); }

 private:
  int mics_ = 0, bins_ = 0, beams_ = 0, stride_ = 0;
  const float* weight_re_ = nullptr;
  const float* weight_im_ = nullptr;
  std::vector<float> out_re_, out_im_;
};

}  // namespace qel::front
