// Speaker-embedding network type 4: the ShuffleNet-V2 of 23 units over up to 256 frames of 64 float
// bands. Every depthwise and pointwise result is clamped to the range of 8-bit values with four fraction
// bits (-8 to 7.9375); split units pool the bands; a transposed convolution doubles them again before the
// statistics pooling and two fully connected layers. No heads, no PLDA back end.
#pragma once

#include <string>
#include <vector>

#include "zuv/include/vpr/vpr_cnn_res.h"
#include "zuv/source/w_vpr/keyword_subnets.h"

namespace ZUV {

class Vpr_ShuffleV2_iVector : public KeywordSubnetNetwork<ShuffleFloatModelRes, CnnVectorShuffleRes> {
 public:
  static constexpr int kLayers = 52;
  static constexpr int kMaxFrames = 256;
  static constexpr int kBands = 64;

  Vpr_ShuffleV2_iVector() { PerfLogRpt trace("Vpr_ShuffleV2_iVector"); }

  // Binds "ZUV_VPR_MLP" and the "ZUV_KEYWORD" lines that name its sub-networks; 0, or 90008 for a
  // missing, null or mismatched model.
  int start(const ZUV_VPR_SET* sets, int count) override;

  int calculate_ivector(const CnnVectorShuffleRes& net, const VprLPCC& store, int first, int end,
                        float* out) override;

 private:
  struct Need {
    std::size_t map = 0, columns = 0;
  };
  // Walks the units over frames x 64 bands: false when a layer does not fit the channels it is handed or
  // a map would vanish; the largest map and patch matrix otherwise.
  static bool Plan(const CnnVectorShuffleRes& net, int frames, Need* need);
  struct Walk;

  void Conv(const float* in, float* out, const ShuffleFloatLayer& l, int channels, int& h, int& w,
            bool grouped);
  void UnitPure(int& r, int& h, int& w);
  void UnitDouble(int& r, int& h, int& w);
  void UnitSplit(int& r, int& h, int& w);
  void UnitDeconv(int& r, int& h, int& w);
  void UnitFullyConnect(int& r, int h, int w);

  const CnnVectorShuffleRes* net_ = nullptr;
  int channels_ = 0;
  int pools_ = 0;
  std::vector<float> a_, b_, columns_;
};

}  // namespace ZUV
