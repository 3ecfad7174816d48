// Set-up, teardown and the per-block pipeline of the six-microphone engine.
#include <cmath>
#include <cstdio>

#include "common/diag.h"
#include "front/dereverb/ux_der.h"
#include "front/kob_engine.h"
#include "front/kob_engine_api.h"

namespace qel::front {

KOBEngine_6Mic::KOBEngine_6Mic() = default;  // the base version text until EngineInit
// Releases an engine the host never shut down; after an explicit EngineUninit this call returns at
// once.
KOBEngine_6Mic::~KOBEngine_6Mic() { EngineUninit(); }

// Two kinds of failure differ in what they leave behind. A refused configuration or a failed delay
// estimator returns early with the engine uninitialised. A model that does not initialise is only
// remembered in result: set-up runs to the end, so the engine is usable and can still be given a
// model through KOBAddResource.
int KOBEngine_6Mic::EngineInit(const char* text) {
  if (initialised_) return KOB_RESULT_FAIL;
  audio_format_ = {16000, 16000, kBlock, kBlock};
  version_ = kVivaraVersion;
  // The result is ignored on purpose of the defaults: text without a known section still yields a
  // configuration for Problem to judge.
  config.Read(text);
  if (const char* problem = config.Problem()) {
    QEL_DIAG("front engine configuration refused: %s", problem);
    return KOB_RESULT_FAIL;
  }
  outputs_ = config.nOutNum;
  chief_beam_ = config.nChiefBeam;
  // The additional channel is the last one, reserved for the chief beam.
  const int channels = outputs_ + 1, refs = config.nRefNum;
  calls_ = 0;
  int result = 0;

  aes_ = std::make_unique<MlpAES>(&config.mlp);
  if (aes_->Initialize(channels) != 0) result = KOB_RESULT_FAIL;  // a named model file that does not load
  pt_ = std::make_unique<MlpPt>(&config.mlp);
  if (pt_->Initialize(1) != 0) result = KOB_RESULT_FAIL;

  if (EngineDelayEstInit(&delay_, kMics, refs, &config.delay) != 0) return KOB_RESULT_FAIL;
  aec_ = std::make_unique<UxAEC>(kMics, refs, &config.aec);
  // The canceller and the dereverberation share the engine's one transform object by pointer, so
  // it has to outlive both.
  aec_->stft = &stft_;
  agc_.assign(channels, AGC{});
  for (auto& a : agc_) {
    a.Initialization(16000, kBlock, &config.agc);
    a.SetGain(10.0f);
  }
  stft_.Initialization();
  der_ = std::make_unique<UxDer>(kMics, &config.der);
  der_->stft = &stft_;

  AllocateBlockBuffers(channels, refs);
  InitBeams();
  direction_ = 0;
  energy_.fill(0.0f);
  // Rings start zeroed, so a query before the first choice reports beam 0.
  rings_.assign(outputs_, {});
  ring_position_ = 0;
  der_ring_ = echo_ring_ = fix_ring_ = Ring{};
  initialised_ = true;
  return result;
}

// Every buffer a block works in, sized once for `channels` outputs and `refs` reference channels.
void KOBEngine_6Mic::AllocateBlockBuffers(int channels, int refs) {
  aec_re_.assign(2 * kMics * kBins, 0.0f);
  aec_im_.assign(aec_re_.size(), 0.0f);
  echo_re_.assign(aec_re_.size(), 0.0f);
  echo_im_.assign(aec_re_.size(), 0.0f);
  mask_.assign(14 * kHalfBins, 0.0f);
  // The factor 4 is two ring slots times two halves, the layout that DerHalf, EchoHalf and FixHalf
  // index.
  der1024_re_.assign(4 * kHalfSpan, 0.0f);
  der1024_im_.assign(der1024_re_.size(), 0.0f);
  echo1024_re_.assign(4 * kHalfBins, 0.0f);
  echo1024_im_.assign(echo1024_re_.size(), 0.0f);
  fix_re_.assign(4 * kHalfSpan, 0.0f);
  fix_im_.assign(fix_re_.size(), 0.0f);
  gev_re_.assign(2 * kHalfSpan, 0.0f);
  gev_im_.assign(gev_re_.size(), 0.0f);
  out_re_.assign(2 * channels * kHalfBins, 0.0f);
  out_im_.assign(out_re_.size(), 0.0f);
  time_out_.assign(channels * kBlock, 0.0f);
  out16_.assign(2 * channels * kBlock, 0);
  // Once this buffer is non-empty, EngineAppendAudio begins to accept samples.
  mic_in_.assign(kBlock * kMics, 0.0f);
  ref_in_.assign(kBlock * refs, 0.0f);
  vad_mask_.assign(kBins, 0.0f);
  covariance_.assign(kMics * kMics * kHalfBins, 0.0f);
}

// The six fixed beams, their eigenvector trackers and the direction search over the circular array.
void KOBEngine_6Mic::InitBeams() {
  vad_.Initialization(512);
  fix_.Initialization(kMics, kHalfBins, kBeams, WeightR_Vivara6(), WeightI_Vivara6());
  fix_.set_weight_stride(kHalfBins);
  gevd_.clear();
  for (int b = 0; b < kBeams; ++b) {
    gevd_.push_back(std::make_unique<Gevd_V1>(kMics, 6, kHalfBins, 0));
    gevd_.back()->set_classes(1);
    gevd_.back()->Reset();
  }
  float coords[3 * kMics];
  const float r = config.nMicDist;
  for (int i = 0; i < kMics; ++i) {
    // Microphone i stands at i times 60 degrees in the plane z = 0. With r = 0.035, microphone 1
    // lies at about (0.0175, 0.0303).
    const float a = 2.0f * static_cast<float>(M_PI) * static_cast<float>(i) / 6.0f;
    coords[3 * i] = r * std::cos(a);
    coords[3 * i + 1] = r * std::sin(a);
    coords[3 * i + 2] = 0.0f;
  }
  doa_.Initialization(kMics, 512, coords);
}

// Repeated calls are harmless and return 0. The blocks holding a pointer to stft_ go before stft_
// itself is shut down.
int KOBEngine_6Mic::EngineUninit() {
  if (!initialised_) return 0;
  aec_.reset();
  der_.reset();
  doa_.Uninitialization();
  aes_->Uninitialize();
  aes_.reset();
  pt_->Uninitialize();
  pt_.reset();
  fix_.UnInitialization();
  gevd_.clear();
  agc_.clear();
  vad_.Uninitialization();
  stft_.Uninitialization();
  // Swapping with a temporary gives the memory back, which clear() need not do. The empty mic_in_
  // also makes EngineAppendAudio ignore further input.
  for (auto* v : {&mic_in_, &ref_in_,     &time_out_,   &aec_re_,      &aec_im_,      &echo_re_,   &echo_im_,
                  &mask_,   &der1024_re_, &der1024_im_, &echo1024_re_, &echo1024_im_, &fix_re_,    &fix_im_,
                  &gev_re_, &gev_im_,     &out_re_,     &out_im_,      &vad_mask_,    &covariance_})
    std::vector<float>().swap(*v);
  std::vector<std::int16_t>().swap(out16_);
  EngineDelayEstUninit(&delay_);
  rings_.clear();
  initialised_ = false;
  return 0;
}

// Outputs are reset first, so a call on an uninitialised engine reports no samples. out must not
// be null; lengths and channels may be. A non-null lengths needs room for nOutNum + 1 entries.
int KOBEngine_6Mic::EngineRunStep(short** out, short* lengths, short* channels) {
  *out = nullptr;
  if (lengths != nullptr) lengths[0] = 0;
  if (channels != nullptr) *channels = 0;
  if (!initialised_) return KOB_RESULT_FAIL;
  const int p = calls_;
  // Adding as unsigned avoids signed overflow. The count wraps from 0x7fffffff, which is odd, to
  // 0, so even and odd calls keep alternating.
  calls_ = static_cast<std::int32_t>((static_cast<std::uint32_t>(calls_) + 1u) & 0x7fffffffu);
  const int half = p % 2;

  if (config.delay.delay_on) EngineDelayEst(&delay_, mic_in_.data(), ref_in_.data(), kBlock, kBlock, 12);
  aec_->Process(mic_in_.data(), ref_in_.data());
  aec_->GetFreqData(aec_re_.data(), aec_im_.data(), echo_re_.data(), echo_im_.data());
  der_->Process(aec_->OutputHistory(0) + aec_->hop(), aec_re_.data(), aec_im_.data());
  const float* der_re = der_->out_re();
  const float* der_im = der_->out_im();
  ref_present_ = aec_->ref_present != 0;

  // Rings turn only on the first half, so both halves of a period land in one slot. From current =
  // 0 the first period gives current 1, previous 0, and the next gives current 0, previous 1. New
  // spectra go to previous; current is then the slot filled one period earlier.
  if (half == 0) {
    for (Ring* r : {&der_ring_, &echo_ring_, &fix_ring_}) {
      r->current = (r->current + 1) % 2;
      r->previous = (r->current + 1) % 2;
    }
  }
  const bool delayed = config.mlp.partition_delay_on;
  const int slot = delayed ? der_ring_.previous : 0;

  // Each block holds two sub-frames; the second starts at 6 x 257 = 1542. Speech presence comes
  // from the dereverberated spectra, but direction from the echo-cancelled ones, weighted by those
  // flags. After the loop direction_ holds the later estimate, with -45 stored as 315.
  for (int s = 0; s < 2; ++s) {
    const int offset = s * kMics * kBins;
    vad_.UpdataVad(der_re + offset, der_im + offset);
    std::copy(vad_.flags(), vad_.flags() + kBins, vad_mask_.begin());
    doa_.UpdateDoaEst(aec_re_.data() + offset, aec_im_.data() + offset, vad_mask_.data());
    const int d = doa_.GetDoaEstResult();
    direction_ = d < 0 ? d + 360 : d;
  }

  float* xr = DerHalf(slot, half, false);
  float* xi = DerHalf(slot, half, true);
  stft_.FFT_Convert512To1024(der_re, der_im, xr, xi, kMics, kMics, "der1024");
  // A single echo channel is converted, since an echo half has room for just 513 bins.
  stft_.FFT_Convert512To1024(echo_re_.data(), echo_im_.data(),
                             EchoHalf(delayed ? echo_ring_.previous : 0, half, false),
                             EchoHalf(delayed ? echo_ring_.previous : 0, half, true), kMics, 1, "echo1024");
  // Clears bins 0 to 2 of all channels, 0 to 31.25 Hz at 15.625 Hz per bin. It must precede the
  // fixed beams and the partition features, which both read these arrays.
  for (int m = 0; m < kMics; ++m)
    for (int k = 0; k < 3; ++k) xr[m * kHalfBins + k] = xi[m * kHalfBins + k] = 0.0f;

  FixBeamIO io{xr, xi};
  fix_.DoFix(io);
  const int fix_slot = delayed ? fix_ring_.previous : 0;
  // The beams are copied into the ring because they are needed again when the period is processed.
  std::copy(io.out_re, io.out_re + kHalfSpan, FixHalf(fix_slot, half, false));
  std::copy(io.out_im, io.out_im + kHalfSpan, FixHalf(fix_slot, half, true));
  if (config.kob_debug) stft_.LogFrequencySignal(io.out_re, io.out_im, FFT_1024, kBeams, "fix");
  pt_->Trans2Feature(xr, xi, FixHalf(fix_slot, half, false), FixHalf(fix_slot, half, true), half);

  // Runs on odd calls only, when both halves of the period are in place.
  if (half == 1) ProcessPeriod();

  const int count = outputs_ + 1;
  if (lengths != nullptr)
    for (int c = 0; c < count; ++c) lengths[c] = kBlock;
  // The pointer handed out alternates between the halves of out16_: call 0 gets the second half,
  // still silent from EngineInit, call 1 the first, call 2 the second. With three selected outputs
  // the second half starts at 4 x 512 = 2048. The engine owns this memory.
  if (channels != nullptr) *channels = static_cast<short>(count);
  *out = out16_.data() + ((p + 1) % 2) * count * kBlock;
  return 0;
}

}  // namespace qel::front
