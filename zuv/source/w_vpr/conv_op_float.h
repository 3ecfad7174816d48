// Float convolution helpers of the float speaker networks: patch extraction, the product of a patch
// matrix with row-stored weights, the per-channel bias and the two-tap transposed-convolution product.
// Images are channel-major; a patch matrix has one row of K = channels * kernel_h * kernel_w values per
// output position; products are channel-major (one row of M positions per output channel).
//
// Every dot product is summed four terms at a time (one product, then three fused multiply-adds) into a
// partial sum that is added to the running sum; the last K mod 4 terms are fused into the running sum.
#pragma once

#include <cstddef>

namespace ZUV {

// A sum of products four terms at a time (one product, three fused multiply-adds) added to the running
// sum; the last K mod 4 fused into it.
float Dot4(const float* x, const float* y, std::size_t K);

// Patch matrix of the image; elements outside it (the padding) are 0. `unused` is not read.
template <typename T>
void im2col_cpu(const T* image, int channels, int height, int width, int kernel_h, int kernel_w, int pad_h,
                int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w, int unused,
                T* columns);

// C (N x M) = B (N x K) times the transpose of A (M x K).
template <typename A, typename B, typename C>
void matrix_mul_tmatrix(const A* a, const B* b, C* c, std::size_t M, std::size_t K, std::size_t N);

// out[r][c] = in[r][c] + bias[r]; in and out may be the same array.
template <typename T>
void add_bias(const T* in, const T* bias, T* out, int rows, int cols);

// C[n][2m + t] = sum_k A[m][k] B[2n + t][k] for the taps t = 0, 1 of output channel n.
template <typename A, typename B, typename C>
void matrix_mul_tmatrix_deconv_1X2(const A* a, const B* b, C* c, std::size_t M, std::size_t K, std::size_t N);

extern template void im2col_cpu<float>(const float*, int, int, int, int, int, int, int, int, int, int, int,
                                       int, float*);
extern template void matrix_mul_tmatrix<float, float, float>(const float*, const float*, float*, std::size_t,
                                                             std::size_t, std::size_t);
extern template void add_bias<float>(const float*, const float*, float*, int, int);
extern template void matrix_mul_tmatrix_deconv_1X2<float, float, float>(const float*, const float*, float*,
                                                                        std::size_t, std::size_t,
                                                                        std::size_t);

}  // namespace ZUV
