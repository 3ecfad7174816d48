/*
 * Converts floats to 8-bit codes, multiplies codes by weights into 32-bit sums, and turns those
 * sums back into floats, with float products and element-wise loops alongside. A quantised pass
 * goes from codes, grouped if needed, through a plain or packed product to sums, which a
 * dequantising or bias step scales and puts back in interleaved order. Weights for the packed
 * products must first be rearranged by the pack function of the same element type with the same K.
 * Functions share no state, so scales, shifts and the narrow flag travel as arguments and must
 * agree between steps. Vector and scalar paths of the integer kernels are written to give equal
 * results, so a change to one needs the same change in the others.
 */
#include "front/nn/kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/arith.h"
#include "common/simd.h"

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace qel::nn {

namespace {

// Clamped to the 8-bit range; NaN gives 0, as in the vector form.
inline float Clamp8(float t) {
  // std::max and std::min would pass a NaN through here, and converting NaN to an integer in
  // FloorCode is undefined.
  if (std::isnan(t)) return 0.0f;
  return std::min(std::max(t, -128.0f), 127.0f);
}

inline simd::F32 Clamp8(simd::F32 t) {
  return simd::Min(simd::Max(t, simd::Splat(-128.0f)), simd::Splat(127.0f));
}

// Halves go up: a product of 2.5 gives 3 and -2.5 gives -2, where AwayRound gives -3. The clamp
// comes before the integer conversion so that huge or infinite values are already in range when
// converted.
inline std::int8_t FloorCode(float v, float scale) {
  return static_cast<std::int8_t>(static_cast<std::int32_t>(Clamp8(std::floor(std::fma(v, scale, 0.5f)))));
}

// v * s plus or minus a half, truncated toward zero (halves go away from zero).
inline std::int32_t AwayRound(float v, float scale) {
  // The product is rounded to float before the half is added, unlike the fused FloorCode, so the
  // two can also differ on values that lie very near a half.
  const float p = v * scale;
  return TruncSat32(p > 0.0f ? p + 0.5f : p - 0.5f);
}

// Arithmetic shift, so it rounds toward minus infinity: -5 >> 1 is -3, not -2. The shift must lie
// in 0 to 31.
inline std::int32_t Shr(std::int32_t v, int shift) { return v >> shift; }

}  // namespace

// ---- floats to 8-bit codes ----

void float32_to_int8_normal(const float* src, std::int8_t* dst, float scale, std::size_t n) {
  using namespace simd;
  const F32 s = Splat(scale), half = Splat(0.5f);
  // floor(v * s + 0.5) to int32 (NaN gives 0), then narrowed with saturation: the scalar rule exactly.
  auto code = [&](std::size_t i) { return TruncToI32(Floor(Fma(half, Load(src + i), s))); };
  std::size_t i = 0;
  // Four vectors of four codes fill 16 bytes per step. The tail uses the same fused floor rule, so
  // a value's code does not depend on where it falls in the array.
  for (; i + 16 <= n; i += 16) StoreSatI8(dst + i, code(i), code(i + 4), code(i + 8), code(i + 12));
  for (; i < n; ++i) dst[i] = FloorCode(src[i], scale);
}

// Splits each row into g slices of K / g and gathers equal slices of all rows together. With K =
// 8, g = 2 and rows = 3, slice 1 of row 1 is read at src + 12 and written at dst + 16. K must be a
// multiple of g, or the last columns of each row are left out.
void float32_to_int8_normal(const float* src, std::int8_t* dst, std::size_t rows, std::size_t K,
                            std::size_t g, float scale) {
  const std::size_t kg = K / g;
  for (std::size_t j = 0; j < g; ++j) {
    for (std::size_t r = 0; r < rows; ++r) {
      float32_to_int8_normal(src + r * K + j * kg, dst + (j * rows + r) * kg, scale, kg);
    }
  }
}

// Codes outside 8 bits keep their low byte: a rounded 200 becomes -56. Use this form where the
// scale keeps values in range, and Float32_To_Int8_Clip where 200 must become 127.
void Float32_To_Int8(std::int8_t* dst, const float* src, std::size_t n, float scale) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = Wrap<std::int8_t>(AwayRound(src[i], scale));
}

void Float32_To_Int8_Clip(std::int8_t* dst, const float* src, std::size_t n, float scale) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = Saturate<std::int8_t>(AwayRound(src[i], scale));
}

// Same slice order as the grouped float32_to_int8_normal, but with the rounding and wrapping of
// Float32_To_Int8.
void Float32_To_Int8_M(std::int8_t* dst, const float* src, std::size_t K, std::size_t g, std::size_t rows,
                       float scale) {
  const std::size_t kg = K / g;
  for (std::size_t j = 0; j < g; ++j) {
    for (std::size_t r = 0; r < rows; ++r)
      Float32_To_Int8(dst + (j * rows + r) * kg, src + r * K + j * kg, kg, scale);
  }
}

// ---- 32-bit sums back to floats ----

void dequan_normal(const std::int32_t* sums, float* dst, float s_in, float s_out, std::size_t n) {
  using namespace simd;
  // One factor takes a sum straight from scale s_in to a code under s_out. With s_in = 1024, s_out
  // = 16 and a sum of 1000, r is 1/64, 15.625 rounds to 16, and the output is 16 / 16 = 1.0.
  const float r = s_out / s_in;
  const float u = 1.0f / s_out;
  const F32 rv = Splat(r), uv = Splat(u), half = Splat(0.5f);
  std::size_t i = 0;
  // Each group of four is loaded before its results are stored, which is what lets dst be the same
  // buffer as sums.
  for (; i + 4 <= n; i += 4) {
    Store(dst + i, Mul(Clamp8(Floor(Fma(half, ToFloat(LoadI32(sums + i)), rv))), uv));
  }
  // The tail multiplies by u, as the vector loop does; dividing by s_out instead could change the
  // last bit.
  for (; i < n; ++i) dst[i] = Clamp8(std::floor(std::fma(static_cast<float>(sums[i]), r, 0.5f))) * u;
}

// The shift floors instead of rounding: a sum of 1000 with shift 6 gives 15, where dequan_normal
// with a factor of 1/64 gives 16. The shifted sums stay in the buffer before clamping, so a second
// call on it would shift them again.
void dequan(std::int32_t* sums, float* dst, int shift, float scale, std::size_t n) {
  if (shift < 0) return;
  const float u = 1.0f / scale;
  for (std::size_t i = 0; i < n; ++i) {
    sums[i] = Shr(sums[i], shift);
    dst[i] = static_cast<float>(std::clamp(sums[i], -128, 127)) * u;
  }
}

// Passes each value through its 8-bit code and back, leaving the error that quantising would
// cause. NaN becomes 0 through Clamp8.
void fix_output(float* v, float scale, std::size_t n) {
  const float u = 1.0f / scale;
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(FloorCode(v[i], scale)) * u;
}

void sigmoid_fix(float* v, float s_in, float s_out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    float q = std::floor(std::fma(v[i], s_in, 0.5f));
    // q is already a whole number here, so 127.01 separates 127 from 128 and leaves 127 itself
    // alone; the lower bound works the same way.
    if (q > 127.01f) {
      q = 127.0f;
    } else if (q < -128.01f) {
      q = -128.0f;
    }
    const float y = 1.0f / (1.0f + std::exp(-(q / s_in)));
    // Adding a half before the truncation below rounds to the nearest level. For v = 0 and s_out =
    // 255, y is 0.5, f is 128, and the result is 128 / 255, slightly above one half.
    const float f = std::fma(y, s_out, 0.5f);
    float level;
    if (f > 255.0f) {
      level = 255.0f;
    } else if (f < 0.0f) {
      level = 0.0f;
    } else {
      level = static_cast<float>(static_cast<std::int32_t>(f));
    }
    v[i] = level / s_out;
  }
}

// The buffer keeps the shifted sums at full 32-bit width; saturation affects dst alone.
void int32_to_int16(std::int32_t* sums, std::int16_t* dst, int shift, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    sums[i] = Shr(sums[i], shift);
    dst[i] = Saturate<std::int16_t>(sums[i]);
  }
}

void Int32_To_Float32(float* dst, const std::int32_t* sums, const float* bias, std::size_t n, float scale,
                      bool has_bias) {
  for (std::size_t i = 0; i < n; ++i) {
    const float s = static_cast<float>(sums[i]);
    // bias is read only when has_bias is set, so it may be null otherwise. The fused form rounds
    // once, so a separate multiply and add could give other last bits.
    dst[i] = has_bias ? std::fma(s, scale, bias[i]) : s * scale;
  }
}

void Int32_To_Float32_FIX(float* dst, const std::int32_t* sums, const std::int32_t* bias, std::size_t n,
                          float s1, float s2, bool has_bias) {
  for (std::size_t i = 0; i < n; ++i) {
    // The bias is an integer added before scaling, so it must be in the same scale as the sums.
    // The addition wraps, and the clamp applies to the scaled total.
    const std::int32_t sum = has_bias ? WrapAdd32(sums[i], bias[i]) : sums[i];
    const std::int32_t t = std::clamp(AwayRound(static_cast<float>(sum), s1), -128, 127);
    dst[i] = static_cast<float>(t) * s2;
  }
}

// Undoes the grouped order: with g = 2, rows = 3 and m = 4, group 1 of row 0 is read at sums + 12
// and written at dst + 4. bias holds g * m values, one per output column, shared by all rows. When
// both g and rows exceed 1, elements change place, so dst must not overlap sums.
void Int32_To_Float32_M(float* dst, const std::int32_t* sums, const float* bias, std::size_t m, std::size_t g,
                        std::size_t rows, float scale, bool has_bias) {
  for (std::size_t i = 0; i < g; ++i) {
    for (std::size_t j = 0; j < rows; ++j) {
      const std::int32_t* s = sums + (i * rows + j) * m;
      float* d = dst + j * g * m + i * m;
      for (std::size_t c = 0; c < m; ++c) {
        const float v = static_cast<float>(s[c]);
        d[c] = has_bias ? std::fma(v, scale, bias[i * m + c]) : v * scale;
      }
    }
  }
}

// ---- bias and regrouping of sums ----

void int32_add_bias32(const std::int32_t* sums, std::int32_t* dst, std::size_t rows, std::size_t m,
                      std::size_t g, const std::int32_t* bias) {
  for (std::size_t i = 0; i < g; ++i) {
    for (std::size_t j = 0; j < rows; ++j) {
      const std::int32_t* s = sums + (i * rows + j) * m;
      std::int32_t* d = dst + j * g * m + i * m;
      if (bias == nullptr) {
        // memcpy requires that source and destination do not overlap, so this regrouping cannot
        // run in place.
        std::memcpy(d, s, m * sizeof(std::int32_t));
      } else {
        for (std::size_t c = 0; c < m; ++c) d[c] = WrapAdd32(s[c], bias[i * m + c]);
      }
    }
  }
}

void int32_add_bias16(std::int32_t* sums, std::int32_t* dst, std::size_t rows, std::size_t m, std::size_t g,
                      const std::int16_t* bias, int shift) {
  for (std::size_t i = 0; i < g; ++i) {
    for (std::size_t j = 0; j < rows; ++j) {
      std::int32_t* s = sums + (i * rows + j) * m;
      std::int32_t* d = dst + j * g * m + i * m;
      for (std::size_t c = 0; c < m; ++c) {
        s[c] = Shr(s[c], shift);
        // Saturation comes before the bias, and the total is not saturated again: 32767 + 32767
        // stays 65534 in the 32-bit result.
        d[c] = static_cast<std::int32_t>(Saturate<std::int16_t>(s[c])) + (bias ? bias[i * m + c] : 0);
      }
    }
  }
}

// The float counterpart of the grouped quantisers, moving slices without changing values.
// Float32_To_Float32_M1 with m = K / g restores the interleaved order.
void Float32_To_Float32_M(float* dst, const float* src, std::size_t K, std::size_t g, std::size_t rows) {
  const std::size_t kg = K / g;
  for (std::size_t j = 0; j < g; ++j) {
    for (std::size_t r = 0; r < rows; ++r)
      std::memcpy(dst + (j * rows + r) * kg, src + r * K + j * kg, kg * 4);
  }
}

void Float32_To_Float32_M1(float* dst, const float* src, const float* bias, std::size_t m, std::size_t g,
                           std::size_t rows, bool has_bias) {
  for (std::size_t i = 0; i < g; ++i) {
    for (std::size_t j = 0; j < rows; ++j) {
      const float* s = src + (i * rows + j) * m;
      float* d = dst + j * g * m + i * m;
      for (std::size_t c = 0; c < m; ++c) d[c] = has_bias ? s[c] + bias[i * m + c] : s[c];
    }
  }
}

// ---- element-wise ----

void vec_add(const float* a, const float* b, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = a[i] + b[i];
}

void vec_add(const std::int32_t* a, const std::int32_t* b, float* dst, float scale, std::size_t n) {
  const float u = 1.0f / scale;
  // The integers are added before conversion, so both inputs must share one scale, and a total
  // beyond 32 bits wraps.
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(WrapAdd32(a[i], b[i])) * u;
}

void vec_mul_add(const float* a, const float* b, float* acc, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] = std::fma(a[i], b[i], acc[i]);
}

void vec_mul_add_int8(const std::int8_t* a, const std::int8_t* b, std::int32_t* acc, std::size_t n) {
  // Accumulating through unsigned makes overflow wrap, where signed overflow would be undefined. A
  // single product is at most 128 * 128 = 16384 in size, so the multiplication itself cannot
  // overflow.
  auto* u = reinterpret_cast<std::uint32_t*>(acc);
  for (std::size_t i = 0; i < n; ++i) {
    u[i] += static_cast<std::uint32_t>(static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]));
  }
}

void vec_mul_add_int8_rows(const std::int8_t* const* a, const std::int8_t* const* b, std::size_t rows,
                           std::int32_t* acc, std::size_t n) {
  using namespace simd;
  std::size_t i = 0;
  // Finishes 16 columns over all rows before moving on, so acc is loaded and stored once per 16
  // columns instead of once per row. Since the sums wrap, this order gives the same totals as
  // going row by row.
  for (; i + 16 <= n; i += 16) {
    I32 s0 = LoadI32(acc + i), s1 = LoadI32(acc + i + 4), s2 = LoadI32(acc + i + 8),
        s3 = LoadI32(acc + i + 12);
    for (std::size_t r = 0; r < rows; ++r) {
      MulAddI8x8(s0, s1, a[r] + i, b[r] + i);
      MulAddI8x8(s2, s3, a[r] + i + 8, b[r] + i + 8);
    }
    StoreI32(acc + i, s0);
    StoreI32(acc + i + 4, s1);
    StoreI32(acc + i + 8, s2);
    StoreI32(acc + i + 12, s3);
  }
  // The last n mod 16 columns go row by row, continuing from the values already in acc.
  if (i < n) {
    for (std::size_t r = 0; r < rows; ++r) vec_mul_add_int8(a[r] + i, b[r] + i, acc + i, n - i);
  }
}

void vec_sigmoid(float* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) v[i] = 1.0f / (std::exp(-v[i]) + 1.0f);
}

void max_neon(float* v, std::size_t n, float floor_value) {
  // NaN compares false and stays NaN; swapping the operands of the comparison would change that.
  for (std::size_t i = 0; i < n; ++i) v[i] = v[i] < floor_value ? floor_value : v[i];
}

// NaN passes through unchanged. The upper bound is applied last, so if low exceeds high every
// other value becomes high.
void clip_data(float* v, std::size_t n, float low, float high) {
  for (std::size_t i = 0; i < n; ++i) {
    float x = v[i] < low ? low : v[i];
    v[i] = x > high ? high : x;
  }
}

void mem::memmove_f(float* dst, const float* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
}

// dst must not overlap src, since elements are written before all sources have been read.
// pack_data_float32_8N uses this to turn 8 rows into column order.
void matrix_trans_float(float* dst, const float* src, std::size_t rows, std::size_t cols) {
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) dst[j * rows + i] = src[i * cols + j];
  }
}

void matrix_trans_int8(std::int8_t* dst, const std::int8_t* src, std::size_t rows, std::size_t cols) {
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) dst[j * rows + i] = src[i * cols + j];
  }
}

// ---- products ----

void mat_mul(const float* A, const float* B, float* C, std::size_t M, std::size_t N, std::size_t K) {
  // With K = 10, columns 0 to 7 go to the four lanes and columns 8 and 9 to rest.
  const std::size_t whole = K / 4 * 4;
  for (std::size_t i = 0; i < M; ++i) {
    const float* a = A + i * K;
    for (std::size_t j = 0; j < N; ++j) {
      const float* b = B + j * K;
      float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (std::size_t k = 0; k < whole; k += 4) {
        for (int l = 0; l < 4; ++l) lane[l] = std::fma(a[k + l], b[k + l], lane[l]);
      }
      float rest = 0.0f;
      for (std::size_t k = whole; k < K; ++k) rest = std::fma(a[k], b[k], rest);
      // Float addition is not associative, so the lane split and this order of additions are part
      // of the result. Regrouping them would change low bits.
      C[i * N + j] = ((lane[0] + lane[1]) + lane[2]) + lane[3] + rest;
    }
  }
}

namespace {

// Sums in unsigned so that long rows wrap in 32 bits, matching the packed paths.
inline std::int32_t Dot8(const std::int8_t* a, const std::int8_t* b, std::size_t K) {
  std::uint32_t sum = 0;
  for (std::size_t k = 0; k < K; ++k) {
    sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(a[k]) * static_cast<std::int32_t>(b[k]));
  }
  return static_cast<std::int32_t>(sum);
}

// memcpy allows any alignment and keeps the four codes in memory order, so a broadcast of the
// result repeats them in the order in which the weights are packed.
inline std::int32_t QuadAt(const std::int8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

#if defined(__AVX2__)
// The narrow product, for weights of -127 .. 127: |a| times the weight carrying a's sign, an
// unsigned-by-signed byte multiply-add whose pair sums (at most 2 x 128 x 127) never saturate. Lane r of a
// quad's 32 bytes holds row r's four weights, so a 16-bit pair multiply-add by ones finishes each row's quad
// in its own lane.
inline __m256i NarrowQuad(__m256i sums, __m256i w, __m256i sign, __m256i magnitude) {
  // For a code of -3 and a weight of 5, the magnitude is 3 and the signed weight -5, giving -15. A
  // weight of -128 breaks this: its negation does not fit in 8 bits, and two products of 128 x 128
  // reach 32768, past the 16-bit limit.
  const __m256i pairs = _mm256_maddubs_epi16(magnitude, _mm256_sign_epi8(w, sign));
  return _mm256_add_epi32(sums, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
}

inline __m256i LoadQuad(const std::int8_t* w) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
}

// A quad's 32 weights widened to 16 bits: rows 0-3 (half 0) or 4-7 (half 1).
inline __m256i WidenHalf(const std::int8_t* w, int half) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16 * half)));
}
#endif

// Sums of R rows of codes (row i at a + i K) against Blocks (1 or 2) consecutive packed 8-bit blocks of K
// columns: row i's 8 sums of block b go to out + i ldc + 8 b. Each weight quad is loaded once for all R
// rows, so a batch of rows reads the weights once. Every path computes the exact products and wraps in 32
// bits, so the order of the additions is free.
template <int R, int Blocks>
void PackedBlocks(const std::int8_t* a, const std::int8_t* block, std::size_t K, [[maybe_unused]] bool narrow,
                  std::int32_t* out, std::size_t ldc) {
  // Each quad covers four columns of eight rows, 32 bytes of weights. Columns after the last whole
  // quad are added by the loop at the end, which all targets share.
  const std::size_t quads = K / 4;
#if defined(__AVX2__)
  if (narrow) {
    // The blocks of a row share each quad's broadcast codes and their magnitudes.
    __m256i s[R][Blocks];
    for (auto& row : s)
      for (auto& v : row) v = _mm256_setzero_si256();
    for (std::size_t q = 0; q < quads; ++q) {
      __m256i w[Blocks];
      for (int b = 0; b < Blocks; ++b) w[b] = LoadQuad(block + b * 8 * K + 32 * q);
      for (int i = 0; i < R; ++i) {
        const __m256i sign = _mm256_set1_epi32(QuadAt(a + i * K + 4 * q));
        const __m256i magnitude = _mm256_abs_epi8(sign);  // -128 becomes 128 read unsigned
        for (int b = 0; b < Blocks; ++b) s[i][b] = NarrowQuad(s[i][b], w[b], sign, magnitude);
      }
    }
    for (int i = 0; i < R; ++i)
      for (int b = 0; b < Blocks; ++b)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * ldc + 8 * b), s[i][b]);
  } else {
    // Takes any weight, including -128: a pair sum of at most 2 x 16384 is formed directly in 32
    // bits. In the final permutation, 0xD8 picks the 64-bit parts 0, 2, 1, 3.
    for (int b = 0; b < Blocks; ++b) {
      // 16-bit multiply-adds of rows 0-3 and 4-7, each 32-bit lane half of a row's quad.
      const std::int8_t* w = block + b * 8 * K;
      __m256i low[R], high[R];
      for (int i = 0; i < R; ++i) low[i] = high[i] = _mm256_setzero_si256();
      for (std::size_t q = 0; q < quads; ++q) {
        const __m256i w03 = WidenHalf(w + 32 * q, 0), w47 = WidenHalf(w + 32 * q, 1);
        for (int i = 0; i < R; ++i) {
          const __m256i x = _mm256_cvtepi8_epi16(_mm_set1_epi32(QuadAt(a + i * K + 4 * q)));
          low[i] = _mm256_add_epi32(low[i], _mm256_madd_epi16(w03, x));
          high[i] = _mm256_add_epi32(high[i], _mm256_madd_epi16(w47, x));
        }
      }
      // Halves added pairwise give rows 0 1 4 5 | 2 3 6 7; the 64-bit swap puts them in order.
      for (int i = 0; i < R; ++i)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * ldc + 8 * b),
                            _mm256_permute4x64_epi64(_mm256_hadd_epi32(low[i], high[i]), 0xD8));
    }
  }
#elif defined(__ARM_NEON)
  for (int b = 0; b < Blocks; ++b) {
    // Products of 16 bits, pairs added into 32-bit lanes: two lanes a row, added pairwise at the end.
    const std::int8_t* w = block + b * 8 * K;
    int32x4_t r01[R], r23[R], r45[R], r67[R];
    for (int i = 0; i < R; ++i) r01[i] = r23[i] = r45[i] = r67[i] = vdupq_n_s32(0);
    for (std::size_t q = 0; q < quads; ++q) {
      const int8x16_t w03 = vld1q_s8(w + 32 * q), w47 = vld1q_s8(w + 32 * q + 16);
      for (int i = 0; i < R; ++i) {
        const int8x16_t x = vreinterpretq_s8_s32(vdupq_n_s32(QuadAt(a + i * K + 4 * q)));
        // A product of at most 16384 fits in 16 bits and pairs are added in 32, so weights of -128
        // are exact here and this path has no need of narrow.
        r01[i] = vpadalq_s16(r01[i], vmull_s8(vget_low_s8(w03), vget_low_s8(x)));
        r23[i] = vpadalq_s16(r23[i], vmull_high_s8(w03, x));
        r45[i] = vpadalq_s16(r45[i], vmull_s8(vget_low_s8(w47), vget_low_s8(x)));
        r67[i] = vpadalq_s16(r67[i], vmull_high_s8(w47, x));
      }
    }
    for (int i = 0; i < R; ++i) {
      vst1q_s32(out + i * ldc + 8 * b, vpaddq_s32(r01[i], r23[i]));
      vst1q_s32(out + i * ldc + 8 * b + 4, vpaddq_s32(r45[i], r67[i]));
    }
  }
#else
  for (int b = 0; b < Blocks; ++b) {
    const std::int8_t* w = block + b * 8 * K;
    for (int i = 0; i < R; ++i) {
      std::uint32_t u[8] = {};
      for (std::size_t q = 0; q < quads; ++q) {
        for (int r = 0; r < 8; ++r) {
          for (int j = 0; j < 4; ++j)
            u[r] += static_cast<std::uint32_t>(a[i * K + 4 * q + j] * w[32 * q + 4 * r + j]);
        }
      }
      std::memcpy(out + i * ldc + 8 * b, u, sizeof u);
    }
  }
#endif
  // Adds to sums that the code above has already stored, zeros when K is below 4. Column j starts
  // at byte 8 * j: with K = 6, one quad fills bytes 0 to 31, column 4 takes 32 to 39 and column 5
  // takes 40 to 47.
  for (int b = 0; b < Blocks; ++b) {
    const std::int8_t* w = block + b * 8 * K;
    for (int i = 0; i < R; ++i) {
      std::int32_t* o = out + i * ldc + 8 * b;
      for (std::size_t j = quads * 4; j < K; ++j) {
        for (int r = 0; r < 8; ++r) o[r] = WrapAdd32(o[r], a[i * K + j] * w[8 * j + r]);
      }
    }
  }
}

// The rows of codes that one pass over the weights serves.
constexpr std::size_t kRowsAPass = 4;

template <int R>
void PackedRows(const std::int8_t* a, const std::int8_t* B, std::size_t N, std::size_t K, bool narrow,
                std::int32_t* c) {
  const std::size_t blocks = N / 8;
  // Takes blocks in pairs, then a last single one: N = 24 gives blocks 0 and 1 together, then
  // block 2. Writing b + 1 < blocks avoids the unsigned wrap that blocks - 1 would have at zero
  // blocks.
  for (std::size_t b = 0; b + 1 < blocks; b += 2)
    PackedBlocks<R, 2>(a, B + b * 8 * K, K, narrow, c + 8 * b, N);
  if (blocks % 2 == 1) PackedBlocks<R, 1>(a, B + (blocks - 1) * 8 * K, K, narrow, c + 8 * (blocks - 1), N);
}

}  // namespace

// Reads B as plain rows; weights already packed must go to linalg_gemm_w_packed instead.
void mat_mul(const std::int8_t* A, const std::int8_t* B, std::int32_t* C, std::size_t M, std::size_t N,
             std::size_t K) {
  for (std::size_t i = 0; i < M; ++i) {
    for (std::size_t j = 0; j < N; ++j) C[i * N + j] = Dot8(A + i * K, B + j * K, K);
  }
}

void linalg_gemm_w_packed(std::size_t M, std::size_t N, std::size_t K, const std::int8_t* A,
                          const std::int8_t* B, std::int32_t* C, bool narrow) {
  const std::size_t blocks = N / 8;
  // Rows after the last full block were left plain by packing. With N = 19 there are two blocks,
  // and rows 16 to 18 start at B + 16 * K.
  const std::int8_t* plain = B + blocks * 8 * K;
  for (std::size_t i = 0; i < M; i += kRowsAPass) {
    const std::int8_t* a = A + i * K;
    std::int32_t* c = C + i * N;
    const std::size_t rows = std::min(kRowsAPass, M - i);
    // The row count is a template argument, so the run-time count has to be mapped to an instance.
    // M = 10 takes passes of 4, 4 and 2 rows; rows is never 0 inside the loop, so the default case
    // means 4.
    switch (rows) {
      case 1:
        PackedRows<1>(a, B, N, K, narrow, c);
        break;
      case 2:
        PackedRows<2>(a, B, N, K, narrow, c);
        break;
      case 3:
        PackedRows<3>(a, B, N, K, narrow, c);
        break;
      default:
        PackedRows<4>(a, B, N, K, narrow, c);
        break;
    }
    for (std::size_t row = 0; row < rows; ++row) {
      for (std::size_t r = blocks * 8; r < N; ++r)
        c[row * N + r] = Dot8(a + row * K, plain + (r - blocks * 8) * K, K);
    }
  }
}

// Packed and plain rows both use one fused chain in K order, so an element does not depend on
// whether its row sits in a block. Results can differ in low bits from the float mat_mul, which
// adds four lanes.
void linalg_gemm_w_packed_float(std::size_t M, std::size_t N, std::size_t K, const float* A, const float* B,
                                float* C) {
  const std::size_t blocks = N / 8;
  const float* plain = B + blocks * 8 * K;
  for (std::size_t i = 0; i < M; ++i) {
    const float* a = A + i * K;
    float* c = C + i * N;
    for (std::size_t b = 0; b < blocks; ++b) {
      const float* block = B + b * 8 * K;
      float acc[8] = {};
      for (std::size_t k = 0; k < K; ++k) {
        for (int r = 0; r < 8; ++r) acc[r] = std::fma(block[8 * k + r], a[k], acc[r]);
      }
      std::memcpy(c + 8 * b, acc, sizeof acc);
    }
    for (std::size_t r = blocks * 8; r < N; ++r) {
      const float* w = plain + (r - blocks * 8) * K;
      float sum = 0.0f;
      for (std::size_t k = 0; k < K; ++k) sum = std::fma(a[k], w[k], sum);
      c[r] = sum;
    }
  }
}

// Rearranges the weights in place, so it must run once per buffer; a second call would scramble
// them. g must not be zero, and each group is packed separately, leaving its last rows mod 8
// plain.
bool pack_data_int8_8N(std::int8_t* w, std::size_t K, std::size_t N, std::size_t g) {
  const std::size_t rows = N / g;
  const std::size_t whole = K / 4 * 4;
  std::vector<std::int8_t> scratch(8 * K);
  for (std::size_t j = 0; j < g; ++j) {
    for (std::size_t b = 0; b < rows / 8; ++b) {
      std::int8_t* block = w + j * rows * K + b * 8 * K;
      for (std::size_t r = 0; r < 8; ++r) {
        // The quad start (k with its low two bits cleared) times 8 finds the 32-byte quad, 4 * r
        // the row, and k & 3 the column. Row 2, column 5 goes to 32 + 8 + 1 = 41.
        for (std::size_t k = 0; k < whole; ++k)
          scratch[8 * (k & ~std::size_t{3}) + 4 * r + (k & 3)] = block[r * K + k];
        for (std::size_t k = whole; k < K; ++k) scratch[8 * k + r] = block[r * K + k];
      }
      std::memcpy(block, scratch.data(), 8 * K);
    }
  }
  // Packing only moves bytes, so scanning afterwards finds the same values. Plain rows are scanned
  // too, so a -128 there also turns the narrow product off.
  return std::find(w, w + N * K, std::int8_t{-128}) == w + N * K;
}

void pack_data_float32_8N(float* w, std::size_t K, std::size_t N, std::size_t g) {
  const std::size_t rows = N / g;
  std::vector<float> scratch(8 * K);
  for (std::size_t j = 0; j < g; ++j) {
    for (std::size_t b = 0; b < rows / 8; ++b) {
      float* block = w + j * rows * K + b * 8 * K;
      // Transposing 8 rows of K puts W[r][k] at 8 * k + r, the order in which
      // linalg_gemm_w_packed_float reads a block.
      matrix_trans_float(scratch.data(), block, 8, K);
      std::memcpy(block, scratch.data(), 8 * K * sizeof(float));
    }
  }
}

// Group i multiplies its own K / g codes by its m / g weight rows, which stay in plain order. The
// sums are held in dst until the last step converts all m of them, so m must be a multiple of g
// for each one to have been computed.
void group_cnn_8_8(const std::int8_t* codes, const std::int8_t* weight, const std::int32_t* bias,
                   std::size_t K, std::size_t m, std::size_t g, bool has_bias, float* dst, float s1,
                   float s2) {
  const std::size_t kg = K / g;
  const std::size_t mg = m / g;
  auto* sums = reinterpret_cast<std::int32_t*>(dst);
  for (std::size_t i = 0; i < g; ++i) {
    for (std::size_t r = 0; r < mg; ++r)
      sums[i * mg + r] = Dot8(codes + i * kg, weight + (i * mg + r) * kg, kg);
  }
  Int32_To_Float32_FIX(dst, sums, bias, m, s1, s2, has_bias);
}

// For x = 0.3, t is 9830, which has 14 bits, giving -2. Values below 1 / 32768 truncate to 0 and
// share the result -16.
int log2f(float x) {
  const auto t = static_cast<std::uint32_t>(TruncSat32(x * 32768.0f));
  if (t == 0) return -16;
  return static_cast<int>(std::bit_width(t)) - 16;
}

int FloorLog2(float r) {
  if (r < 1.0f) return log2f(r);
  // From 1 on, the integer part has the same floor(log2) as r itself: 5.7 becomes 5, three bits,
  // giving 2. r must be below 2^64 for the conversion to be defined.
  const auto n = static_cast<std::uint64_t>(r);
  return static_cast<int>(std::bit_width(n)) - 1;
}

bool IsScale(float s) { return std::isfinite(s) && s > 0.0f; }

// For to = 16 and from = 1024 the ratio is 1/64 and the shift 6, so dequan would turn a sum of
// 1000 into 15. Ratios that are not powers of two take the next smaller power: 0.3 gives shift 2,
// a factor of 0.25.
std::optional<int> RightShift(float to, float from) {
  // The scale checks come first, so the division never sees zero or NaN. A quotient that overflows
  // to infinity fails the < 2 test and is not passed to FloorLog2.
  if (!IsScale(to) || !IsScale(from) || !(to / from < 2.0f)) return std::nullopt;
  const int shift = -FloorLog2(to / from);
  if (shift < 0 || shift >= 32) return std::nullopt;  // a 32-bit sum shifts by 0 to 31
  return shift;
}

}  // namespace qel::nn
