// In-memory records of the 8-bit speaker and head networks (network type 6): what the speaker-network
// loader builds and the voiceprint module reads. The records never own their arrays; the resource that
// built them does, and it outlives every network bound to it.
//
// Fixed point: a value with q fraction bits stands for the integer divided by 2^q. Per layer r the model
// gives QBias[r] (bias bits), QWeight[r] (weight bits) and QOut[r] (output bits); Qfc[0] and Qfc[1] are
// the bits of the pooled statistics and of the first fully connected layer's output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zuv/include/res_loader/res_object.h"

namespace ZUV {

// PLDA back end of one sub-network: six float arrays, all null when the model has none.
struct PldaRes {
  const float* mat0 = nullptr;
  const float* pldamean = nullptr;  // D
  const float* mu = nullptr;        // D
  const float* P = nullptr;         // D x D
  const float* Q = nullptr;         // D x D
  const float* vv = nullptr;        // D x D
  std::int32_t dim = 0;             // D, which the loader checked the arrays against
};

// One layer (or pooling) record. For a pooling record the kernel sizes equal the strides.
template <typename W, typename B>
struct VprShuffleLayer {
  // flags[0]: a max pooling follows the unit ending with this layer; flags[1] (64-band network): the
  // layer's output is joined with its unit's input, so the next layer takes twice its outputs.
  std::uint8_t flags[4] = {0, 0, 0, 0};
  std::int32_t pad_frames = 0;
  std::int32_t pad_bands = 0;
  std::int32_t kernel_bands = 0;
  std::int32_t kernel_frames = 0;
  std::int32_t stride_bands = 1;
  std::int32_t stride_frames = 1;
  std::int32_t in_channels = 0;
  std::int32_t out_channels = 0;
  std::int32_t w_rows = 0;  // the weights' run count and run length as stored
  std::int32_t w_cols = 0;
  std::int32_t scale_kind = 0;  // 8 when the layer carries a "_gamma" scale
  // 1 x 1 layers: blocks of 8 outputs, each input-major rows of 8 weights, then the last N mod 8 outputs
  // as plain rows. 7 x 3 layers: [out][in][frame row 0..6][band col 0..2]; depthwise: [ch][row][col];
  // transposed convolution: [out][tap 0..1][in]; fully connected: [out][in].
  const W* weight = nullptr;
  const B* bias = nullptr;          // one per output channel
  const float* bn_scale = nullptr;  // heads' first fully connected layer
  const float* bn_shift = nullptr;
  // The batch normalisation's moving statistics (folded into bn_scale and bn_shift, kept as stored) and
  // the layer's "_gamma" scale; the 64-band network only.
  const float* bn_mean = nullptr;
  const float* bn_var = nullptr;
  const float* gamma = nullptr;
  char name[32] = {};
};

using VprShuffleLayerShort = VprShuffleLayer<signed char, short>;

// One sub-network of network type 6: 52 layers, then the pooling records.
struct CnnVectorShuffleFixRes_Short {
  static constexpr int kMaxRecords = 128;
  static constexpr int kBands = 40;
  VprShuffleLayerShort layers[kMaxRecords];
  std::int32_t layer_count = 0;
  std::int32_t pool_count = 0;
  std::int32_t out_size = 0;           // embedding width, or the class count of a head
  const std::int32_t* mean = nullptr;  // kBands values
  const std::int32_t* var = nullptr;   // kBands values
  std::int32_t layer_count2 = 0;
  const std::uint8_t* QBias = nullptr;    // one per layer
  const std::int32_t* QWeight = nullptr;  // one per layer
  const std::uint8_t* QOut = nullptr;     // one per layer
  const std::uint8_t* Qfc = nullptr;      // two
  PldaRes plda;
};

// A model: up to five keyword-specific sub-networks. A head (age or gender) uses its first only.
template <typename Sub>
struct CnnVectorVprRes {
  static constexpr int kMaxSubnets = 5;
  Sub subnets[kMaxSubnets];
  const char* keyword[kMaxSubnets] = {};
  float thresh[kMaxSubnets] = {};
  std::int32_t subnet_count = 0;
};

using ShuffleFixModel = CnnVectorVprRes<CnnVectorShuffleFixRes_Short>;

// A loaded 8-bit ShuffleNet model as the resource manager holds it: the record, the block its arrays live
// in and its keyword texts.
struct ShuffleFixModelRes : ResObject, ShuffleFixModel {
  AlignedBlock block;
  std::vector<std::string> keywords;
};

// The model behind a voiceprint resource entry, or null when the entry holds something else.
inline const ShuffleFixModel* AsShuffleFixModel(const void* res) {
  return dynamic_cast<const ShuffleFixModelRes*>(static_cast<const ResObject*>(res));
}

}  // namespace ZUV

namespace ZUV {

// One sub-network of network type 5: the 8-bit ShuffleNet over 64 bands, 52 layers then the pooling
// records. Layer 0 has 16-bit weights ([out][in][3][3]); later layers 8-bit weights ([out][in] for 1 x 1
// and fully connected layers, [ch][3][3] depthwise, [out][tap][in] for the transposed convolution), 32-bit
// biases in the layer's QBias bits and a folded batch normalisation (bn_scale, bn_shift).
struct CnnVectorShuffleFixRes {
  static constexpr int kMaxRecords = 128;
  static constexpr int kBands = 64;
  VprShuffleLayer<signed char, int> layers[kMaxRecords];
  const std::int16_t* first_weights = nullptr;
  std::int32_t nlayers = 0;
  std::int32_t npool = 0;
  std::int32_t emb_dim = 0;
  const std::int32_t* mean = nullptr;     // kBands values
  const std::int32_t* var = nullptr;      // kBands values, a multiplier
  const std::uint8_t* qbias = nullptr;    // one per layer
  const std::int32_t* qweight = nullptr;  // one per layer
  const std::uint8_t* qout = nullptr;     // one per layer, as stored
  const std::uint8_t* qfc = nullptr;      // two, as stored
  PldaRes plda;
};

using ShuffleFix64Model = CnnVectorVprRes<CnnVectorShuffleFixRes>;

struct ShuffleFix64ModelRes : ResObject, ShuffleFix64Model {
  AlignedBlock block;
  std::vector<std::string> keywords;
};

inline const ShuffleFix64ModelRes* AsShuffleFix64Model(const void* res) {
  return dynamic_cast<const ShuffleFix64ModelRes*>(static_cast<const ResObject*>(res));
}

}  // namespace ZUV
