/*
 * Chooses a dereverberation variant from the configuration and runs it over a block of sub-frames,
 * collecting the results in buffers of its own. The constructor sets up the variant and the record
 * through which it exchanges pointers; Process then refreshes the noise values, points the record
 * at one sub-frame and copies the output away before the next one overwrites it.
 */
#include "front/dereverb/ux_der.h"

#include <algorithm>

#include "front/dereverb/der_variants.h"

namespace qel::front {

UxDer::UxDer(int mics, DER_Config* config) : config_(config), mics_(mics) {
  const std::size_t size = static_cast<std::size_t>(config->der_batch) * mics * kBins;
  // Allocated before the early returns below, because the pass-through path of Process writes here
  // too.
  out_re_.assign(size, 0.0f);
  out_im_.assign(size, 0.0f);
  if (!config->der_on) return;
  static constexpr int kExtra[4] = {0, 1, 3, 1};
  switch (config->nDerTypeK) {
    case 1:
      variant_ = std::make_unique<DerByAwpe>(config);
      break;
    case 2:
      variant_ = std::make_unique<DerByAwpeFull>(config);
      break;
    case 3:
      variant_ = std::make_unique<DerByAwpe2MicTV>(config);
      break;
    default:
      return;  // no variant: pass-through
  }
  io_ = std::make_unique<DerByAwpe_IO>();
  DerByAwpeParsSet set;
  variant_->GetParamater(&set);
  // Type 2 gets three extra channels, types 1 and 3 get one. Fields not assigned here keep what
  // GetParamater returned.
  set.nExtraChans = kExtra[config->nDerTypeK];
  set.nChannels = mics;
  set.nChanMaskMode = 2;
  io_->nLambdaRow = 0;
  variant_->SetParamater(set);
  variant_->Initialization(io_.get());
  // Has to follow Initialization, which provides nMaxFilterLen. The array is not resized later, so
  // pNoise stays valid while Process refills it.
  noise_.assign(static_cast<std::size_t>(io_->nMaxFilterLen), 0.0f);
  io_->pNoise = noise_.data();
}

UxDer::~UxDer() {
  if (variant_) variant_->UnInitialization(io_.get());
}

int UxDer::Process(const float* time, const float* re, const float* im) {
  // With six microphones a sub-frame is 6 * 257 = 1542 values, so sub-frame 1 starts at 1542.
  const std::size_t frame = static_cast<std::size_t>(mics_) * kBins;
  for (int i = 0; i < config_->der_batch; ++i) {
    if (!variant_) {
      std::copy(re + i * frame, re + (i + 1) * frame, out_re_.begin() + static_cast<long>(i * frame));
      std::copy(im + i * frame, im + (i + 1) * frame, out_im_.begin() + static_cast<long>(i * frame));
      continue;
    }
    float* r = const_cast<float*>(re + i * frame);  // the record's pointers are not const; nothing writes
    float* m = const_cast<float*>(im + i * frame);
    io_->pSpecRe1 = io_->pSpecRe2 = io_->pSpecRe3 = io_->pSpecRe4 = r;
    io_->pSpecIm1 = io_->pSpecIm2 = io_->pSpecIm3 = io_->pSpecIm4 = m;
    variant_->Update_White_Noise_Nor(time + i * kHop, noise_.data());
    variant_->UpdateDerSpeech(*io_);
    std::copy(io_->pOutRe, io_->pOutRe + frame, out_re_.begin() + static_cast<long>(i * frame));
    std::copy(io_->pOutIm, io_->pOutIm + frame, out_im_.begin() + static_cast<long>(i * frame));
  }
  // Pass-through spectra are dumped as well, since both paths fill the same buffers.
  if (config_->der_debug && stft != nullptr) {
    for (int i = 0; i < config_->der_batch; ++i) {
      stft->LogFrequencySignal(out_re_.data() + i * frame, out_im_.data() + i * frame, FFT_512, mics_, "der");
    }
  }
  return 0;
}

}  // namespace qel::front
