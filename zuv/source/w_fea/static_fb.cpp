/*
 * Turns pushed samples into filter-bank frames by way of a 400-entry sample ring. push_wav()
 * decides when a frame is due and unrolls the ring into work_; build_filter_bank() then appends a
 * main and a side frame, lets the FFT fill both and runs the normaliser over the main ring. The
 * constructor has to create the normaliser before it calls reset(), which dereferences it.
 */
#include "zuv/source/w_fea/static_fb.h"

#include "zuv/include/log/zuv_log.h"

namespace ZUV {
namespace {

// The no-CMN setting wins over the recursive one, and global normalisation is the choice when
// neither is set. The 64-band refusal still returns an object, so cmn_ is never null.
template <typename Main>
std::unique_ptr<FeaCmnBuilderBase<Main>> MakeNormaliser(const CFG_FEA& config, bool& usable) {
  if constexpr (Main::kBands == 0) {
    return std::make_unique<FeaCmnBuilderNULL<Main>>();
  } else {
    if (config.get_bool(CFG_FEA::kIsNoCMN)) return std::make_unique<FeaCmnBuilderNULL<Main>>();
    if (!config.get_bool(CFG_FEA::kIsCMNRecursion)) return std::make_unique<FeaCmnBuilderGlobal<Main>>();
    if constexpr (Main::kBands == 64) {
      ZLOG(ERROR) << "reset"
                  << " | Invalid input  FILTER_BANK_DIM = " << Main::kBands;
      usable = false;
      return std::make_unique<FeaCmnBuilderNULL<Main>>();
    } else {
      return std::make_unique<FeaCmnBuilderRecursion<Main>>();
    }
  }
}

}  // namespace

template <typename Main, typename Side>
FeaStaticFB<Main, Side>::FeaStaticFB(const CFG_FEA* config)
    : config_(config), fft_(Main::kBands, Side::kBands) {
  cmn_ = MakeNormaliser<Main>(*config_, usable_);
  fft_.set_sample_rate(16000);
  reset();
}

template <typename Main, typename Side>
void FeaStaticFB<Main, Side>::reset() {
  main_.clear();
  side_.clear();
  appended_ = 0;
  last_cut_ = 0;
  cmn_->reset();
  fft_.reset();
  // This has to follow cmn_->reset(), and it is repeated on each reset.
  if (config_->get_bool(CFG_FEA::kIsNoCMN)) cmn_->disableCMN();
}

template <typename Main, typename Side>
void FeaStaticFB<Main, Side>::push_wav(const std::int16_t* samples, int count) {
  for (int i = 0; i < count; ++i) {
    samples_[appended_ % kFrameLength] = samples[i];
    ++appended_;
    // With last_cut_ at 0 the maximum puts the first cut at 400 samples, not 160; the next ones
    // fall at 560 and 720.
    if (appended_ < kFrameLength ||
        appended_ != std::max<std::int64_t>(last_cut_ + kFrameShift, kFrameLength)) {
      continue;
    }
    // At appended_ = 560 the oldest sample sits in entry 160, so the copy starts there and wraps
    // to entry 0 after 399.
    for (int j = 0; j < kFrameLength; ++j) work_[j] = samples_[(appended_ - kFrameLength + j) % kFrameLength];
    last_cut_ = appended_;
    build_filter_bank();
  }
  ZLOG(INFO) << "push_wav"
             << " | TimeCursor FrameWrited : " << appended_ * 100 / 16000
             << " FrameCmned : " << cmn_->getCMNFrameNum();
}

template <typename Main, typename Side>
void FeaStaticFB<Main, Side>::build_filter_bank() {
  main_.push_back(Main{});
  side_.push_back(Side{});
  Main& main = main_.back();
  Side& side = side_.back();
  const bool pcen = CFG_FEA::get_inst()->get_bool(CFG_FEA::kIsPCEN);
  fft_.build_filterbank(work_, main.data(), side.data(), pcen);
  cmn_->doFilterBankCMN(main_, 0);
}

template class FeaStaticFB<StaticFeatureFB24, StaticFeatureNULL>;
template class FeaStaticFB<StaticFeatureFB24, StaticFeatureKeloFB24>;
template class FeaStaticFB<StaticFeatureFB40, StaticFeatureNULL>;
template class FeaStaticFB<StaticFeatureFB40, StaticFeatureKeloFB24>;
template class FeaStaticFB<StaticFeatureNULL, StaticFeatureKeloFB24>;
template class FeaStaticFB<StaticFeatureFB64, StaticFeatureNULL>;

}  // namespace ZUV
