/*
 * Wires a static, a delta and a side builder together by feature type and drives them as one
 * pipeline. push_wav_build_fea feeds samples to static_, from which delta_ and side_ then build
 * their own frames, and the two read methods hand these out. For a type without builders all three
 * pointers stay null, so the operations check empty() before they touch them.
 */
#include "zuv/source/w_fea/fea_front.h"

#include <algorithm>
#include <cstring>

#include "zuv/include/log/zuv_log.h"
#include "zuv/source/w_fea/fea_delta_fb.h"
#include "zuv/source/w_fea/fea_pass_through.h"
#include "zuv/source/w_fea/kelo_fb.h"
#include "zuv/source/w_fea/static_fb.h"

namespace ZUV {
namespace {

// Samples per slice of a write: 4 frames at most, well inside the 128-frame rings.
constexpr int kSliceSamples = 512;

}  // namespace

template <typename Static, typename Delta, typename Side>
void FeaFront::register_ftr_type(const CFG_FEA* config) {
  auto built = std::make_unique<Static>(config);
  // Asked while the concrete type is still at hand; static_ keeps the builder through its base
  // class.
  usable_ = built->usable();
  static_ = std::move(built);
  delta_ = std::make_unique<Delta>(config);
  side_ = std::make_unique<Side>();
}

FeaFront::FeaFront(const CFG_FEA* config) {
  const int type = config->feaType();
  switch (type) {
    case 1:
      register_ftr_type<FeaStaticFB<StaticFeatureFB24, StaticFeatureNULL>, FeaDeltaNNBuilderFB, KeloFbNull>(
          config);
      break;
    case 2:
      register_ftr_type<FeaStaticFB<StaticFeatureFB24, StaticFeatureKeloFB24>, FeaDeltaNNBuilderFB, KeloFb>(
          config);
      break;
    case 4:
      register_ftr_type<FeaStaticFB<StaticFeatureFB40, StaticFeatureNULL>, FeaDeltaNULL<StaticFeatureFB40>,
                        KeloFbNull>(config);
      break;
    case 5:
      register_ftr_type<FeaStaticFB<StaticFeatureFB40, StaticFeatureKeloFB24>,
                        FeaDeltaNULL<StaticFeatureFB40>, KeloFb>(config);
      break;
    case 7:
      register_ftr_type<FeaStaticFB<StaticFeatureNULL, StaticFeatureKeloFB24>, FeaDeltaFake, KeloFb>(config);
      break;
    case 8:
      register_ftr_type<FeaStaticFB<StaticFeatureFB64, StaticFeatureNULL>, FeaDeltaNULL<StaticFeatureFB64>,
                        KeloFbNull>(config);
      break;
    // Leaves the pointers null without a log entry, unlike the default branch.
    case 3:
    case 6:
      break;
    default:
      ZLOG(ERROR) << "FeaFront"
                  << " | Invalid pcfg_fea->get_wfea_param_feaType(): " << type;
  }
}

FeaFront::~FeaFront() {
  static_.reset();
  delta_.reset();
  side_.reset();
}

void FeaFront::start() {
  if (empty()) return;
  static_->reset();
  delta_->start();
  side_->start();
}

void FeaFront::stop() {
  if (empty()) return;
  static_->reset();
  delta_->stop();
  side_->stop();
}

void FeaFront::reset() {
  if (empty()) return;
  static_->reset();
  delta_->reset();
  side_->reset();
}

void FeaFront::push_wav_build_fea(const void* bytes, int count, int last_block) {
  if (empty()) return;
  const auto* data = static_cast<const std::uint8_t*>(bytes);
  std::int16_t slice[kSliceSamples];
  // The shift drops an odd byte: 2051 bytes are 1025 samples, sent as slices of 512, 512 and 1.
  const int samples = std::max(count, 0) >> 1;
  int done = 0;
  // Runs once even without samples, so a call with count 0 still pushes an empty slice and lets
  // the builders run.
  do {
    const int n = std::min(kSliceSamples, samples - done);
    // Copied, since the incoming bytes need not be aligned for 16-bit reads.
    if (n > 0) std::memcpy(slice, data + 2 * static_cast<std::size_t>(done), 2 * static_cast<std::size_t>(n));
    static_->push_wav(slice, n);
    delta_->build_fea(*static_, 0);
    side_->build_kelo_fb(*static_, 0);
    done += n;
  } while (done < samples);
  // The flush has to come first, so that the final builds see the frames it completes.
  if (last_block) {
    static_->flush();
    delta_->build_fea(*static_, last_block);
    side_->build_kelo_fb(*static_, last_block);
  }
}

int FeaFront::read_front_fea(int* out, int last_block) {
  return empty() ? 0 : delta_->read_front_fea(out, last_block);
}

int FeaFront::read_kelo_fb(float** out) {
  if (empty()) {
    *out = nullptr;
    return 0;
  }
  return side_->read_kelo_fb(out);
}

}  // namespace ZUV
