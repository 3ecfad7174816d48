/*
 * Turns raw 16-bit or 32-bit sums into 8-bit codes or 32-bit scores by adding a bias and shifting,
 * saturating where the result is 8-bit. The functions differ in memory order, in what happens to a
 * remainder of channels, positions or columns, and in whether a multiplier or an extra shift comes
 * in. They keep no state, so calls are independent of each other. The last function normalises
 * scores in the log domain instead.
 */
#include "zuv/source/w_mlp/requant.h"

#include <cstdio>

#include "common/arith.h"
#include "common/diag.h"
#include "common/simd.h"
#include "zuv/source/w_mlp/log_add.h"

namespace ZUV {
namespace {

using qel::Saturate;
using qel::WrapAdd32;
using qel::WrapMul32;

std::int8_t Sat8(std::int32_t v) { return Saturate<std::int8_t>(v); }

void NoSupport() { QEL_DIAG("no support\n"); }

// (x + b) >> s on four lanes, as ShiftBy: one of the two shifts is by 0.
class VectorShift {
 public:
  // Both counts are fixed once, so the vector code has no branch on the sign. s = 5 gives right 5
  // and left 0, s = -2 gives right 0 and left 2, and a magnitude above 31 is held at 31, as in
  // ShiftBy.
  explicit VectorShift(int s)
      : right_(s >= 0 ? (s > 31 ? 31 : s) : 0), left_(s < 0 ? (-s > 31 ? 31 : -s) : 0) {}
  qel::simd::I32 operator()(qel::simd::I32 x, qel::simd::I32 b) const {
    using namespace qel::simd;
    return ShiftLeftI32(ShiftRightI32(AddI32(x, b), right_), left_);
  }
  qel::simd::I32 operator()(const std::int32_t* x, qel::simd::I32 b) const {
    return (*this)(qel::simd::LoadI32(x), b);
  }

 private:
  int right_, left_;
};

// Position-major narrowing over whole blocks of 8 channels; the remaining channels are left unwritten.
template <typename In, typename F>
void PositionMajorBlocks(const In* in, std::int8_t* out, int channels, int positions, F f) {
  // 20 channels give 16 here, so channels 16 to 19 of each position keep what out held before,
  // while positions stay 20 apart.
  const int blocks = channels / 8 * 8;
  if (blocks != channels) NoSupport();
  for (int p = 0; p < positions; ++p)
    for (int c = 0; c < blocks; ++c) out[p * channels + c] = f(in[p * channels + c], c);
}

}  // namespace

void qn_add_bias_fix_intIn_charOut(const std::int32_t* in, const std::int32_t* bias, std::int8_t* out, int s,
                                   int channels, int positions) {
  const int blocks = channels / 8 * 8;
  if (blocks != channels) NoSupport();
  const VectorShift shift(s);
  for (int p = 0; p < positions; ++p) {
    const std::int32_t* x = in + static_cast<std::ptrdiff_t>(p) * channels;
    std::int8_t* o = out + static_cast<std::ptrdiff_t>(p) * channels;
    for (int c = 0; c < blocks; c += 8)
      qel::simd::StoreSatI8x8(o + c, shift(x + c, qel::simd::LoadI32(bias + c)),
                              shift(x + c + 4, qel::simd::LoadI32(bias + c + 4)));
  }
}

void qn_add_bias_fix_shortIn_charOut(const std::int16_t* in, const std::int32_t* bias, std::int8_t* out,
                                     int s, int channels, int positions) {
  PositionMajorBlocks(in, out, channels, positions,
                      [&](std::int16_t x, int c) { return Sat8(ShiftBy(WrapAdd32(x, bias[c]), s)); });
}

void add_bias_fix_shortIn_charOut(const std::int16_t* in, const std::int32_t* bias, std::int8_t* out,
                                  std::int32_t m, std::int8_t s, int channels, int positions) {
  PositionMajorBlocks(in, out, channels, positions, [&](std::int16_t x, int c) {
    return Sat8(ShiftBy(WrapAdd32(bias[c], WrapMul32(m, x)), s));
  });
}

void qn_add_bias_fix_intIn_charOut_noTrans(const std::int32_t* in, const std::int32_t* bias, std::int8_t* out,
                                           int s, int channels, int positions) {
  const VectorShift shift(s);
  for (int c = 0; c < channels; ++c) {
    const std::int32_t* x = in + static_cast<std::ptrdiff_t>(c) * positions;
    std::int8_t* o = out + static_cast<std::ptrdiff_t>(c) * positions;
    const qel::simd::I32 b = qel::simd::SplatI32(bias[c]);
    int p = 0;
    for (; p + 8 <= positions; p += 8) qel::simd::StoreSatI8x8(o + p, shift(x + p, b), shift(x + p + 4, b));
    // With 11 positions the vector loop covers 0 to 7 and this one 8 to 10, so no position is left
    // out.
    for (; p < positions; ++p) o[p] = Sat8(ShiftBy(WrapAdd32(x[p], bias[c]), s));
  }
}

void qn_add_bias_fix_intIn_charOut_toPlanar(const std::int32_t* in, const std::int32_t* bias,
                                            std::int8_t* out, int s, int channels, int positions) {
  using namespace qel::simd;
  const VectorShift shift(s);
  // The map splits into three parts: tiles of 4 channels by 8 positions, the last positions of
  // those channels, and the last channels over all positions. With 10 channels and 11 positions
  // both limits are 8, so channels 8 and 9 and positions 8 to 10 take the scalar paths.
  const int whole_c = channels / 4 * 4, whole_p = positions / 8 * 8;
  auto at = [&](int p, int c) { return LoadI32(in + static_cast<std::ptrdiff_t>(p) * channels + c); };
  for (int c = 0; c < whole_c; c += 4) {
    for (int p = 0; p < whole_p; p += 8) {
      // Two 4 x 4 tiles: rows are positions, transposed to rows of channels.
      I32 a0 = at(p, c), a1 = at(p + 1, c), a2 = at(p + 2, c), a3 = at(p + 3, c);
      I32 b0 = at(p + 4, c), b1 = at(p + 5, c), b2 = at(p + 6, c), b3 = at(p + 7, c);
      TransposeI32x4(a0, a1, a2, a3);
      TransposeI32x4(b0, b1, b2, b3);
      const I32 lo[4] = {a0, a1, a2, a3}, hi[4] = {b0, b1, b2, b3};
      // After the transposition lo[j] holds channel c + j at positions p to p + 3 and hi[j] the
      // same channel at p + 4 to p + 7, so one bias covers both.
      for (int j = 0; j < 4; ++j) {
        const I32 bj = SplatI32(bias[c + j]);
        StoreSatI8x8(out + static_cast<std::ptrdiff_t>(c + j) * positions + p, shift(lo[j], bj),
                     shift(hi[j], bj));
      }
    }
    for (int j = 0; j < 4; ++j) {
      for (int p = whole_p; p < positions; ++p)
        out[static_cast<std::ptrdiff_t>(c + j) * positions + p] =
            Sat8(ShiftBy(WrapAdd32(in[static_cast<std::ptrdiff_t>(p) * channels + c + j], bias[c + j]), s));
    }
  }
  for (int c = whole_c; c < channels; ++c) {
    for (int p = 0; p < positions; ++p)
      out[static_cast<std::ptrdiff_t>(c) * positions + p] =
          Sat8(ShiftBy(WrapAdd32(in[static_cast<std::ptrdiff_t>(p) * channels + c], bias[c]), s));
  }
}

void qn_add_bias_fix_shortIn_charOut_noTrans(const std::int16_t* in, const std::int32_t* bias,
                                             std::int8_t* out, int s, int channels, int positions) {
  for (int c = 0; c < channels; ++c) {
    for (int p = 0; p < positions; ++p) {
      const int i = c * positions + p;
      out[i] = Sat8(ShiftBy(WrapAdd32(in[i], bias[c]), s));
    }
  }
}

void add_bias_fix_shortIn_charOut_noTrans(const std::int16_t* in, const std::int32_t* bias, std::int8_t* out,
                                          std::int32_t m, std::int8_t s, int channels, int positions) {
  for (int c = 0; c < channels; ++c) {
    for (int p = 0; p < positions; ++p) {
      const int i = c * positions + p;
      out[i] = Sat8(ShiftBy(WrapAdd32(bias[c], WrapMul32(m, in[i])), s));
    }
  }
}

void add_bias_fix_intIn_charOut(const std::int32_t* in, const std::int32_t* bias, std::int8_t* out,
                                std::int32_t pre, std::int32_t s, std::int32_t m, int channels,
                                int positions) {
  const int done = positions / 8 * 8;
  for (int c = 0; c < channels; ++c) {
    for (int p = 0; p < done; ++p) {
      const int i = c * done + p;
      // The order matters: the sum is shifted by pre before the bias joins it, then multiplied,
      // then shifted by s, then narrowed. x = 64, pre = 2, bias 4, m = 3 and s = 1 give (16 + 4) *
      // 3 >> 1 = 30.
      out[i] = Sat8(ShiftBy(WrapMul32(m, WrapAdd32(bias[c], ShiftBy(in[i], pre))), s));
    }
  }
}

void qn_add_bias_fix_intIn_intout(const std::int32_t* in, const std::int32_t* bias, std::int32_t* out, int s,
                                  int width) {
  // A width of 10 writes columns 0 to 7 of each row and leaves 8 and 9 as they were, with rows
  // still 10 apart; a caller that needs the full row passes a multiple of 4.
  const int done = width / 4 * 4;
  for (int r = 0; r < 8; ++r)
    for (int j = 0; j < done; ++j) out[r * width + j] = ShiftBy(WrapAdd32(in[r * width + j], bias[j]), s);
}

void qn_add_bias_fix_shortIn_intout(const std::int16_t* in, const std::int32_t* bias, std::int32_t* out,
                                    int s, int width) {
  const int done = width / 4 * 4;
  for (int r = 0; r < 8; ++r)
    for (int j = 0; j < done; ++j) out[r * width + j] = ShiftBy(WrapAdd32(in[r * width + j], bias[j]), s);
}

void add_bias_fix_shortIn_intout(const std::int16_t* in, const std::int32_t* bias, std::int32_t* out,
                                 std::int32_t pre, std::int32_t s, std::int32_t m, int width) {
  const int done = width / 4 * 4;
  for (int r = 0; r < 8; ++r) {
    for (int j = 0; j < done; ++j) {
      const int i = r * width + j;
      out[i] = ShiftBy(WrapMul32(m, WrapAdd32(bias[j], ShiftBy(in[i], pre))), s);
    }
  }
}

void qn_add_bias_fix_short(const std::int16_t* in, const std::int32_t* bias, std::int8_t* out, int s,
                           int channels, int positions) {
  // For a zero or left shift out keeps its former contents, so a caller that reads it afterwards
  // must have filled it.
  if (s <= 0) {
    NoSupport();
    if (channels > 0) NoSupport();
    return;
  }
  const int blocks = channels / 8 * 8;
  if (blocks != channels) NoSupport();
  for (int c = 0; c < blocks; ++c) {
    for (int p = 0; p < positions; ++p) {
      const int i = c * positions + p;
      out[i] = Sat8(ShiftBy(WrapAdd32(in[i], bias[c]), s));
    }
  }
}

void add_bias_int(const std::int32_t* in, const std::int32_t* bias, std::int32_t* out, int positions,
                  int channels) {
  for (int p = 0; p < positions; ++p)
    for (int c = 0; c < channels; ++c) out[p * channels + c] = WrapAdd32(in[p * channels + c], bias[c]);
}

void add_bias_intIn_charOut_dnn(const std::int32_t* in, const std::int32_t* bias, std::int8_t* out,
                                int positions, int channels, int qa, int qb) {
  for (int p = 0; p < positions; ++p) {
    for (int c = 0; c < channels; ++c) {
      const int i = p * channels + c;
      // qa and qb act as the fraction bits before and after: qa = 12 and qb = 5 shift right by 7,
      // while qa below qb shifts left.
      out[i] = Sat8(ShiftBy(WrapAdd32(in[i], bias[c]), qa - qb));
    }
  }
}

void add_bias_relu_intIn_charOut_dnn(const std::int32_t* in, const std::int32_t* bias, std::int8_t* out,
                                     int positions, int channels, int qa, int qb) {
  for (int p = 0; p < positions; ++p) {
    for (int c = 0; c < channels; ++c) {
      const int i = p * channels + c;
      const std::int32_t v = ShiftBy(WrapAdd32(in[i], bias[c]), qa - qb);
      // Negative sums become 0 and the top is held at 127, so -5 gives 0 and 300 gives 127.
      out[i] = static_cast<std::int8_t>(v < 0 ? 0 : (v > 127 ? 127 : v));
    }
  }
}

void intIn_charOut_qValue(const std::int32_t* in, std::int8_t* out, int n, int qa, int qb) {
  for (int i = 0; i < n; ++i) out[i] = Sat8(ShiftBy(in[i], qa - qb));
}

void vec_softmax_int_fix(const std::int32_t* in, std::int32_t q, std::int32_t* out, std::int32_t n) {
  if (n <= 0) return;
  // For q from 10 to 41 the count is q - 10, which brings the scores to 10 fraction bits: q = 13
  // shifts by 3.
  const int shift = (q - 10) & 31;
  // The maximum starts at 0, so it stays 0 when all scores are negative. It is taken from the
  // terms of the sum as well as from the scores, which keeps those terms at or below 0.
  std::int32_t m = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    // in is read only in this loop, element by element, so out may be the same array.
    out[i] = in[i] >> shift;
    if (out[i] > m) m = out[i];
  }
  std::int32_t sum = kLogZero;
  for (std::int32_t i = 0; i < n; ++i) sum = LAdd_CNN(sum, out[i] - m);
  for (std::int32_t i = 0; i < n; ++i) out[i] = WrapAdd32(out[i] - m, -sum) >> 2;
}

}  // namespace ZUV
