// In-memory record of the 8-bit fully convolutional speaker network (network type 3), as the
// speaker-network loader builds it. The arrays live in the resource's model block.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zuv/include/res_loader/res_object.h"
#include "zuv/include/vpr/vpr_shuffle_res.h"

namespace ZUV {

struct FullyFixLayer {
  // Layer 1: 16-bit weights in groups of 4 output channels (element (k, 4g + c) at [(g K + k) 4 + c]);
  // later convolutions: 8-bit in groups of 8 the same way; the last layer: w_rows rows of w_cols.
  std::span<const std::int16_t> weight16;
  std::span<const std::int8_t> weight8;
  std::span<const std::int32_t> bias;
  std::span<const float> bn_beta, bn_mean, bn_gamma;
  std::int32_t kernel_h = 3, kernel_w = 3, pad_h = 1, pad_w = 1;
  std::int32_t in_ch = 1, out_ch = 1, w_rows = 0, w_cols = 0;
  // An inner 3 x 3 layer's transformed kernels: four tables (one per transform column) of blocks of 8, 4
  // and 1 output channels, 32 x in_ch values a block.
  std::vector<std::vector<std::int16_t>> winograd;
};

using FixPair = std::pair<std::int32_t, std::int32_t>;

struct FullyCnnVectorFixRes {
  static constexpr int kMaxLayers = 8;
  FullyFixLayer layers[kMaxLayers];
  // Per layer: the weights' pair is (input exponent, product exponent), the bias's first value the
  // exponent of the biased sums.
  FixPair weights_q[kMaxLayers], bias_q[kMaxLayers], gamma_q[kMaxLayers], beta_q[kMaxLayers],
      bn_mean_q[kMaxLayers];
  FixPair mean_q{-1, -1}, var_q{-1, -1};
  std::int32_t fc_in = 0;
  std::span<const std::int32_t> mean, var;  // 40 each
  std::span<const std::int8_t> fc_weight;   // a head's classes x fc_in
  std::span<const std::int32_t> fc_bias;
  std::int32_t nlayers = 0;
  std::int32_t emb_dim = 0;
};

using FullyFixModel = CnnVectorVprRes<FullyCnnVectorFixRes>;

struct FullyFixModelRes : ResObject, FullyFixModel {
  AlignedBlock block;
  std::vector<std::string> keywords;
};

inline const FullyFixModelRes* AsFullyFixModel(const void* res) {
  return dynamic_cast<const FullyFixModelRes*>(static_cast<const ResObject*>(res));
}

// The F(2 x 2, 3 x 3) kernel transform of one layer's 8-bit 3 x 3 kernels ([out][in][3][3]): four tables
// appended to `tables`, each of B x 32 x inch values, B = outch / 8 + (outch % 8) / 4 + outch % 4.
void conv3x3s1_winograd23_transform_kernel_int8_neon(const std::int8_t* kernels,
                                                     std::vector<std::vector<std::int16_t>>& tables, int inch,
                                                     int outch);

}  // namespace ZUV
