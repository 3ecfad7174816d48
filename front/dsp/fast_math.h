// Table approximations used by the network features. Their exact errors are part of what the models
// were trained on: do not replace them with the library functions.
#pragma once

namespace qel::front {

// Natural logarithm of |x| from the exponent field and a 1024-entry table of ln(0.5 + i / 2048) over
// the mantissa in [0.5, 1), index truncated (absolute error below 0.001). Zero gives about -88.03;
// infinities and NaN get no special treatment.
float Keloln(float x);

// atan2(y, x) in radians (-pi .. pi) from a 256-entry table of atan(i / 255) indexed by the truncated
// ratio of the smaller to the larger magnitude (error up to about 0.004 rad). atan2LUT(0, 0) = 0.
float atan2LUT(float y, float x);

}  // namespace qel::front
