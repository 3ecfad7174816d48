// The dereverberation stage of the six-microphone engine: owns one variant (der_variants.h) and runs it on
// each sub-frame of the block's spectra from the echo canceller. Spectra are der_batch sub-frames of
// microphones x 257 bins (sub-frame-major, then microphone, then bin), separate real and imaginary
// arrays, 16-bit scale. Front worker thread only; allocation happens only in the constructor.
#pragma once

#include <memory>
#include <vector>

#include "front/dereverb/der_base.h"
#include "front/dereverb/der_config.h"
#include "front/dsp/mc_stft.h"

namespace qel::front {

class UxDer {
 public:
  // config is not owned and must outlive the object. With der_on clear, or a variant number outside 1 .. 3,
  // no variant is built and Process passes the spectra through.
  UxDer(int mics, DER_Config* config);
  ~UxDer();
  UxDer(const UxDer&) = delete;
  UxDer& operator=(const UxDer&) = delete;

  // time: microphone 0's echo-cancelled samples of the block (sub-frame i at i * 256), seeding the noise
  // values; re, im: the block's spectra. Results in out_re() and out_im(). Returns 0.
  int Process(const float* time, const float* re, const float* im);

  const float* out_re() const { return out_re_.data(); }
  const float* out_im() const { return out_im_.data(); }
  DerBase* variant() { return variant_.get(); }
  const DerByAwpe_IO* io() const { return io_.get(); }

  // Set by the engine right after construction; used only for dumps. Not owned.
  MC_STFT* stft = nullptr;

 private:
  DER_Config* config_;
  int mics_;
  static constexpr int kFrame = 512, kHop = 256, kBins = 257;
  std::unique_ptr<DerBase> variant_;
  std::unique_ptr<DerByAwpe_IO> io_;
  std::vector<float> noise_, out_re_, out_im_;
};

}  // namespace qel::front
