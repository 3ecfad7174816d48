/*
 * Runs the echo canceller over blocks of interleaved samples and turns its output into spectra.
 * Process moves the last hop of each history row to the front, then fills the remaining slots from
 * the canceller or, when no reference signal is present, from the raw microphones. GetFreqData
 * transforms those rows, so it is called after Process and needs stft set. The hangover counter
 * carries the presence decision from block to block.
 */
#include "front/echo/ux_aec.h"

#include <algorithm>
#include <cstdio>

namespace qel::front {

UxAEC::UxAEC(int mics, int refs, AEC_Config* config)
    : config_(config),
      mics_(mics),
      refs_(refs),
      n_(config->aec_fft_size),
      hop_(n_ / 2),
      bins_(hop_ + 1),
      batch_(config->aec_batch) {
  if (refs > 0 && config->aec_on) {
    ec_ = std::make_unique<tagEC_Neon>();
    // The return code is dropped because Process checks ec_->ready before it runs a block.
    ECInit_Neon(ec_.get(), mics, refs, config);
    staging_.assign(static_cast<std::size_t>(refs) * (hop_ + 1), 0.0f);
    // One step writes 2 * M * N samples and M leak estimates: for M = 6 and N = 512 that is 6150
    // floats, within the 4 * 6 * 512 = 12288 counted here.
    ec_out_.assign(static_cast<std::size_t>(refs) + 4u * mics * n_, 0.0f);
  } else {
    config->aec_on = false;
  }
  out_hist_.assign(static_cast<std::size_t>(mics) * (batch_ + 1) * hop_, 0.0f);
  echo_hist_.assign(out_hist_.size(), 0.0f);
}

UxAEC::~UxAEC() {
  if (ec_) ECUninitialize_Neon(ec_.get());
}

bool UxAEC::RefSignalDetect(const float* samples, int count, int stride) {
  std::uint16_t loud = 0;
  for (int i = 0; i < count; ++i) {
    const float v = samples[static_cast<std::size_t>(i) * stride];
    if (v > 20.0f || v < -20.0f) ++loud;
  }
  if (loud > 40) {
    hangover_ = 10;
    return true;
  }
  // After a loud block sets 10, the next 9 quiet calls still return true while the counter falls
  // to 1; the tenth returns false.
  if (hangover_ - 1 > 0) {
    --hangover_;
    return true;
  }
  hangover_ = 0;
  return false;
}

void UxAEC::Process(const float* mics, const float* refs) {
  const int M = mics_, hop = hop_, slots = batch_ + 1;
  for (int m = 0; m < M; ++m) {
    float* o = out_hist_.data() + static_cast<std::size_t>(m) * slots * hop;
    float* e = echo_hist_.data() + static_cast<std::size_t>(m) * slots * hop;
    // Must precede the writes below: with B = 2, slot 2 moves to slot 0 before slots 1 and 2 are
    // overwritten.
    std::copy(o + batch_ * hop, o + slots * hop, o);
    std::copy(e + batch_ * hop, e + slots * hop, e);
  }
  // A canceller without its transform state is never run: the block passes through.
  const bool present = config_->aec_on && ec_ && ec_->ready && RefSignalDetect(refs, batch_ * hop, refs_);
  // The presence test stands last in the condition, so the hangover does not move while the
  // canceller is off. With stride R it looks at reference 0 alone.
  if (present) {
    for (int f = 0; f < batch_; ++f) {
      for (int c = 0; c < refs_; ++c) {
        float* s = staging_.data() + static_cast<std::size_t>(c) * (hop + 1);
        for (int i = 0; i < hop; ++i) s[1 + i] = refs[static_cast<std::size_t>(f * hop + i) * refs_ + c];
      }
      ECRunRef_Neon(ec_.get(), staging_.data(), &exchange_);
      ECRunStep_Neon(ec_.get(), mics + static_cast<std::size_t>(f) * hop * M, ec_out_.data(), &exchange_);
      for (int m = 0; m < M; ++m) {
        const float* row_e = ec_out_.data() + static_cast<std::size_t>(m) * n_ + hop;
        const float* row_y = ec_out_.data() + static_cast<std::size_t>(M + m) * n_ + hop;
        std::copy(row_e, row_e + hop, out_hist_.data() + (static_cast<std::size_t>(m) * slots + f + 1) * hop);
        std::copy(row_y, row_y + hop,
                  echo_hist_.data() + (static_cast<std::size_t>(m) * slots + f + 1) * hop);
      }
    }
  } else {
    // Slot 0 is cleared too, so the first transform of this block sees no echo estimate from the
    // previous one.
    std::fill(echo_hist_.begin(), echo_hist_.end(), 0.0f);
    for (int f = 0; f < batch_; ++f) {
      for (int m = 0; m < M; ++m) {
        float* o = out_hist_.data() + (static_cast<std::size_t>(m) * slots + f + 1) * hop;
        for (int i = 0; i < hop; ++i) o[i] = mics[static_cast<std::size_t>(f * hop + i) * M + m];
      }
    }
  }
  if (config_->aec_debug && stft != nullptr) {
    char name[32];
    for (int m = 0; m < M; ++m) {
      std::snprintf(name, sizeof name, "aec_mic_time_%d", m);
      // Logging starts at slot 0, so the log runs one hop behind and the newest hop appears with
      // the next block.
      stft->LogTimeSignal(OutputHistory(m), batch_ * hop, name);
      std::snprintf(name, sizeof name, "aec_lasty_time_%d", m);
      stft->LogTimeSignal(EchoHistory(m), batch_ * hop, name);
    }
  }
  ref_present = present ? 1 : 0;
}

void UxAEC::GetFreqData(float* re, float* im, float* echo_re, float* echo_im) {
  const int M = mics_;
  for (int m = 0; m < M; ++m) {
    for (int j = 0; j < batch_; ++j) {
      const std::size_t at = static_cast<std::size_t>(j * M + m) * bins_;
      // Half-frame j spans slots j and j + 1, which is why the history holds B + 1 hops. The 512
      // points match two hops only when hop is 256.
      stft->FFT_r2c(OutputHistory(m) + j * hop_, re + at, im + at, FFT_512, 1);
      stft->FFT_r2c(EchoHistory(m) + j * hop_, echo_re + at, echo_im + at, FFT_512, 1);
    }
  }
  if (config_->aec_debug) {
    for (int j = 0; j < batch_; ++j) {
      const std::size_t at = static_cast<std::size_t>(j) * M * bins_;
      stft->LogFrequencySignal(re + at, im + at, FFT_512, M, "aec_mic");
      stft->LogFrequencySignal(echo_re + at, echo_im + at, FFT_512, M, "aec_lasty");
    }
  }
}

}  // namespace qel::front
