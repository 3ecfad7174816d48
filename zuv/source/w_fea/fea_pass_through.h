// The builders that complete a feature front end where no delta window or no float side output is
// wanted: FeaDeltaNULL hands each final main frame on unchanged, 4 frames late; FeaDeltaFake and
// KeloFbNull produce nothing and only release the static builder's frames, so that its rings never fill.
#pragma once

#include <algorithm>
#include <cstdint>

#include "zuv/include/log/zuv_log.h"
#include "zuv/include/util/fix_containers.h"
#include "zuv/source/w_fea/cfg_fea.h"
#include "zuv/source/w_fea/fea_builders.h"

namespace ZUV {

// Main frames of Frame::kBands values, copied into its own pool and handed out with a hold-back of 4.
template <typename Frame>
class FeaDeltaNULL final : public DeltaNNFeatureBase {
 public:
  static constexpr int kBands = Frame::kBands;
  static constexpr int kHoldBack = 4;
  static constexpr int kRing = 128;

  explicit FeaDeltaNULL(const CFG_FEA* config) : config_(config), pool_(64 * kBands, kBands), ring_(kRing) {}

  void build_fea(StaticFeatureBase& frames, int) override {
    for (int n = static_cast<int>(ring_.tail()); n < frames.get_frame_num(); ++n) {
      std::int32_t* f = pool_.Malloc();
      std::copy_n(frames.get_static_ftr_at(n), kBands, f);
      if (ring_.full()) {  // a reader that fell 128 frames behind loses the oldest
        pool_.Free(ring_.front());
        if (handed_out_ <= ring_.head()) ++handed_out_;
      }
      ring_.push_back(f);
      frames.pop_frame();
    }
    ZLOG(INFO) << "build_fea"
               << " | m_nNNFrameNum_: " << handed_out_ << ", vecStaticFB40Ftr_ size : " << ring_.size();
  }
  int read_front_fea(int* out, int last_block) override {
    const std::int64_t limit = ring_.tail() - (last_block ? 0 : kHoldBack);
    if (handed_out_ >= limit) return 0;
    std::copy_n(ring_.at(handed_out_), kBands, out);
    pool_.Free(ring_.front());
    ring_.pop_front();
    ++handed_out_;
    return 1;
  }
  void start() override { reset(); }
  void stop() override { reset(); }
  void reset() override {
    handed_out_ = 0;
    pool_.reset();
    ring_.clear();
  }

 private:
  const CFG_FEA* config_;
  std::int64_t handed_out_ = 0;
  FixElementMemPool<std::int32_t> pool_;
  FixSizeVec<std::int32_t*> ring_;
};

// The delta builder of the side-only feature type: releases every main frame, yields none.
class FeaDeltaFake final : public DeltaNNFeatureBase {
 public:
  explicit FeaDeltaFake(const CFG_FEA*) {}
  void build_fea(StaticFeatureBase& frames, int) override {
    for (; released_ < frames.get_frame_num(); ++released_) frames.pop_frame();
  }
  int read_front_fea(int*, int) override { return 0; }
  void start() override { released_ = 0; }
  void stop() override { released_ = 0; }
  void reset() override { released_ = 0; }

 private:
  int released_ = 0;
};

// The side builder of the types without float side output: releases every side frame, yields none.
class KeloFbNull final : public KeloFbBase {
 public:
  void build_kelo_fb(StaticFeatureBase& frames, int) override {
    for (; released_ < frames.get_frame_num(); ++released_) frames.pop_plp_frame();
  }
  int read_kelo_fb(float** out) override {
    *out = nullptr;
    return 0;
  }
  void start() override { released_ = 0; }
  void stop() override { released_ = 0; }
  void reset() override { released_ = 0; }

 private:
  int released_ = 0;
};

}  // namespace ZUV
