// The float side output: each integer side frame (24 band magnitude sums in Q10) becomes 24 floats; the
// newest 64 wait for the voiceprint path, which reads them as frame type "zt_fb24".
#pragma once

#include <cstdint>

#include "zuv/include/util/fix_containers.h"
#include "zuv/source/w_fea/fea_builders.h"

namespace ZUV {

class KeloFb final : public KeloFbBase {
 public:
  static constexpr int kBands = 24;
  static constexpr int kRing = 64;

  KeloFb() : pool_(kRing * kBands, kBands), ring_(kRing) {}

  void build_kelo_fb(StaticFeatureBase& frames, int) override {
    const int n = frames.get_frame_num();
    for (int i = converted_; i < n; ++i) {
      if (ring_.full()) {  // an unread frame gives way to the newest
        pool_.Free(ring_.front());
        ring_.pop_front();
      }
      float* f = pool_.Malloc();
      const std::int32_t* side = frames.get_static_LPCC_at(i);
      for (int j = 0; j < kBands; ++j) f[j] = static_cast<float>(side[j]) * 0.0009765625f;  // 2^-10
      ring_.push_back(f);
      frames.pop_plp_frame();
    }
    converted_ = n;
  }
  // The oldest unread frame; it returns to the pool at once but keeps its values until the next build.
  int read_kelo_fb(float** out) override {
    if (ring_.empty()) {
      *out = nullptr;
      return 0;
    }
    *out = ring_.front();
    pool_.Free(ring_.front());
    ring_.pop_front();
    return 1;
  }
  void start() override { reset(); }
  void stop() override { reset(); }
  void reset() override {
    ring_.clear();
    converted_ = 0;
    pool_.reset();
  }

 private:
  FixElementMemPool<float> pool_;
  FixSizeVec<float*> ring_;
  int converted_ = 0;
};

}  // namespace ZUV
