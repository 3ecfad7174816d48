// Integer log-softmax support: the table-driven log-add of two log-domain values, the log-softmax over the
// frame-interleaved outputs of the sparse network, and the sparse 16-bit product of its first layer.
// Log domain: int32 in units of 1/1024; kLogZero stands for the logarithm of zero.
#pragma once

#include <cstdint>
#include <span>

namespace ZUV {

inline constexpr std::int32_t kLogZero = -2013265920;  // 0x88000000

// Corrections 1024 * ln(1 + e^-d) for the two table spacings (d in steps of 1/64 and 1/128 of a unit).
std::span<const std::int32_t, 16> LaddTableDnn();
std::span<const std::int32_t, 384> LaddTableCnn();

// log(e^a + e^b): the larger argument plus the table's correction for their difference.
std::int32_t LAdd_DNN(std::int32_t a, std::int32_t b);
std::int32_t LAdd_CNN(std::int32_t a, std::int32_t b);

// Log-softmax of n values read at values[8 * j] (q fraction bits); out gets n log-probabilities with 8
// fraction bits.
void vec_softmax_int_sparse_fix(const std::int32_t* values, std::int32_t q, std::int32_t* out,
                                std::int32_t n);

// Sparse product over a block of 8 frames: in is frame-interleaved (dim x 8), out frame-interleaved
// (rows x 8). Per row, index groups of four position steps (a first step of 255 ends the row) and four
// weights per group; partial sums saturate at the int32 limits.
void matrix_mul_tmatrix(const std::int16_t* in, const std::int16_t* weights, const std::uint8_t* index,
                        std::int32_t* out, std::int32_t dim, std::int32_t rows);

}  // namespace ZUV
