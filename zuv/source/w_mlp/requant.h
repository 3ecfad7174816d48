// Requantisation: the steps that turn the kernels' raw sums into the next layer's 8-bit input or into
// 32-bit scores (add the channel's bias, scale by a power of two and sometimes a multiplier, narrow with
// saturation), and the integer log-softmax of the 8-bit networks' scores.
//
// "x >> s" is an arithmetic right shift for s > 0 and a left shift by -s for s < 0, in 32 bits without
// rounding; sums and products wrap in 32 bits and only the final narrowing saturates. Position-major data
// has its channels innermost (bias by channel); the _noTrans variants are channel-major (one bias a row).
// Blocked variants handle channels in blocks of 8 (or values in blocks of 4) and leave the remainder
// unwritten, printing "no support" where the remainder is a channel block.
#pragma once

#include <cstdint>

namespace ZUV {

// Shift by a signed count as above.
inline std::int32_t ShiftBy(std::int32_t x, std::int32_t s) {
  if (s >= 0) return x >> (s > 31 ? 31 : s);
  const int left = -s > 31 ? 31 : -s;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << left);
}

void qn_add_bias_fix_intIn_charOut(const std::int32_t* in, const std::int32_t* bias, std::int8_t* out, int s,
                                   int channels, int positions);
void qn_add_bias_fix_shortIn_charOut(const std::int16_t* in, const std::int32_t* bias, std::int8_t* out,
                                     int s, int channels, int positions);
inline void qn_add_bias_fix_depwise(const std::int32_t* in, const std::int32_t* bias, std::int8_t* out, int s,
                                    int channels, int positions) {
  qn_add_bias_fix_intIn_charOut(in, bias, out, s, channels, positions);
}
inline void qn_add_bias_fix_depwise(const std::int16_t* in, const std::int32_t* bias, std::int8_t* out, int s,
                                    int channels, int positions) {
  qn_add_bias_fix_shortIn_charOut(in, bias, out, s, channels, positions);
}
// sat8((b + m * x) >> s), position-major, channel blocks of 8.
void add_bias_fix_shortIn_charOut(const std::int16_t* in, const std::int32_t* bias, std::int8_t* out,
                                  std::int32_t m, std::int8_t s, int channels, int positions);
void qn_add_bias_fix_intIn_charOut_noTrans(const std::int32_t* in, const std::int32_t* bias, std::int8_t* out,
                                           int s, int channels, int positions);
// The same narrowing from position-major sums to channel-major codes (a transposition and the step above in
// one pass): out[c][p] = sat8((in[p][c] + b[c]) >> s), every channel and position.
void qn_add_bias_fix_intIn_charOut_toPlanar(const std::int32_t* in, const std::int32_t* bias,
                                            std::int8_t* out, int s, int channels, int positions);
void qn_add_bias_fix_shortIn_charOut_noTrans(const std::int16_t* in, const std::int32_t* bias,
                                             std::int8_t* out, int s, int channels, int positions);
void add_bias_fix_shortIn_charOut_noTrans(const std::int16_t* in, const std::int32_t* bias, std::int8_t* out,
                                          std::int32_t m, std::int8_t s, int channels, int positions);
// sat8((m * (b + (x >> pre))) >> s), channel-major, positions in blocks of 8 (a remainder is skipped and
// each channel starts 8 * floor(positions / 8) elements after the previous one).
void add_bias_fix_intIn_charOut(const std::int32_t* in, const std::int32_t* bias, std::int8_t* out,
                                std::int32_t pre, std::int32_t s, std::int32_t m, int channels,
                                int positions);
// (x + b) >> s over exactly 8 rows of width values, bias by column, in blocks of 4 values.
void qn_add_bias_fix_intIn_intout(const std::int32_t* in, const std::int32_t* bias, std::int32_t* out, int s,
                                  int width);
void qn_add_bias_fix_shortIn_intout(const std::int16_t* in, const std::int32_t* bias, std::int32_t* out,
                                    int s, int width);
void add_bias_fix_shortIn_intout(const std::int16_t* in, const std::int32_t* bias, std::int32_t* out,
                                 std::int32_t pre, std::int32_t s, std::int32_t m, int width);
// sat8((x + b) >> s) from int16, channel-major, channel blocks of 8; s <= 0 writes nothing.
void qn_add_bias_fix_short(const std::int16_t* in, const std::int32_t* bias, std::int8_t* out, int s,
                           int channels, int positions);
void add_bias_int(const std::int32_t* in, const std::int32_t* bias, std::int32_t* out, int positions,
                  int channels);
void add_bias_intIn_charOut_dnn(const std::int32_t* in, const std::int32_t* bias, std::int8_t* out,
                                int positions, int channels, int qa, int qb);
void add_bias_relu_intIn_charOut_dnn(const std::int32_t* in, const std::int32_t* bias, std::int8_t* out,
                                     int positions, int channels, int qa, int qb);
void intIn_charOut_qValue(const std::int32_t* in, std::int8_t* out, int n, int qa, int qb);

// Log-softmax of n scores with q fraction bits in the log domain of LAdd_CNN; out gets the log-probability
// divided by 4 (8 fraction bits for q = 10).
void vec_softmax_int_fix(const std::int32_t* in, std::int32_t q, std::int32_t* out, std::int32_t n);

}  // namespace ZUV
