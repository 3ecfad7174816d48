/*
 * Each block's peak updates an envelope, which moves a gain that the caller applies to the
 * samples. Initialization comes first, since without its raise factor the gain cannot climb; state
 * then carries over between blocks.
 */
#include "front/beam/agc.h"

#include <algorithm>
#include <cmath>

namespace qel::front {
namespace {
float ClampGain(float g) { return std::clamp(g, 0.9f, 20.0f); }
}  // namespace

float AGC::Initialization(int rate, int frame_length, const AGC_Config* config) {
  rate_ = rate;
  frame_length_ = frame_length;
  config_ = config;
  steps_ = 0;
  envelope_ = 1.0f;
  gain_ = applied_ = 1.0f;
  raise_ = std::pow(10.0f, 0.3f / (static_cast<float>(rate) / static_cast<float>(frame_length)));
  return raise_;
}

void AGC::SetGain(float gain) { gain_ = applied_ = ClampGain(gain); }

float AGC::AuotGainClc(const float* samples, int length, int channels, float speech) {
  float peak = 0.0f;
  for (int i = 0; i < length * channels; ++i) peak = std::max(peak, std::fabs(samples[i]));
  // A louder peak is followed 75% per block, a quieter one 0.5%: from 1, a peak of 10000 gives
  // 7500.25.
  const float g = envelope_ < peak ? kAttack : kRelease;
  envelope_ = envelope_ * g + (1.0f - g) * peak;
  if (speech > kSpeechThreshold) {
    if (envelope_ * gain_ < kTarget && ++steps_ >= kStepsNeeded) {
      steps_ = 0;
      gain_ *= raise_;
    }
    gain_ = ClampGain(gain_);
  }
  if (envelope_ * gain_ > kTarget) {
    steps_ = std::max(steps_ - kStepsNeeded, 0);
    gain_ *= 0.9f;
  }
  // applied_ still holds the previous gain here; exceeding the ceiling also proves envelope_
  // nonzero for the division.
  if (envelope_ * applied_ > kCeiling) {
    gain_ = kCeiling / envelope_;
    applied_ = ClampGain(gain_);
  } else {
    applied_ = ClampGain(gain_);
  }
  return applied_;
}

}  // namespace qel::front
