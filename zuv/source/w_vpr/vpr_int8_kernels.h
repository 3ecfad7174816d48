// Integer kernels of the 8-bit speaker networks. Several sum products of 8-bit values in 16-bit lanes
// (wrapping or saturating) before widening; that grouping is part of their result and stated per kernel.
// Sums wider than 16 bits wrap modulo 2^32. No kernel allocates.
//
// Maps are channel-major (planes of frames x bands, bands contiguous) or position-major (per position the
// values of all channels). The 7 x 3 kernels read an already padded input and compute at stride 1:
// output (y, x) uses input rows y..y+6 and columns x..x+2.
#pragma once

#include <cstdint>

#include "zuv/include/vpr/vpr_shuffle_res.h"

namespace ZUV {

// Depthwise 7 x 3, weights [ch][row][col]. Output rows in pairs and columns in groups of eight take three
// group sums (kernel rows 0-2, 3-5, 6), each wrapped to 16 bits, widened and added; a last odd row and the
// columns past the last group of eight are exact.
void cnn_convdw3x7s1_8bit(const std::int8_t* in, const std::int8_t* w, int padded_bands, int padded_frames,
                          int out_bands, int out_frames, int channels, std::int32_t* out);

// Full 7 x 3 convolution of the layer's K input planes into N output planes, weights [out][in][row][col],
// with the depthwise kernel's grouping per input channel. Zeroes its output first.
void calc_neon_cnn_kernel3x7_8bit(const std::int8_t* in, const std::int8_t* w,
                                  const VprShuffleLayerShort& layer, int padded_bands, int padded_frames,
                                  int out_bands, int out_frames, std::int32_t* out);

// out[m][n] = sum_k in[m][k] w[n][k], position-major M x K in, M x N out, M = rows * cols, K and N from the
// layer. Weights packed: blocks of 8 outputs as K rows of 8, then the N mod 8 outputs as rows of K.
// Outputs of whole blocks wrap each run of eight products to 16 bits; the last K mod 8 products and the
// outputs past the last block are exact.
void calc_neon_cnn_kernel1x1_char_gemm(const std::int8_t* in, const std::int8_t* w, std::int32_t* out,
                                       const VprShuffleLayerShort& layer, int rows, int cols);

// Transposed 1 x 2 convolution: out[c][2p + t] = sum_k in[p][k] w[c][t][k] over whole groups of eight
// input channels (a remainder is ignored): eight lanes with saturating 16-bit adds, folded to four with
// saturation, summed in 32 bits and clamped to 16 bits.
void decov2x1_int8(const std::int8_t* in, const std::int8_t* w, std::int16_t* out, int positions,
                   int out_channels, int in_channels);

// Fully connected dot products, exact: out[n] = sum_k in[k] w[n][k] for the layer's N and K; the output's
// rows * cols * N values are zeroed first.
void calc_neon_cnn_kernel1x1_char_2(const std::int8_t* in, const std::int8_t* w,
                                    const VprShuffleLayerShort& layer, int rows, int cols, std::int32_t* out);

// Float layer over int8 weights: out[n] = bias[n] / 2^qb + sum_k fma(in[k], w[n][k] / 2^qw) in k order.
void calc_floatIn_charWeight_floatOut_add_bias(const float* in, const std::int8_t* w, int qw, int qb,
                                               const VprShuffleLayerShort& layer, float* out);

}  // namespace ZUV

namespace ZUV {

// ---- members of the family without a caller in the networks ----

// Depthwise 7 x 3 with every product widened: exact 32-bit sums.
void cnn_convdw3x7s1_8bit_sum_to_int(const std::int8_t* in, const std::int8_t* w, int padded_bands,
                                     int padded_frames, int out_bands, int out_frames, int channels,
                                     std::int32_t* out);
// The grouped matrix product for a layer record with 32-bit biases.
void calc_neon_cnn_kernel1x1_char_gemm(const std::int8_t* in, const std::int8_t* w, std::int32_t* out,
                                       const VprShuffleLayer<signed char, int>& layer, int rows, int cols);
// The matrix product with every product widened (exact).
void calc_neon_cnn_kernel1x1_char_gemm_sum_to_int(const std::int8_t* in, const std::int8_t* w,
                                                  std::int32_t* out,
                                                  const VprShuffleLayer<signed char, int>& layer, int rows,
                                                  int cols);
// 1 x 1 convolution of channel-major input (K planes of rows * cols) with weights [out][in], channel-major
// output; output channels and input channels go in pairs, so an odd last output stays 0 and an odd last
// input is not added. Zeroes its output first.
void calc_neon_cnn_kernel1x1_char(const std::int8_t* in, const std::int8_t* w, std::int32_t* out,
                                  const VprShuffleLayer<signed char, int>& layer, int rows, int cols);
// Dot products of output pairs, in eight saturating 16-bit lanes over whole groups of eight inputs (the
// lanes clamp at every step and their sum clamps once); output n of position p at out[n * positions + p].
// An odd last output stays 0. Zeroes its output first.
void calc_neon_fullconnect_char(const std::int8_t* in, const std::int8_t* w, std::int16_t* out,
                                const VprShuffleLayer<signed char, int>& layer, int positions);

}  // namespace ZUV
