/*
 * Runs the 8-bit and 16-bit convolution kernels on tiny inputs whose results can be worked out by
 * hand. One test fixes where the pointwise kernel saturates, which depends on whether a position
 * falls in a block of eight or in the tail. The other checks padding, depthwise, full and dense
 * sums, feeding the padded plane into the depthwise kernel.
 */
#include <gtest/gtest.h>

#include <vector>

#include "zuv/source/w_vpr/vpr_int8_kernels64.h"

namespace {

ZUV::VprShuffleLayerInt Layer(int K, int N) {
  ZUV::VprShuffleLayerInt l;
  l.in_channels = K;
  l.out_channels = N;
  return l;
}

TEST(VprInt8Kernels64, PointwiseSaturatesPerProductInBlocksAndPerPairInTheTail) {
  const int K = 4, P = 9;
  std::vector<std::int8_t> in(K * P, 127);
  // In the block, two products make 32258, the third saturates at 32767 and the negative one
  // leaves 16638. In the tail the second pair cancels first, so 32258 remains.
  std::vector<std::int8_t> w = {127, 127, 127, -127};
  std::vector<std::int16_t> out(P);
  ZUV::calc_neon_cnn_kernel1x1_char(in.data(), w.data(), Layer(K, 1), P, 1, P, 1, out.data());
  const int sq = 127 * 127;
  for (int p = 0; p < 8; ++p) EXPECT_EQ(out[p], 32767 - sq) << p;
  EXPECT_EQ(out[8], 2 * sq);
  std::vector<std::int8_t> all(K, 127);
  ZUV::calc_neon_cnn_kernel1x1_char(in.data(), all.data(), Layer(K, 1), P, 1, P, 1, out.data());
  for (int p = 0; p < P; ++p) EXPECT_EQ(out[p], 32767) << p;
}

TEST(VprInt8Kernels64, ConvolutionsMatchTheirSums) {
  // A 2 x 2 channel padded by 1, then a 3 x 3 depthwise and a full 16-bit convolution over it.
  std::vector<std::int8_t> img = {1, 2, 3, 4}, padded(16);
  ZUV::do_padding(img.data(), padded.data(), 2, 2, 1, 1, 1);
  EXPECT_EQ(padded, (std::vector<std::int8_t>{0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 0}));
  std::vector<std::int8_t> ones(9, 1);
  std::vector<std::int32_t> dw(4);
  ZUV::cnn_convdw3x3s1_8bit(padded.data(), ones.data(), 4, 4, 2, 2, 1, dw.data());
  EXPECT_EQ(dw, (std::vector<std::int32_t>{10, 10, 10, 10}));
  // Full 3 x 3 over a 5 x 3 plane (odd output height 3): the 32-bit sums wrap.
  std::vector<std::int16_t> tall(5 * 3, 30000), w16(2 * 9, 30000);
  std::vector<std::int32_t> full(2 * 3);
  ZUV::calc_neon_cnn_kernel3x3_short(tall.data(), w16.data(), Layer(1, 2), 3, 5, 1, 3, full.data());
  // 8100000000 modulo 2^32, read as signed, is -489934592.
  const auto wrapped = static_cast<std::int32_t>(static_cast<std::uint32_t>(9ull * 30000 * 30000));
  EXPECT_EQ(full, std::vector<std::int32_t>(6, wrapped));
  // The fives must be overwritten, not added to: 6, not 11.
  std::vector<std::int32_t> fc(3, 5);
  std::vector<std::int8_t> x = {1, 2, 3}, wf = {1, 1, 1, -1, -1, -1, 2, 0, 0};
  ZUV::calc_neon_cnn_kernel1x1_char_2(x.data(), wf.data(), Layer(3, 3), 0, 0, 1, 1, fc.data());
  EXPECT_EQ(fc, (std::vector<std::int32_t>{6, -6, 2}));
}

}  // namespace
