/*
 * Computes float convolutions as matrix products. im2col_cpu lays out one row of input values per
 * output position, a product function multiplies those rows with the weight rows through Dot4, and
 * add_bias finishes each output channel. K must be the same in the patch matrix and the weights,
 * and the caller provides all output arrays.
 */
#include "zuv/source/w_vpr/conv_op_float.h"

#include <cmath>

namespace ZUV {

// Float sums depend on their grouping, so another block size or order changes the low bits of the
// results. K = 10 gives two blocks of four and two fused terms; K = 0 gives 0.
float Dot4(const float* x, const float* y, std::size_t K) {
  float running = 0.0f;
  std::size_t k = 0;
  for (; k + 4 <= K; k += 4) {
    float partial = x[k] * y[k];
    partial = std::fmaf(x[k + 1], y[k + 1], partial);
    partial = std::fmaf(x[k + 2], y[k + 2], partial);
    partial = std::fmaf(x[k + 3], y[k + 3], partial);
    running += partial;
  }
  for (; k < K; ++k) running = std::fmaf(x[k], y[k], running);
  return running;
}

template <typename T>
void im2col_cpu(const T* image, int channels, int height, int width, int kernel_h, int kernel_w, int pad_h,
                int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w, int, T* columns) {
  // The dilated kernel spans dilation * (kernel - 1) + 1 values. Height 5, padding 1, kernel 3,
  // stride 2 and dilation 1 give (7 - 3) / 2 + 1 = 3 rows.
  const int out_h = (height + 2 * pad_h - (dilation_h * (kernel_h - 1) + 1)) / stride_h + 1;
  const int out_w = (width + 2 * pad_w - (dilation_w * (kernel_w - 1) + 1)) / stride_w + 1;
  const int K = channels * kernel_h * kernel_w;
  for (int c = 0; c < channels; ++c) {
    for (int i = 0; i < kernel_h; ++i) {
      for (int j = 0; j < kernel_w; ++j) {
        // Within a patch the order is channel, kernel row, kernel column; the weight rows must use
        // the same order.
        const int q = (c * kernel_h + i) * kernel_w + j;
        for (int oh = 0; oh < out_h; ++oh) {
          const int y = oh * stride_h - pad_h + i * dilation_h;
          for (int ow = 0; ow < out_w; ++ow) {
            const int x = ow * stride_w - pad_w + j * dilation_w;
            const bool inside = y >= 0 && y < height && x >= 0 && x < width;
            // columns needs room for out_h * out_w * K values.
            columns[static_cast<std::size_t>(oh * out_w + ow) * K + q] =
                inside ? image[(static_cast<std::size_t>(c) * height + y) * width + x] : T(0);
          }
        }
      }
    }
  }
}

template <typename A, typename B, typename C>
void matrix_mul_tmatrix(const A* a, const B* b, C* c, std::size_t M, std::size_t K, std::size_t N) {
  // Positions run fastest in the output, which gives add_bias its channel rows.
  for (std::size_t n = 0; n < N; ++n) {
    for (std::size_t m = 0; m < M; ++m) c[n * M + m] = Dot4(a + m * K, b + n * K, K);
  }
}

template <typename T>
void add_bias(const T* in, const T* bias, T* out, int rows, int cols) {
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) out[r * cols + c] = in[r * cols + c] + bias[r];
  }
}

template <typename A, typename B, typename C>
void matrix_mul_tmatrix_deconv_1X2(const A* a, const B* b, C* c, std::size_t M, std::size_t K,
                                   std::size_t N) {
  // Weight rows 2n and 2n + 1 are the two taps of channel n, and their results alternate. With M =
  // 3, channel 1 fills c[6] to c[11], position 0 taking 6 and 7.
  for (std::size_t n = 0; n < N; ++n) {
    for (std::size_t m = 0; m < M; ++m) {
      c[n * 2 * M + 2 * m] = Dot4(a + m * K, b + 2 * n * K, K);
      c[n * 2 * M + 2 * m + 1] = Dot4(a + m * K, b + (2 * n + 1) * K, K);
    }
  }
}

// The template bodies are visible in this file only, so another element type needs its own
// instantiation here and an extern line in the header.
template void im2col_cpu<float>(const float*, int, int, int, int, int, int, int, int, int, int, int, int,
                                float*);
template void matrix_mul_tmatrix<float, float, float>(const float*, const float*, float*, std::size_t,
                                                      std::size_t, std::size_t);
template void add_bias<float>(const float*, const float*, float*, int, int);
template void matrix_mul_tmatrix_deconv_1X2<float, float, float>(const float*, const float*, float*,
                                                                 std::size_t, std::size_t, std::size_t);

}  // namespace ZUV
