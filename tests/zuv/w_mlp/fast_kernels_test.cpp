// The vector forms of the integer kernels against their plain definitions over a table of shapes: every
// edge of the vector blocks (tails of inputs, columns, channels and positions) and values at the ends of the
// 8-bit range, where 16-bit sums wrap or saturate.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/arith.h"
#include "zuv/source/w_mlp/conv_kernels.h"
#include "zuv/source/w_mlp/requant.h"

namespace ZUV {
namespace {

// Random codes, or with `extreme` only -128 and 127, which drive every 16-bit sum to its limits.
std::vector<std::int8_t> Codes(std::size_t n, unsigned seed, bool extreme) {
  std::mt19937 rng(seed);
  // Drawn as int and narrowed afterwards, because the standard distribution is not defined for
  // 8-bit types.
  std::uniform_int_distribution<int> d(-128, 127);
  std::vector<std::int8_t> v(n);
  // The sign of the draw picks the limit; -128..-1 and 0..127 hold 128 values each, so both limits
  // are equally likely.
  for (auto& x : v) x = static_cast<std::int8_t>(extreme ? (d(rng) < 0 ? -128 : 127) : d(rng));
  return v;
}

// The packed product by its definition: weight (k, n) of a whole block j lies at [j][k][n mod 8], the last
// N mod 8 columns at [n][k]; runs of 8 inputs of block columns reduce to 16 bits when `wrap`.
std::vector<std::int32_t> PlainGemm(const std::vector<std::int8_t>& A, const std::vector<std::int8_t>& B,
                                    int M, int N, int K, bool wrap) {
  std::vector<std::int32_t> C(static_cast<std::size_t>(M) * N);
  const int blocks = N / 8;
  for (int m = 0; m < M; ++m) {
    for (int n = 0; n < N; ++n) {
      auto weight = [&](int k) {
        // With N = 29 and K = 7 there are three blocks: column 9 at k = 2 reads (1 * 7 + 2) * 8 +
        // 1 = 73, and tail column 25 reads 3 * 8 * 7 + 1 * 7 + 2 = 177.
        return n < blocks * 8 ? B[(static_cast<std::size_t>(n / 8) * K + k) * 8 + n % 8]
                              : B[static_cast<std::size_t>(blocks) * 8 * K + (n - blocks * 8) * K + k];
      };
      std::int32_t total = 0;
      for (int k0 = 0; k0 < K; k0 += 8) {
        std::int32_t run = 0;
        for (int k = k0; k < std::min(K, k0 + 8); ++k) run += A[m * K + k] * weight(k);
        // Only a full run of eight is reduced; with K = 9 the ninth product is added exactly.
        // Eight products of -128 * -128 make 131072, which wraps to 0, and eight of 127 * 127 make
        // 129032, which wraps to -2040.
        const bool reduce = wrap && n < blocks * 8 && k0 + 8 <= K;
        total += reduce ? qel::Wrap<std::int16_t>(run) : run;
      }
      C[m * N + n] = total;
    }
  }
  return C;
}

// The lowbit kernel runs twice, on the packed weights alone and with a prepared copy, and both
// results must equal the wrapping definition; the sum_to_int kernel must equal the exact one. With
// N or K below 8 no run is reduced, so the two definitions agree there and only larger shapes tell
// them apart.
TEST(FastKernels, PackedProductsOverShapes) {
  for (const int M : {1, 3, 4, 5, 9}) {
    for (const int N : {1, 7, 8, 9, 16, 29}) {
      for (const int K : {1, 7, 8, 9, 16, 23, 130, 2051}) {
        for (const bool extreme : {false, true}) {
          // The extra 1 in the second seed keeps it from ever equalling the first, since the rest
          // of the two seeds differs by a multiple of 100.
          const auto A = Codes(static_cast<std::size_t>(M) * K, M * 100 + K, extreme);
          const auto B = Codes(static_cast<std::size_t>(N) * K, N * 100 + K + 1, extreme);
          std::vector<std::int32_t> lowbit(static_cast<std::size_t>(M) * N), exact(lowbit.size());
          std::vector<std::int32_t> from_prepared(lowbit.size());
          asm_neon_sgemm_lowbit(A.data(), B.data(), lowbit.data(), M, N, K, N);
          asm_neon_sgemm_lowbit_sum_to_int(A.data(), B.data(), exact.data(), M, N, K, N);
          std::vector<std::int16_t> prepared(lowbit_prepared_size(N, K));
          prepare_lowbit_weights(B.data(), N, K, prepared.data());
          // data() of an empty vector may or may not be null, so an empty prepared buffer is
          // passed as an explicit null.
          asm_neon_sgemm_lowbit(A.data(), B.data(), prepared.empty() ? nullptr : prepared.data(),
                                from_prepared.data(), M, N, K, N);
          const auto plain = PlainGemm(A, B, M, N, K, true);
          EXPECT_EQ(lowbit, plain) << M << " x " << N << " x " << K;
          EXPECT_EQ(from_prepared, plain) << M << " x " << N << " x " << K << " prepared";
          EXPECT_EQ(exact, PlainGemm(A, B, M, N, K, false)) << M << " x " << N << " x " << K;
        }
      }
    }
  }
}

// Sums over the whole 32-bit range with shifts on both sides of 0 and beyond 31.
std::vector<std::int32_t> Sums(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::int32_t> wide(INT32_MIN, INT32_MAX), narrow(-3000, 3000);
  std::vector<std::int32_t> v(n);
  // Every third value is wide enough for the bias to overflow it. The others keep results off the
  // clamps: a value and a bias within 3000 add to at most 6000, which a shift of 7 brings to 46.
  for (std::size_t i = 0; i < n; ++i) v[i] = i % 3 == 0 ? wide(rng) : narrow(rng);
  return v;
}

// The order matters: the bias is added in 32 bits, the sum is shifted (right for positive s, left
// for negative), and only then clamped. For example, 200 at s = 0 gives 127, and -7 at s = 2 gives
// -2.
std::int8_t PlainNarrow(std::int32_t x, std::int32_t b, int s) {
  return qel::Saturate<std::int8_t>(ShiftBy(qel::WrapAdd32(x, b), s));
}

TEST(FastKernels, NarrowingOverShapesAndShifts) {
  for (const int channels : {1, 3, 4, 8, 13, 16, 24}) {
    for (const int positions : {1, 5, 8, 9, 17}) {
      // -33 and 40 exceed the width of the sums, where a plain C++ shift is undefined, so kernel
      // and definition must agree on a result of their own.
      for (const int s : {-33, -3, 0, 1, 7, 31, 40}) {
        const auto in = Sums(static_cast<std::size_t>(channels) * positions, channels * 31 + positions);
        const auto bias = Sums(static_cast<std::size_t>(channels), s + 100);
        const std::size_t n = in.size();
        // The 99 marks codes that the position-major form must leave alone.
        std::vector<std::int8_t> planar(n), from_rows(n), rows(n, 99);
        qn_add_bias_fix_intIn_charOut_noTrans(in.data(), bias.data(), planar.data(), s, channels, positions);
        qn_add_bias_fix_intIn_charOut_toPlanar(in.data(), bias.data(), from_rows.data(), s, channels,
                                               positions);
        qn_add_bias_fix_intIn_charOut(in.data(), bias.data(), rows.data(), s, channels, positions);
        for (int c = 0; c < channels; ++c) {
          for (int p = 0; p < positions; ++p) {
            // The same buffer is read in both layouts. With 13 channels and 5 positions, channel 9
            // at position 2 is entry 47 channel-major and 35 position-major.
            const std::size_t cp = static_cast<std::size_t>(c) * positions + p;
            const std::size_t pc = static_cast<std::size_t>(p) * channels + c;
            ASSERT_EQ(planar[cp], PlainNarrow(in[cp], bias[c], s))
                << channels << " " << positions << " " << s;
            ASSERT_EQ(from_rows[cp], PlainNarrow(in[pc], bias[c], s))
                << channels << " " << positions << " " << s;
            // Position-major: whole blocks of 8 channels only, the rest stays as it was.
            ASSERT_EQ(rows[pc], c < channels / 8 * 8 ? PlainNarrow(in[pc], bias[c], s) : 99) << channels;
          }
        }
      }
    }
  }
}

TEST(FastKernels, DepthwiseOverShapes) {
  struct Shape {
    int k_rows, k_cols, stride_rows, stride_cols, C;
  };
  for (const Shape sh : {Shape{3, 3, 1, 1, 8}, Shape{3, 3, 2, 2, 20}, Shape{5, 5, 1, 1, 16},
                         Shape{5, 5, 2, 1, 27}, Shape{5, 3, 1, 1, 12}, Shape{3, 3, 1, 2, 3}}) {
    for (const bool extreme : {false, true}) {
      const int rows = 9, L = 11;
      // Windows lie wholly inside the input: a 5-row kernel with stride 2 over 9 rows gives (9 -
      // 5) / 2 + 1 = 3 rows, the last covering rows 4 to 8.
      const int out_rows = (rows - sh.k_rows) / sh.stride_rows + 1,
                out_cols = (L - sh.k_cols) / sh.stride_cols + 1;
      const auto in = Codes(static_cast<std::size_t>(rows) * L * sh.C, sh.C, extreme);
      const auto w = Codes(static_cast<std::size_t>(sh.k_rows) * sh.k_cols * sh.C, sh.C + 1, extreme);
      // Runs once for all channels and once for whole blocks of 8 only; with C = 3 the second run
      // has none, and every output must stay -7.
      for (const int done : {sh.C, sh.C / 8 * 8}) {
        std::vector<std::int32_t> out(static_cast<std::size_t>(out_rows) * out_cols * sh.C, -7);
        depthwise_conv(in.data(), rows, L, sh.C, w.data(), sh.k_rows, sh.k_cols, sh.stride_rows,
                       sh.stride_cols, out.data(), out_rows, out_cols, done);
        for (int i = 0; i < out_rows; ++i) {
          for (int j = 0; j < out_cols; ++j) {
            for (int c = 0; c < sh.C; ++c) {
              std::int32_t want = 0;
              for (int r = 0; r < sh.k_rows; ++r) {
                for (int q = 0; q < sh.k_cols; ++q)
                  want += in[((i * sh.stride_rows + r) * L + j * sh.stride_cols + q) * sh.C + c] *
                          w[(r * sh.k_cols + q) * sh.C + c];
              }
              ASSERT_EQ(out[(i * out_cols + j) * sh.C + c], c < done ? want : -7)
                  << sh.k_rows << "x" << sh.k_cols << " C " << sh.C << " at " << i << "," << j << "," << c;
            }
          }
        }
      }
    }
  }
}

TEST(FastKernels, SaturatingVectorProductOverShapes) {
  for (const int K : {1, 4, 9, 64}) {
    for (const int N : {8, 12, 32, 40, 72}) {
      for (const bool extreme : {false, true}) {
        const auto x = Codes(static_cast<std::size_t>(K), K, extreme);
        // Weights are stored for whole groups of 32 outputs, so N = 40 takes 64 * K codes.
        const auto w = Codes(static_cast<std::size_t>((N + 31) / 32 * 32) * K, N, extreme);
        std::vector<std::int16_t> out(static_cast<std::size_t>(N));
        matrix_mul_tmatrix_fix_neon(x.data(), w.data(), out.data(), K, N);
        for (int n = 0; n < N; ++n) {
          // With K = 9, output 45 is in the second block of the second group: it starts at (4 + 1)
          // * 72 + 5 = 365 and steps by 8 per input.
          const std::int8_t* base = w.data() + ((n / 32) * 4 + (n % 32) / 8) * K * 8 + n % 8;
          std::int16_t want = 0;
          // Clamping after each product makes input order count: three products of 127 * 127 stop
          // at 32767, and adding -128 * 127 then leaves 16511, where clamping only the total would
          // give 32131.
          for (int k = 0; k < K; ++k) want = qel::Saturate<std::int16_t>(want + x[k] * base[k * 8]);
          ASSERT_EQ(out[n], want) << K << " " << N << " " << n;
        }
      }
    }
  }
}

// Inputs after the last whole block of 8 are ignored, so K = 1 and K = 7 must give 0 and K = 250
// counts 248 inputs.
TEST(FastKernels, WholeVectorProductOverShapes) {
  for (const int K : {1, 7, 8, 9, 64, 250, 4104, 4200}) {
    for (const int N : {1, 3, 10}) {
      for (const bool extreme : {false, true}) {
        const auto x = Codes(static_cast<std::size_t>(K), K + 7, extreme);
        const auto w = Codes(static_cast<std::size_t>(N) * K, N + K, extreme);
        std::vector<std::int32_t> out(static_cast<std::size_t>(N));
        matrix_mul_tmatrix_1x3_fix_neon(x.data(), w.data(), out.data(), K, N);
        for (int n = 0; n < N; ++n) {
          // Eight running sums, one per input position modulo 8, kept in 64 bits so that a pair is
          // added exactly before it is clamped.
          std::int64_t s[8] = {};
          for (int k = 0; k < K / 8 * 8; ++k) s[k % 8] += x[k] * w[static_cast<std::size_t>(n) * K + k];
          std::int32_t want = 0;
          // Sums four places apart are paired and clamped to 32 bits, then the four pairs are
          // added with wrapping.
          for (int j = 0; j < 4; ++j)
            want = qel::WrapAdd32(want, qel::Saturate<std::int32_t>(s[j] + s[j + 4]));
          ASSERT_EQ(out[n], want) << K << " " << N << " " << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ZUV
