// The static builder: cuts 16 kHz audio into 400-sample frames every 160 samples (frame n covers samples
// 160 n to 160 n + 399 since reset), computes a main and a side filter-bank frame for each with the
// fixed-point FFT, has the main frames mean-normalised, and keeps both until the delta and side builders
// release them. Rings of 128 frames, held by value; nothing is allocated after construction.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "zuv/include/util/fix_containers.h"
#include "zuv/source/w_fea/cfg_fea.h"
#include "zuv/source/w_fea/fea_builders.h"
#include "zuv/source/w_fea/fixed_fft.h"
#include "zuv/source/w_fea/mean_norm.h"

namespace ZUV {

template <typename Main, typename Side>
class FeaStaticFB final : public StaticFeatureBase {
 public:
  static constexpr int kFrameLength = 400;
  static constexpr int kFrameShift = 160;
  static constexpr int kRingFrames = 128;

  // The instance's settings choose the mean normaliser ("wfea_param_isNoCMN", "wfea_param_isCMNRecursion")
  // and must outlive the builder. Per-channel energy normalisation ("wfea_param_isPCEN") is read from the
  // process-wide settings for every frame.
  explicit FeaStaticFB(const CFG_FEA* config);

  // False when the settings ask for a normalisation that these frames do not have (recursive over 64
  // bands); the builder then normalises nothing and its owner must refuse to start.
  bool usable() const { return usable_; }

  void push_wav(const std::int16_t* samples, int count) override;
  const std::int32_t* get_static_ftr_at(int frame) override { return Values(main_, frame); }
  const std::int32_t* get_static_LPCC_at(int frame) override { return Values(side_, frame); }
  const std::int32_t* get_cmn_ftr_at(int frame) override { return Values(main_, frame); }
  void flush() override { cmn_->doFilterBankCMN(main_, 1); }
  void reset() override;
  void pop_frame() override { main_.pop_front(); }
  void pop_plp_frame() override {
    if (!side_.empty()) side_.pop_front();
  }
  int get_frame_num() const override { return cmn_->getCMNFrameNum(); }

 private:
  template <typename Frame>
  static const std::int32_t* Values(FixSizeVec<Frame>& ring, int frame) {
    return ring.empty() ? nullptr : ring.at(frame).data();
  }
  void build_filter_bank();

  const CFG_FEA* config_;
  bool usable_ = true;
  std::unique_ptr<FeaCmnBuilderBase<Main>> cmn_;
  FixSizeVec<Main> main_{kRingFrames};
  FixSizeVec<Side> side_{kRingFrames};
  std::array<std::int32_t, FFTFix32::kWorkLength> work_{};
  FFTFix32 fft_;
  std::array<std::int16_t, kFrameLength> samples_{};  // sample t at t mod 400
  std::int64_t appended_ = 0;
  std::int64_t last_cut_ = 0;
};

}  // namespace ZUV
