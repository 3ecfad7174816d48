#include "zuv/source/w_mlp/requant.h"

#include <cstdio>

#include "common/arith.h"
#include "common/diag.h"
#include "zuv/source/w_mlp/log_add.h"

namespace ZUV {
namespace {

using qel::Saturate;
using qel::WrapAdd32;
using qel::WrapMul32;

std::int8_t Sat8(std::int32_t v) { return Saturate<std::int8_t>(v); }

void NoSupport() { QEL_DIAG("no support\n"); }

// Position-major narrowing over whole blocks of 8 channels; the remaining channels are left unwritten.
template <typename In, typename F>
void PositionMajorBlocks(const In* in, std::int8_t* out, int channels, int positions, F f) {
  const int blocks = channels / 8 * 8;
  if (blocks != channels) NoSupport();
  for (int p = 0; p < positions; ++p)
    for (int c = 0; c < blocks; ++c) out[p * channels + c] = f(in[p * channels + c], c);
}

}  // namespace

std::int32_t ShiftBy(std::int32_t x, std::int32_t s) {
  if (s >= 0) return x >> (s > 31 ? 31 : s);
  const int left = -s > 31 ? 31 : -s;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << left);
}

void qn_add_bias_fix_intIn_charOut(const std::int32_t* in, const std::int32_t* bias, std::int8_t* out, int s,
                                   int channels, int positions) {
  PositionMajorBlocks(in, out, channels, positions,
                      [&](std::int32_t x, int c) { return Sat8(ShiftBy(WrapAdd32(x, bias[c]), s)); });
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
  for (int c = 0; c < channels; ++c)
    for (int p = 0; p < positions; ++p) {
      const int i = c * positions + p;
      out[i] = Sat8(ShiftBy(WrapAdd32(in[i], bias[c]), s));
    }
}

void qn_add_bias_fix_shortIn_charOut_noTrans(const std::int16_t* in, const std::int32_t* bias,
                                             std::int8_t* out, int s, int channels, int positions) {
  for (int c = 0; c < channels; ++c)
    for (int p = 0; p < positions; ++p) {
      const int i = c * positions + p;
      out[i] = Sat8(ShiftBy(WrapAdd32(in[i], bias[c]), s));
    }
}

void add_bias_fix_shortIn_charOut_noTrans(const std::int16_t* in, const std::int32_t* bias, std::int8_t* out,
                                          std::int32_t m, std::int8_t s, int channels, int positions) {
  for (int c = 0; c < channels; ++c)
    for (int p = 0; p < positions; ++p) {
      const int i = c * positions + p;
      out[i] = Sat8(ShiftBy(WrapAdd32(bias[c], WrapMul32(m, in[i])), s));
    }
}

void add_bias_fix_intIn_charOut(const std::int32_t* in, const std::int32_t* bias, std::int8_t* out,
                                std::int32_t pre, std::int32_t s, std::int32_t m, int channels,
                                int positions) {
  const int done = positions / 8 * 8;
  for (int c = 0; c < channels; ++c)
    for (int p = 0; p < done; ++p) {
      const int i = c * done + p;
      out[i] = Sat8(ShiftBy(WrapMul32(m, WrapAdd32(bias[c], ShiftBy(in[i], pre))), s));
    }
}

void qn_add_bias_fix_intIn_intout(const std::int32_t* in, const std::int32_t* bias, std::int32_t* out, int s,
                                  int width) {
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
  for (int r = 0; r < 8; ++r)
    for (int j = 0; j < done; ++j) {
      const int i = r * width + j;
      out[i] = ShiftBy(WrapMul32(m, WrapAdd32(bias[j], ShiftBy(in[i], pre))), s);
    }
}

void qn_add_bias_fix_short(const std::int16_t* in, const std::int32_t* bias, std::int8_t* out, int s,
                           int channels, int positions) {
  if (s <= 0) {
    NoSupport();
    if (channels > 0) NoSupport();
    return;
  }
  const int blocks = channels / 8 * 8;
  if (blocks != channels) NoSupport();
  for (int c = 0; c < blocks; ++c)
    for (int p = 0; p < positions; ++p) {
      const int i = c * positions + p;
      out[i] = Sat8(ShiftBy(WrapAdd32(in[i], bias[c]), s));
    }
}

void add_bias_int(const std::int32_t* in, const std::int32_t* bias, std::int32_t* out, int positions,
                  int channels) {
  for (int p = 0; p < positions; ++p)
    for (int c = 0; c < channels; ++c) out[p * channels + c] = WrapAdd32(in[p * channels + c], bias[c]);
}

void add_bias_intIn_charOut_dnn(const std::int32_t* in, const std::int32_t* bias, std::int8_t* out,
                                int positions, int channels, int qa, int qb) {
  for (int p = 0; p < positions; ++p)
    for (int c = 0; c < channels; ++c) {
      const int i = p * channels + c;
      out[i] = Sat8(ShiftBy(WrapAdd32(in[i], bias[c]), qa - qb));
    }
}

void add_bias_relu_intIn_charOut_dnn(const std::int32_t* in, const std::int32_t* bias, std::int8_t* out,
                                     int positions, int channels, int qa, int qb) {
  for (int p = 0; p < positions; ++p)
    for (int c = 0; c < channels; ++c) {
      const int i = p * channels + c;
      const std::int32_t v = ShiftBy(WrapAdd32(in[i], bias[c]), qa - qb);
      out[i] = static_cast<std::int8_t>(v < 0 ? 0 : (v > 127 ? 127 : v));
    }
}

void intIn_charOut_qValue(const std::int32_t* in, std::int8_t* out, int n, int qa, int qb) {
  for (int i = 0; i < n; ++i) out[i] = Sat8(ShiftBy(in[i], qa - qb));
}

void vec_softmax_int_fix(const std::int32_t* in, std::int32_t q, std::int32_t* out, std::int32_t n) {
  if (n <= 0) return;
  const int shift = (q - 10) & 31;
  std::int32_t m = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    out[i] = in[i] >> shift;
    if (out[i] > m) m = out[i];
  }
  std::int32_t sum = kLogZero;
  for (std::int32_t i = 0; i < n; ++i) sum = LAdd_CNN(sum, out[i] - m);
  for (std::int32_t i = 0; i < n; ++i) out[i] = WrapAdd32(out[i] - m, -sum) >> 2;
}

}  // namespace ZUV
