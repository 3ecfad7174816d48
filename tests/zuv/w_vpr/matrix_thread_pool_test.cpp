#include "zuv/source/w_vpr/matrix_thread_pool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using ZUV::MatrixMulThreadPool;

// Plain products: every column, every row, the 8-bit fours wrapped in the columns of whole groups of 8.
std::vector<std::int32_t> Int8Reference(const std::vector<std::int8_t>& A,
                                        const std::vector<std::int8_t>& Bkn, int M, int K, int N) {
  std::vector<std::int32_t> C(static_cast<std::size_t>(M) * N);
  for (int i = 0; i < M; ++i) {
    for (int j = 0; j < N; ++j) {
      std::int64_t acc = 0;
      for (int q = 0; q < K; q += 4) {
        std::int32_t four = 0;
        const bool whole = q + 4 <= K && j < N / 8 * 8;
        for (int k = q; k < std::min(q + 4, K); ++k) four += A[i * K + k] * Bkn[k * N + j];
        acc += whole ? static_cast<std::int16_t>(four) : four;
      }
      C[i * N + j] = static_cast<std::int32_t>(acc);
    }
  }
  return C;
}

std::vector<std::int8_t> Pack(const std::vector<std::int8_t>& Bkn, int K, int N, int group) {
  const int groups = (N + group - 1) / group;
  std::vector<std::int8_t> p(static_cast<std::size_t>(groups) * K * group, 0);
  for (int k = 0; k < K; ++k) {
    for (int j = 0; j < N; ++j) p[((j / group) * K + k) * group + j % group] = Bkn[k * N + j];
  }
  return p;
}

// Every kind and layout gives the plain product for 0, 1, 3 and 8 workers and for a refused count, with
// fewer rows than workers, tails of columns past the last group and inner sizes that leave a remainder.
TEST(MatrixThreadPool, ProductsAreTheSameForEveryWorkerCount) {
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> d8(-128, 127);
  struct Shape {
    int M, K, N;
  } shapes[] = {{10, 6, 20}, {2, 3, 6}, {37, 64, 24}, {1, 9, 8}};
  for (int threads : {0, 1, 3, 8, 9}) {
    MatrixMulThreadPool pool(threads);
    for (const auto& s : shapes) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << s.M << "x" << s.K << "x" << s.N);
      std::vector<std::int8_t> A(s.M * s.K), Bkn(s.K * s.N);
      for (auto& v : A) v = static_cast<std::int8_t>(d8(rng));
      for (auto& v : Bkn) v = static_cast<std::int8_t>(d8(rng));
      // A four of (-128)(-128) products wraps to 0 in the grouped columns.
      if (s.K >= 4) {
        for (int k = 0; k < 4; ++k) A[k] = Bkn[k * s.N] = -128;
      }
      const auto want = Int8Reference(A, Bkn, s.M, s.K, s.N);
      std::vector<std::int32_t> plain(s.M * s.N, 77), packed(s.M * s.N, 77);
      EXPECT_EQ(pool.mul_thr_sgemm_int8(A.data(), Bkn.data(), plain.data(), s.K, s.M, s.N, 0), 0);
      const auto Bp = Pack(Bkn, s.K, s.N, 8);
      EXPECT_EQ(pool.mul_thr_sgemm_int8(A.data(), Bp.data(), packed.data(), s.K, s.M, s.N, -1), 0);
      EXPECT_EQ(plain, want);
      EXPECT_EQ(packed, want);

      // 16-bit: exact sums; the plain layout holds N rows of K.
      std::vector<std::int16_t> A16(A.begin(), A.end()), Bnk(s.N * s.K);
      std::vector<std::int8_t> B16kn(s.K * s.N);
      for (int k = 0; k < s.K; ++k) {
        for (int j = 0; j < s.N; ++j) {
          Bnk[j * s.K + k] = static_cast<std::int16_t>(Bkn[k * s.N + j] * 200);
        }
      }
      std::vector<std::int16_t> Bp16(static_cast<std::size_t>((s.N + 3) / 4) * s.K * 4, 0);
      for (int k = 0; k < s.K; ++k) {
        for (int j = 0; j < s.N; ++j) Bp16[((j / 4) * s.K + k) * 4 + j % 4] = Bnk[j * s.K + k];
      }
      std::vector<std::int32_t> want16(s.M * s.N), got16(s.M * s.N), got16p(s.M * s.N);
      for (int i = 0; i < s.M; ++i) {
        for (int j = 0; j < s.N; ++j) {
          std::int32_t acc = 0;
          for (int k = 0; k < s.K; ++k) acc += A16[i * s.K + k] * Bnk[j * s.K + k];
          want16[i * s.N + j] = acc;
        }
      }
      pool.mul_thr_sgemm_int16(A16.data(), Bnk.data(), got16.data(), s.K, s.M, s.N, 0);
      pool.mul_thr_sgemm_int16(A16.data(), Bp16.data(), got16p.data(), s.K, s.M, s.N, -1);
      EXPECT_EQ(got16, want16);
      EXPECT_EQ(got16p, want16);

      // Float: one fused multiply-add per inner step, ascending.
      std::vector<float> Af(s.M * s.K), Bf(s.N * s.K), got(s.M * s.N), wantf(s.M * s.N);
      for (std::size_t i = 0; i < Af.size(); ++i) Af[i] = 0.01f * static_cast<float>(A[i]);
      // NOLINTNEXTLINE(bugprone-integer-division): integer steps of the fixed-point data, on purpose
      for (std::size_t i = 0; i < Bf.size(); ++i) Bf[i] = 0.03f * static_cast<float>(Bnk[i] / 200);
      for (int i = 0; i < s.M; ++i) {
        for (int j = 0; j < s.N; ++j) {
          float acc = 0.0f;
          for (int k = 0; k < s.K; ++k) acc = std::fmaf(Af[i * s.K + k], Bf[j * s.K + k], acc);
          wantf[i * s.N + j] = acc;
        }
      }
      pool.mul_thr_sgemm_float(Af.data(), Bf.data(), got.data(), s.K, s.M, s.N);
      EXPECT_EQ(got, wantf);
    }
  }
}

TEST(MatrixThreadPool, RefusesMoreThanEightWorkers) {
  EXPECT_EQ(MatrixMulThreadPool(9).thread_count(), 0);
  EXPECT_EQ(MatrixMulThreadPool(8).thread_count(), 8);
  EXPECT_EQ(MatrixMulThreadPool(-2).thread_count(), 0);
}

}  // namespace
