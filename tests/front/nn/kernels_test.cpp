/*
 * Pins the arithmetic kernels behind the quantised layers to hand-worked values or to plain
 * reference sums. The tests share no state: each builds its own input, from a fixed seed where it
 * is random, and compares exactly, apart from the float products, which get a tolerance. The
 * packing routines rewrite a weight array in place, so a product test either finishes its
 * reference sums before packing or packs a copy.
 */
#include "front/nn/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace qel::nn {
namespace {

// Draws ints and narrows them, because the standard distribution is not defined for 8-bit types.
// The range includes -128, so a caller that needs narrow weights has to raise that value itself.
std::vector<std::int8_t> RandomCodes(std::size_t n, std::mt19937& rng) {
  std::uniform_int_distribution<int> d(-128, 127);
  std::vector<std::int8_t> v(n);
  for (auto& x : v) x = static_cast<std::int8_t>(d(rng));
  return v;
}

TEST(Quantise, EveryElementFollowsItsRoundingRule) {
  const std::vector<float> v = {-2.5f, -0.5f, 0.5f,  1.49f, 7.9f, 130.4f, -300.0f,
                                0.0f,  2.5f,  -1.5f, 3.0f,  99.f, -7.f};
  const float s = 1.0f;
  // 77 appears in none of the expected lists, so an element a kernel fails to write shows up.
  std::vector<std::int8_t> floor_codes(v.size(), 77), away(v.size(), 77), clip(v.size(), 77);
  // The argument order differs: this form takes the source first, the two below take the
  // destination first.
  float32_to_int8_normal(v.data(), floor_codes.data(), s, v.size());
  Float32_To_Int8(away.data(), v.data(), v.size(), s);
  Float32_To_Int8_Clip(clip.data(), v.data(), v.size(), s);
  // floor(v * s + 0.5) with saturation: -2.5 gives floor(-2.0) = -2, and 130.4 stops at 127.
  const std::vector<int> want_floor = {-2, 0, 1, 1, 8, 127, -128, 0, 3, -1, 3, 99, -7};
  // Halves go away from zero, so -2.5 gives -3, and the low byte is kept: 130.4 becomes 130, which
  // wraps to 130 - 256 = -126.
  const std::vector<int> want_away = {-3, -1, 1, 1, 8, -126, -44, 0, 3, -2, 3, 99, -7};  // -300 wraps to -44
  // Same rounding as the wrapping form, but out-of-range values stop at 127 and -128.
  const std::vector<int> want_clip = {-3, -1, 1, 1, 8, 127, -128, 0, 3, -2, 3, 99, -7};
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(floor_codes[i], want_floor[i]) << v[i];
    EXPECT_EQ(away[i], want_away[i]) << v[i];
    EXPECT_EQ(clip[i], want_clip[i]) << v[i];
  }
}

TEST(Quantise, GroupedFormRegroupsEveryElement) {
  // 2 rows of K = 6 in 2 groups: [g][row][3].
  const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<std::int8_t> q(12, 0), m(12, 0);
  float32_to_int8_normal(x.data(), q.data(), 2, 6, 2, 1.0f);
  Float32_To_Int8_M(m.data(), x.data(), 6, 2, 2, 1.0f);
  // Group 0 takes the first three columns of both rows (1 2 3, then 7 8 9) before group 1 takes
  // the last three.
  const std::vector<std::int8_t> want = {1, 2, 3, 7, 8, 9, 4, 5, 6, 10, 11, 12};
  EXPECT_EQ(q, want);
  EXPECT_EQ(m, want);
}

TEST(Dequantise, NormalRoundsFloorAndSaturates) {
  std::vector<std::int32_t> sums = {1, -1, 3, 1000, -1000};
  std::vector<float> out(sums.size());
  dequan_normal(sums.data(), out.data(), 8.0f, 4.0f, sums.size());
  // Each sum is scaled by 4 / 8, rounded by floor(x + 0.5), clamped to a code and divided by 4: 3
  // gives floor(2.0) = 2 and so 0.5, -1 gives floor(0.0) = 0, and 1000 gives 500, clamped to 127.
  const std::vector<float> want = {0.25f, 0.0f, 0.5f, 127 / 4.0f, -128 / 4.0f};
  EXPECT_EQ(out, want);
}

TEST(Dequantise, FixedSigmoidGivesUnsignedLevels) {
  std::vector<float> v = {100.0f, 0.0f, -100.0f};
  sigmoid_fix(v.data(), 16.0f, 256.0f, v.size());
  // Results are multiples of 1/256 held in eight unsigned bits, so the top is 255/256 and 1.0 is
  // not reached.
  EXPECT_EQ(v[0], 255.0f / 256.0f);
  EXPECT_EQ(v[1], 0.5f);
  EXPECT_EQ(v[2], 0.0f);
}

TEST(Packing, BlocksOfEightRowsGoColumnByColumn) {
  // Ten rows of 6: one block of 8 and two plain rows. Floats: column by column; bytes: the first four
  // columns as one quad a row, then the last two columns one by one.
  constexpr int kRows = 10, kCols = 6;
  std::vector<float> f(kRows * kCols);
  std::vector<std::int8_t> q(kRows * kCols);
  // The value 10 * r + k names its own place (42 is row 4, column 2), and the largest, 95, still
  // fits a signed byte.
  for (int r = 0; r < kRows; ++r) {
    for (int k = 0; k < kCols; ++k)
      f[r * kCols + k] = q[r * kCols + k] = static_cast<std::int8_t>(10 * r + k);
  }
  pack_data_float32_8N(f.data(), kCols, kRows, 1);
  EXPECT_TRUE(pack_data_int8_8N(q.data(), kCols, kRows, 1));
  std::vector<float> want_f;
  std::vector<std::int8_t> want_q;
  for (int k = 0; k < kCols; ++k) {
    for (int r = 0; r < 8; ++r) want_f.push_back(static_cast<float>(10 * r + k));
  }
  for (int r = 0; r < 8; ++r) {
    for (int k = 0; k < 4; ++k) want_q.push_back(static_cast<std::int8_t>(10 * r + k));
  }
  for (int k = 4; k < kCols; ++k) {
    for (int r = 0; r < 8; ++r) want_q.push_back(static_cast<std::int8_t>(10 * r + k));
  }
  for (int r = 8; r < kRows; ++r) {
    for (int k = 0; k < kCols; ++k) {
      want_f.push_back(static_cast<float>(10 * r + k));
      want_q.push_back(static_cast<std::int8_t>(10 * r + k));
    }
  }
  EXPECT_EQ(f, want_f);
  EXPECT_EQ(q, want_q);
  // The array is already packed and the second call reorders it again, so only the return value
  // means anything here.
  q[7] = -128;
  EXPECT_FALSE(pack_data_int8_8N(q.data(), kCols, kRows, 1))
      << "a weight of -128 rules out the narrow product";
}

TEST(Products, PackedEqualsThePlainExactProduct) {
  std::mt19937 rng(7);
  struct Case {
    std::size_t m, n, k;
  };
  // Both products: the general one with -128 among the weights, the narrow one with weights of -127 .. 127,
  // and in each the codes and weights whose pair sums come nearest the 16-bit limits.
  for (const bool narrow : {false, true}) {
    // Rows go four to a pass over the weights: 4, 7 and 9 rows end on a full pass, three and one.
    for (const Case c : {Case{1, 24, 13}, Case{5, 16, 32}, Case{3, 13, 7}, Case{1, 8, 1}, Case{2, 40, 513},
                         Case{1, 16, 2100}, Case{1, 24, 6}, Case{1, 512, 64}, Case{4, 32, 64},
                         Case{7, 48, 21}, Case{9, 24, 8}}) {
      // Codes are m rows of k values and weights n rows of k, both row by row; output [i][j] pairs
      // code row i with weight row j.
      auto a = RandomCodes(c.m * c.k, rng);
      auto b = RandomCodes(c.n * c.k, rng);
      const std::int8_t w = narrow ? -127 : -128;
      if (narrow) {
        for (auto& x : b) x = std::max<std::int8_t>(x, -127);
      }
      // Two products of -128 * -127 add to 32512, which fits 16 bits, while two of -128 * -128 add
      // to 32768, which does not. The -128 planted in weight row 0 also guarantees that the
      // general case is reported as not narrow.
      for (std::size_t k = 0; k < std::min<std::size_t>(c.k, 4); ++k) {
        for (std::size_t i = 0; i < c.m; ++i) a[i * c.k + k] = -128;  // every row of codes, in one quad
        b[k] = w;                                                     // weight row 0
        if (c.n > 9) b[9 * c.k + k] = 127;                            // weight row 9 against the same codes
      }
      std::vector<std::int32_t> want(c.m * c.n), got(c.m * c.n, 12345);
      for (std::size_t i = 0; i < c.m; ++i) {
        for (std::size_t j = 0; j < c.n; ++j) {
          // The largest case, 2100 products of at most 16384, stays near 34 million, so narrowing
          // the sum to 32 bits loses nothing.
          std::int64_t s = 0;
          for (std::size_t k = 0; k < c.k; ++k) s += a[i * c.k + k] * b[j * c.k + k];
          want[i * c.n + j] = static_cast<std::int32_t>(s);
        }
      }
      std::vector<std::int32_t> plain(c.m * c.n);
      // Has to run before the packing below, which changes the row order of b that this product
      // reads.
      mat_mul(a.data(), b.data(), plain.data(), c.m, c.n, c.k);
      EXPECT_EQ(plain, want);
      ASSERT_EQ(pack_data_int8_8N(b.data(), c.k, c.n, 1), narrow);
      linalg_gemm_w_packed(c.m, c.n, c.k, a.data(), b.data(), got.data(), narrow);
      EXPECT_EQ(got, want) << c.m << "x" << c.n << "x" << c.k << (narrow ? " narrow" : "");
    }
  }
}

// The memory sum over many frames at once: the plain sums of products, for lengths with and without a
// vector tail, codes of -128 included.
TEST(Products, RowsOfProductsAddToTheSums) {
  std::mt19937 rng(13);
  for (const std::size_t rows : {0, 1, 23}) {
    for (const std::size_t n : {1, 15, 16, 40, 256}) {
      std::vector<std::vector<std::int8_t>> a, b;
      std::vector<const std::int8_t*> pa, pb;
      for (std::size_t r = 0; r < rows; ++r) {
        a.push_back(RandomCodes(n, rng));
        b.push_back(RandomCodes(n, rng));
        // Puts the extreme product, 16384, in the last element, where a vector loop's tail would
        // handle it.
        a.back()[n - 1] = b.back()[n - 1] = -128;
      }
      for (std::size_t r = 0; r < rows; ++r) pa.push_back(a[r].data()), pb.push_back(b[r].data());
      std::vector<std::int32_t> got(n), want(n);
      // Non-zero starting sums that differ by element show that the kernel adds to them; with 0
      // rows they must stay as they are.
      for (std::size_t i = 0; i < n; ++i) got[i] = want[i] = static_cast<std::int32_t>(i) * 1000 - 7;
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t i = 0; i < n; ++i) want[i] += a[r][i] * b[r][i];
      vec_mul_add_int8_rows(pa.data(), pb.data(), rows, got.data(), n);
      EXPECT_EQ(got, want) << rows << " rows of " << n;
    }
  }
}

TEST(Products, FloatFormsAgreeWithADoubleSum) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  // 21 weight rows make two packed blocks of eight and five plain rows.
  const std::size_t m = 3, n = 21, k = 19;
  std::vector<float> a(m * k), b(n * k);
  for (auto& x : a) x = d(rng);
  for (auto& x : b) x = d(rng);
  std::vector<float> plain(m * n), packed(m * n, -1.0f);
  mat_mul(a.data(), b.data(), plain.data(), m, n, k);
  std::vector<float> bp = b;
  pack_data_float32_8N(bp.data(), k, n, 1);
  linalg_gemm_w_packed_float(m, n, k, a.data(), bp.data(), packed.data());
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0;
      for (std::size_t q = 0; q < k; ++q) s += double(a[i * k + q]) * b[j * k + q];
      EXPECT_NEAR(plain[i * n + j], s, 1e-4);
      EXPECT_NEAR(packed[i * n + j], s, 1e-4);
    }
  }
}

TEST(Products, OneRowKernelTakesAnyGroupSize) {
  // 6 rows per group: every sum is computed.
  std::mt19937 rng(5);
  const std::size_t K = 10, m = 12, g = 2;
  auto codes = RandomCodes(K, rng);
  auto w = RandomCodes(m * K / g, rng);
  std::vector<std::int32_t> bias(m, 3);
  std::vector<float> out(m, -99.0f);
  group_cnn_8_8(codes.data(), w.data(), bias.data(), K, m, g, true, out.data(), 0.01f, 0.5f);
  // Output 7 belongs to group 1, so it reads codes 5 to 9 with weights 35 to 39.
  for (std::size_t o = 0; o < m; ++o) {
    const std::size_t grp = o / 6;
    std::int32_t s = bias[o];
    for (std::size_t k = 0; k < 5; ++k) s += codes[grp * 5 + k] * w[o * 5 + k];
    float p = static_cast<float>(s) * 0.01f;
    // This kernel rounds halves away from zero, unlike the floor rule of dequan_normal. A sum of
    // -260 scales to -2.6, becomes -3 and leaves as -1.5.
    int t = static_cast<int>(p > 0 ? p + 0.5f : p - 0.5f);
    t = std::max(-128, std::min(127, t));
    EXPECT_EQ(out[o], t * 0.5f);
  }
}

TEST(Log2, FloorOnAFifteenBitGrid) {
  // The C library's log2f would give about -1.74, so the name has to resolve to the integer form
  // of this namespace.
  EXPECT_EQ(log2f(0.3f), -2);
  EXPECT_EQ(log2f(0.5f), -1);
  // 0.00001 lies below one grid step of 1/32768 and reads -16, although the floor of its true
  // logarithm is -17.
  EXPECT_EQ(log2f(0.00001f), -16);
  EXPECT_EQ(FloorLog2(1.0f), 0);
  EXPECT_EQ(FloorLog2(3.9f), 1);
  EXPECT_EQ(FloorLog2(2.5f), 1);
}

TEST(ElementWise, EveryElementOfAnOddLength) {
  std::vector<float> v(21);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) - 10.5f;
  auto r = v;
  relu_quan(r.data(), r.size());
  auto c = v;
  // The limits are -128/16 and 127/16, and the data runs from -10.5 to 9.5, so both are exceeded.
  clip_data(c.data(), c.size(), -8.0f, 7.9375f);
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(r[i], std::max(v[i], 0.0f));
    EXPECT_EQ(c[i], std::min(std::max(v[i], -8.0f), 7.9375f));
  }
}

}  // namespace
}  // namespace qel::nn
