/*
 * Approximates the natural logarithm and atan2 by looking up truncated indices in two tables,
 * which are built together on the first call of either function and shared from then on.
 */
#include "front/dsp/fast_math.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace qel::front {
namespace {

struct Tables {
  std::array<float, 1024> ln{};
  std::array<float, 256> atan{};
  Tables() {
    for (int i = 0; i < 1024; ++i) ln[i] = static_cast<float>(std::log(0.5 + i / 2048.0));
    for (int i = 0; i < 256; ++i) atan[i] = static_cast<float>(std::atan(i / 255.0));
  }
};
const Tables& Table() {
  static const Tables tables;
  return tables;
}

}  // namespace

float Keloln(float x) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // Splits |x| into m * 2^e with m in [0.5, 1). For x = 8 the exponent field is 130, so e = 4 and
  // m = 0.5; index 0 gives 4 * 0.6931 - 0.6931 = 2.0794.
  const int e = static_cast<int>((bits >> 23) & 0xff) - 126;
  bits = (bits & 0x007fffffu) | 0x3f000000u;  // exponent of [0.5, 1)
  float m;
  std::memcpy(&m, &bits, sizeof m);
  const int i = static_cast<int>((m - 0.5f) * 1024.0f * 2.0f);
  return static_cast<float>(e) * 0.6931472f + Table().ln[i];
}

float atan2LUT(float y, float x) {
  const float ax = std::fabs(x), ay = std::fabs(y);
  if (ax == 0.0f && ay == 0.0f) return 0.0f;
  // Bit 0 means |y| >= |x|, bit 1 negative y, bit 2 negative x. For y = -1, x = -2 the octant is 6
  // and the ratio 0.5 picks entry 127, so the result is about 0.462 - pi = -2.680. A negative zero
  // counts as positive.
  const int octant = (ay >= ax ? 1 : 0) + (y < 0.0f ? 2 : 0) + (x < 0.0f ? 4 : 0);
  const float ratio = ay >= ax ? ax / ay : ay / ax;
  const float t = Table().atan[static_cast<int>(ratio * 255.0f)];
  constexpr double kPi = std::numbers::pi, kHalfPi = std::numbers::pi / 2.0;
  double r = 0.0;
  switch (octant) {
    case 0:
      r = t;
      break;
    case 1:
      r = kHalfPi - t;
      break;
    case 2:
      r = -t;
      break;
    case 3:
      r = t - kHalfPi;
      break;
    case 4:
      r = kPi - t;
      break;
    case 5:
      r = kHalfPi + t;
      break;
    case 6:
      r = t - kPi;
      break;
    default:
      r = -kHalfPi - t;
      break;
  }
  return static_cast<float>(r);
}

}  // namespace qel::front
