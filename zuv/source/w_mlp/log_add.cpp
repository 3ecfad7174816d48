#include "zuv/source/w_mlp/log_add.h"

#include <array>
#include <cmath>

#include "common/arith.h"

namespace ZUV {
namespace {

template <std::size_t N>
std::array<std::int32_t, N> Corrections(double step, double first) {
  std::array<std::int32_t, N> t{};
  for (std::size_t k = 0; k < N; ++k)
    t[k] = static_cast<std::int32_t>(std::floor(1024.0 * std::log1p(std::exp(-(first + step * k)))));
  return t;
}

// Entries k at differences of (2k + 1) / 8 units.
const std::array<std::int32_t, 16> kDnn = Corrections<16>(2.0 / 8.0, 1.0 / 8.0);
// Entries k at differences of 8k / 1024 units; the last entry is one below its rounding (49, not 50), as
// the tables the models were trained with have it.
const std::array<std::int32_t, 384> kCnn = [] {
  auto t = Corrections<384>(8.0 / 1024.0, 0.0);
  t[383] -= 1;
  return t;
}();

std::int32_t LAdd(std::int32_t a, std::int32_t b, int shift, std::span<const std::int32_t> table) {
  const std::int32_t m = a > b ? a : b;
  const std::int64_t d = a > b ? std::int64_t{a} - b : std::int64_t{b} - a;
  if (d > INT32_MAX) return m;  // a difference beyond 32 bits is beyond the table
  const std::int64_t k = d >> shift;
  if (k >= static_cast<std::int64_t>(table.size())) return m;
  return qel::WrapAdd32(m, table[static_cast<std::size_t>(k)]);
}

std::int32_t SatAdd(std::int32_t a, std::int32_t b) {
  return qel::Saturate<std::int32_t>(std::int64_t{a} + b);
}

}  // namespace

std::span<const std::int32_t, 16> LaddTableDnn() { return kDnn; }
std::span<const std::int32_t, 384> LaddTableCnn() { return kCnn; }

std::int32_t LAdd_DNN(std::int32_t a, std::int32_t b) { return LAdd(a, b, 6, kDnn); }
std::int32_t LAdd_CNN(std::int32_t a, std::int32_t b) { return LAdd(a, b, 3, kCnn); }

void vec_softmax_int_sparse_fix(const std::int32_t* values, std::int32_t q, std::int32_t* out,
                                std::int32_t n) {
  if (n <= 0) return;
  const int shift = (q - 10) & 31;
  std::int32_t m = 0;
  for (std::int32_t j = 0; j < n; ++j) {
    out[j] = values[8 * j] >> shift;
    if (out[j] > m) m = out[j];
  }
  std::int32_t s = kLogZero;
  for (std::int32_t j = 0; j < n; ++j) s = LAdd_DNN(s, out[j] - m);
  for (std::int32_t j = 0; j < n; ++j) out[j] = qel::WrapAdd32(out[j] - m, -s) >> 2;
}

void matrix_mul_tmatrix(const std::int16_t* in, const std::int16_t* weights, const std::uint8_t* index,
                        std::int32_t* out, std::int32_t, std::int32_t rows) {
  for (std::int32_t r = 0; r < rows; ++r) {
    std::int32_t partial[4][8] = {};
    std::int32_t q = 0;
    for (; index[0] != 255; index += 4, weights += 4) {
      std::int32_t p = q;
      for (int k = 0; k < 4; ++k) {
        p += index[k];
        for (int f = 0; f < 8; ++f)
          partial[k][f] = SatAdd(partial[k][f], std::int32_t{weights[k]} * in[p * 8 + f]);
      }
      q = p;
    }
    index += 4;
    for (int f = 0; f < 8; ++f)
      out[r * 8 + f] = SatAdd(SatAdd(partial[0][f], partial[1][f]), SatAdd(partial[2][f], partial[3][f]));
  }
}

}  // namespace ZUV
