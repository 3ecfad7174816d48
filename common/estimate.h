// Bit-exact scalar forms of the Arm 8-bit reciprocal and reciprocal-square-root estimates (FRECPE, FRSQRTE,
// single precision, round to nearest, no flush to zero). The vector layer uses the instructions on Arm and
// these functions elsewhere, so both targets compute the same bits.
#pragma once

#include <cstdint>

namespace qel {

// 1/x to about 8 bits: a 9-bit mantissa index into the estimate table, exponent negated.
float RecipEstimate(float x);

// 1/sqrt(x) to about 8 bits; NaN for negative x, +inf for +-0 (signed like x).
float RsqrtEstimate(float x);

}  // namespace qel
