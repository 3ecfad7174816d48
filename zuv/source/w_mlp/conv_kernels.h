// Integer product kernels of the 8-bit shuffle network. Each produces raw 32-bit or 16-bit sums; the
// requantising steps narrow them. Results are part of the behaviour, including where a 16-bit partial sum
// wraps or saturates, so every vector form computes exactly what the plain definition below says.
//
// Layouts: planar = channel, row, column; interleaved = row, column, channel; position-major = position,
// channel. Rows are time, columns features.
#pragma once

#include <cstdint>

namespace ZUV {

// C[m][n] = sum_k A[m][k] * B[k][n] for M x K int8 A (row-major) and B packed by blocks of 8 columns:
// block j holds K groups of 8 weights (input k for columns 8j..8j+7), then the N mod 8 last columns follow,
// K weights each. Columns in whole blocks sum each run of 8 products modulo 2^16 before adding it to the
// 32-bit total ("L16"); the last K mod 8 inputs and the last N mod 8 columns add exactly. ldc is C's row
// stride.
void asm_neon_sgemm_lowbit(const std::int8_t* A, const std::int8_t* B, std::int32_t* C, int M, int N, int K,
                           int ldc);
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

}  // namespace ZUV
