#include "zuv/source/w_mlp/conv_kernels.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/arith.h"
#include "common/diag.h"
#include "common/simd.h"

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace ZUV {
namespace {

std::int16_t SatAdd16(std::int32_t a, std::int32_t b) { return qel::Saturate<std::int16_t>(a + b); }

// One block of 8 columns for up to 4 rows of A at once (each weight vector is loaded once per group):
// run k of B's block holds the 8 columns' weights of input k. With kWrap16 each run of 8 products is
// reduced to 16 bits before it joins the total; the last K mod 8 inputs add exactly. A run's sum is exact
// in 32 bits before it is reduced, so any order of its products gives the same bits.
#if defined(__AVX2__)
// B's weights widened once a call: for each block of 8 columns and each pair of inputs k, k + 1 below
// K / 8 * 8, the 8 columns' weights as 16-bit pairs (w[k][c], w[k + 1][c]), 16 values a pair of inputs.
constexpr int WideValues(int blocks, int K) { return blocks * (K / 8 * 8) * 8; }

void WidenWeights(const std::int8_t* b, int blocks, int K, std::int16_t* wide) {
  const int full = K / 8 * 8;
  for (int j = 0; j < blocks; ++j) {
    const std::int8_t* block = b + static_cast<std::ptrdiff_t>(j) * 8 * K;
    for (int k = 0; k < full; k += 2, wide += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + k * 8));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(wide),
                          _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(v, _mm_srli_si128(v, 8))));
    }
  }
}

// The block for exactly kRows rows, so that the accumulators stay in registers. Inputs in pairs: one
// multiply-add of 16-bit pairs gives a[k] w[k] + a[k + 1] w[k + 1] exactly. `wide` holds the block's
// widened weights; `b` its plain ones, read for the last K mod 8 inputs.
template <bool kWrap16, int kRows>
void GemmBlockRows(const std::int8_t* const* a, const std::int32_t* const* pairs, const std::int16_t* wide,
                   const std::int8_t* b, int K, std::int32_t* const* c, int column) {
  const int full = K / 8 * 8;
  __m256i acc[kRows];
  for (auto& r : acc) r = _mm256_setzero_si256();
  for (int k0 = 0; k0 < full; k0 += 8) {
    const auto* w = reinterpret_cast<const __m256i*>(wide + 8 * k0);
    const __m256i w0 = _mm256_loadu_si256(w), w1 = _mm256_loadu_si256(w + 1), w2 = _mm256_loadu_si256(w + 2),
                  w3 = _mm256_loadu_si256(w + 3);
    for (int r = 0; r < kRows; ++r) {
      const std::int32_t* x = pairs[r] + k0 / 2;
      __m256i run = _mm256_add_epi32(_mm256_madd_epi16(w0, _mm256_set1_epi32(x[0])),
                                     _mm256_madd_epi16(w1, _mm256_set1_epi32(x[1])));
      run = _mm256_add_epi32(run, _mm256_add_epi32(_mm256_madd_epi16(w2, _mm256_set1_epi32(x[2])),
                                                   _mm256_madd_epi16(w3, _mm256_set1_epi32(x[3]))));
      if (kWrap16) run = _mm256_srai_epi32(_mm256_slli_epi32(run, 16), 16);
      acc[r] = _mm256_add_epi32(acc[r], run);
    }
  }
  for (int k = full; k < K; ++k) {
    std::int64_t w8;
    std::memcpy(&w8, b + k * 8, sizeof w8);
    const __m256i w = _mm256_cvtepi8_epi32(_mm_cvtsi64_si128(w8));
    for (int r = 0; r < kRows; ++r)
      acc[r] = _mm256_add_epi32(acc[r], _mm256_mullo_epi32(w, _mm256_set1_epi32(a[r][k])));
  }
  for (int r = 0; r < kRows; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(c[r] + column), acc[r]);
}
#endif

#if defined(__AVX2__)
template <bool kWrap16>
void GemmBlock(const std::int8_t* const* a, const std::int32_t* const* pairs, const std::int16_t* wide,
               int rows, const std::int8_t* b, int K, std::int32_t* const* c, int column) {
  switch (rows) {
    case 4:
      return GemmBlockRows<kWrap16, 4>(a, pairs, wide, b, K, c, column);
    case 3:
      return GemmBlockRows<kWrap16, 3>(a, pairs, wide, b, K, c, column);
    case 2:
      return GemmBlockRows<kWrap16, 2>(a, pairs, wide, b, K, c, column);
    default:
      return GemmBlockRows<kWrap16, 1>(a, pairs, wide, b, K, c, column);
  }
}
#else
template <bool kWrap16>
void GemmBlock(const std::int8_t* const* a, int rows, const std::int8_t* b, int K, std::int32_t* const* c,
               int column) {
  const int full = K / 8 * 8;
#if defined(__ARM_NEON)
  int32x4_t lo[4], hi[4];
  for (int r = 0; r < 4; ++r) lo[r] = hi[r] = vdupq_n_s32(0);
  for (int k0 = 0; k0 < full; k0 += 8) {
    int8x8_t w[8];
    for (int k = 0; k < 8; ++k) w[k] = vld1_s8(b + (k0 + k) * 8);
    for (int r = 0; r < rows; ++r) {
      const int8x8_t x = vld1_s8(a[r] + k0);
      if (kWrap16) {
        // The run's low 16 bits: 16-bit products summed with wrapping, then widened.
        int16x8_t run = vmull_s8(w[0], vdup_lane_s8(x, 0));
        run = vmlal_s8(run, w[1], vdup_lane_s8(x, 1));
        run = vmlal_s8(run, w[2], vdup_lane_s8(x, 2));
        run = vmlal_s8(run, w[3], vdup_lane_s8(x, 3));
        run = vmlal_s8(run, w[4], vdup_lane_s8(x, 4));
        run = vmlal_s8(run, w[5], vdup_lane_s8(x, 5));
        run = vmlal_s8(run, w[6], vdup_lane_s8(x, 6));
        run = vmlal_s8(run, w[7], vdup_lane_s8(x, 7));
        lo[r] = vaddw_s16(lo[r], vget_low_s16(run));
        hi[r] = vaddw_high_s16(hi[r], run);
      } else {
        // Pairs of 16-bit products are exact in 16 bits only up to 32768, so each product widens alone.
        const int16x8_t p0 = vmull_s8(w[0], vdup_lane_s8(x, 0)), p1 = vmull_s8(w[1], vdup_lane_s8(x, 1));
        const int16x8_t p2 = vmull_s8(w[2], vdup_lane_s8(x, 2)), p3 = vmull_s8(w[3], vdup_lane_s8(x, 3));
        const int16x8_t p4 = vmull_s8(w[4], vdup_lane_s8(x, 4)), p5 = vmull_s8(w[5], vdup_lane_s8(x, 5));
        const int16x8_t p6 = vmull_s8(w[6], vdup_lane_s8(x, 6)), p7 = vmull_s8(w[7], vdup_lane_s8(x, 7));
        int32x4_t l = vaddl_s16(vget_low_s16(p0), vget_low_s16(p1)), h = vaddl_high_s16(p0, p1);
        l = vaddq_s32(l, vaddl_s16(vget_low_s16(p2), vget_low_s16(p3)));
        h = vaddq_s32(h, vaddl_high_s16(p2, p3));
        l = vaddq_s32(l, vaddl_s16(vget_low_s16(p4), vget_low_s16(p5)));
        h = vaddq_s32(h, vaddl_high_s16(p4, p5));
        l = vaddq_s32(l, vaddl_s16(vget_low_s16(p6), vget_low_s16(p7)));
        h = vaddq_s32(h, vaddl_high_s16(p6, p7));
        lo[r] = vaddq_s32(lo[r], l);
        hi[r] = vaddq_s32(hi[r], h);
      }
    }
  }
  for (int k = full; k < K; ++k) {
    const int8x8_t w = vld1_s8(b + k * 8);
    for (int r = 0; r < rows; ++r) {
      const int16x8_t p = vmull_s8(w, vdup_n_s8(a[r][k]));
      lo[r] = vaddw_s16(lo[r], vget_low_s16(p));
      hi[r] = vaddw_high_s16(hi[r], p);
    }
  }
  for (int r = 0; r < rows; ++r) {
    vst1q_s32(c[r] + column, lo[r]);
    vst1q_s32(c[r] + column + 4, hi[r]);
  }
#else
  using namespace qel::simd;
  I32 acc[4][2];
  for (auto& r : acc) r[0] = r[1] = SplatI32(0);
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
#endif
}
#endif

// `prepared` is B's widened form (AVX2) when the caller keeps one; without it the call widens B itself.
template <bool kWrap16>
void Gemm(const std::int8_t* A, const std::int8_t* B, const std::int16_t* prepared, std::int32_t* C, int M,
          int N, int K, int ldc) {
  const int blocks = N / 8;
  const std::int8_t* tail = B + static_cast<std::ptrdiff_t>(blocks) * 8 * K;
#if defined(__AVX2__)
  // Each row's inputs as pairs of 16-bit halves, one 32-bit lane a pair, for the pair products; the
  // weights widened once for all rows.
  constexpr int kStackPairs = 1024, kStackWide = 16384;
  std::int32_t stack_pairs[4][kStackPairs];
  alignas(32) std::int16_t stack_wide[kStackWide];
  std::vector<std::int32_t> heap_pairs;
  std::vector<std::int16_t> heap_wide;
  const int pair_count = K / 2, wide_count = WideValues(blocks, K);
  if (pair_count > kStackPairs) heap_pairs.resize(static_cast<std::size_t>(4) * pair_count);
  std::int32_t* pairs[4];
  for (int r = 0; r < 4; ++r)
    pairs[r] = pair_count > kStackPairs ? heap_pairs.data() + static_cast<std::ptrdiff_t>(r) * pair_count
                                        : stack_pairs[r];
  const std::int16_t* wide = prepared;
  if (!wide) {
    if (wide_count > kStackWide) heap_wide.resize(static_cast<std::size_t>(wide_count));
    std::int16_t* made = wide_count > kStackWide ? heap_wide.data() : stack_wide;
    WidenWeights(B, blocks, K, made);
    wide = made;
  }
#else
  (void)prepared;
#endif
  for (int m0 = 0; m0 < M; m0 += 4) {
    const int rows = std::min(4, M - m0);
    const std::int8_t* a[4];
    std::int32_t* c[4];
    for (int r = 0; r < rows; ++r) {
      a[r] = A + static_cast<std::ptrdiff_t>(m0 + r) * K;
      c[r] = C + static_cast<std::ptrdiff_t>(m0 + r) * ldc;
#if defined(__AVX2__)
      qel::simd::WidenToPairs(a[r], static_cast<std::size_t>(pair_count), pairs[r]);
#endif
    }
    for (int j = 0; j < blocks; ++j) {
      const std::int8_t* block = B + static_cast<std::ptrdiff_t>(j) * 8 * K;
#if defined(__AVX2__)
      GemmBlock<kWrap16>(a, pairs, wide + WideValues(j, K), rows, block, K, c, 8 * j);
#else
      GemmBlock<kWrap16>(a, rows, block, K, c, 8 * j);
#endif
    }
    for (int r = 0; r < rows; ++r) {
      for (int n = blocks * 8; n < N; ++n) {
        const std::int8_t* w = tail + static_cast<std::ptrdiff_t>(n - blocks * 8) * K;
        std::int32_t s = 0;
        for (int k = 0; k < K; ++k) s += std::int32_t{a[r][k]} * w[k];
        c[r][n] = s;
      }
    }
  }
}

}  // namespace

void asm_neon_sgemm_lowbit(const std::int8_t* A, const std::int8_t* B, std::int32_t* C, int M, int N, int K,
                           int ldc) {
  Gemm<true>(A, B, nullptr, C, M, N, K, ldc);
}

std::size_t lowbit_prepared_size(int N, int K) {
#if defined(__AVX2__)
  return N > 0 && K > 0 ? static_cast<std::size_t>(WideValues(N / 8, K)) : 0;
#else
  (void)N;
  (void)K;
  return 0;
#endif
}

void prepare_lowbit_weights(const std::int8_t* B, int N, int K, std::int16_t* prepared) {
#if defined(__AVX2__)
  if (lowbit_prepared_size(N, K) > 0) WidenWeights(B, N / 8, K, prepared);
#else
  (void)B;
  (void)N;
  (void)K;
  (void)prepared;
#endif
}

void asm_neon_sgemm_lowbit(const std::int8_t* A, const std::int8_t* B, const std::int16_t* prepared,
                           std::int32_t* C, int M, int N, int K, int ldc) {
  Gemm<true>(A, B, prepared, C, M, N, K, ldc);
}

void asm_neon_sgemm_lowbit_sum_to_int(const std::int8_t* A, const std::int8_t* B, std::int32_t* C, int M,
                                      int N, int K, int ldc) {
  Gemm<false>(A, B, nullptr, C, M, N, K, ldc);
}

void depthwise_conv(const std::int8_t* in, int, int L, int C, const std::int8_t* w, int k_rows, int k_cols,
                    int stride_rows, int stride_cols, std::int32_t* out, int out_rows, int out_cols,
                    int channels_done) {
  using namespace qel::simd;
  int first = 0;  // channels before it are done by the wide form
#if defined(__AVX2__)
  // Sixteen channels at a time, the taps in pairs: one multiply-add of 16-bit pairs gives x[t] w[t] +
  // x[t + 1] w[t + 1] exactly. An odd last tap pairs with a zero weight.
  const int taps = k_rows * k_cols, tap_pairs = (taps + 1) / 2;
  constexpr int kMaxPairs = 13;
  if (tap_pairs <= kMaxPairs) {
    std::ptrdiff_t offset[2 * kMaxPairs];
    for (int t = 0; t < 2 * tap_pairs; ++t) {
      const int u = std::min(t, taps - 1);
      offset[t] = (static_cast<std::ptrdiff_t>(u / k_cols) * L + u % k_cols) * C;
    }
    auto widen = [](const std::int8_t* p) {
      return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    };
    for (; first + 16 <= channels_done; first += 16) {
      __m256i wlo[kMaxPairs], whi[kMaxPairs];
      for (int q = 0; q < tap_pairs; ++q) {
        const __m256i w0 = widen(w + 2 * q * C + first);
        const __m256i w1 = 2 * q + 1 < taps ? widen(w + (2 * q + 1) * C + first) : _mm256_setzero_si256();
        wlo[q] = _mm256_unpacklo_epi16(w0, w1);
        whi[q] = _mm256_unpackhi_epi16(w0, w1);
      }
      for (int i = 0; i < out_rows; ++i) {
        for (int j = 0; j < out_cols; ++j) {
          const std::int8_t* corner =
              in + (static_cast<std::ptrdiff_t>(i * stride_rows) * L + j * stride_cols) * C + first;
          // Lanes of lo: channels 0-3 and 8-11; of hi: 4-7 and 12-15.
          __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
          for (int q = 0; q < tap_pairs; ++q) {
            const __m256i x0 = widen(corner + offset[2 * q]), x1 = widen(corner + offset[2 * q + 1]);
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(x0, x1), wlo[q]));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(x0, x1), whi[q]));
          }
          std::int32_t* o = out + (static_cast<std::ptrdiff_t>(i) * out_cols + j) * C + first;
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_permute2x128_si256(lo, hi, 0x20));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
        }
      }
    }
  }
#endif
  const int vec8 = channels_done / 8 * 8, vec = channels_done / 4 * 4;
  for (int i = 0; i < out_rows; ++i) {
    for (int j = 0; j < out_cols; ++j) {
      std::int32_t* o = out + (static_cast<std::ptrdiff_t>(i) * out_cols + j) * C;
      const std::int8_t* corner =
          in + (static_cast<std::ptrdiff_t>(i * stride_rows) * L + j * stride_cols) * C;
      for (int ch = first; ch < vec8; ch += 8) {
        I32 lo = SplatI32(0), hi = SplatI32(0);
        for (int r = 0; r < k_rows; ++r) {
          for (int c = 0; c < k_cols; ++c)
            MulAddI8x8(lo, hi, corner + (static_cast<std::ptrdiff_t>(r) * L + c) * C + ch,
                       w + (r * k_cols + c) * C + ch);
        }
        StoreI32(o + ch, lo);
        StoreI32(o + ch + 4, hi);
      }
      for (int ch = vec8; ch < vec; ch += 4) {
        I32 acc = SplatI32(0);
        for (int r = 0; r < k_rows; ++r) {
          for (int c = 0; c < k_cols; ++c) {
            const std::int8_t* x =
                in + (static_cast<std::ptrdiff_t>(i * stride_rows + r) * L + j * stride_cols + c) * C + ch;
            acc = AddI32(acc, MulI32(LoadI8ToI32(x), LoadI8ToI32(w + (r * k_cols + c) * C + ch)));
          }
        }
        StoreI32(o + ch, acc);
      }
      for (int ch = vec; ch < channels_done; ++ch) {
        std::int32_t acc = 0;
        for (int r = 0; r < k_rows; ++r) {
          for (int c = 0; c < k_cols; ++c) {
            acc +=
                std::int32_t{
                    in[(static_cast<std::ptrdiff_t>(i * stride_rows + r) * L + j * stride_cols + c) * C +
                       ch]} *
                w[(r * k_cols + c) * C + ch];
          }
        }
        o[ch] = acc;
      }
    }
  }
}

void calc_neon_cnn_kernel3x3_short(const std::int16_t* in, int in_ch, int rows, int cols,
                                   const std::int16_t* w, int out_ch, std::int32_t* out, int out_rows,
                                   int out_cols) {
  if (in_ch < 1) std::fill(out, out + static_cast<std::ptrdiff_t>(out_ch) * out_rows * out_cols, 0);
  for (int o = 0; o < out_ch; ++o) {
    for (int ic = 0; ic < in_ch; ++ic) {
      const std::int16_t* k = w + (o * in_ch + ic) * 9;
      const std::int16_t* x = in + static_cast<std::ptrdiff_t>(ic) * rows * cols;
      std::int32_t* y = out + static_cast<std::ptrdiff_t>(o) * out_rows * out_cols;
      // The first input channel writes its sums, the others add theirs (two loops keep each one simple).
      auto window = [&](int i, int j) {
        std::int32_t s = 0;
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c < 3; ++c) s += std::int32_t{x[(i + r) * cols + j + c]} * k[r * 3 + c];
        return s;
      };
      if (ic == 0) {
        for (int i = 0; i < out_rows; ++i)
          for (int j = 0; j < out_cols; ++j) y[i * out_cols + j] = window(i, j);
      } else {
        for (int i = 0; i < out_rows; ++i)
          for (int j = 0; j < out_cols; ++j)
            y[i * out_cols + j] = qel::WrapAdd32(y[i * out_cols + j], window(i, j));
      }
    }
  }
}

void matrix_mul_tmatrix_1x3_fix_neon(const std::int8_t* x, const std::int8_t* w, std::int32_t* out, int K,
                                     int N) {
  using namespace qel::simd;
  const int blocks = K / 8;
#if defined(__AVX2__)
  // Two blocks at a time: input j of a block and of the next interleaved as 16-bit pairs, so that one
  // multiply-add gives lane j both products exactly. The inputs are interleaved once for all rows.
  constexpr int kMaxPairs = 256;
  const int pairs = blocks / 2;
  auto interleave = [](const std::int8_t* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(v, _mm_srli_si128(v, 8)));
  };
  __m256i inputs[kMaxPairs];
  const bool paired = pairs <= kMaxPairs;
  if (paired) {
    for (int q = 0; q < pairs; ++q) inputs[q] = interleave(x + 16 * q);
  }
#endif
  for (int n = 0; n < N; ++n) {
    const std::int8_t* row = w + static_cast<std::ptrdiff_t>(n) * K;
    std::int32_t s[8];  // s_j, wrapping as the sums do
#if defined(__AVX2__)
    if (paired) {
      __m256i sums = _mm256_setzero_si256();
      for (int q = 0; q < pairs; ++q)
        sums = _mm256_add_epi32(sums, _mm256_madd_epi16(interleave(row + 16 * q), inputs[q]));
      if (blocks % 2 != 0) {
        const int b = blocks - 1;
        auto widen = [](const std::int8_t* p) {
          return _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        };
        sums = _mm256_add_epi32(sums, _mm256_mullo_epi32(widen(x + 8 * b), widen(row + 8 * b)));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(s), sums);
    } else
#endif
    {
      I32 lo = SplatI32(0), hi = SplatI32(0);  // s_0 .. s_3, s_4 .. s_7
      for (int b = 0; b < blocks; ++b) MulAddI8x8(lo, hi, x + 8 * b, row + 8 * b);
      StoreI32(s, lo);
      StoreI32(s + 4, hi);
    }
    std::int32_t total = 0;
    for (int j = 0; j < 4; ++j)
      total = qel::WrapAdd32(total, qel::Saturate<std::int32_t>(std::int64_t{s[j]} + s[j + 4]));
    out[n] = total;
  }
}

void matrix_mul_tmatrix_fix_neon(const std::int8_t* x, const std::int8_t* w, std::int16_t* out, int K,
                                 int N) {
  if (N < 8) return;
  using namespace qel::simd;
  const int whole = N / 8 * 8;
  for (int n = 0; n < whole; n += 8) {
    const std::int8_t* base = w + (static_cast<std::ptrdiff_t>(n / 32) * 4 + (n % 32) / 8) * K * 8;
    I16 acc = SplatI16(0);
    for (int k = 0; k < K; ++k) acc = AddSatI16(acc, MulI8x8(base + k * 8, x[k]));
    StoreI16(out + n, acc);
  }
  for (int n = whole; n < N; ++n) {
    const int block = n / 32, slice = (n % 32) / 8, lane = n % 8;
    const std::int8_t* base = w + (static_cast<std::ptrdiff_t>(block) * 4 + slice) * K * 8 + lane;
    std::int16_t acc = 0;
    for (int k = 0; k < K; ++k) acc = SatAdd16(acc, std::int32_t{x[k]} * base[k * 8]);
    out[n] = acc;
  }
}

namespace {

std::int16_t Clamp16(std::int64_t v) { return qel::Saturate<std::int16_t>(v); }

const std::int8_t* Tap(const std::int8_t* in, int L, int C, int row, int col, int ch) {
  return in + (static_cast<std::ptrdiff_t>(row) * L + col) * C + ch;
}

}  // namespace

void calc_neon_cnn_depwise_kernel3x3_char_2(const std::int8_t* in, int, int L, int C, const std::int8_t* w,
                                            int stride_rows, int stride_cols, std::int16_t* out, int out_rows,
                                            int out_cols) {
  const int blocked = C / 8 * 8;
  for (int i = 0; i < out_rows; ++i) {
    for (int j = 0; j < out_cols; ++j) {
      for (int ch = 0; ch < C; ++ch) {
        std::int32_t acc = 0;
        for (int t = 0; t < 9; ++t) {
          const std::int32_t p =
              *Tap(in, L, C, i * stride_rows + t / 3, j * stride_cols + t % 3, ch) * w[t * C + ch];
          acc = ch < blocked && t >= 1 ? Clamp16(acc + p) : acc + p;
        }
        out[(static_cast<std::ptrdiff_t>(i) * out_cols + j) * C + ch] = Clamp16(acc);
      }
    }
  }
}

void depwise5x5_s2_v5(const std::int8_t* in, int rows, int L, int C, const std::int8_t* w, int stride_rows,
                      int stride_cols, std::int32_t* out, int& out_rows, int& out_cols) {
  out_rows = out_cols = 0;
  if (stride_rows < 1 || stride_cols < 1) return;
  for (int r = 0; r < rows - 4; r += stride_rows) ++out_rows;
  for (int c = 0; c < L - 4; c += stride_cols) ++out_cols;
  depthwise_conv(in, rows, L, C, w, 5, 5, stride_rows, stride_cols, out, out_rows, out_cols, C / 8 * 8);
}

void depwise5x3_s1_v5(const std::int8_t* in, int rows, int L, int C, const std::int8_t* w, std::int32_t* out,
                      int out_rows, int out_cols) {
  depthwise_conv(in, rows, L, C, w, 5, 3, 1, 1, out, out_rows, out_cols, C / 8 * 8);
}

void calc_neon_cnn_kernel1x1_char(const std::int8_t* in, int in_ch, int positions, const std::int8_t* w,
                                  int out_ch, std::int16_t* out) {
  for (int o = 0; o < out_ch; ++o) {
    for (int p = 0; p < positions; ++p) {
      std::int16_t acc = 0;
      for (int k = 0; k < in_ch; ++k)
        acc = Clamp16(acc + in[static_cast<std::ptrdiff_t>(k) * positions + p] * w[o * in_ch + k]);
      out[static_cast<std::ptrdiff_t>(o) * positions + p] = acc;
    }
  }
}

void calc_neon_cnn_kernel1x1_short_out(const std::int8_t* in, int K, const std::int8_t* w, int N,
                                       std::int16_t* out) {
  for (int p = 0; p < 8; ++p) {
    for (int n = 0; n < N; ++n) {
      const std::int8_t* wb = w + static_cast<std::ptrdiff_t>(n / 8) * K * 8 + n % 8;
      std::int16_t acc = 0;
      for (int k = 0; k < K; ++k) acc = Clamp16(acc + in[p * K + k] * wb[k * 8]);
      out[p * N + n] = acc;
    }
  }
}

void calc_neon_cnn_kernel2x2_char_general_2(const std::int8_t* in, int in_ch, int rows, int cols,
                                            const std::int8_t* w, int out_ch, std::int16_t* out) {
  const int out_rows = rows / 2, out_cols = cols / 2, positions = out_rows * out_cols;
  const int done = positions / 8 * 8;
  if (done != positions) QEL_DIAG("%s | Error\n", "calc_neon_cnn_kernel2x2_char_general_2");
  for (int o = 0; o < out_ch; ++o) {
    for (int p = 0; p < done; ++p) {
      const int i = p / out_cols, j = p % out_cols;
      std::int16_t acc = 0;
      for (int k = 0; k < in_ch; ++k) {
        for (int t = 0; t < 4; ++t) {
          const std::int8_t x =
              in[(static_cast<std::ptrdiff_t>(k) * rows + 2 * i + t / 2) * cols + 2 * j + t % 2];
          acc = Clamp16(acc + x * w[(o * in_ch + k) * 4 + t]);
        }
      }
      out[static_cast<std::ptrdiff_t>(o) * positions + p] = acc;
    }
  }
}

void calc_neon_cnn_group_kernel1x1_char(const std::int8_t* in, int positions, int channels, int groups,
                                        const std::int8_t* w, std::int16_t* out) {
  const int g = groups > 0 ? channels / groups : 0;
  if (g < 4) {
    QEL_DIAG("not Support\n");
    return;
  }
  if (g % 4 != 0) {
    QEL_DIAG("calc_neon_cnn_group_kernel1x1_char Not Support\n");
    return;
  }
  for (int p = 0; p < positions; ++p) {
    for (int grp = 0; grp < groups; ++grp) {
      for (int o = 0; o < g; ++o) {
        const std::int8_t* x = in + static_cast<std::ptrdiff_t>(p) * channels + grp * g;
        const std::int8_t* wr = w + (static_cast<std::ptrdiff_t>(grp) * g + o) * g;
        std::int16_t acc = 0;
        for (int k = 0; k < g; k += 2) acc = Clamp16(acc + Clamp16(x[k] * wr[k] + x[k + 1] * wr[k + 1]));
        out[static_cast<std::ptrdiff_t>(p) * channels + grp * g + o] = acc;
      }
    }
  }
}

void deconv2x1_fix_neon(const std::int8_t* x, const std::int8_t* w, std::int16_t* out, int K, int N) {
  for (int n = 0; n < N; ++n) {
    std::int32_t s = 0;
    for (int k = 0; k < K; ++k) s += std::int32_t{x[k]} * w[static_cast<std::ptrdiff_t>(n) * K + k];
    out[n] = qel::Wrap<std::int16_t>(s);
  }
}

}  // namespace ZUV
