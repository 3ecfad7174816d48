// The numeric floor of the network runtime: quantisation to 8 bits, 8-bit and float products, bias and
// regrouping of 32-bit sums, and the element-wise loops. Kernels own no memory and keep no state; every
// kernel computes every element of its length.
//
// Scales are multipliers: the 8-bit code of v under scale s is about v * s. Rounding rules:
//   floor: q = floor(fma(v, s, 0.5));
//   away:  q = trunc(v * s + (v * s > 0 ? 0.5 : -0.5));
// then saturated to [-128, 127] or wrapped to the low 8 bits, as each kernel says. Integer sums wrap in 32
// bits. Grouped layout [g][n][K/g], interleaved layout [n][K]. A product of A [M][K] with B [N][K] is
// C[i][j] = sum_k A[i][k] * B[j][k].
//
// Packed 8-row layout: per group, each full block of 8 consecutive weight rows is stored column by column,
// so that one step reads 8 consecutive values per column; rows after the last full block stay in row order
// behind the blocks. Float blocks hold W[8b + 0..7][k] for k = 0 .. K - 1. 8-bit blocks take the columns in
// pairs, row by row (W[8b + r][k], W[8b + r][k + 1] for r = 0..7, 16 bytes), with an odd last column
// as 8 bytes: the exact 16-bit pair product of both targets reads them as they lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qel::nn {

// ---- floats to 8-bit codes ----
// Floor rounding, saturation.
void float32_to_int8_normal(const float* src, std::int8_t* dst, float scale, std::size_t n);
// Grouped form: src [rows][K] to dst [g][rows][K/g].
void float32_to_int8_normal(const float* src, std::int8_t* dst, std::size_t rows, std::size_t K,
                            std::size_t g, float scale);
inline void float32_to_int8(const float* src, std::int8_t* dst, float scale, std::size_t n) {
  float32_to_int8_normal(src, dst, scale, n);
}
inline void float32_to_int8(const float* src, std::int8_t* dst, std::size_t rows, std::size_t K,
                            std::size_t g, float scale) {
  float32_to_int8_normal(src, dst, rows, K, g, scale);
}
// Away rounding, wrapping to 8 bits.
void Float32_To_Int8(std::int8_t* dst, const float* src, std::size_t n, float scale);
// Away rounding, saturation.
void Float32_To_Int8_Clip(std::int8_t* dst, const float* src, std::size_t n, float scale);
// Away rounding, wrapping; src [rows][K] to dst [g][rows][K/g].
void Float32_To_Int8_M(std::int8_t* dst, const float* src, std::size_t K, std::size_t g, std::size_t rows,
                       float scale);

// ---- 32-bit sums back to floats ----
// q = clamp(floor(fma(sum, s_out / s_in, 0.5)), -128, 127); dst = q / s_out (as q * (1 / s_out)).
// dst may alias sums.
void dequan_normal(const std::int32_t* sums, float* dst, float s_in, float s_out, std::size_t n);
// sum >>= shift (written back), clamped to 8 bits, times 1 / scale. A negative shift writes nothing.
void dequan(std::int32_t* sums, float* dst, int shift, float scale, std::size_t n);
// v = clamp(floor(fma(v, scale, 0.5)), -128, 127) / scale, in place.
void fix_output(float* v, float scale, std::size_t n);
// Fixed-point sigmoid: input codes under s_in, output an unsigned 8-bit level of step 1 / s_out.
void sigmoid_fix(float* v, float s_in, float s_out, std::size_t n);
// sum >>= shift (written back), saturated to 16 bits.
void int32_to_int16(std::int32_t* sums, std::int16_t* dst, int shift, std::size_t n);
// In place over one buffer: v = float(sum) * scale (+ bias[i], fused, with the flag).
void Int32_To_Float32(float* dst, const std::int32_t* sums, const float* bias, std::size_t n, float scale,
                      bool has_bias);
// In place: t = float(sum (+ bias[i])) * s1, away rounding, clamped to 8 bits, times s2.
void Int32_To_Float32_FIX(float* dst, const std::int32_t* sums, const std::int32_t* bias, std::size_t n,
                          float s1, float s2, bool has_bias);
// dst [rows][g * m] = float(sums [g][rows][m]) * scale (+ bias, fused).
void Int32_To_Float32_M(float* dst, const std::int32_t* sums, const float* bias, std::size_t m, std::size_t g,
                        std::size_t rows, float scale, bool has_bias);

// ---- bias and regrouping of sums ----
// dst [rows][g * m] = sums [g][rows][m] + bias (wrapping); a null bias copies.
void int32_add_bias32(const std::int32_t* sums, std::int32_t* dst, std::size_t rows, std::size_t m,
                      std::size_t g, const std::int32_t* bias);
// dst = sat16(sums >> shift) + bias16 (sums written back shifted), regrouped as above.
void int32_add_bias16(std::int32_t* sums, std::int32_t* dst, std::size_t rows, std::size_t m, std::size_t g,
                      const std::int16_t* bias, int shift);
// dst [g][rows][K/g] from src [rows][K].
void Float32_To_Float32_M(float* dst, const float* src, std::size_t K, std::size_t g, std::size_t rows);
// dst [rows][g * m] from src [g][rows][m] (+ bias).
void Float32_To_Float32_M1(float* dst, const float* src, const float* bias, std::size_t m, std::size_t g,
                           std::size_t rows, bool has_bias);

// ---- element-wise ----
void vec_add(const float* a, const float* b, float* dst, std::size_t n);
// dst = float(a + b) * (1 / scale).
void vec_add(const std::int32_t* a, const std::int32_t* b, float* dst, float scale, std::size_t n);
// acc += a * b, fused.
void vec_mul_add(const float* a, const float* b, float* acc, std::size_t n);
// acc += a * b, exact products, wrapping sums.
void vec_mul_add_int8(const std::int8_t* a, const std::int8_t* b, std::int32_t* acc, std::size_t n);
// acc += a[r] * b[r] for r = 0 .. rows - 1: the sums of `rows` calls of vec_mul_add_int8, with acc kept in
// registers across the rows.
void vec_mul_add_int8_rows(const std::int8_t* const* a, const std::int8_t* const* b, std::size_t rows,
                           std::int32_t* acc, std::size_t n);
// v = 1 / (exp(-v) + 1).
void vec_sigmoid(float* v, std::size_t n);
void max_neon(float* v, std::size_t n, float floor_value);
inline void relu_quan(float* v, std::size_t n) { max_neon(v, n, 0.0f); }
// v = min(max(v, low), high).
void clip_data(float* v, std::size_t n, float low, float high);
namespace mem {
// Copies n floats front to back: right for overlapping buffers whose destination lies before the source.
void memmove_f(float* dst, const float* src, std::size_t n);
}  // namespace mem
void matrix_trans_float(float* dst, const float* src, std::size_t rows, std::size_t cols);
void matrix_trans_int8(std::int8_t* dst, const std::int8_t* src, std::size_t rows, std::size_t cols);

// ---- products ----
// Float product: per element, four lane sums over whole groups of 4 along K (fused), the rest summed apart
// in K order; ((l0 + l1) + l2) + l3 + rest.
void mat_mul(const float* A, const float* B, float* C, std::size_t M, std::size_t N, std::size_t K);
void mat_mul(const std::int8_t* A, const std::int8_t* B, std::int32_t* C, std::size_t M, std::size_t N,
             std::size_t K);
// B in the packed 8-row layout (one group of N rows); `narrow` when pack_data_int8_8N found no weight of
// -128, which lets a faster product run on x86 (the results are the same).
void linalg_gemm_w_packed(std::size_t M, std::size_t N, std::size_t K, const std::int8_t* A,
                          const std::int8_t* B, std::int32_t* C, bool narrow = false);
// Float form: every element a fused sum in K order.
void linalg_gemm_w_packed_float(std::size_t M, std::size_t N, std::size_t K, const float* A, const float* B,
                                float* C);
// Packs each group's rows in blocks of 8 (N / g a multiple of 8 is packed whole; the last rows of a group
// stay plain): column quad q of a block is 32 bytes, row r's four weights at 4 r; the last K mod 4 columns
// follow, 8 bytes each (row r at r). Returns true when no weight is -128.
bool pack_data_int8_8N(std::int8_t* w, std::size_t K, std::size_t N, std::size_t g);
void pack_data_float32_8N(float* w, std::size_t K, std::size_t N, std::size_t g);
// Grouped 8-bit product of one row of codes (weights [m][K/g]), then Int32_To_Float32_FIX into dst. Any
// K/g and m/g (the sums are computed for every row).
void group_cnn_8_8(const std::int8_t* codes, const std::int8_t* weight, const std::int32_t* bias,
                   std::size_t K, std::size_t m, std::size_t g, bool has_bias, float* dst, float s1,
                   float s2);

// floor(log2 x) for 0 < x < 1 on a 15-bit grid: t = trunc(x * 32768); -16 when t is 0, else bitlen(t) - 16.
int log2f(float x);
// floor(log2 r): log2f below 1, the bit length of the integer part minus one from 1 on.
int FloorLog2(float r);
// A quantisation scale: a positive finite multiplier.
bool IsScale(float s);
// The arithmetic right shift -FloorLog2(to / from), 0 to 16, that takes a sum under the scale `from` to
// about the scale `to`. Nothing unless both are scales and to / from < 2 (a larger ratio needs a left shift).
std::optional<int> RightShift(float to, float from);

}  // namespace qel::nn
