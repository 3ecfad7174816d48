// The integer kernels of the default network against their plain definitions and the published values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tests/zuv/w_mlp/model_tables.h"
#include "zuv/source/w_mlp/conv_kernels.h"
#include "zuv/source/w_mlp/log_add.h"
#include "zuv/source/w_mlp/max_pool.h"
#include "zuv/source/w_mlp/requant.h"

namespace ZUV {
namespace {

TEST(LogAdd, TablesAndLimits) {
  const auto cnn = LaddTableCnn();
  const std::vector<std::int32_t> head = {709, 705, 701, 697, 693, 689, 686, 682, 678, 674};
  for (std::size_t k = 0; k < head.size(); ++k) EXPECT_EQ(cnn[k], head[k]) << k;
  EXPECT_EQ(cnn[381], 50);
  EXPECT_EQ(cnn[382], 50);
  EXPECT_EQ(cnn[383], 49);
  const std::vector<std::int32_t> dnn = {647, 535, 438, 356, 287, 230, 184, 146,
                                         115, 91,  71,  56,  44,  34,  26,  21};
  for (std::size_t k = 0; k < dnn.size(); ++k) EXPECT_EQ(LaddTableDnn()[k], dnn[k]) << k;
  struct Case {
    std::int32_t (*f)(std::int32_t, std::int32_t);
    std::int32_t a, b, want;
  };
  for (const Case& c :
       {Case{LAdd_CNN, 1234, 1234, 1943}, Case{LAdd_CNN, 0, -3071, 49}, Case{LAdd_CNN, 0, -3072, 0},
        Case{LAdd_DNN, -50, -50, 597}, Case{LAdd_DNN, 0, -1023, 21}, Case{LAdd_DNN, 0, -1024, 0},
        Case{LAdd_CNN, kLogZero, -5, -5}, Case{LAdd_CNN, INT32_MAX, INT32_MIN, INT32_MAX}})
    EXPECT_EQ(c.f(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(LogSoftmax, MatchesTheRealLogPosteriorAndKeepsZeroAsTheFloor) {
  const std::vector<std::int32_t> in = {-3000, -1000, -200, -4000, -2500};
  std::vector<std::int32_t> out(in.size());
  vec_softmax_int_fix(in.data(), 10, out.data(), static_cast<int>(in.size()));
  double denom = 0;
  for (std::int32_t v : in) denom += std::exp(v / 1024.0);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const double want = 256.0 * (in[i] / 1024.0 - std::log(denom));
    EXPECT_NEAR(out[i], want, 4.0) << i;  // a few units of 1/1024 lost per log-add
  }
  // The maximum used is 0 even though every input is negative: out = (y - 0 - S) >> 2.
  std::int32_t s = kLogZero;
  for (std::int32_t v : in) s = LAdd_CNN(s, v);
  EXPECT_EQ(out[2], (in[2] - s) >> 2);
  std::vector<std::int32_t> sparse(8 * in.size(), 77), sparse_out(in.size());
  for (std::size_t j = 0; j < in.size(); ++j) sparse[8 * j] = in[j];
  vec_softmax_int_sparse_fix(sparse.data(), 10, sparse_out.data(), static_cast<int>(in.size()));
  std::int32_t sd = kLogZero;
  for (std::int32_t v : in) sd = LAdd_DNN(sd, v);
  EXPECT_EQ(sparse_out[1], (in[1] - sd) >> 2);
}

TEST(SparseProduct, GroupsTerminatorAndSaturation) {
  std::vector<std::int16_t> in(8 * 8);
  for (int p = 0; p < 8; ++p)
    for (int f = 0; f < 8; ++f) in[p * 8 + f] = static_cast<std::int16_t>(p * 10 + f);
  // Row 0: one group at dimensions 1, 3, 4, 7; row 1: empty; row 2: saturating products.
  const std::vector<std::uint8_t> index = {1, 2, 1, 3, 255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0};
  std::vector<std::int16_t> weights = {2, -1, 3, 1, 32767, 32767, 32767, 32767};
  std::vector<std::int16_t> big(in);
  std::vector<std::int32_t> out(3 * 8, -1);
  // Row 2 reads dimension 0 four times: make it huge so that every partial sum saturates.
  for (int f = 0; f < 8; ++f) big[f] = 32767;
  matrix_mul_tmatrix(big.data(), weights.data(), index.data(), out.data(), 8, 3);
  for (int f = 0; f < 8; ++f) {
    const std::int32_t want = 2 * big[8 + f] - big[24 + f] + 3 * big[32 + f] + big[56 + f];
    EXPECT_EQ(out[f], want) << f;
    EXPECT_EQ(out[8 + f], 0);
    EXPECT_EQ(out[16 + f], INT32_MAX);
  }
}

TEST(Requant, ShiftsSaturationAndBlocks) {
  const std::vector<std::int32_t> x = {200, -300, 5, -7};
  const std::vector<std::int32_t> zero(16, 0);
  std::vector<std::int8_t> out(4);
  qn_add_bias_fix_intIn_charOut_noTrans(x.data(), zero.data(), out.data(), 0, 1, 4);
  EXPECT_EQ(out, (std::vector<std::int8_t>{127, -128, 5, -7}));
  qn_add_bias_fix_intIn_charOut_noTrans(x.data(), zero.data(), out.data(), -2, 1, 4);
  EXPECT_EQ(out, (std::vector<std::int8_t>{127, -128, 20, -28}));
  qn_add_bias_fix_intIn_charOut_noTrans(x.data(), zero.data(), out.data(), 2, 1, 4);
  EXPECT_EQ(out, (std::vector<std::int8_t>{50, -75, 1, -2}));  // flooring shifts
  // Position-major with 12 channels: channels 8..11 of every position stay as they were.
  std::vector<std::int32_t> wide(2 * 12, 3);
  std::vector<std::int8_t> narrow(2 * 12, 99);
  qn_add_bias_fix_intIn_charOut(wide.data(), zero.data(), narrow.data(), -1, 12, 2);
  for (int p = 0; p < 2; ++p)
    for (int c = 0; c < 12; ++c) EXPECT_EQ(narrow[p * 12 + c], c < 8 ? 6 : 99) << p << " " << c;
  std::vector<std::int16_t> shorts(8, 100);
  std::vector<std::int8_t> kept(8, 42);
  qn_add_bias_fix_short(shorts.data(), zero.data(), kept.data(), 0, 8, 1);
  EXPECT_EQ(kept, std::vector<std::int8_t>(8, 42));
}

TEST(PointwiseProduct, SixteenBitBlocksWrapOnlyInTheLowbitForm) {
  const int M = 3, N = 11, K = 19;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> d(-128, 127);
  std::vector<std::int8_t> a(M * K), w(N * K);
  for (auto& v : a) v = static_cast<std::int8_t>(d(rng));
  for (auto& v : w) v = static_cast<std::int8_t>(d(rng));
  // Column 0, first block of 8 inputs: products of 127 * 127 * 2 + ... reaching exactly 40000.
  for (int k = 0; k < 16; ++k) a[k] = 0;
  for (int k = 0; k < 8; ++k) w[k] = 0;
  a[0] = a[1] = 127, w[0] = w[1] = 127;  // 32258
  a[2] = 62, w[2] = 125;                 // 7750: the block sums to 40008
  a[3] = -2, w[3] = 4;                   // -8: exactly 40000
  const auto packed = test::PackColumns(w, N, K);
  std::vector<std::int32_t> lowbit(M * N), exact(M * N);
  asm_neon_sgemm_lowbit(a.data(), packed.data(), lowbit.data(), M, N, K, N);
  asm_neon_sgemm_lowbit_sum_to_int(a.data(), packed.data(), exact.data(), M, N, K, N);
  for (int m = 0; m < M; ++m) {
    for (int n = 0; n < N; ++n) {
      std::int32_t want = 0;
      for (int k = 0; k < K; ++k) want += a[m * K + k] * w[n * K + k];
      EXPECT_EQ(exact[m * N + n], want);
      if (n >= 8) {
        EXPECT_EQ(lowbit[m * N + n], want);  // the tail columns add exactly
      }
    }
  }
  EXPECT_EQ(exact[0] - lowbit[0], 65536);
}

TEST(VectorProducts, TailsAndBlocks) {
  const int K = 20, N = 3;
  std::vector<std::int8_t> x(K, 1), w(N * K, 2);
  std::vector<std::int32_t> out(N);
  matrix_mul_tmatrix_1x3_fix_neon(x.data(), w.data(), out.data(), K, N);
  EXPECT_EQ(out, std::vector<std::int32_t>(N, 32));  // inputs 16..19 do not count
  // 16-bit saturating sum in input order over weights packed by 32 outputs.
  const int K2 = 4, N2 = 40;
  std::vector<std::int8_t> x2 = {127, 127, 127, -128};
  std::vector<std::int8_t> w2(64 * K2 * 1, 0);
  auto at = [&](int k, int n) -> std::int8_t& {
    return w2[((n / 32) * 4 + (n % 32) / 8) * K2 * 8 + k * 8 + n % 8];
  };
  for (int k = 0; k < K2; ++k) at(k, 35) = 127;  // the third product saturates, the fourth counts down
  std::vector<std::int16_t> out2(64, 5);
  matrix_mul_tmatrix_fix_neon(x2.data(), w2.data(), out2.data(), K2, N2);
  EXPECT_EQ(out2[35], 32767 - 16256);  // exactly: 32131
  EXPECT_EQ(out2[34], 0);
}

TEST(Depthwise, WindowsStridesAndChannelBlocks) {
  const int rows = 6, L = 7, C = 20;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> d(-128, 127);
  std::vector<std::int8_t> in(rows * L * C), w(25 * C);
  for (auto& v : in) v = static_cast<std::int8_t>(d(rng));
  for (auto& v : w) v = static_cast<std::int8_t>(d(rng));
  const int out_rows = 2, out_cols = 3;
  std::vector<std::int32_t> out(out_rows * out_cols * C, -7);
  depwise5x5_s1_v5(in.data(), rows, L, C, w.data(), out.data(), out_rows, out_cols);
  for (int i = 0; i < out_rows; ++i) {
    for (int j = 0; j < out_cols; ++j) {
      for (int c = 0; c < C; ++c) {
        std::int32_t want = 0;
        for (int r = 0; r < 5; ++r)
          for (int q = 0; q < 5; ++q) want += in[((i + r) * L + j + q) * C + c] * w[(r * 5 + q) * C + c];
        EXPECT_EQ(out[(i * out_cols + j) * C + c], c < 16 ? want : -7) << i << j << c;
      }
    }
  }
  std::vector<std::int32_t> s2(2 * 3 * C);
  calc_neon_cnn_depwise_kernel3x3_char_int(in.data(), rows, L, C, w.data(), 2, 2, s2.data(), 2, 3);
  std::int32_t want = 0;
  for (int r = 0; r < 3; ++r)
    for (int q = 0; q < 3; ++q) want += in[((2 + r) * L + 4 + q) * C + 19] * w[(r * 3 + q) * C + 19];
  EXPECT_EQ(s2[(1 * 3 + 2) * C + 19], want);
}

TEST(SixteenBitKernels, SaturationPointsAndBlocks) {
  // Depthwise 3 x 3 into int16: one 3 x 3 input of 9 channels at 127, channel 0 blocked, channel 8 the tail.
  const int C = 9;
  std::vector<std::int8_t> in(9 * C, 127), w(9 * C, 0);
  for (int t = 0; t < 9; ++t) w[t * C + 0] = w[t * C + 8] = static_cast<std::int8_t>(t < 7 ? 127 : -127);
  std::vector<std::int16_t> out(C);
  calc_neon_cnn_depwise_kernel3x3_char_2(in.data(), 3, 3, C, w.data(), 1, 1, out.data(), 1, 1);
  EXPECT_EQ(out[0], 32767 - 2 * 16129);  // held at 32767, then counted down
  EXPECT_EQ(out[8], 32767);              // the tail clamps only its exact total, 80645
  // 2 x 2 stride 2: 4 x 6 input gives 2 x 3 = 6 positions, fewer than a block of 8: nothing written.
  std::vector<std::int8_t> plane(24, 1), w2(4, 1);
  std::vector<std::int16_t> out2(6, -9);
  calc_neon_cnn_kernel2x2_char_general_2(plane.data(), 1, 4, 6, w2.data(), 1, out2.data());
  EXPECT_EQ(out2, std::vector<std::int16_t>(6, -9));
  std::vector<std::int8_t> plane8(2 * 16, 2);
  std::vector<std::int16_t> out8(8);
  calc_neon_cnn_kernel2x2_char_general_2(plane8.data(), 1, 2, 16, w2.data(), 1, out8.data());
  EXPECT_EQ(out8, std::vector<std::int16_t>(8, 8));
  // Grouped pointwise: pairs add exactly before the clamped accumulator.
  std::vector<std::int8_t> x = {127, 127, 127, -128}, wg = {127, 127, 127, 127};
  wg.resize(16, 0);
  std::vector<std::int16_t> g(4);
  calc_neon_cnn_group_kernel1x1_char(x.data(), 1, 4, 1, wg.data(), g.data());
  EXPECT_EQ(g[0], 32258 - 127);  // a product at a time would clamp at 32767 and end at 16511
  // Transposed-convolution vector product: the exact sum's low 16 bits.
  std::vector<std::int8_t> v(3, 127), wd(3, 127);
  std::int16_t d = 0;
  deconv2x1_fix_neon(v.data(), wd.data(), &d, 3, 1);
  EXPECT_EQ(d, static_cast<std::int16_t>(3 * 16129 - 65536));
}

TEST(MaxPool, ClippedWindows) {
  // One 3 x 4 plane, 2 x 2 windows with stride 2 and no padding, then a 3 x 3 window that gives 0.
  const std::vector<std::int8_t> in = {1, -5, 3, 4, 7, 2, -1, 0, -3, -2, -8, 6};
  std::vector<std::int8_t> out(4, 99);
  max_pooling_fix(in.data(), out.data(), 1, 3, 4, 2, 2, 0, 0, 2, 2);
  EXPECT_EQ(out, (std::vector<std::int8_t>{7, 4, -2, 6}));
  std::vector<std::int8_t> big(1, 99);
  max_pooling_fix(in.data(), big.data(), 1, 3, 4, 3, 3, 0, 0, 9, 9);
  EXPECT_EQ(big[0], 0);
}

}  // namespace
}  // namespace ZUV
