// The false-wake-up networks that a keyword resource may carry: a few fully connected layers over the
// condensed scores of a candidate wake-up. The 8-bit one lists the keywords it judges and its decision
// threshold; the float one has neither, so it is held with its keyword net but judges no wake-up.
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

// The float network: layer l maps layer_dim[l - 1] inputs (the network input for l = 0) to layer_dim[l]
// outputs; every layer but the last has its normalisation (empty when the model leaves it out).
class DNNMemResDecConfidence final : public ZuvMemResBase {
 public:
  static constexpr int kMaxLayers = 8;

  std::int32_t get_outdim() const override { return 0; }
  std::int32_t get_fea_dim() const override { return 0; }

  std::int32_t nlayers = 0;
  std::array<std::vector<float>, kMaxLayers> weights;           // "weights" L (L + 1), as stored
  std::array<std::vector<float>, kMaxLayers> bias;              // "bias" (L + 1)
  std::array<std::vector<float>, kMaxLayers> mean;              // "mean" L (L + 1)
  std::array<std::vector<float>, kMaxLayers> var;               // "var" L (L + 1)
  std::array<std::vector<float>, kMaxLayers> afternormweights;  // "afternormweights" L (L + 1)
  std::array<std::vector<float>, kMaxLayers> afternormbias;     // "afternormbias" (L + 1)
  std::array<std::int32_t, kMaxLayers> layer_dim{};
};

}  // namespace ZUV
