// Seeded random models of the 8-bit speaker network, and a plain evaluation of them written straight from
// the arithmetic the network defines (channel-major maps, no packing, no transposes), to compare against.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "zuv/include/vpr/vpr_shuffle_res.h"

namespace vpr_test {

struct Options {
  std::uint32_t seed = 1;
  int first_channels = 8;
  int out_size = 16;  // embedding width or class count
  bool head = false;
  int weight_range = 20;  // |weights| up to this; 127 makes the 16-bit groups wrap
  int fc_bias = 0;  // added to every bias of the last layer (very negative: every logit below the table)
};

// The model and every array it points to.
struct Model {
  std::unique_ptr<ZUV::ShuffleFixModelRes> res = std::make_unique<ZUV::ShuffleFixModelRes>();
  std::vector<std::vector<std::int8_t>> w8;  // logical [out][in] orders, before packing
  std::vector<std::vector<std::int8_t>> packed;
  std::vector<std::vector<short>> bias;
  std::vector<std::vector<float>> bn;
  std::vector<std::int32_t> mean, var;
  std::vector<std::uint8_t> qbias, qout, qfc;
  std::vector<std::int32_t> qweight;
  std::vector<std::int8_t> logical[52];  // logical weights per layer
};

std::unique_ptr<Model> MakeModel(const Options& o);

// Reference pass over frames (each 40 int32 values) of sub-network 0; `wrap` false sums every product
// exactly, which shows whether a model's 16-bit groups overflow.
std::vector<float> Reference(const Model& m, const std::vector<std::vector<std::int32_t>>& frames, bool head,
                             int padding_frames, bool wrap = true);

}  // namespace vpr_test

namespace vpr_test {

// The model as a stored "ZUV_VPR_MLP" resource (packed and scrambled), keyword "computer".
std::vector<std::uint8_t> PackedFile(const Model& m);

}  // namespace vpr_test
