// The echo canceller as the six-microphone engine uses it. Once per engine block it takes the interleaved
// microphone and loudspeaker-reference samples, tests whether the reference carries signal, runs the
// canceller on each half-frame while it does (and passes the microphones through while it does not), and
// keeps per microphone a short history of the echo-cancelled signal and of the echo estimate, from which
// GetFreqData makes the 512-point spectra of the block.
//
// Samples are floats on the 16-bit scale. A block holds B = aec_batch half-frames of hop = N/2 frames,
// N = aec_fft_size (the engine uses N = 512, B = 2). Blocks are sample-major: frame t, channel c at
// t * channels + c. Front worker thread only; allocation happens only in the constructor.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "front/dsp/mc_stft.h"
#include "front/echo/aec_config.h"
#include "front/echo/ec_neon.h"

namespace qel::front {

class UxAEC {
 public:
  // mics: microphone channels; refs: reference channels. config is not owned and must outlive the object;
  // aec_on is cleared in it when refs <= 0.
  UxAEC(int mics, int refs, AEC_Config* config);
  ~UxAEC();
  UxAEC(const UxAEC&) = delete;
  UxAEC& operator=(const UxAEC&) = delete;

  // One engine block: mics is B * hop frames of M samples, refs B * hop frames of R samples.
  void Process(const float* mics, const float* refs);
  // The block's spectra, half-frame-major: half-frame j, microphone m, bin k at (j * M + m) * bins + k;
  // each array B * M * bins floats.
  void GetFreqData(float* re, float* im, float* echo_re, float* echo_im);
  // Presence test over count samples at the given stride: more than 40 beyond +-20, with a 10-block hangover.
  bool RefSignalDetect(const float* samples, int count, int stride);

  // Set by the engine right after construction; not owned.
  MC_STFT* stft = nullptr;
  // Whether the reference was present in the last block.
  std::uint8_t ref_present = 0;

  // Echo-cancelled history of microphone m: B + 1 hops, slot 0 the last hop of the previous block.
  const float* OutputHistory(int m) const {
    return out_hist_.data() + static_cast<std::size_t>(m) * (batch_ + 1) * hop_;
  }
  const float* EchoHistory(int m) const {
    return echo_hist_.data() + static_cast<std::size_t>(m) * (batch_ + 1) * hop_;
  }
  int hop() const { return hop_; }
  int bins() const { return bins_; }
  int batch() const { return batch_; }
  const tagEC_Neon* canceller() const { return ec_.get(); }

 private:
  AEC_Config* config_;
  std::unique_ptr<tagEC_Neon> ec_;
  int mics_, refs_, n_, hop_, bins_, batch_;
  int hangover_ = 0;
  std::vector<float> staging_, ec_out_, out_hist_, echo_hist_;
  ECExchange exchange_;
};

}  // namespace qel::front
