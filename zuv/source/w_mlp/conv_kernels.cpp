#include "zuv/source/w_mlp/conv_kernels.h"

#include <algorithm>

#include "common/arith.h"

namespace ZUV {
namespace {

std::int16_t SatAdd16(std::int32_t a, std::int32_t b) { return qel::Saturate<std::int16_t>(a + b); }

// One block of 8 columns for one row of A: run k of B's block holds the 8 columns' weights of input k.
template <bool kWrap16>
void GemmBlock(const std::int8_t* a, const std::int8_t* b, int K, std::int32_t* c) {
  std::int32_t acc[8] = {};
  const int full = K / 8 * 8;
  for (int k0 = 0; k0 < full; k0 += 8) {
    std::int32_t part[8] = {};
    for (int k = k0; k < k0 + 8; ++k) {
      const std::int32_t x = a[k];
      for (int n = 0; n < 8; ++n) part[n] += x * b[k * 8 + n];
    }
    for (int n = 0; n < 8; ++n) acc[n] += kWrap16 ? qel::Wrap<std::int16_t>(part[n]) : part[n];
  }
  for (int k = full; k < K; ++k)
    for (int n = 0; n < 8; ++n) acc[n] += std::int32_t{a[k]} * b[k * 8 + n];
  std::copy(acc, acc + 8, c);
}

template <bool kWrap16>
void Gemm(const std::int8_t* A, const std::int8_t* B, std::int32_t* C, int M, int N, int K, int ldc) {
  const int blocks = N / 8;
  const std::int8_t* tail = B + static_cast<std::ptrdiff_t>(blocks) * 8 * K;
  for (int m = 0; m < M; ++m) {
    const std::int8_t* a = A + static_cast<std::ptrdiff_t>(m) * K;
    std::int32_t* c = C + static_cast<std::ptrdiff_t>(m) * ldc;
    for (int j = 0; j < blocks; ++j)
      GemmBlock<kWrap16>(a, B + static_cast<std::ptrdiff_t>(j) * 8 * K, K, c + 8 * j);
    for (int n = blocks * 8; n < N; ++n) {
      const std::int8_t* w = tail + static_cast<std::ptrdiff_t>(n - blocks * 8) * K;
      std::int32_t s = 0;
      for (int k = 0; k < K; ++k) s += std::int32_t{a[k]} * w[k];
      c[n] = s;
    }
  }
}

}  // namespace

void asm_neon_sgemm_lowbit(const std::int8_t* A, const std::int8_t* B, std::int32_t* C, int M, int N, int K,
                           int ldc) {
  Gemm<true>(A, B, C, M, N, K, ldc);
}

void asm_neon_sgemm_lowbit_sum_to_int(const std::int8_t* A, const std::int8_t* B, std::int32_t* C, int M,
                                      int N, int K, int ldc) {
  Gemm<false>(A, B, C, M, N, K, ldc);
}

void depthwise_conv(const std::int8_t* in, int, int L, int C, const std::int8_t* w, int k_rows, int k_cols,
                    int stride_rows, int stride_cols, std::int32_t* out, int out_rows, int out_cols,
                    int channels_done) {
  for (int i = 0; i < out_rows; ++i)
    for (int j = 0; j < out_cols; ++j) {
      std::int32_t* o = out + (static_cast<std::ptrdiff_t>(i) * out_cols + j) * C;
      std::fill(o, o + channels_done, 0);
      for (int r = 0; r < k_rows; ++r)
        for (int c = 0; c < k_cols; ++c) {
          const std::int8_t* x =
              in + (static_cast<std::ptrdiff_t>(i * stride_rows + r) * L + j * stride_cols + c) * C;
          const std::int8_t* k = w + (r * k_cols + c) * C;
          for (int ch = 0; ch < channels_done; ++ch) o[ch] += std::int32_t{x[ch]} * k[ch];
        }
    }
}

void calc_neon_cnn_kernel3x3_short(const std::int16_t* in, int in_ch, int rows, int cols,
                                   const std::int16_t* w, int out_ch, std::int32_t* out, int out_rows,
                                   int out_cols) {
  std::fill(out, out + static_cast<std::ptrdiff_t>(out_ch) * out_rows * out_cols, 0);
  for (int o = 0; o < out_ch; ++o)
    for (int ic = 0; ic < in_ch; ++ic) {
      const std::int16_t* k = w + (o * in_ch + ic) * 9;
      const std::int16_t* x = in + static_cast<std::ptrdiff_t>(ic) * rows * cols;
      std::int32_t* y = out + static_cast<std::ptrdiff_t>(o) * out_rows * out_cols;
      for (int i = 0; i < out_rows; ++i)
        for (int j = 0; j < out_cols; ++j) {
          std::int32_t s = 0;
          for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) s += std::int32_t{x[(i + r) * cols + j + c]} * k[r * 3 + c];
          y[i * out_cols + j] = qel::WrapAdd32(y[i * out_cols + j], s);
        }
    }
}

void matrix_mul_tmatrix_1x3_fix_neon(const std::int8_t* x, const std::int8_t* w, std::int32_t* out, int K,
                                     int N) {
  const int blocks = K / 8;
  for (int n = 0; n < N; ++n) {
    const std::int8_t* row = w + static_cast<std::ptrdiff_t>(n) * K;
    std::int32_t s[8] = {};
    for (int b = 0; b < blocks; ++b)
      for (int j = 0; j < 8; ++j) s[j] = qel::WrapAdd32(s[j], std::int32_t{x[8 * b + j]} * row[8 * b + j]);
    std::int32_t total = 0;
    for (int j = 0; j < 4; ++j)
      total = qel::WrapAdd32(total, qel::Saturate<std::int32_t>(std::int64_t{s[j]} + s[j + 4]));
    out[n] = total;
  }
}

void matrix_mul_tmatrix_fix_neon(const std::int8_t* x, const std::int8_t* w, std::int16_t* out, int K,
                                 int N) {
  if (N < 8) return;
  for (int n = 0; n < N; ++n) {
    const int block = n / 32, slice = (n % 32) / 8, lane = n % 8;
    const std::int8_t* base = w + (static_cast<std::ptrdiff_t>(block) * 4 + slice) * K * 8 + lane;
    std::int16_t acc = 0;
    for (int k = 0; k < K; ++k) acc = SatAdd16(acc, std::int32_t{x[k]} * base[k * 8]);
    out[n] = acc;
  }
}

}  // namespace ZUV
