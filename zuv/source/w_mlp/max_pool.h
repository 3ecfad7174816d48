// 8-bit max pooling of channel-major planes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZUV {

// Each output is the maximum over a kernel_h x kernel_w window starting at row i * stride_h - pad_h and
// column j * stride_w - pad_w, clipped to the plane; windows that clip to other than 1x1, 1x2, 1x3, 2x1
// or 2x2 give 0. Output planes have (height + 2 pad_h + stride_h - 1) / stride_h rows and the same rule
// for columns (0 rows for a zero stride).
void max_pooling_fix(const std::int8_t* in, std::int8_t* out, std::size_t channels, std::size_t height,
                     std::size_t width, int kernel_h, int kernel_w, int pad_h, int pad_w, int stride_h,
                     int stride_w);

}  // namespace ZUV
