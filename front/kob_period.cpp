// The work of one processing period (every second block): partition masks, eigenvector beams, beam
// energies and choice, the chief-beam channel, echo suppression, inverse transform and gain control.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/simd.h"
#include "front/beam_choice.h"
#include "front/kob_engine.h"

namespace qel::front {
// Runs the stages in a fixed order, since each reads what the one before left in shared members:
// masks and speech flags, eigenvector beams, energies, beam choice, output spectra, echo
// suppression, samples. A period has two halves, h = 0 and 1, and the masks, flags and spectra are
// kept per half.
void KOBEngine_6Mic::ProcessPeriod() {
  const int slot = config.mlp.partition_delay_on ? der_ring_.current : 0;

  pt_->Forward(0);
  if (pt_->has_model()) {
    // Network output k fills mask rows 2k and 2k + 1, one per half. Beam b uses output b + 1, so
    // its rows start at 2 + 2b: beam 3 in half 1 reads row 9. Without a model mask_ keeps its
    // earlier contents.
    for (int k = 0; k < MlpPt::kOutputs; ++k) {
      for (int h = 0; h < 2; ++h) {
        float* row = &mask_[static_cast<std::size_t>(2 * k + h) * kHalfBins];
        pt_->bank().Bark2Freq(pt_->output(k, h), row);
        row[512] = 0.0f;
      }
    }
  }
  for (int b = 0; b < kBeams; ++b)
    for (int h = 0; h < 2; ++h) speech_[2 * b + h] = MaskSpeech(&mask_[(2 + 2 * b + h) * kHalfBins]);

  // Must come before the energy loop below: the fallback in EigenvectorBeams takes the fixed beams
  // unmasked, while that loop multiplies the same buffers by the masks in place.
  EigenvectorBeams(slot);

  // Energies of the masked fixed beams over bins 10 .. 329, smoothed per period half.
  const int fslot = config.mlp.partition_delay_on ? fix_ring_.current : 0;
  for (int b = 0; b < kBeams; ++b) {
    for (int h = 0; h < 2; ++h) {
      float* yr = FixHalf(fslot, h, false) + b * kHalfBins;
      float* yi = FixHalf(fslot, h, true) + b * kHalfBins;
      const float* m = &mask_[(2 + 2 * b + h) * kHalfBins];
      for (int k = 0; k < 512; ++k) yr[k] *= m[k], yi[k] *= m[k];
      float p = 0.0f;
      for (int k = 10; k < 330; ++k) p += yr[k] * yr[k] + yi[k] * yi[k];
      // Both halves feed the same average, so one period keeps 0.94 * 0.94, about 88 %, of the old
      // energy. With energy 100 and a mean bin power of 200 the first half gives 94 + 12 = 106.
      energy_[b] = 0.94f * energy_[b] + 0.06f * (p / 320.0f);
      // A NaN would otherwise stay in this recursive average for good, so the average restarts
      // from zero.
      if (!std::isfinite(energy_[b])) energy_[b] = 0.0f;
      if (config.kob_debug) {
        char name[16];
        std::snprintf(name, sizeof name, "fix_s%d", b);
        stft_.LogFrequencySignal(yr, yi, FFT_1024, 1, name);
      }
    }
  }

  std::array<int, 7> chosen;
  chosen.fill(-1);
  ChooseBeams(chosen);
  const int count = outputs_ + 1;
  for (int h = 0; h < 2; ++h) {
    // Output spectra are laid out by half, then channel, then bin, with the chief-beam channel
    // last. With two selected outputs count is 3, and channel 2 of half 1 is row 5.
    const std::size_t base = static_cast<std::size_t>(h) * count * kHalfBins;
    for (int c = 0; c < count; ++c) {
      float* dr = &out_re_[base + c * kHalfBins];
      float* di = &out_im_[base + c * kHalfBins];
      const int beam = c < outputs_ ? chosen[c] : chief_beam_;
      if (beam < 0) {  // no chief beam: the last channel is silent rather than repeating old spectra
        std::fill(dr, dr + kHalfBins, 0.0f);
        std::fill(di, di + kHalfBins, 0.0f);
        continue;
      }
      std::copy_n(&gev_re_[(h * kBeams + beam) * kHalfBins], kHalfBins, dr);
      std::copy_n(&gev_im_[(h * kBeams + beam) * kHalfBins], kHalfBins, di);
    }
  }
  // Gives the last channel its beam for the speech lookup in WriteSamples; ChooseBeams fills just
  // the first outputs_ entries.
  chosen[outputs_] = chief_beam_;

  SuppressEcho();
  WriteSamples(chosen);
}

void KOBEngine_6Mic::EigenvectorBeams(int slot) {
  for (int h = 0; h < 2; ++h) {
    const float* xr = DerHalf(slot, h, false);
    const float* xi = DerHalf(slot, h, true);
    const int fslot = config.mlp.partition_delay_on ? fix_ring_.current : 0;
    // Computed once per half and shared by all beams; what sets the beams apart is the mask and
    // speech flag passed along with it.
    PackedCovariance(xr, xi, kMics, kHalfBins, covariance_.data());
    for (int b = 0; b < kBeams; ++b) {
      Gevd_V1& g = *gevd_[b];
      const float* mask = &mask_[(2 + 2 * b + h) * kHalfBins];
      g.CountUpdate();
      g.UpdateWithCovariance(covariance_.data(), mask, speech_[2 * b + h]);
      g.RefreshWeights();
      float* yr = &gev_re_[(h * kBeams + b) * kHalfBins];
      float* yi = &gev_im_[(h * kBeams + b) * kHalfBins];
      if (g.ready()) {
        const auto& w = g.weights();
        // The microphone loop accumulates, so the row has to start at zero. For w = 1 + 2i and x =
        // 3 + 4i one step adds 11 - 2i.
        std::fill(yr, yr + kHalfBins, 0.0f);
        std::fill(yi, yi + kHalfBins, 0.0f);
        for (int m = 0; m < kMics; ++m) {
          const float* wr = &w.re[m * kHalfBins];
          const float* wi = &w.im[m * kHalfBins];
          const float* ar = xr + m * kHalfBins;
          const float* ai = xi + m * kHalfBins;
          for (int k = 0; k < kHalfBins; ++k) {  // conj(w) x
            yr[k] += wr[k] * ar[k] + wi[k] * ai[k];
            yi[k] += wr[k] * ai[k] - wi[k] * ar[k];
          }
        }
      } else {
        const float* fr = FixHalf(fslot, h, false) + b * kHalfBins;
        const float* fi = FixHalf(fslot, h, true) + b * kHalfBins;
        for (int k = 0; k < 512; ++k) {
          // Until the beam's weights are ready, the fixed beam stands in. The root makes the power
          // follow the mask: a mask of 0.25 halves the amplitude. The clamp keeps a negative mask
          // value from yielding NaN.
          const float a = std::sqrt(std::max(mask[k], 0.0f));
          yr[k] = a * fr[k];
          yi[k] = a * fi[k];
        }
      }
    }
    if (config.kob_debug)
      stft_.LogFrequencySignal(&gev_re_[h * kHalfSpan], &gev_im_[h * kHalfSpan], FFT_1024, kBeams, "gevd");
  }
}

void KOBEngine_6Mic::ChooseBeams(std::array<int, 7>& chosen) {
  std::array<std::int32_t, 7> previous{};
  for (int c = 0; c < outputs_; ++c) previous[c] = beam_choice(c, 0);
  // The qualified name is needed, because inside this method plain ChooseBeams finds the member.
  qel::front::ChooseBeams(energy_, std::span(previous.data(), outputs_), std::span(chosen.data(), outputs_));
  for (int c = 0; c < outputs_; ++c) rings_[c][ring_position_] = chosen[c];
  // Advanced once, after all channels are written, so that one position holds the choices of a
  // single period.
  ring_position_ = (ring_position_ + 1) % kRing;
}

// Scales out_re_ and out_im_ in place. With no model, the switch off or no reference present, the
// spectra go on to WriteSamples unchanged.
void KOBEngine_6Mic::SuppressEcho() {
  const int count = outputs_ + 1;
  // Distance from a channel's row in half 0 to its row in half 1; GetOutPut needs it to reach the
  // second half.
  const int stride = count * kHalfBins;
  const int eslot = config.mlp.partition_delay_on ? echo_ring_.current : 0;
  if (aes_->has_model() && config.mlp.aes_on && ref_present_) {
    // Features of every channel, one run of the network for all of them (each keeps its own memory), then
    // each channel's gains.
    for (int c = 0; c < count; ++c) {
      for (int h = 0; h < 2; ++h)
        aes_->Trans2Feature(c, &out_re_[h * stride + c * kHalfBins], &out_im_[h * stride + c * kHalfBins],
                            EchoHalf(eslot, h, false), EchoHalf(eslot, h, true), h);
    }
    aes_->Forward(0);
    for (int c = 0; c < count; ++c)
      aes_->GetOutPut(c, &out_re_[c * kHalfBins], &out_im_[c * kHalfBins], stride);
  }
  if (config.mlp.aes_debug) {
    for (int h = 0; h < 2; ++h) {
      stft_.LogFrequencySignal(&out_re_[h * stride], &out_im_[h * stride], FFT_1024, count, "aes_wk");
      stft_.LogFrequencySignal(EchoHalf(eslot, h, false), EchoHalf(eslot, h, true), FFT_1024, 1, "aes_pre");
    }
  }
}

void KOBEngine_6Mic::WriteSamples(const std::array<int, 7>& chosen) {
  const int count = outputs_ + 1;
  for (int h = 0; h < 2; ++h) {
    // time_out_ is reused for both halves, so each half is scaled and stored in out16_ before the
    // next inverse transform.
    stft_.FFT_c2r(&out_re_[h * count * kHalfBins], &out_im_[h * count * kHalfBins], time_out_.data(),
                  FFT_1024, count, "out");
    for (int c = 0; c < count; ++c) {
      const float* x = &time_out_[c * kBlock];
      float g = 1.0f;
      if (config.agc.agc_on) {
        // The test for a negative beam guards the index: the last channel carries -1 when no chief
        // beam is set.
        const float speech = chosen[c] >= 0 && speech_[2 * chosen[c] + h] ? 1.0f : 0.0f;
        g = agc_[c].AuotGainClc(x, kBlock, 1, speech);
      }
      std::int16_t* dst = &out16_[(h * count + c) * kBlock];
      for (int i = 0; i < kBlock; ++i) dst[i] = ToSample(g * x[i]);
    }
  }
}

}  // namespace qel::front
