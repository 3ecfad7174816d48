/*
 * Checks the convolution helpers against results worked out by hand and against a product replayed
 * in the same rounding order, with prefilled buffers so that a missed or stray write shows.
 */
#include "zuv/source/w_vpr/conv_op_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(ConvOpFloat, PatchesOfAPaddedImage) {
  const std::vector<float> img = {1, 2, 3, 4};
  std::vector<float> cols(4 * 9, -1.0f);
  // Padding of 1 turns the 2 x 2 image into 4 x 4, so the 3 x 3 kernel has four positions, and
  // each fills nine consecutive floats.
  ZUV::im2col_cpu<float>(img.data(), 1, 2, 2, 3, 3, 1, 1, 1, 1, 1, 1, 0, cols.data());
  EXPECT_EQ(std::vector<float>(cols.begin(), cols.begin() + 9),
            (std::vector<float>{0, 0, 0, 0, 1, 2, 0, 3, 4}));
  EXPECT_EQ(std::vector<float>(cols.end() - 9, cols.end()), (std::vector<float>{1, 2, 0, 3, 4, 0, 0, 0, 0}));
  // A dilated 2 x 2 kernel as large as the padded 3 x 3 image: one position.
  std::vector<float> one(4, -1.0f), img3 = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  ZUV::im2col_cpu<float>(img3.data(), 1, 3, 3, 2, 2, 0, 0, 1, 1, 2, 2, 0, one.data());
  EXPECT_EQ(one, (std::vector<float>{1, 3, 7, 9}));
}

TEST(ConvOpFloat, ProductsSumInFoursAndWriteExactlyTheirOutputs) {
  const std::size_t M = 5, K = 7, N = 3;
  std::vector<float> a(M * K), b(N * K);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = 0.1f * static_cast<float>(i % 11) - 0.3f;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.07f * static_cast<float>(i % 13) - 0.2f;
  // The extra cell past the 15 outputs must keep its 42.
  std::vector<float> c(M * N + 1, 42.0f);
  ZUV::matrix_mul_tmatrix<float, float, float>(a.data(), b.data(), c.data(), M, K, N);
  EXPECT_EQ(c.back(), 42.0f);
  for (std::size_t n = 0; n < N; ++n) {
    for (std::size_t m = 0; m < M; ++m) {
      const float* x = &a[m * K];
      const float* y = &b[n * K];
      // The comparison is exact, so rounding order counts: K = 7 gives one group of four summed
      // apart, then three terms fused on one by one.
      float p = x[0] * y[0];
      p = std::fmaf(x[1], y[1], p);
      p = std::fmaf(x[2], y[2], p);
      p = std::fmaf(x[3], y[3], p);
      float s = 0.0f + p;
      for (std::size_t k = 4; k < K; ++k) s = std::fmaf(x[k], y[k], s);
      EXPECT_EQ(c[n * M + m], s);
    }
  }
  std::vector<float> d = {2}, taps = {3, 5}, out(2);
  ZUV::matrix_mul_tmatrix_deconv_1X2<float, float, float>(d.data(), taps.data(), out.data(), 1, 1, 1);
  EXPECT_EQ(out, (std::vector<float>{6, 10}));
  std::vector<float> in = {1, 2, 3, 4}, bias = {10, 20};
  // Input and output are the same buffer, and each row gets one bias: 10 for 1 and 2, 20 for 3 and
  // 4.
  ZUV::add_bias<float>(in.data(), bias.data(), in.data(), 2, 2);
  EXPECT_EQ(in, (std::vector<float>{11, 12, 23, 24}));
}

}  // namespace
