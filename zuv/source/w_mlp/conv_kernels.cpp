#include "zuv/source/w_mlp/conv_kernels.h"

#include <algorithm>

#include "common/arith.h"
#include "common/simd.h"

namespace ZUV {
namespace {

std::int16_t SatAdd16(std::int32_t a, std::int32_t b) { return qel::Saturate<std::int16_t>(a + b); }

// One block of 8 columns for up to 4 rows of A at once (each weight vector is loaded once per group):
// run k of B's block holds the 8 columns' weights of input k. With kWrap16 each run of 8 products is
// reduced to 16 bits before it joins the total; the last K mod 8 inputs add exactly.
template <bool kWrap16>
void GemmBlock(const std::int8_t* const* a, int rows, const std::int8_t* b, int K, std::int32_t* const* c,
               int column) {
  using namespace qel::simd;
  I32 acc[4][2];
  for (auto& r : acc) r[0] = r[1] = SplatI32(0);
  const int full = K / 8 * 8;
  auto add_run = [&](int k0, int k1, bool wrap) {
    I32 part[4][2];
    for (auto& r : part) r[0] = r[1] = SplatI32(0);
    for (int k = k0; k < k1; ++k) {
      const I32 w0 = LoadI8ToI32(b + k * 8), w1 = LoadI8ToI32(b + k * 8 + 4);
      for (int r = 0; r < rows; ++r) {
        const I32 x = SplatI32(a[r][k]);
        part[r][0] = AddI32(part[r][0], MulI32(x, w0));
        part[r][1] = AddI32(part[r][1], MulI32(x, w1));
      }
    }
    for (int r = 0; r < rows; ++r)
      for (int h = 0; h < 2; ++h) acc[r][h] = AddI32(acc[r][h], wrap ? WrapToI16(part[r][h]) : part[r][h]);
  };
  for (int k0 = 0; k0 < full; k0 += 8) add_run(k0, k0 + 8, kWrap16);
  if (full < K) add_run(full, K, false);
  for (int r = 0; r < rows; ++r) {
    StoreI32(c[r] + column, acc[r][0]);
    StoreI32(c[r] + column + 4, acc[r][1]);
  }
}

template <bool kWrap16>
void Gemm(const std::int8_t* A, const std::int8_t* B, std::int32_t* C, int M, int N, int K, int ldc) {
  const int blocks = N / 8;
  const std::int8_t* tail = B + static_cast<std::ptrdiff_t>(blocks) * 8 * K;
  for (int m0 = 0; m0 < M; m0 += 4) {
    const int rows = std::min(4, M - m0);
    const std::int8_t* a[4];
    std::int32_t* c[4];
    for (int r = 0; r < rows; ++r) {
      a[r] = A + static_cast<std::ptrdiff_t>(m0 + r) * K;
      c[r] = C + static_cast<std::ptrdiff_t>(m0 + r) * ldc;
    }
    for (int j = 0; j < blocks; ++j)
      GemmBlock<kWrap16>(a, rows, B + static_cast<std::ptrdiff_t>(j) * 8 * K, K, c, 8 * j);
    for (int r = 0; r < rows; ++r)
      for (int n = blocks * 8; n < N; ++n) {
        const std::int8_t* w = tail + static_cast<std::ptrdiff_t>(n - blocks * 8) * K;
        std::int32_t s = 0;
        for (int k = 0; k < K; ++k) s += std::int32_t{a[r][k]} * w[k];
        c[r][n] = s;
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
  using namespace qel::simd;
  const int vec = channels_done / 4 * 4;
  for (int i = 0; i < out_rows; ++i)
    for (int j = 0; j < out_cols; ++j) {
      std::int32_t* o = out + (static_cast<std::ptrdiff_t>(i) * out_cols + j) * C;
      for (int ch = 0; ch < vec; ch += 4) {
        I32 acc = SplatI32(0);
        for (int r = 0; r < k_rows; ++r)
          for (int c = 0; c < k_cols; ++c) {
            const std::int8_t* x =
                in + (static_cast<std::ptrdiff_t>(i * stride_rows + r) * L + j * stride_cols + c) * C + ch;
            acc = AddI32(acc, MulI32(LoadI8ToI32(x), LoadI8ToI32(w + (r * k_cols + c) * C + ch)));
          }
        StoreI32(o + ch, acc);
      }
      for (int ch = vec; ch < channels_done; ++ch) {
        std::int32_t acc = 0;
        for (int r = 0; r < k_rows; ++r)
          for (int c = 0; c < k_cols; ++c)
            acc +=
                std::int32_t{
                    in[(static_cast<std::ptrdiff_t>(i * stride_rows + r) * L + j * stride_cols + c) * C +
                       ch]} *
                w[(r * k_cols + c) * C + ch];
        o[ch] = acc;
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
