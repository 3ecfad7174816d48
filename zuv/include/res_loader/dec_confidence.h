// The 8-bit false-wake-up network that a keyword resource may carry: a few fully connected layers over
// the condensed scores of a candidate wake-up, with the keywords it judges and its decision threshold.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "zuv/include/res_loader/mem_res.h"

namespace ZUV {

class DNNMemResDecConfidenceFix final : public ZuvMemResBase {
 public:
  static constexpr int kMaxLayers = 8;
  static constexpr int kMaxKeywords = 8;

  std::int32_t get_outdim() const override { return 0; }
  std::int32_t get_fea_dim() const override { return 0; }

  std::int32_t nlayers = 0;
  std::array<std::vector<std::int8_t>, kMaxLayers> weights;  // layer_dim[i] rows of the layer's inputs
  std::array<std::vector<std::int32_t>, kMaxLayers> bias;    // layer_dim[i] values
  std::array<std::int32_t, kMaxLayers> layer_dim{};
  std::array<std::array<std::int32_t, 2>, kMaxLayers> shift{};  // (p, q) of each layer
  std::array<std::int32_t, kMaxLayers> act_shift{};             // activation shift of each hidden layer
  std::array<std::int32_t, 4> norm_shift{};                     // input normalisation shifts
  std::int32_t in_shift = 0;
  std::vector<std::int32_t> mean;  // one per network input
  std::vector<std::int32_t> var;   // scale, one per network input
  float thresh = 0.0f;
  std::int32_t keyword_num = 0;
  std::array<std::array<char, 32>, kMaxKeywords> keyword{};
};

}  // namespace ZUV
