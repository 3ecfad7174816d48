// Integer and conversion rules that both targets must compute alike: saturation, intended wrap-around,
// division that yields 0 for a zero divisor, and float-to-int conversions that clamp before they cast.
// Each rounding rule has its own name; they look alike but are not interchangeable.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace qel {

// Clamps v into T's range.
template <std::integral T, std::integral V>
constexpr T Saturate(V v) {
  using L = std::numeric_limits<T>;
  if constexpr (std::is_signed_v<V>) {
    if (static_cast<std::int64_t>(v) < static_cast<std::int64_t>(L::min())) return L::min();
  }
  if (static_cast<std::uint64_t>(v > 0 ? v : 0) > static_cast<std::uint64_t>(L::max())) return L::max();
  return static_cast<T>(v);
}

// Keeps the low bits of v as a two's-complement T: the intended wrap of a fixed-width accumulator.
template <std::integral T, std::integral V>
constexpr T Wrap(V v) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<std::make_unsigned_t<V>>(v)));
}

// a + b and a * b wrapping in 32 bits, without signed-overflow undefined behaviour.
constexpr std::int32_t WrapAdd32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
constexpr std::int32_t WrapMul32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// Signed division as the Arm SDIV instruction does it: truncation toward zero, 0 for a zero divisor and
// the wrapped quotient for INT_MIN / -1.
template <std::signed_integral T>
constexpr T DivOrZero(T a, T b) {
  if (b == 0) return 0;
  if (b == -1) return Wrap<T>(-static_cast<std::int64_t>(a));
  return static_cast<T>(a / b);
}

// Float to int32 rounding toward zero; out-of-range values clamp, NaN gives 0 (Arm FCVTZS).
inline std::int32_t TruncSat32(float x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (x <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

// Float to int32 rounding to nearest, ties to even; clamps, NaN gives 0 (Arm FCVTNS).
inline std::int32_t RoundEvenSat32(float x) {
  if (std::isnan(x)) return 0;
  return TruncSat32(std::nearbyint(x));
}

// Float to int32 rounding to nearest, ties away from zero; clamps, NaN gives 0 (Arm FCVTAS, C lroundf).
inline std::int32_t RoundAwaySat32(float x) {
  if (std::isnan(x)) return 0;
  return TruncSat32(std::round(x));
}

// Float to int16 rounding to nearest, ties away from zero, clamped to the 16-bit range.
inline std::int16_t RoundToInt16Sat(float x) { return Saturate<std::int16_t>(RoundAwaySat32(x)); }

// Arithmetic shift right with rounding (add half, then shift), as Arm's rounding shifts do; shift >= 1.
constexpr std::int32_t RoundingShiftRight(std::int64_t v, int shift) {
  return static_cast<std::int32_t>((v + (std::int64_t{1} << (shift - 1))) >> shift);
}

}  // namespace qel
