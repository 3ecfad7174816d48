// Integer product kernels of the 8-bit shuffle network. Each produces raw 32-bit or 16-bit sums; the
// requantising steps narrow them. Results are part of the behaviour, including where a 16-bit partial sum
// wraps or saturates, so every vector form computes exactly what the plain definition below says.
//
// Layouts: planar = channel, row, column; interleaved = row, column, channel; position-major = position,
// channel. Rows are time, columns features.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZUV {

// C[m][n] = sum_k A[m][k] * B[k][n] for M x K int8 A (row-major) and B packed by blocks of 8 columns:
// block j holds K groups of 8 weights (input k for columns 8j..8j+7), then the N mod 8 last columns follow,
// K weights each. Columns in whole blocks sum each run of 8 products modulo 2^16 before adding it to the
// 32-bit total ("L16"); the last K mod 8 inputs and the last N mod 8 columns add exactly. ldc is C's row
// stride.
void asm_neon_sgemm_lowbit(const std::int8_t* A, const std::int8_t* B, std::int32_t* C, int M, int N, int K,
                           int ldc);
// Values of B's prepared form for asm_neon_sgemm_lowbit (0 where the product reads B as it stands), and the
// form itself, made once when the weights are loaded so that a call does not redo it.
std::size_t lowbit_prepared_size(int N, int K);
void prepare_lowbit_weights(const std::int8_t* B, int N, int K, std::int16_t* prepared);
// The product with B's prepared form for the same B, N and K (null when its size is 0); same results.
void asm_neon_sgemm_lowbit(const std::int8_t* A, const std::int8_t* B, const std::int16_t* prepared,
                           std::int32_t* C, int M, int N, int K, int ldc);
// The same product with every column summed exactly.
void asm_neon_sgemm_lowbit_sum_to_int(const std::int8_t* A, const std::int8_t* B, std::int32_t* C, int M,
                                      int N, int K, int ldc);

// Depthwise k_rows x k_cols window over interleaved int8 (rows x L x C), weights [tap row][tap col][C],
// exact int32 interleaved output. Output rows run while the window fits; channels_done limits the channels
// computed (the 5-tap kernels compute only whole blocks of 8).
void depthwise_conv(const std::int8_t* in, int rows, int L, int C, const std::int8_t* w, int k_rows,
                    int k_cols, int stride_rows, int stride_cols, std::int32_t* out, int out_rows,
                    int out_cols, int channels_done);
inline void calc_neon_cnn_depwise_kernel3x3_char_int(const std::int8_t* in, int rows, int L, int C,
                                                     const std::int8_t* w, int stride_rows, int stride_cols,
                                                     std::int32_t* out, int out_rows, int out_cols) {
  depthwise_conv(in, rows, L, C, w, 3, 3, stride_rows, stride_cols, out, out_rows, out_cols, C);
}
inline void depwise5x5_s1_v5(const std::int8_t* in, int rows, int L, int C, const std::int8_t* w,
                             std::int32_t* out, int out_rows, int out_cols) {
  depthwise_conv(in, rows, L, C, w, 5, 5, 1, 1, out, out_rows, out_cols, C / 8 * 8);
}

// Full 3 x 3 convolution of planar int16 (in_ch x rows x cols, padding columns included) with int16 weights
// [out][in][3][3], exact planar int32 output of out_rows x out_cols.
void calc_neon_cnn_kernel3x3_short(const std::int16_t* in, int in_ch, int rows, int cols,
                                   const std::int16_t* w, int out_ch, std::int32_t* out, int out_rows,
                                   int out_cols);

// Whole-vector products (the fully connected exit): out[n] = sum over j < 4 of sat32(s_j + s_(j+4)) with
// s_j = sum over blocks b < K/8 of x[8b + j] * w[n][8b + j]; the last K mod 8 inputs do not contribute.
void matrix_mul_tmatrix_1x3_fix_neon(const std::int8_t* x, const std::int8_t* w, std::int32_t* out, int K,
                                     int N);
// out[n] = the 16-bit saturating sum of x[k] * w(k, n) in input order, weights packed by 32 outputs:
// [block][8-output slice][K][8].
void matrix_mul_tmatrix_fix_neon(const std::int8_t* x, const std::int8_t* w, std::int16_t* out, int K, int N);

// ---- the members of the family that the 8-bit layer and multi-channel executors use ----

// Depthwise 3 x 3 with int16 output: per channel the first two products add exactly and clamp to 16 bits,
// each further product (tap order, row by row) adds with clamping; channels beyond the last block of 8 sum
// exactly and clamp once.
void calc_neon_cnn_depwise_kernel3x3_char_2(const std::int8_t* in, int rows, int L, int C,
                                            const std::int8_t* w, int stride_rows, int stride_cols,
                                            std::int16_t* out, int out_rows, int out_cols);
// Depthwise 5 x 5 with the given strides: rows and columns run while the window's first row or column is
// below rows - 4 or L - 4; only whole blocks of 8 channels are computed. Returns the output rows and columns.
void depwise5x5_s2_v5(const std::int8_t* in, int rows, int L, int C, const std::int8_t* w, int stride_rows,
                      int stride_cols, std::int32_t* out, int& out_rows, int& out_cols);
// Depthwise 5 rows x 3 columns, stride 1, exact; whole blocks of 8 channels only.
void depwise5x3_s1_v5(const std::int8_t* in, int rows, int L, int C, const std::int8_t* w, std::int32_t* out,
                      int out_rows, int out_cols);
// Pointwise on planar int8 (in_ch x positions), weights [out][in], planar int16 output, 16-bit saturating
// sums in input-channel order.
void calc_neon_cnn_kernel1x1_char(const std::int8_t* in, int in_ch, int positions, const std::int8_t* w,
                                  int out_ch, std::int16_t* out);
// Pointwise on exactly 8 positions (position-major int8, 8 x K), weights packed per 8 outputs
// ([block][in][8]); 8 rows of N int16 (N a multiple of 8), 16-bit saturating sums in input order.
void calc_neon_cnn_kernel1x1_short_out(const std::int8_t* in, int K, const std::int8_t* w, int N,
                                       std::int16_t* out);
// 2 x 2 convolution with stride 2 and no padding of planar int8 (in_ch x rows x cols), weights
// [out][in][tap] with tap = 2 * row offset + column offset, planar int16 output; 16-bit saturating sums over
// channel, then tap. Output positions are computed in blocks of 8: a remainder prints an error and stays
// unwritten.
void calc_neon_cnn_kernel2x2_char_general_2(const std::int8_t* in, int in_ch, int rows, int cols,
                                            const std::int8_t* w, int out_ch, std::int16_t* out);
// Grouped pointwise on position-major int8: `groups` groups of g = channels / groups inputs and outputs,
// weights [group][out][in]; each pair of products of channels k, k + 1 adds exactly, clamps to 16 bits and
// joins the 16-bit accumulator with clamping. Group sizes that are not a multiple of 4 are refused (printed).
void calc_neon_cnn_group_kernel1x1_char(const std::int8_t* in, int positions, int channels, int groups,
                                        const std::int8_t* w, std::int16_t* out);
// out[n] = the low 16 bits of the exact sum of x[k] * w[n][k] (weights [N][K] row-major).
void deconv2x1_fix_neon(const std::int8_t* x, const std::int8_t* w, std::int16_t* out, int K, int N);

}  // namespace ZUV
