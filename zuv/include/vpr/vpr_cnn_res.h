// In-memory records of the float convolutional speaker networks (network types 1 and 2), as the
// speaker-network loader builds them. Kernels run along frames (height) and bands (width). The arrays
// live in the resource's model block; every span gives the elements the model stores.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zuv/include/res_loader/res_object.h"
#include "zuv/include/vpr/vpr_shuffle_res.h"

namespace ZUV {

struct CnnFloatLayer {
  std::span<const float> weight;  // out_ch x (in_ch x kernel_h x kernel_w); the projection: w_rows x w_cols
  std::span<const float> bias;    // out_ch
  std::span<const float> bn_beta, bn_gamma, bn_mean, bn_var;  // out_ch each
  std::int32_t kernel_h = 3, kernel_w = 3;
  std::int32_t pad_h = 1, pad_w = 1;
  std::int32_t in_ch = 1, out_ch = 1;
  std::int32_t w_rows = 0, w_cols = 0;
};

// One keyword sub-network. Type 1: convolution layers, then the speaker layer (spk_cols rows of spk_rows
// weights) over 128 x 40 windows normalised position by position. Type 2: convolution layers, then a
// two-tap transposed projection (the last layer: w_rows = 2 x its out_ch rows of w_cols weights) averaged
// over time; mean and var hold one value a band; a gender head adds two rows of fc_in weights.
struct CnnVectorRes_Float {
  static constexpr int kMaxLayers = 8;
  CnnFloatLayer layers[kMaxLayers];
  std::int32_t fc_in = 0;
  std::span<const float> fc_weight, fc_bias;
  std::span<const float> mean, var;
  std::span<const float> factor;
  std::int32_t spk_rows = 0, spk_cols = -1;
  std::int32_t nlayers = 0;
  PldaRes plda;
};

using CnnFloatModel = CnnVectorVprRes<CnnVectorRes_Float>;

struct CnnFloatModelRes : ResObject, CnnFloatModel {
  int kind = 0;  // the loader's network type: 0 (network type 1) or 2 (network type 2)
  AlignedBlock block;
  std::vector<std::string> keywords;
};

inline const CnnFloatModelRes* AsCnnFloatModel(const void* res) {
  return dynamic_cast<const CnnFloatModelRes*>(static_cast<const ResObject*>(res));
}

}  // namespace ZUV

namespace ZUV {

// One layer (or pooling) record of the float ShuffleNet (network type 4). Height is frames, width bands.
struct ShuffleFloatLayer {
  std::uint8_t pool_after = 0;  // a pooling record follows the unit that ends with this layer
  std::uint8_t concat = 0;      // the next layer reads twice this layer's channels
  std::int32_t pad_w = 0, pad_h = 0;
  std::int32_t kernel_h = 1, kernel_w = 1;
  std::int32_t stride_h = 1, stride_w = 1;
  std::int32_t in_ch = 1, out_ch = 1;
  std::int32_t w_rows = 0, w_cols = 0;
  std::span<const float>
      weight;  // [out][in x kernel_h x kernel_w]; the transposed convolution [out][tap][in]
  std::span<const float> bias, bn_weight, bn_bias, bn_mean, bn_var;  // out_ch each
  char name[32] = {};
};

// 52 weighted layers (the first convolution, 48 layers of channel-doubling and split units, the
// transposed convolution and two fully connected layers), then the pooling records.
struct CnnVectorShuffleRes {
  static constexpr int kMaxRecords = 128;
  ShuffleFloatLayer layers[kMaxRecords];
  std::int32_t nlayers = 0;
  std::int32_t npool = 0;
  std::int32_t emb_dim = 0;
  std::span<const float> mean, var;  // 64 each; var is a multiplier
};

using ShuffleFloatModel = CnnVectorVprRes<CnnVectorShuffleRes>;

struct ShuffleFloatModelRes : ResObject, ShuffleFloatModel {
  AlignedBlock block;
  std::vector<std::string> keywords;
};

inline const ShuffleFloatModelRes* AsShuffleFloatModel(const void* res) {
  return dynamic_cast<const ShuffleFloatModelRes*>(static_cast<const ResObject*>(res));
}

}  // namespace ZUV
