// Speaker-embedding network type 5: the 8-bit form of the 64-band ShuffleNet. The bands enter as 16-bit
// values, the first layer has 16-bit weights, every later layer 8-bit weights and activations with 8
// fraction bits; each layer's sums are aligned to its bias bits and requantised through its folded batch
// normalisation; the last layer gives a float embedding.
#pragma once

#include <string>
#include <vector>

#include "zuv/include/vpr/vpr_shuffle_res.h"
#include "zuv/source/w_vpr/keyword_subnets.h"

namespace ZUV {

class Vpr_ShuffleV2_iVector_fix : public KeywordSubnetNetwork<ShuffleFix64ModelRes, CnnVectorShuffleFixRes> {
 public:
  static constexpr int kLayers = 52;
  static constexpr int kMaxFrames = 256;
  static constexpr int kBands = 64;

  Vpr_ShuffleV2_iVector_fix() { PerfLogRpt trace("Vpr_ShuffleV2_iVector_fix"); }

  // Binds "ZUV_VPR_MLP" and the "ZUV_KEYWORD" lines; 0, or 90008 for a missing, null or mismatched model.
  int start(const ZUV_VPR_SET* sets, int count) override;

  int calculate_ivector(const CnnVectorShuffleFixRes& net, const VprLPCC& store, int first, int end,
                        float* out) override;

 private:
  // Checks the layer chain over 256 frames and gives the largest intermediate, in 32-bit words.
  static bool Plan(const CnnVectorShuffleFixRes& net, std::size_t* words);
  struct Walk;

  std::int8_t* A8() { return reinterpret_cast<std::int8_t*>(a_.data()); }
  std::int8_t* B8() { return reinterpret_cast<std::int8_t*>(b_.data()); }
  std::int8_t* S8() { return reinterpret_cast<std::int8_t*>(s_.data()); }
  std::int16_t* S16() { return reinterpret_cast<std::int16_t*>(s_.data()); }

  // Sums (32-bit, or 16-bit sign-extended) of layer l aligned to its bias bits, into dst.
  void AddBias(int l, const std::int32_t* sums, int channels, std::size_t n, int in_bits,
               std::int32_t* dst) const;
  void AddBias16(int l, const std::int16_t* sums, int channels, std::size_t n, int in_bits,
                 std::int32_t* dst) const;
  // Requantises channels x n aligned sums of layer l into 8-bit values at dst (dst may be the sums'
  // start); the last layer writes floats over the sums instead.
  void Requant(int l, std::int32_t* sums, int channels, std::size_t n, std::int8_t* dst) const;

  void UnitPure(int& r, int& h, int& w);
  void UnitDouble(int& r, int h, int w);
  void UnitSplit(int& r, int& h, int& w);
  void UnitDeconv(int& r, int& h, int& w);
  void UnitFullyConnect(int& r, int h, int w);

  const CnnVectorShuffleFixRes* net_ = nullptr;
  int channels_ = 0;
  int pools_ = 0;
  std::vector<std::int32_t> a_, b_, s_, t_;
};

}  // namespace ZUV
