// In-memory network models of the wake-up engine, built by the model loader and read by the acoustic
// and speaker networks. All tables of one model live in one 32-byte aligned block that the record owns;
// the spans below point into it and carry their element counts, so an evaluator can check a model
// against what it needs before it runs it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zuv/include/res_loader/res_object.h"

namespace ZUV {

// Base of every model record.
class ZuvMemResBase : public ResObject {
 public:
  virtual std::int32_t get_outdim() const = 0;   // number of output states
  virtual std::int32_t get_fea_dim() const = 0;  // input feature dimension
  // Values the network reads from each pushed feature frame: fea_dim, unless the model takes a window of
  // several blocks of fea_dim from one frame.
  virtual std::int32_t get_frame_width() const { return get_fea_dim(); }

  // The model block: every table of the record points into it.
  void set_block(AlignedBlock block) { block_ = std::move(block); }
  const std::uint8_t* block() const { return block_.get(); }

 private:
  AlignedBlock block_;
};

inline constexpr int kCnnMaxLayers = 300;

// One layer slot of a convolutional model. Flags say what follows the layer in the layer text. The _h
// geometry belongs to the feature axis, the _w geometry to the time axis.
template <typename W, typename B>
struct CnnLayer {
  std::uint8_t pool = 0;
  std::uint8_t sum = 0;
  std::uint8_t shuffle = 0;  // shuffle_index is valid
  std::uint8_t concate = 0;
  std::uint8_t relu = 0;
  std::uint8_t depthwise = 0;
  std::uint8_t prj = 0;
  std::uint8_t split = 0;
  std::uint8_t pad_h = 0;
  std::uint8_t pad_w = 0;
  std::uint8_t kernel_w = 1;
  std::uint8_t kernel_h = 1;
  std::uint8_t stride_w = 1;
  std::uint8_t stride_h = 1;
  std::uint8_t dilation_w = 1;
  std::uint8_t dilation_h = 1;
  std::uint8_t right_context = 1;  // right context (or dilation) along time
  std::int32_t in_channels = 1;
  std::int32_t num_output = 1;
  std::int32_t weight_rows = 0;  // run length of the weight variable (-1 when it is missing)
  std::int32_t weight_cols = 0;  // run count of the weight variable (-1 when it is missing)
  std::int32_t group = 1;
  std::int32_t slice_point = 0;  // channels routed into a split branch
  std::span<const W> weights;    // packed as stored; empty for the 16-bit entry layer of an 8-bit model
  std::span<const std::int16_t>
      wide_weights;         // the 16-bit weights of a layer named "conv0..." (8-bit models)
  std::span<const B> bias;  // one per output channel
  std::span<const std::int16_t> shuffle_index;  // destination channel per output channel, when shuffle is set
  std::string name;
};

// 8-bit convolutional and shuffle-unit networks ("MLP_RES_CNN_FIX", "MLP_RES_CNN_FIX_V2").
class CNNMemResFix : public ZuvMemResBase {
 public:
  enum class Kind { kCnnFix, kShuffleV2 };

  std::int32_t get_outdim() const override { return outdim; }
  std::int32_t get_fea_dim() const override { return fea_dim; }
  std::span<const std::int32_t> get_prior() const { return pri; }

  Kind kind = Kind::kShuffleV2;
  std::int32_t fea_dim = 0;            // run count of "mean"
  std::int32_t conv_num = 0;           // weighted layers, slots 0 .. conv_num-1
  std::int32_t prj_num = 0;            // projection layers, slots conv_num ..
  std::int32_t pool_num = 0;           // pooling layers, after the projections
  std::int32_t outdim = 0;             // run count of "pri"
  std::span<const std::int32_t> mean;  // feature mean
  std::span<const std::int32_t> var;   // feature scale, 13 fraction bits: ((x - mean) * var) >> 13
  std::span<const std::int32_t> pri;   // per-state prior term
  std::span<const std::int8_t> QBias;  // one per requantisation step, in execution order
  std::span<const std::int32_t> QWeight;
  std::span<const std::int32_t> QBiasOut;  // the plain 8-bit network only
  std::array<CnnLayer<std::int8_t, std::int32_t>, kCnnMaxLayers> layers{};
};

// Float convolutional and shuffle networks ("MLP_RES_CNN_FLOAT", "..._SHUFFLE_FLOAT", "..._FLOAT_V2").
class CNNMemResFloat : public ZuvMemResBase {
 public:
  enum class Kind { kCnn, kShuffle, kShuffleV2 };

  std::int32_t get_outdim() const override { return outdim; }
  std::int32_t get_fea_dim() const override { return fea_dim; }
  std::span<const float> get_prior() const { return pri; }

  Kind kind = Kind::kCnn;
  std::int32_t fea_dim = 0;
  std::int32_t conv_num = 0;
  std::int32_t prj_num = 0;
  std::int32_t pool_num = 0;
  std::int32_t in_planes = 0;  // stacked input planes (1 for the models the loader builds)
  std::int32_t outdim = 0;
  std::span<const float> mean;
  std::span<const float> var;
  std::span<const float> pri;  // added to the log-probabilities
  std::array<CnnLayer<float, float>, kCnnMaxLayers> layers{};
};

// The data of a model kept unparsed (the loader's raw-copy setting); no network can run on it.
class RawModelBlock : public ResObject {
 public:
  std::vector<std::uint8_t> bytes;
};

}  // namespace ZUV
