// Gain control of one output channel from each block's peak: an attack/release envelope of the peak,
// a slow raise (6 dB per second) while speech is present and envelope x gain stays under the target,
// a cut when above it, and a ceiling on envelope x gain. Computes the gain only; samples are on the
// 16-bit scale.
#pragma once

namespace qel::front {

struct AGC_Config;

class AGC {
 public:
  // Returns the raise factor per block, 10^(0.3 / (rate / frame_length)).
  float Initialization(int rate, int frame_length, const AGC_Config* config);
  // Gain and applied gain := gain clamped to 0.9 .. 20.
  void SetGain(float gain);
  // Gain for a block of length x channels samples; `speech` above 0.3 allows a raise.
  float AuotGainClc(const float* samples, int length, int channels, float speech);
  void UnInitialization() {}

  float gain() const { return gain_; }
  float envelope() const { return envelope_; }

 private:
  static constexpr float kAttack = 0.25f, kRelease = 0.995f;
  static constexpr float kTarget = 10000.0f, kCeiling = 15000.0f;
  static constexpr float kMaxGain = 20.0f, kMinGain = 0.9f, kSpeechThreshold = 0.3f;
  static constexpr int kStepsNeeded = 1;

  int rate_ = 0, frame_length_ = 0;
  int steps_ = 0;
  float envelope_ = 1.0f;
  float gain_ = 1.0f, applied_ = 1.0f;
  float raise_ = 1.0f;
  const AGC_Config* config_ = nullptr;
};

}  // namespace qel::front
