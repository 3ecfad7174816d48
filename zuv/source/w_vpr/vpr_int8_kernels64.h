// Integer kernels of the 8-bit speaker network on 64-band features: channel-major images of int8 values
// (int16 for the first layer's input), channel-major 32-bit or 16-bit sums. Each reads the input and output
// channel counts K and N of its layer record. No kernel allocates.
#pragma once

#include <cstdint>

#include "zuv/include/vpr/vpr_shuffle_res.h"

namespace ZUV {

using VprShuffleLayerInt = VprShuffleLayer<signed char, int>;

// Fully connected: a * N * b outputs zeroed, then out[n] = sum_k in[k] w[n K + k] (low 32 bits).
void calc_neon_cnn_kernel1x1_char_2(const std::int8_t* in, const std::int8_t* w,
                                    const VprShuffleLayerInt& layer, int unused_width, int unused_height,
                                    int a, int b, std::int32_t* out);

// 1 x 1 convolution with saturating 16-bit sums over P = out_width * out_height positions; input planes
// lie in_width * in_height apart. The first P / 8 * 8 positions add every product with saturation; the
// last P mod 8 add the products of input channels k and k + 1 in 32 bits and saturate once per pair.
void calc_neon_cnn_kernel1x1_char(const std::int8_t* in, const std::int8_t* w,
                                  const VprShuffleLayerInt& layer, int in_width, int in_height, int out_width,
                                  int out_height, std::int16_t* out);

// Full 3 x 3 convolution at stride 1 of padded int16 planes, weights [n][k][3][3], wrapping 32-bit sums.
void calc_neon_cnn_kernel3x3_short(const std::int16_t* in, const std::int16_t* w,
                                   const VprShuffleLayerInt& layer, int padded_width, int padded_height,
                                   int out_width, int out_height, std::int32_t* out);

// Depthwise 3 x 3 at stride 1 of padded int8 planes, weights [c][3][3], 32-bit sums.
void cnn_convdw3x3s1_8bit(const std::int8_t* in, const std::int8_t* w, unsigned padded_width,
                          unsigned padded_height, unsigned out_width, unsigned out_height, unsigned channels,
                          std::int32_t* out);

// Zero-padded copy of a stack of channels: planes of (height + 2 pad_h) x (width + 2 pad_w).
void do_padding(const std::int8_t* in, std::int8_t* out, int height, int width, int channels, int pad_h,
                int pad_w);

}  // namespace ZUV
