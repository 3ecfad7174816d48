// Deltas and context windows of 24-band frames (feature types 1 and 2): each final static frame gets
// first- and second-order regression deltas (72 values), and every frame leaves as the window of the 11
// frames around it (792 values). Integer arithmetic throughout: delta = (d1 + 2 d2) * 3277 >> 15, i.e.
// one tenth in Q15, the regression weight of two frames on each side.
#pragma once

#include <cstdint>

#include "zuv/include/util/fix_containers.h"
#include "zuv/source/w_fea/cfg_fea.h"
#include "zuv/source/w_fea/fea_builders.h"

namespace ZUV {

// One frame: static values 0..23, first-order deltas 24..47, second-order deltas 48..71.
struct DeltaFeatureFB {
  static constexpr int kBands = 24;
  static constexpr int kValues = 72;
  std::int32_t value[kValues];
};

class FeaDeltaNNBuilderFB final : public DeltaNNFeatureBase {
 public:
  static constexpr int kContext = 5;  // frames on each side of a window's centre
  static constexpr int kWindow = 2 * kContext + 1;
  static constexpr int kRing = 256;

  explicit FeaDeltaNNBuilderFB(const CFG_FEA* config);

  void build_fea(StaticFeatureBase& frames, int last_block) override { build_delta_fea(frames, last_block); }
  // Writes the window of the next frame: 11 slots of 72 values, 75 apart with "wfea_param_isPitch".
  int read_front_fea(int* out, int last_block) override;
  void start() override { reset(); }
  void stop() override { reset(); }
  void reset() override;

  int get_acc_order1_num() const { return static_cast<int>(ring_.tail()); }

 private:
  void build_delta_fea(StaticFeatureBase& frames, int last_block);
  void release_oldest();

  const CFG_FEA* config_;
  FixSizeVec<DeltaFeatureFB*> ring_;
  FixElementMemPool<DeltaFeatureFB> pool_;
  int order2_count_ = 0;
  int read_count_ = 0;
};

}  // namespace ZUV
