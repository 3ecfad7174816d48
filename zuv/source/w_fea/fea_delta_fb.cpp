/*
 * Turns static frames into frames with first- and second-order deltas and hands them out as
 * 11-frame windows. build_delta_fea appends frames to ring_ and fills in second-order values
 * behind the first-order ones, both indexed from the last reset. read_front_fea then builds
 * windows centred on read_count_ and returns frames to pool_ once no later window needs them.
 */
#include "zuv/source/w_fea/fea_delta_fb.h"

#include "zuv/include/log/zuv_log.h"

namespace ZUV {
namespace {

// ((a1 - b1) + 2 (a2 - b2)) * 3277 >> 15: sums wrap in 32 bits, the product is 64-bit, the shift rounds
// toward minus infinity, the low 32 bits are kept.
std::int32_t Delta(std::int32_t a1, std::int32_t b1, std::int32_t a2, std::int32_t b2) {
  const auto d1 = static_cast<std::uint32_t>(a1) - static_cast<std::uint32_t>(b1);
  const auto d2 = static_cast<std::uint32_t>(a2) - static_cast<std::uint32_t>(b2);
  const auto sum = static_cast<std::int32_t>(d1 + 2u * d2);
  // A sum of 50 gives 163850 >> 15 = 5, while -50 gives -6 because of the rounding direction.
  return static_cast<std::int32_t>((std::int64_t{sum} * 3277) >> 15);
}

}  // namespace

FeaDeltaNNBuilderFB::FeaDeltaNNBuilderFB(const CFG_FEA* config)
    : config_(config), ring_(kRing), pool_(64, 1) {
  reset();
}

void FeaDeltaNNBuilderFB::reset() {
  ring_.clear();
  order2_count_ = 0;
  read_count_ = 0;
  pool_.reset();
}

void FeaDeltaNNBuilderFB::release_oldest() {
  pool_.Free(ring_.front());
  ring_.pop_front();
}

void FeaDeltaNNBuilderFB::build_delta_fea(StaticFeatureBase& s, int last_block) {
  const int f = s.get_frame_num();
  const int limit1 = last_block ? f : f - 2;
  for (int t = static_cast<int>(ring_.tail()); t < limit1; ++t) {
    // The owner reads windows after every build, which keeps the ring far below its capacity; a ring
    // that is full anyway gives up its oldest frame rather than overwrite one in use.
    if (ring_.full()) release_oldest();
    DeltaFeatureFB* d = pool_.Malloc();
    const std::int32_t* cmn = s.get_cmn_ftr_at(t);
    for (int i = 0; i < DeltaFeatureFB::kBands; ++i) d->value[i] = cmn[i];
    const std::int32_t* p1 = s.get_static_ftr_at(t + 1);
    const std::int32_t* m1 = s.get_static_ftr_at(t - 1);
    const std::int32_t* p2 = s.get_static_ftr_at(t + 2);
    const std::int32_t* m2 = s.get_static_ftr_at(t - 2);
    for (int i = 0; i < DeltaFeatureFB::kBands; ++i) d->value[24 + i] = Delta(p1[i], m1[i], p2[i], m2[i]);
    ring_.push_back(d);
  }
  // With 10 static frames and no last block, the first pass ends at 8 and this one at 6, as each
  // frame needs two successors. The last block takes both to 10, so the accessors must answer
  // indices past the end, as they must below 0 at the start.
  const int limit2 = static_cast<int>(last_block ? ring_.tail() : ring_.tail() - 2);
  for (; order2_count_ < limit2; ++order2_count_) {
    const int t = order2_count_;
    const std::int32_t* p1 = ring_.at(t + 1)->value + 24;
    const std::int32_t* m1 = ring_.at(t - 1)->value + 24;
    const std::int32_t* p2 = ring_.at(t + 2)->value + 24;
    const std::int32_t* m2 = ring_.at(t - 2)->value + 24;
    std::int32_t* out = ring_.at(t)->value + 48;
    for (int i = 0; i < DeltaFeatureFB::kBands; ++i) out[i] = Delta(p1[i], m1[i], p2[i], m2[i]);
    // Before the last block the first-order pass is at least three frames ahead and looks back
    // two, so it no longer needs static frame t.
    s.pop_frame();
  }
  ZLOG(INFO) << "build_delta_fea"
             << " | TimeCursor FrameDynamic1 : " << limit1 << " FrameDynamic2 : " << limit2;
}

int FeaDeltaNNBuilderFB::read_front_fea(int* out, int last_block) {
  const int limit = last_block ? order2_count_ : order2_count_ - kContext;
  if (read_count_ < limit) {
    const int stride = config_->get_bool(CFG_FEA::kIsPitch) ? 75 : 72;
    for (int k = 0; k < kWindow; ++k) {
      const DeltaFeatureFB* f = ring_.at(read_count_ - kContext + k);
      for (int i = 0; i < DeltaFeatureFB::kValues; ++i) out[k * stride + i] = f->value[i];
    }
    // The window of centre 5 starts at frame 0 and the next one at frame 1, so from centre 5 on
    // each read frees one frame.
    if (read_count_++ >= kContext) release_oldest();
    return 1;
  }
  if (last_block && read_count_ == order2_count_) {
    while (!ring_.empty()) release_oldest();
  }
  return 0;
}

}  // namespace ZUV
