/*
 * Pins down the exact arithmetic of the 8-bit kernels at their extremes: where 16-bit partial sums
 * wrap, where they saturate, and which leftover inputs or outputs are skipped. Inputs and weights
 * are constant, so each expected value is a product count times one product. The sum_to_int
 * variants run on the same data and must give the exact sums.
 */
#include <gtest/gtest.h>

#include <vector>

#include "zuv/source/w_vpr/vpr_int8_kernels.h"

namespace {

// All-127 inputs and weights make every nine-product group 145161, which wraps in 16 bits.
TEST(VprInt8Kernels, DepthwiseWrapsOnlyOnThePairPath) {
  // 3 frames leave an odd row; 5, 8 and 20 bands give only a tail, one full block, and two blocks
  // with a tail of four.
  for (int out_frames : {3, 4}) {
    for (int out_bands : {5, 8, 20}) {
      SCOPED_TRACE(testing::Message() << out_frames << " x " << out_bands);
      const int pf = out_frames + 6, pb = out_bands + 2;
      std::vector<std::int8_t> in(pf * pb, 127), w(21, 127);
      std::vector<std::int32_t> grouped(out_frames * out_bands), exact(out_frames * out_bands);
      ZUV::cnn_convdw3x7s1_8bit(in.data(), w.data(), pb, pf, out_bands, out_frames, 1, grouped.data());
      ZUV::cnn_convdw3x7s1_8bit_sum_to_int(in.data(), w.data(), pb, pf, out_bands, out_frames, 1,
                                           exact.data());
      // The 21 taps are summed as 9 + 9 + 3. In 16 bits 145161 becomes 14089 and 48387 becomes
      // -17149, so the paired path gives 11029 instead of 338709.
      const std::int32_t nine = 9 * 127 * 127, three = 3 * 127 * 127;
      const std::int32_t wrapped = 2 * static_cast<std::int16_t>(nine) + static_cast<std::int16_t>(three);
      for (int y = 0; y < out_frames; ++y) {
        for (int x = 0; x < out_bands; ++x) {
          const bool pair = y < out_frames / 2 * 2 && x < out_bands / 8 * 8;
          EXPECT_EQ(grouped[y * out_bands + x], pair ? wrapped : 2 * nine + three) << y << "," << x;
          EXPECT_EQ(exact[y * out_bands + x], 2 * nine + three);
        }
      }
    }
  }
}

// The first 16 outputs sum eight inputs in 16 bits, where 129032 wraps to -2040, then add the
// other four exactly: 62476. Outputs 16 to 19 give the full 193548.
TEST(VprInt8Kernels, MatrixProductTailsAreExact) {
  const int K = 12, N = 20, M = 3;
  ZUV::VprShuffleLayerShort layer;
  layer.in_channels = K;
  layer.out_channels = N;
  std::vector<std::int8_t> in(M * K, 127), packed(N * K, 127);
  std::vector<std::int32_t> out(M * N);
  ZUV::calc_neon_cnn_kernel1x1_char_gemm(in.data(), packed.data(), out.data(), layer, 1, M);
  const std::int32_t eight = 8 * 127 * 127;
  for (int n = 0; n < N; ++n) {
    EXPECT_EQ(out[n], n < 16 ? static_cast<std::int16_t>(eight) + 4 * 127 * 127 : 12 * 127 * 127) << n;
  }
  ZUV::VprShuffleLayer<signed char, int> wide;
  wide.in_channels = K;
  wide.out_channels = N;
  ZUV::calc_neon_cnn_kernel1x1_char_gemm_sum_to_int(in.data(), packed.data(), out.data(), wide, 1, M);
  for (int n = 0; n < N; ++n) EXPECT_EQ(out[2 * N + n], 12 * 127 * 127);
}

// Sixteen products of 16129 make 258064, which is held at 32767.
TEST(VprInt8Kernels, TransposedConvolutionSaturates) {
  std::vector<std::int8_t> in(16, 127), w(2 * 16, 127);
  std::vector<std::int16_t> out(2);
  ZUV::decov2x1_int8(in.data(), w.data(), out.data(), 1, 1, 16);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], 32767);
  std::vector<std::int8_t> small(7, 1), ws(14, 1);
  ZUV::decov2x1_int8(small.data(), ws.data(), out.data(), 1, 1, 7);
  EXPECT_EQ(out[0], 0);  // fewer than eight inputs add nothing
}

TEST(VprInt8Kernels, PairedMembersLeaveAnOddLastOutputAtZero) {
  ZUV::VprShuffleLayer<signed char, int> layer;
  layer.in_channels = 3;
  layer.out_channels = 3;
  std::vector<std::int8_t> in(3 * 2, 2), w(9, 3);
  // The 99s show that the unpaired third output is written as zero, not left alone. The others add
  // two products of 6.
  std::vector<std::int32_t> out(3 * 2, 99);
  ZUV::calc_neon_cnn_kernel1x1_char(in.data(), w.data(), out.data(), layer, 1, 2);
  EXPECT_EQ(out, (std::vector<std::int32_t>{12, 12, 12, 12, 0, 0}));  // the odd input is not added

  layer.in_channels = 16;
  std::vector<std::int8_t> x(16, 127), wf(3 * 16, 127);
  std::vector<std::int16_t> fc(3, 5);
  ZUV::calc_neon_fullconnect_char(x.data(), wf.data(), fc.data(), layer, 1);
  EXPECT_EQ(fc, (std::vector<std::int16_t>{32767, 32767, 0}));
}

}  // namespace
