// The vector layer: four float lanes, four int32 lanes and eight int16 lanes. Arm NEON on Arm; the
// compiler's generic vectors elsewhere (x86-64-v3 by default). Every operation gives the same bits on both
// targets: Fma is one rounding, horizontal sums add in one fixed order, estimates follow the Arm tables.
// Instruction-set conditionals live here and in a few integer product kernels, never in an algorithm.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/arith.h"
#include "common/estimate.h"

#if defined(__ARM_NEON)
#include <arm_neon.h>
#define QEL_SIMD_NEON 1
#else
#include <immintrin.h>
#define QEL_SIMD_NEON 0
#endif

namespace qel::simd {

#if QEL_SIMD_NEON
using F32 = float32x4_t;
using I32 = int32x4_t;
using U32 = uint32x4_t;
using I16 = int16x8_t;
#else
using F32 = float __attribute__((vector_size(16)));
using I32 = std::int32_t __attribute__((vector_size(16)));
using U32 = std::uint32_t __attribute__((vector_size(16)));
using I16 = std::int16_t __attribute__((vector_size(16)));
#endif

inline constexpr int kFloatLanes = 4;
inline constexpr int kInt16Lanes = 8;

// ---- float lanes ----
inline F32 Load(const float* p) {
#if QEL_SIMD_NEON
  return vld1q_f32(p);
#else
  F32 v;
  std::memcpy(&v, p, sizeof v);
  return v;
#endif
}
inline void Store(float* p, F32 v) {
#if QEL_SIMD_NEON
  vst1q_f32(p, v);
#else
  std::memcpy(p, &v, sizeof v);
#endif
}
inline F32 Splat(float x) {
#if QEL_SIMD_NEON
  return vdupq_n_f32(x);
#else
  return F32{x, x, x, x};
#endif
}
inline F32 Zero() { return Splat(0.0f); }

#if QEL_SIMD_NEON
inline F32 Add(F32 a, F32 b) { return vaddq_f32(a, b); }
inline F32 Sub(F32 a, F32 b) { return vsubq_f32(a, b); }
inline F32 Mul(F32 a, F32 b) { return vmulq_f32(a, b); }
inline F32 Div(F32 a, F32 b) { return vdivq_f32(a, b); }
inline F32 Min(F32 a, F32 b) { return vminq_f32(a, b); }
inline F32 Max(F32 a, F32 b) { return vmaxq_f32(a, b); }
inline F32 Abs(F32 a) { return vabsq_f32(a); }
inline F32 Neg(F32 a) { return vnegq_f32(a); }
inline F32 Sqrt(F32 a) { return vsqrtq_f32(a); }
// Rounding toward minus infinity (exact).
inline F32 Floor(F32 a) { return vrndmq_f32(a); }
// acc + a * b with one rounding.
inline F32 Fma(F32 acc, F32 a, F32 b) { return vfmaq_f32(acc, a, b); }
// acc - a * b with one rounding.
inline F32 Fms(F32 acc, F32 a, F32 b) { return vfmsq_f32(acc, a, b); }
inline F32 RecipEstimate(F32 a) { return vrecpeq_f32(a); }
inline F32 RsqrtEstimate(F32 a) { return vrsqrteq_f32(a); }
// Newton steps of the estimates: 2 - a * b and (3 - a * b) / 2, each with one rounding.
inline F32 RecipStep(F32 a, F32 b) { return vrecpsq_f32(a, b); }
inline F32 RsqrtStep(F32 a, F32 b) { return vrsqrtsq_f32(a, b); }
inline float Lane(F32 v, int i) {
  float lanes[4];
  vst1q_f32(lanes, v);
  return lanes[i];
}
#else
inline F32 Add(F32 a, F32 b) { return a + b; }
inline F32 Sub(F32 a, F32 b) { return a - b; }
inline F32 Mul(F32 a, F32 b) { return a * b; }
inline F32 Div(F32 a, F32 b) { return a / b; }
// Arm FMIN/FMAX return NaN when either lane is NaN; the x86 min/max do not, so NaN is carried by hand.
inline F32 Min(F32 a, F32 b) {
  const F32 m = _mm_min_ps(a, b);
  return _mm_blendv_ps(m, a + b, _mm_cmpunord_ps(a, b));
}
inline F32 Max(F32 a, F32 b) {
  const F32 m = _mm_max_ps(a, b);
  return _mm_blendv_ps(m, a + b, _mm_cmpunord_ps(a, b));
}
inline F32 Abs(F32 a) { return _mm_andnot_ps(Splat(-0.0f), a); }
inline F32 Neg(F32 a) { return -a; }
inline F32 Sqrt(F32 a) { return _mm_sqrt_ps(a); }
inline F32 Floor(F32 a) { return _mm_floor_ps(a); }
#if defined(__FMA__)
inline F32 Fma(F32 acc, F32 a, F32 b) { return _mm_fmadd_ps(a, b, acc); }
inline F32 Fms(F32 acc, F32 a, F32 b) { return _mm_fnmadd_ps(a, b, acc); }
#else
inline F32 Fma(F32 acc, F32 a, F32 b) {
  return F32{std::fma(a[0], b[0], acc[0]), std::fma(a[1], b[1], acc[1]), std::fma(a[2], b[2], acc[2]),
             std::fma(a[3], b[3], acc[3])};
}
inline F32 Fms(F32 acc, F32 a, F32 b) { return Fma(acc, -a, b); }
#endif
inline F32 RecipEstimate(F32 a) {
  return F32{qel::RecipEstimate(a[0]), qel::RecipEstimate(a[1]), qel::RecipEstimate(a[2]),
             qel::RecipEstimate(a[3])};
}
inline F32 RsqrtEstimate(F32 a) {
  return F32{qel::RsqrtEstimate(a[0]), qel::RsqrtEstimate(a[1]), qel::RsqrtEstimate(a[2]),
             qel::RsqrtEstimate(a[3])};
}
inline F32 RecipStep(F32 a, F32 b) { return Fms(Splat(2.0f), a, b); }
inline F32 RsqrtStep(F32 a, F32 b) { return Mul(Fms(Splat(3.0f), a, b), Splat(0.5f)); }
inline float Lane(F32 v, int i) { return v[i]; }
#endif

// Lane permutations: Reverse gives (v3, v2, v1, v0); Unzip splits the pairs of a, b into even lanes
// (a0, a2, b0, b2) and odd lanes (a1, a3, b1, b3); Zip interleaves a, b into (a0, b0, a1, b1) and
// (a2, b2, a3, b3); Transpose4 transposes the 4 x 4 matrix whose rows are r0 .. r3.
#if QEL_SIMD_NEON
inline F32 Reverse(F32 a) {
  const float32x4_t r = vrev64q_f32(a);
  return vextq_f32(r, r, 2);
}
inline void Unzip(F32 a, F32 b, F32& even, F32& odd) {
  const float32x4x2_t u = vuzpq_f32(a, b);
  even = u.val[0];
  odd = u.val[1];
}
inline void Zip(F32 a, F32 b, F32& lo, F32& hi) {
  const float32x4x2_t z = vzipq_f32(a, b);
  lo = z.val[0];
  hi = z.val[1];
}
inline void Transpose4(F32& r0, F32& r1, F32& r2, F32& r3) {
  const float32x4x2_t t0 = vtrnq_f32(r0, r1), t1 = vtrnq_f32(r2, r3);
  r0 = vcombine_f32(vget_low_f32(t0.val[0]), vget_low_f32(t1.val[0]));
  r1 = vcombine_f32(vget_low_f32(t0.val[1]), vget_low_f32(t1.val[1]));
  r2 = vcombine_f32(vget_high_f32(t0.val[0]), vget_high_f32(t1.val[0]));
  r3 = vcombine_f32(vget_high_f32(t0.val[1]), vget_high_f32(t1.val[1]));
}
#else
inline F32 Reverse(F32 a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(0, 1, 2, 3)); }
inline void Unzip(F32 a, F32 b, F32& even, F32& odd) {
  even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}
inline void Zip(F32 a, F32 b, F32& lo, F32& hi) {
  lo = _mm_unpacklo_ps(a, b);
  hi = _mm_unpackhi_ps(a, b);
}
inline void Transpose4(F32& r0, F32& r1, F32& r2, F32& r3) {
  const F32 t0 = _mm_unpacklo_ps(r0, r1), t1 = _mm_unpacklo_ps(r2, r3);
  const F32 t2 = _mm_unpackhi_ps(r0, r1), t3 = _mm_unpackhi_ps(r2, r3);
  r0 = _mm_movelh_ps(t0, t1);
  r1 = _mm_movehl_ps(t1, t0);
  r2 = _mm_movelh_ps(t2, t3);
  r3 = _mm_movehl_ps(t3, t2);
}
#endif

// Lane sum in the order (v0 + v1) + (v2 + v3), the order of Arm's pairwise FADDP.
inline float SumLanes(F32 v) { return (Lane(v, 0) + Lane(v, 1)) + (Lane(v, 2) + Lane(v, 3)); }

// ---- eight float lanes ----
// Each operation gives, lane for lane, the bits of the four-lane operation of the same name: one AVX register
// on x86-64 with AVX2, two four-lane halves elsewhere (Arm). Loops over planar rows use them where a row is a
// multiple of eight floats long.
inline constexpr int kFloatLanes8 = 8;

#if !QEL_SIMD_NEON && defined(__AVX2__)
using F32x8 = float __attribute__((vector_size(32)));

inline F32x8 Load8(const float* p) {
  F32x8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store(float* p, F32x8 v) { std::memcpy(p, &v, sizeof v); }
inline F32x8 Splat8(float x) { return F32x8{x, x, x, x, x, x, x, x}; }
inline F32x8 Add(F32x8 a, F32x8 b) { return a + b; }
inline F32x8 Sub(F32x8 a, F32x8 b) { return a - b; }
inline F32x8 Mul(F32x8 a, F32x8 b) { return a * b; }
inline F32x8 Div(F32x8 a, F32x8 b) { return a / b; }
inline F32x8 Min(F32x8 a, F32x8 b) {
  const F32x8 m = _mm256_min_ps(a, b);
  return _mm256_blendv_ps(m, a + b, _mm256_cmp_ps(a, b, _CMP_UNORD_Q));
}
inline F32x8 Max(F32x8 a, F32x8 b) {
  const F32x8 m = _mm256_max_ps(a, b);
  return _mm256_blendv_ps(m, a + b, _mm256_cmp_ps(a, b, _CMP_UNORD_Q));
}
inline F32x8 Abs(F32x8 a) { return _mm256_andnot_ps(Splat8(-0.0f), a); }
inline F32x8 Neg(F32x8 a) { return -a; }
inline F32x8 Sqrt(F32x8 a) { return _mm256_sqrt_ps(a); }
#if defined(__FMA__)
inline F32x8 Fma(F32x8 acc, F32x8 a, F32x8 b) { return _mm256_fmadd_ps(a, b, acc); }
inline F32x8 Fms(F32x8 acc, F32x8 a, F32x8 b) { return _mm256_fnmadd_ps(a, b, acc); }
#else
inline F32x8 Fma(F32x8 acc, F32x8 a, F32x8 b) {
  F32x8 r;
  for (int l = 0; l < 8; ++l) r[l] = std::fma(a[l], b[l], acc[l]);
  return r;
}
inline F32x8 Fms(F32x8 acc, F32x8 a, F32x8 b) { return Fma(acc, -a, b); }
#endif
inline float Lane(F32x8 v, int i) { return v[i]; }
// Lanes 0 .. 3 and 4 .. 7 as four-lane vectors.
inline F32 Low(F32x8 v) { return _mm256_castps256_ps128(v); }
inline F32 High(F32x8 v) { return _mm256_extractf128_ps(v, 1); }
// The permutations of the four-lane forms on eight lanes: Reverse gives (v7, .., v0); Unzip splits the
// sixteen lanes of a, b into even (a0, a2, a4, a6, b0, b2, b4, b6) and odd lanes; Zip interleaves a, b into
// (a0, b0, .., a3, b3) and (a4, b4, .., a7, b7).
inline F32x8 Reverse(F32x8 a) { return _mm256_permute_ps(_mm256_permute2f128_ps(a, a, 1), 0x1b); }
inline void Unzip(F32x8 a, F32x8 b, F32x8& even, F32x8& odd) {
  even = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xd8));
  odd = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xdd)), 0xd8));
}
inline void Zip(F32x8 a, F32x8 b, F32x8& lo, F32x8& hi) {
  const F32x8 u = _mm256_unpacklo_ps(a, b), v = _mm256_unpackhi_ps(a, b);
  lo = _mm256_permute2f128_ps(u, v, 0x20);
  hi = _mm256_permute2f128_ps(u, v, 0x31);
}
// lows = (a0 .. a3, b0 .. b3), highs = (a4 .. a7, b4 .. b7).
inline void ConcatHalves(F32x8 a, F32x8 b, F32x8& lows, F32x8& highs) {
  lows = _mm256_permute2f128_ps(a, b, 0x20);
  highs = _mm256_permute2f128_ps(a, b, 0x31);
}
// (a4 .. a7, a0 .. a3).
inline F32x8 SwapHalves(F32x8 a) { return _mm256_permute2f128_ps(a, a, 0x01); }
#else
struct F32x8 {
  F32 lo, hi;
};

inline F32x8 Load8(const float* p) { return {Load(p), Load(p + 4)}; }
inline void Store(float* p, F32x8 v) {
  Store(p, v.lo);
  Store(p + 4, v.hi);
}
inline F32x8 Splat8(float x) { return {Splat(x), Splat(x)}; }
inline F32x8 Add(F32x8 a, F32x8 b) { return {Add(a.lo, b.lo), Add(a.hi, b.hi)}; }
inline F32x8 Sub(F32x8 a, F32x8 b) { return {Sub(a.lo, b.lo), Sub(a.hi, b.hi)}; }
inline F32x8 Mul(F32x8 a, F32x8 b) { return {Mul(a.lo, b.lo), Mul(a.hi, b.hi)}; }
inline F32x8 Div(F32x8 a, F32x8 b) { return {Div(a.lo, b.lo), Div(a.hi, b.hi)}; }
inline F32x8 Min(F32x8 a, F32x8 b) { return {Min(a.lo, b.lo), Min(a.hi, b.hi)}; }
inline F32x8 Max(F32x8 a, F32x8 b) { return {Max(a.lo, b.lo), Max(a.hi, b.hi)}; }
inline F32x8 Abs(F32x8 a) { return {Abs(a.lo), Abs(a.hi)}; }
inline F32x8 Neg(F32x8 a) { return {Neg(a.lo), Neg(a.hi)}; }
inline F32x8 Sqrt(F32x8 a) { return {Sqrt(a.lo), Sqrt(a.hi)}; }
inline F32x8 Fma(F32x8 acc, F32x8 a, F32x8 b) { return {Fma(acc.lo, a.lo, b.lo), Fma(acc.hi, a.hi, b.hi)}; }
inline F32x8 Fms(F32x8 acc, F32x8 a, F32x8 b) { return {Fms(acc.lo, a.lo, b.lo), Fms(acc.hi, a.hi, b.hi)}; }
inline float Lane(F32x8 v, int i) { return i < 4 ? Lane(v.lo, i) : Lane(v.hi, i - 4); }
inline F32 Low(F32x8 v) { return v.lo; }
inline F32 High(F32x8 v) { return v.hi; }
inline F32x8 Reverse(F32x8 a) { return {Reverse(a.hi), Reverse(a.lo)}; }
inline void Unzip(F32x8 a, F32x8 b, F32x8& even, F32x8& odd) {
  Unzip(a.lo, a.hi, even.lo, odd.lo);
  Unzip(b.lo, b.hi, even.hi, odd.hi);
}
inline void Zip(F32x8 a, F32x8 b, F32x8& lo, F32x8& hi) {
  Zip(a.lo, b.lo, lo.lo, lo.hi);
  Zip(a.hi, b.hi, hi.lo, hi.hi);
}
inline void ConcatHalves(F32x8 a, F32x8 b, F32x8& lows, F32x8& highs) {
  lows = {a.lo, b.lo};
  highs = {a.hi, b.hi};
}
inline F32x8 SwapHalves(F32x8 a) { return {a.hi, a.lo}; }
#endif
inline F32x8 Zero8() { return Splat8(0.0f); }
// Lane sum in the order of the halves' sums: SumLanes(lanes 0 .. 3) + SumLanes(lanes 4 .. 7).
inline float SumLanes(F32x8 v) { return SumLanes(Low(v)) + SumLanes(High(v)); }

// Width-generic loads and splats, for kernels written once over F32 and F32x8.
template <class V>
inline constexpr int kLanesOf = static_cast<int>(sizeof(V) / sizeof(float));
template <class V>
V LoadAs(const float* p);
template <>
inline F32 LoadAs<F32>(const float* p) {
  return Load(p);
}
template <>
inline F32x8 LoadAs<F32x8>(const float* p) {
  return Load8(p);
}
template <class V>
V SplatAs(float x);
template <>
inline F32 SplatAs<F32>(float x) {
  return Splat(x);
}
template <>
inline F32x8 SplatAs<F32x8>(float x) {
  return Splat8(x);
}

// Runs body.template operator()<V>(i) over [0, n): eight lanes at a time, then four, then tail(i) one
// element at a time. The same elements reach vector lanes as with four lanes alone, so a loop moved from
// four lanes to this one gives the same bits.
template <class Body, class Tail>
inline void ForLanes(int n, Body&& body, Tail&& tail) {
  int i = 0;
  for (; i + kFloatLanes8 <= n; i += kFloatLanes8) body.template operator()<F32x8>(i);
  for (; i + kFloatLanes <= n; i += kFloatLanes) body.template operator()<F32>(i);
  for (; i < n; ++i) tail(i);
}

// ---- int32 lanes ----
#if QEL_SIMD_NEON
inline I32 LoadI32(const std::int32_t* p) { return vld1q_s32(p); }
inline void StoreI32(std::int32_t* p, I32 v) { vst1q_s32(p, v); }
inline I32 SplatI32(std::int32_t x) { return vdupq_n_s32(x); }
inline I32 AddI32(I32 a, I32 b) { return vaddq_s32(a, b); }
inline I32 SubI32(I32 a, I32 b) { return vsubq_s32(a, b); }
inline I32 MulI32(I32 a, I32 b) { return vmulq_s32(a, b); }
inline I32 MinI32(I32 a, I32 b) { return vminq_s32(a, b); }
inline I32 MaxI32(I32 a, I32 b) { return vmaxq_s32(a, b); }
template <int kShift>
inline I32 ShiftRightI32(I32 a) {
  return vshrq_n_s32(a, kShift);
}
// Arithmetic right and wrapping left shifts by a count of 0 .. 31 known only at run time.
inline I32 ShiftRightI32(I32 a, int n) { return vshlq_s32(a, vdupq_n_s32(-n)); }
inline I32 ShiftLeftI32(I32 a, int n) { return vshlq_s32(a, vdupq_n_s32(n)); }
inline F32 ToFloat(I32 a) { return vcvtq_f32_s32(a); }
// Rounding toward zero, saturating, NaN to 0.
inline I32 TruncToI32(F32 a) { return vcvtq_s32_f32(a); }
// Rounding to nearest even, saturating, NaN to 0.
inline I32 RoundToI32(F32 a) { return vcvtnq_s32_f32(a); }
#else
inline I32 LoadI32(const std::int32_t* p) {
  I32 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void StoreI32(std::int32_t* p, I32 v) { std::memcpy(p, &v, sizeof v); }
inline I32 SplatI32(std::int32_t x) { return I32{x, x, x, x}; }
// Wrapping lane arithmetic, computed unsigned so that overflow is defined.
inline I32 AddI32(I32 a, I32 b) { return (I32)((U32)a + (U32)b); }
inline I32 SubI32(I32 a, I32 b) { return (I32)((U32)a - (U32)b); }
inline I32 MulI32(I32 a, I32 b) { return (I32)((U32)a * (U32)b); }
inline I32 MinI32(I32 a, I32 b) { return (I32)_mm_min_epi32((__m128i)a, (__m128i)b); }
inline I32 MaxI32(I32 a, I32 b) { return (I32)_mm_max_epi32((__m128i)a, (__m128i)b); }
template <int kShift>
inline I32 ShiftRightI32(I32 a) {
  return a >> kShift;
}
inline I32 ShiftRightI32(I32 a, int n) { return a >> n; }
inline I32 ShiftLeftI32(I32 a, int n) { return (I32)((U32)a << n); }
inline F32 ToFloat(I32 a) { return _mm_cvtepi32_ps((__m128i)a); }
// x86 converts out-of-range lanes and NaN to INT_MIN; the Arm rules are restored lane-wise.
inline I32 FixConversion(F32 a, I32 converted) {
  const I32 too_big = (I32)(a >= Splat(2147483648.0f));
  const I32 nan = (I32)(a != a);
  converted = (converted & ~too_big) | (SplatI32(0x7fffffff) & too_big);
  return converted & ~nan;
}
inline I32 TruncToI32(F32 a) { return FixConversion(a, (I32)_mm_cvttps_epi32(a)); }
inline I32 RoundToI32(F32 a) { return FixConversion(a, (I32)_mm_cvtps_epi32(a)); }
#endif

// Four signed bytes widened to int32 lanes.
#if QEL_SIMD_NEON
inline I32 LoadI8ToI32(const std::int8_t* p) {
  std::int32_t w;
  std::memcpy(&w, p, sizeof w);
  return vmovl_s16(vget_low_s16(vmovl_s8(vreinterpret_s8_s32(vdup_n_s32(w)))));
}
// Each lane reduced to its low 16 bits, read back as a signed value (the wrap of a 16-bit accumulator).
inline I32 WrapToI16(I32 a) { return vshrq_n_s32(vshlq_n_s32(a, 16), 16); }
// lo, hi += the exact products x[i] * w[i] of eight signed bytes (lanes 0..3 to lo, 4..7 to hi).
inline void MulAddI8x8(I32& lo, I32& hi, const std::int8_t* x, const std::int8_t* w) {
  const int16x8_t p = vmull_s8(vld1_s8(x), vld1_s8(w));
  lo = vaddw_s16(lo, vget_low_s16(p));
  hi = vaddw_high_s16(hi, p);
}
#else
inline I32 LoadI8ToI32(const std::int8_t* p) {
  std::int32_t w;
  std::memcpy(&w, p, sizeof w);
  return (I32)_mm_cvtepi8_epi32(_mm_cvtsi32_si128(w));
}
inline I32 WrapToI16(I32 a) { return (I32)((U32)a << 16) >> 16; }
inline void MulAddI8x8(I32& lo, I32& hi, const std::int8_t* x, const std::int8_t* w) {
  const __m128i xs = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x)));
  const __m128i ws = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w)));
  const __m128i p = _mm_mullo_epi16(xs, ws);  // exact: |x w| <= 2^14
  lo = (I32)_mm_add_epi32((__m128i)lo, _mm_cvtepi16_epi32(p));
  hi = (I32)_mm_add_epi32((__m128i)hi, _mm_cvtepi16_epi32(_mm_srli_si128(p, 8)));
}
#endif

// ---- int16 lanes ----
#if QEL_SIMD_NEON
inline I16 LoadI16(const std::int16_t* p) { return vld1q_s16(p); }
inline void StoreI16(std::int16_t* p, I16 v) { vst1q_s16(p, v); }
inline I16 SplatI16(std::int16_t x) { return vdupq_n_s16(x); }
inline I16 AddSatI16(I16 a, I16 b) { return vqaddq_s16(a, b); }
// The exact products x * w[i] of eight signed bytes.
inline I16 MulI8x8(const std::int8_t* w, std::int8_t x) { return vmull_s8(vld1_s8(w), vdup_n_s8(x)); }
inline I16 SubSatI16(I16 a, I16 b) { return vqsubq_s16(a, b); }
// Sixteen int32 lanes (a, b, c, d in order) narrowed with saturation to int16, then to int8.
inline void StoreSatI8(std::int8_t* p, I32 a, I32 b, I32 c, I32 d) {
  const int16x8_t ab = vcombine_s16(vqmovn_s32(a), vqmovn_s32(b));
  const int16x8_t cd = vcombine_s16(vqmovn_s32(c), vqmovn_s32(d));
  vst1q_s8(p, vcombine_s8(vqmovn_s16(ab), vqmovn_s16(cd)));
}
// Eight int32 lanes (a, b) narrowed with saturation to int8.
inline void StoreSatI8x8(std::int8_t* p, I32 a, I32 b) {
  vst1_s8(p, vqmovn_s16(vcombine_s16(vqmovn_s32(a), vqmovn_s32(b))));
}
// Transposes the 4 x 4 matrix whose rows are r0 .. r3.
inline void TransposeI32x4(I32& r0, I32& r1, I32& r2, I32& r3) {
  const int32x4x2_t t0 = vtrnq_s32(r0, r1), t1 = vtrnq_s32(r2, r3);
  r0 = vcombine_s32(vget_low_s32(t0.val[0]), vget_low_s32(t1.val[0]));
  r1 = vcombine_s32(vget_low_s32(t0.val[1]), vget_low_s32(t1.val[1]));
  r2 = vcombine_s32(vget_high_s32(t0.val[0]), vget_high_s32(t1.val[0]));
  r3 = vcombine_s32(vget_high_s32(t0.val[1]), vget_high_s32(t1.val[1]));
}
#else
inline I16 LoadI16(const std::int16_t* p) {
  I16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void StoreI16(std::int16_t* p, I16 v) { std::memcpy(p, &v, sizeof v); }
inline I16 SplatI16(std::int16_t x) { return I16{x, x, x, x, x, x, x, x}; }
inline I16 AddSatI16(I16 a, I16 b) { return (I16)_mm_adds_epi16((__m128i)a, (__m128i)b); }
inline I16 MulI8x8(const std::int8_t* w, std::int8_t x) {
  const __m128i ws = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w)));
  return (I16)_mm_mullo_epi16(ws, _mm_set1_epi16(x));
}
inline I16 SubSatI16(I16 a, I16 b) { return (I16)_mm_subs_epi16((__m128i)a, (__m128i)b); }
inline void StoreSatI8(std::int8_t* p, I32 a, I32 b, I32 c, I32 d) {
  const __m128i ab = _mm_packs_epi32((__m128i)a, (__m128i)b);
  const __m128i cd = _mm_packs_epi32((__m128i)c, (__m128i)d);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packs_epi16(ab, cd));
}
inline void StoreSatI8x8(std::int8_t* p, I32 a, I32 b) {
  const __m128i ab = _mm_packs_epi32((__m128i)a, (__m128i)b);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi16(ab, ab));
}
inline void TransposeI32x4(I32& r0, I32& r1, I32& r2, I32& r3) {
  const __m128i t0 = _mm_unpacklo_epi32((__m128i)r0, (__m128i)r1),
                t1 = _mm_unpacklo_epi32((__m128i)r2, (__m128i)r3);
  const __m128i t2 = _mm_unpackhi_epi32((__m128i)r0, (__m128i)r1),
                t3 = _mm_unpackhi_epi32((__m128i)r2, (__m128i)r3);
  r0 = (I32)_mm_unpacklo_epi64(t0, t1);
  r1 = (I32)_mm_unpackhi_epi64(t0, t1);
  r2 = (I32)_mm_unpacklo_epi64(t2, t3);
  r3 = (I32)_mm_unpackhi_epi64(t2, t3);
}
#endif

// Four int16 values widened to int32 lanes, and four int32 lanes stored as their low 16 bits (the wrap of a
// 16-bit store, not a saturation).
#if QEL_SIMD_NEON
inline I32 LoadI16ToI32(const std::int16_t* p) { return vmovl_s16(vld1_s16(p)); }
inline void StoreLowI16(std::int16_t* p, I32 v) { vst1_s16(p, vmovn_s32(v)); }
#else
inline I32 LoadI16ToI32(const std::int16_t* p) {
  return (I32)_mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
inline void StoreLowI16(std::int16_t* p, I32 v) {
  const __m128i low =
      _mm_shuffle_epi8((__m128i)v, _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), low);
}
#endif

// Signed bytes widened to 16 bits, two to a 32-bit lane: lane j holds a[2j] in its low half and a[2j + 1]
// in its high half, for j < n_pairs (the pairs that a multiply-add of 16-bit pairs reads).
inline void WidenToPairs(const std::int8_t* a, std::size_t n_pairs, std::int32_t* pairs) {
  std::size_t j = 0;
  for (; j + 4 <= n_pairs; j += 4) {
#if QEL_SIMD_NEON
    vst1q_s32(pairs + j, vreinterpretq_s32_s16(vmovl_s8(vld1_s8(a + 2 * j))));
#else
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + j),
                     _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + 2 * j))));
#endif
  }
  for (; j < n_pairs; ++j) {
    pairs[j] = static_cast<std::int32_t>(
        static_cast<std::uint16_t>(a[2 * j]) |
        (static_cast<std::uint32_t>(static_cast<std::uint16_t>(a[2 * j + 1])) << 16));
  }
}

// ---- bytes ----
// Transposes an 8 x 8 tile of bytes: row j is the 8 bytes at rows[j], column x goes to the 8 bytes at
// out + x * out_stride (byte j of column x is rows[j][x]).
inline void TransposeI8x8(const std::int8_t* const* rows, std::int8_t* out, std::ptrdiff_t out_stride) {
#if QEL_SIMD_NEON
  const int8x8x2_t t01 = vtrn_s8(vld1_s8(rows[0]), vld1_s8(rows[1]));
  const int8x8x2_t t23 = vtrn_s8(vld1_s8(rows[2]), vld1_s8(rows[3]));
  const int8x8x2_t t45 = vtrn_s8(vld1_s8(rows[4]), vld1_s8(rows[5]));
  const int8x8x2_t t67 = vtrn_s8(vld1_s8(rows[6]), vld1_s8(rows[7]));
  const int16x4x2_t u02 = vtrn_s16(vreinterpret_s16_s8(t01.val[0]), vreinterpret_s16_s8(t23.val[0]));
  const int16x4x2_t u13 = vtrn_s16(vreinterpret_s16_s8(t01.val[1]), vreinterpret_s16_s8(t23.val[1]));
  const int16x4x2_t w02 = vtrn_s16(vreinterpret_s16_s8(t45.val[0]), vreinterpret_s16_s8(t67.val[0]));
  const int16x4x2_t w13 = vtrn_s16(vreinterpret_s16_s8(t45.val[1]), vreinterpret_s16_s8(t67.val[1]));
  const int32x2x2_t c04 = vtrn_s32(vreinterpret_s32_s16(u02.val[0]), vreinterpret_s32_s16(w02.val[0]));
  const int32x2x2_t c26 = vtrn_s32(vreinterpret_s32_s16(u02.val[1]), vreinterpret_s32_s16(w02.val[1]));
  const int32x2x2_t c15 = vtrn_s32(vreinterpret_s32_s16(u13.val[0]), vreinterpret_s32_s16(w13.val[0]));
  const int32x2x2_t c37 = vtrn_s32(vreinterpret_s32_s16(u13.val[1]), vreinterpret_s32_s16(w13.val[1]));
  const int32x2_t cols[8] = {c04.val[0], c15.val[0], c26.val[0], c37.val[0],
                             c04.val[1], c15.val[1], c26.val[1], c37.val[1]};
  for (int x = 0; x < 8; ++x) vst1_s8(out + x * out_stride, vreinterpret_s8_s32(cols[x]));
#else
  __m128i r[8];
  for (int j = 0; j < 8; ++j) r[j] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[j]));
  const __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]), t1 = _mm_unpacklo_epi8(r[2], r[3]);
  const __m128i t2 = _mm_unpacklo_epi8(r[4], r[5]), t3 = _mm_unpacklo_epi8(r[6], r[7]);
  const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
  const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
  const __m128i cols[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2), _mm_unpacklo_epi32(u1, u3),
                           _mm_unpackhi_epi32(u1, u3)};
  for (int x = 0; x < 4; ++x) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * x * out_stride), cols[x]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (2 * x + 1) * out_stride),
                     _mm_unpackhi_epi64(cols[x], cols[x]));
  }
#endif
}

}  // namespace qel::simd
