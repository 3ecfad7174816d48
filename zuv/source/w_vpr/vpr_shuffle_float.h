// Speaker-embedding network type 4: the ShuffleNet-V2 of 23 units over up to 256 frames of 64 float
// bands. Every depthwise and pointwise result is clamped to the range of 8-bit values with four fraction
// bits (-8 to 7.9375); split units pool the bands; a transposed convolution doubles them again before the
// statistics pooling and two fully connected layers. No heads, no PLDA back end.
#pragma once

#include <string>
#include <vector>

#include "zuv/include/vpr/vpr_cnn_res.h"
#include "zuv/source/w_vpr/ivector_base.h"

namespace ZUV {

class Vpr_ShuffleV2_iVector : public IVectorBase {
 public:
  static constexpr int kLayers = 52;
  static constexpr int kMaxFrames = 256;
  static constexpr int kBands = 64;

  // Binds "ZUV_VPR_MLP" and the "ZUV_KEYWORD" lines that name its sub-networks; 0, or 90008 for a
  // missing, null or mismatched model.
  int start(const ZUV_VPR_SET* sets, int count) override;
  int stop() override;
  int push(const std::int16_t*) override { return 0; }
  int reset() override { return 0; }
  // 0, or 90013 when the segment holds no frame.
  int flush(const VprLPCC* store, const char* keyword, int keyword_length, int first, int end, int* index,
            float* embedding) override;
  int get_dim() const override;
  void get_plda_res(const PldaRes**, int) const override {}
  void get_keyword_info(int index, const char** name, float* threshold) const override;
  int get_age_gender_rlt(char*, int) const override { return 0; }

  int calculate_ivector(const CnnVectorShuffleRes& net, const VprLPCC& store, int first, int end, float* out);

 private:
  struct Need {
    std::size_t map = 0, columns = 0;
  };
  // Walks the units over frames x 64 bands: false when a layer does not fit the channels it is handed or
  // a map would vanish; the largest map and patch matrix otherwise.
  static bool Plan(const CnnVectorShuffleRes& net, int frames, Need* need);

  void Conv(const float* in, float* out, const ShuffleFloatLayer& l, int channels, int& h, int& w,
            bool grouped);
  void UnitPure(int& r, int& h, int& w);
  void UnitDouble(int& r, int& h, int& w);
  void UnitSplit(int& r, int& h, int& w);
  void UnitDeconv(int& r, int& h, int& w);
  void UnitFullyConnect(int& r, int h, int w);

  const ShuffleFloatModelRes* model_ = nullptr;
  const CnnVectorShuffleRes* net_ = nullptr;
  std::vector<std::string> arc_names_;
  int channels_ = 0;
  int pools_ = 0;
  std::vector<float> a_, b_, columns_;
};

}  // namespace ZUV
