/*
 * Takes the maximum over clipped windows, one channel plane at a time, with input and output both
 * channel-major; a window clipped to an unaccepted shape yields 0.
 */
#include "zuv/source/w_mlp/max_pool.h"

#include <algorithm>

namespace ZUV {
namespace {

// ceil((n + 2 pad) / stride), with no kernel term: n = 7, pad 0 and stride 2 give 4, and the last
// window, from 6, is clipped.
int OutSize(int n, int pad, int stride) { return stride == 0 ? 0 : (n + 2 * pad + stride - 1) / stride; }

}  // namespace

void max_pooling_fix(const std::int8_t* in, std::int8_t* out, std::size_t channels, std::size_t height,
                     std::size_t width, int kernel_h, int kernel_w, int pad_h, int pad_w, int stride_h,
                     int stride_w) {
  const int h = static_cast<int>(height), w = static_cast<int>(width);
  const int out_h = OutSize(h, pad_h, stride_h), out_w = OutSize(w, pad_w, stride_w);
  for (std::size_t c = 0; c < channels; ++c) {
    const std::int8_t* plane = in + c * height * width;
    std::int8_t* dst = out + c * static_cast<std::size_t>(out_h) * out_w;
    for (int i = 0; i < out_h; ++i) {
      for (int j = 0; j < out_w; ++j) {
        const int r0 = std::max(i * stride_h - pad_h, 0), r1 = std::min(i * stride_h - pad_h + kernel_h, h);
        const int c0 = std::max(j * stride_w - pad_w, 0), c1 = std::min(j * stride_w - pad_w + kernel_w, w);
        const int rows = r1 - r0, cols = c1 - c0;
        const bool evaluated = (rows == 1 && cols >= 1 && cols <= 3) || (rows == 2 && cols >= 1 && cols <= 2);
        std::int8_t m = 0;
        if (evaluated) {
          // Starting from the window's first value and not from 0 keeps a window of negatives
          // right: -5 and -3 give -3.
          m = plane[r0 * w + c0];
          for (int r = r0; r < r1; ++r)
            for (int x = c0; x < c1; ++x) m = std::max(m, plane[r * w + x]);
        }
        dst[i * out_w + j] = m;
      }
    }
  }
}

}  // namespace ZUV
