// In-memory fully connected acoustic models: a float one and one with a 16-bit first layer and 8-bit
// further layers. Layer i reads the padded output of layer i - 1; each weight matrix holds out_dim runs of
// in_dim weights (one run per output unit, the padding zero).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "zuv/include/res_loader/mem_res.h"

namespace ZUV {

inline constexpr int kDnnFloatMaxLayers = 16;
inline constexpr int kDnnFixMaxLayers = 8;

class DNNMemResZuv : public ZuvMemResBase {
 public:
  std::int32_t get_outdim() const override { return outdim; }
  std::int32_t get_fea_dim() const override { return fea_dim; }
  std::int32_t get_frame_width() const override { return frame_blocks() * fea_dim; }
  // Blocks of fea_dim values the first layer takes from each frame (the rest of its input is zero).
  std::int32_t frame_blocks() const { return fea_dim > 0 ? input_width / fea_dim : 0; }
  std::span<const float> get_prior() const { return pri; }

  std::array<std::span<const float>, kDnnFloatMaxLayers> bias{};
  std::array<std::span<const float>, kDnnFloatMaxLayers> weights{};
  std::array<std::int32_t, kDnnFloatMaxLayers> in_dim{};   // padded input width
  std::array<std::int32_t, kDnnFloatMaxLayers> out_dim{};  // padded output width
  std::int32_t input_width = 0;                            // unpadded input width of the first layer
  std::span<const float> mean, pri, var;
  std::int32_t fea_dim = -1, outdim = -1, nlayers = -1;
};

using QPair = std::pair<std::int32_t, std::int32_t>;

class DNNMemResZuvFix : public ZuvMemResBase {
 public:
  std::int32_t get_outdim() const override { return outdim; }
  std::int32_t get_fea_dim() const override { return fea_dim; }
  std::int32_t get_frame_width() const override { return frame_blocks() * fea_dim; }
  std::int32_t frame_blocks() const { return fea_dim > 0 ? input_width / fea_dim : 0; }
  std::span<const std::int16_t> get_prior() const { return pri; }

  std::array<std::span<const std::int16_t>, kDnnFixMaxLayers> bias{};
  std::span<const std::int16_t> weights12;                               // first layer
  std::array<std::span<const std::int8_t>, kDnnFixMaxLayers> weights{};  // layers 2 and up (entry 0 empty)
  std::array<std::int32_t, kDnnFixMaxLayers> in_dim{};
  std::array<std::int32_t, kDnnFixMaxLayers> out_dim{};
  std::int32_t input_width = 0;
  std::array<QPair, kDnnFixMaxLayers> weights_q{};
  std::array<QPair, kDnnFixMaxLayers> bias_q{};
  QPair mean_q{-1, -1}, var_q{-1, -1}, pri_q{-1, -1};
  std::span<const std::int16_t> mean, pri, var;
  std::int32_t fea_dim = -1, outdim = -1, nlayers = -1;
};

// Sparse weights: per output unit an index stream of position steps ending in a 4-byte group whose first
// byte is 255, and the nonzero weights in the same order. The first layer takes groups of four 16-bit
// weights, the further layers one 8-bit weight per step.
inline constexpr int kDnnSparseMaxLayers = 16;

class DNNMemResZuvSparseFix : public ZuvMemResBase {
 public:
  std::int32_t get_outdim() const override { return outdim; }
  std::int32_t get_fea_dim() const override { return fea_dim; }
  std::int32_t get_frame_width() const override { return nwinsize * fea_dim; }
  std::span<const std::int16_t> get_prior() const { return pri; }

  std::array<std::span<const std::int32_t>, kDnnSparseMaxLayers> bias{};
  std::span<const std::int16_t> weights12;
  std::array<std::span<const std::int8_t>, kDnnSparseMaxLayers> weights{};  // entry 0 empty
  std::array<std::span<const std::uint8_t>, kDnnSparseMaxLayers> index{};
  std::array<std::int32_t, kDnnSparseMaxLayers> layer_dim{};  // output units per layer
  std::array<QPair, kDnnSparseMaxLayers> weights_q{};
  std::array<QPair, kDnnSparseMaxLayers> bias_q{};
  QPair mean_q{-1, -1}, var_q{-1, -1}, pri_q{-1, -1};
  std::span<const std::int32_t> mean, var;
  std::span<const std::int16_t> pri;
  std::int32_t nwinsize = 0;  // blocks of fea_dim values read from each frame
  std::int32_t fea_dim = -1, outdim = -1, nlayers = -1;
};

}  // namespace ZUV
