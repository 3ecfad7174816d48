/*
 * Computes both estimates with integer arithmetic on the float's bit pattern, so the result does
 * not depend on the host's floating-point unit. Each public function settles NaN, zero, infinity
 * and its other special inputs first, then normalises a denormal, indexes a table function with
 * the leading fraction bits and packs the answer under a new exponent. The later steps rely on
 * those early returns.
 */
#include "common/estimate.h"

#include <bit>
#include <limits>

namespace qel {
namespace {

constexpr std::uint32_t kSignBit = 0x80000000u;
constexpr std::uint32_t kQuietBit = 0x00400000u;

bool IsNan(std::uint32_t bits) { return (bits & 0x7fffffffu) > 0x7f800000u; }

// a in [256, 511] stands for a / 512 in [0.5, 1); the result in [256, 511] for r / 256 in [1, 2).
std::uint32_t RecipTable(std::uint32_t a) {
  // Doubling and adding one takes the midpoint of the input interval. For a = 256 this gives 513,
  // b = 1022 and the result 511, or about 1.996.
  a = a * 2 + 1;
  const std::uint32_t b = (1u << 19) / a;
  return (b + 1) / 2;
}

// a in [128, 511]: [128, 255] stands for a / 512 in [0.25, 0.5), [256, 511] for a / 512 in [0.5, 1).
std::uint32_t RsqrtTable(std::uint32_t a) {
  if (a < 256) {
    a = a * 2 + 1;
  } else {
    // Clearing the low bit makes neighbouring inputs share one entry in the upper half.
    a = (a >> 1) << 1;
    a = (a + 1) * 2;
  }
  // Finds the largest b with a * b * b below 2^28, then halves it with rounding: an input of 256
  // becomes 514, b ends at 722 and the result is 361.
  std::uint64_t b = 512;
  while (static_cast<std::uint64_t>(a) * (b + 1) * (b + 1) < (1ull << 28)) ++b;
  return static_cast<std::uint32_t>((b + 1) / 2);
}

}  // namespace

float RecipEstimate(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t sign = bits & kSignBit;
  if (IsNan(bits)) return std::bit_cast<float>(bits | kQuietBit);
  const std::uint32_t magnitude = bits & ~kSignBit;
  if (magnitude == 0x7f800000u) return std::bit_cast<float>(sign);               // 1/inf = 0
  if (magnitude == 0) return std::bit_cast<float>(sign | 0x7f800000u);           // 1/0 = inf
  if (magnitude < 0x00200000u) return std::bit_cast<float>(sign | 0x7f800000u);  // |x| < 2^-128 overflows

  int exp = static_cast<int>(magnitude >> 23);
  // The fraction as the top 23 of 52 bits, as in a double, so that denormals shift the same way.
  std::uint64_t fraction = static_cast<std::uint64_t>(magnitude & 0x7fffffu) << 29;
  if (exp == 0) {
    // Anything below 2^-128 has already returned, so the leading one is in one of the top two
    // fraction bits and a shift of one or two normalises it.
    if ((fraction >> 51 & 1) == 0) {
      exp = -1;
      fraction = (fraction << 2) & ((1ull << 52) - 1);
    } else {
      fraction = (fraction << 1) & ((1ull << 52) - 1);
    }
  }
  const std::uint32_t scaled = 256u | static_cast<std::uint32_t>(fraction >> 44 & 0xff);
  int result_exp = 253 - exp;
  const std::uint32_t estimate = RecipTable(scaled);
  fraction = static_cast<std::uint64_t>(estimate & 0xff) << 44;
  // A result exponent of 0 or -1 means a denormal result, which has no implicit leading one, so
  // that bit is written into the fraction explicitly.
  if (result_exp == 0) {
    fraction = (1ull << 51) | (fraction >> 1);
  } else if (result_exp == -1) {
    fraction = (1ull << 50) | (fraction >> 2);
    result_exp = 0;
  }
  const std::uint32_t out = sign | (static_cast<std::uint32_t>(result_exp & 0xff) << 23) |
                            static_cast<std::uint32_t>(fraction >> 29 & 0x7fffff);
  return std::bit_cast<float>(out);
}

float RsqrtEstimate(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t sign = bits & kSignBit;
  if (IsNan(bits)) return std::bit_cast<float>(bits | kQuietBit);
  const std::uint32_t magnitude = bits & ~kSignBit;
  if (magnitude == 0) return std::bit_cast<float>(sign | 0x7f800000u);
  // Zero must be handled before this test, otherwise -0 would give NaN instead of -inf.
  if (sign != 0) return std::numeric_limits<float>::quiet_NaN();
  if (magnitude == 0x7f800000u) return 0.0f;

  int exp = static_cast<int>(magnitude >> 23);
  std::uint64_t fraction = static_cast<std::uint64_t>(magnitude & 0x7fffffu) << 29;
  constexpr std::uint64_t kMask52 = (1ull << 52) - 1;
  if (exp == 0) {
    // Ends because a zero magnitude has already returned; exp may go well below zero here.
    while ((fraction >> 51 & 1) == 0) {
      fraction = (fraction << 1) & kMask52;
      --exp;
    }
    fraction = (fraction << 1) & kMask52;
  }
  std::uint32_t scaled;
  // The parity picks the table half so that the remaining exponent is even and can be halved. For
  // x = 1, exp is 127, scaled is 128, result_exp is 126 and the estimate 511 gives about 0.998.
  if ((exp & 1) == 0) {
    scaled = 256u | static_cast<std::uint32_t>(fraction >> 44 & 0xff);
  } else {
    scaled = 128u | static_cast<std::uint32_t>(fraction >> 45 & 0x7f);
  }
  const int result_exp = (380 - exp) / 2;
  const std::uint32_t estimate = RsqrtTable(scaled);
  const std::uint32_t out = (static_cast<std::uint32_t>(result_exp & 0xff) << 23) | ((estimate & 0xff) << 15);
  return std::bit_cast<float>(out);
}

}  // namespace qel
