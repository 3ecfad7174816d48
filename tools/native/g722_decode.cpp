/*
 * Turns each code byte into two samples: the low six bits drive the lower band and the top two
 * bits the upper one. Each band adds a scaled table value to its prediction, then adapts its step
 * size and predictor for the next byte, and a mirror filter joins the two bands. All state is
 * local to the call, so a stream has to be decoded in one piece.
 */
#include "tools/native/g722_decode.h"

#include <algorithm>
#include <array>

namespace {

constexpr int Saturate16(int v) { return std::clamp(v, -32768, 32767); }

// Adaptive predictor of one sub-band: two poles and six zeros over the reconstructed signal.
struct Band {
  int s = 0, sp = 0, sz = 0;
  // Index 0 is the current sample and higher indices are older ones; ap and bp hold the new
  // coefficients until the shifts below.
  std::array<int, 3> r{}, a{}, ap{}, p{};
  std::array<int, 7> d{}, b{}, bp{}, sg{};
  int nb = 0, det = 0;

  // Updates the predictor with the quantised difference d0; s becomes the next prediction.
  void Update(int d0) {
    d[0] = d0;
    r[0] = Saturate16(s + d0);
    p[0] = Saturate16(sz + d0);

    // The values fit 16 bits, so the shift leaves just the sign: 0 or -1.
    for (int i = 0; i < 3; ++i) sg[i] = p[i] >> 15;
    int wd1 = Saturate16(a[1] * 4);
    int wd2 = sg[0] == sg[1] ? -wd1 : wd1;
    wd2 = std::min(wd2, 32767);
    int wd3 = (wd2 >> 7) + (sg[0] == sg[2] ? 128 : -128);
    wd3 += (a[2] * 32512) >> 15;
    ap[2] = std::clamp(wd3, -12288, 12288);

    sg[0] = p[0] >> 15;
    sg[1] = p[1] >> 15;
    wd1 = sg[0] == sg[1] ? 192 : -192;
    wd2 = (a[1] * 32640) >> 15;
    ap[1] = Saturate16(wd1 + wd2);
    // The bound on the first pole depends on the second, so ap[2] must be final here: 12288 leaves
    // a range of +-3072.
    wd3 = Saturate16(15360 - ap[2]);
    ap[1] = std::clamp(ap[1], -wd3, wd3);

    // With a zero difference the zeros' coefficients only decay, by 255/256.
    wd1 = d0 == 0 ? 0 : 128;
    sg[0] = d0 >> 15;
    for (int i = 1; i < 7; ++i) {
      sg[i] = d[i] >> 15;
      wd2 = sg[i] == sg[0] ? wd1 : -wd1;
      wd3 = (b[i] * 32640) >> 15;
      bp[i] = Saturate16(wd2 + wd3);
    }
    // Runs downwards so that each value is copied before it is overwritten.
    for (int i = 6; i > 0; --i) {
      d[i] = d[i - 1];
      b[i] = bp[i];
    }
    for (int i = 2; i > 0; --i) {
      r[i] = r[i - 1];
      p[i] = p[i - 1];
      a[i] = ap[i];
    }

    sp = Saturate16(((a[1] * Saturate16(2 * r[1])) >> 15) + ((a[2] * Saturate16(2 * r[2])) >> 15));
    int z = 0;
    for (int i = 6; i > 0; --i) z += (b[i] * Saturate16(2 * d[i])) >> 15;
    sz = Saturate16(z);
    s = Saturate16(sp + sz);
  }

  // Log-domain step size update, then the linear step size det.
  void Scale(int adjust, int limit, int exponent_base) {
    static constexpr std::array<int, 32> kIlb = {
        2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543, 2599, 2656, 2714, 2774, 2834,
        2896, 2960, 3025, 3091, 3158, 3228, 3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};
    // The old value leaks by 127/128 before the adjustment is added.
    nb = std::clamp(((nb * 127) >> 7) + adjust, 0, limit);
    const int m = (nb >> 6) & 31;
    // With nb 0 and base 8, e is 8 and det is (2048 >> 8) << 2 = 32; e turns negative only at the
    // upper limit.
    const int e = exponent_base - (nb >> 11);
    det = (e < 0 ? kIlb[m] << -e : kIlb[m] >> e) << 2;
  }
};

constexpr std::array<int, 64> kQm6 = {
    -136,  -136,  -136,  -136,  -24808, -21904, -19008, -16704, -14984, -13512, -12280, -11192, -10232,
    -9360, -8576, -7856, -7192, -6576,  -6000,  -5456,  -4944,  -4464,  -4008,  -3576,  -3168,  -2776,
    -2400, -2032, -1688, -1360, -1040,  -728,   24808,  21904,  19008,  16704,  14984,  13512,  12280,
    11192, 10232, 9360,  8576,  7856,   7192,   6576,   6000,   5456,   4944,   4464,   4008,   3576,
    3168,  2776,  2400,  2032,  1688,   1360,   1040,   728,    432,    136,    -432,   -136};
constexpr std::array<int, 16> kQm4 = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                                      20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};
// Drops the sign of the code: entries 1 and 8, -20456 and 20456 in kQm4, both give 7.
constexpr std::array<int, 16> kRl42 = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr std::array<int, 8> kWl = {-60, -30, 58, 172, 334, 538, 1198, 3042};
constexpr std::array<int, 4> kQm2 = {-7408, -1616, 7408, 1616};
constexpr std::array<int, 4> kRh2 = {2, 1, 2, 1};
constexpr std::array<int, 3> kWh = {0, -214, 798};
// Half of the 24 taps; the other half is the same list read backwards.
constexpr std::array<int, 12> kQmf = {3, -11, 12, 32, -210, 951, 3876, -805, 362, -156, 53, -11};

}  // namespace

extern "C" int qel_g722_decode(const uint8_t* codes, int bytes, int16_t* out) {
  Band low, high;
  // The steps that Scale gives for nb 0 with bases 8 and 10.
  low.det = 32;
  high.det = 8;
  std::array<int, 24> x{};
  int n = 0;
  for (int k = 0; k < bytes; ++k) {
    const int code = codes[k];
    const int ilow = code & 0x3F, ihigh = (code >> 6) & 3;

    const int rlow = std::clamp(low.s + ((low.det * kQm6[ilow]) >> 15), -16384, 16383);
    // Adaptation uses just the upper four of the six bits, and needs the old det, so this precedes
    // Scale.
    const int dlow = (low.det * kQm4[ilow >> 2]) >> 15;
    low.Scale(kWl[kRl42[ilow >> 2]], 18432, 8);
    low.Update(dlow);

    const int dhigh = (high.det * kQm2[ihigh]) >> 15;
    const int rhigh = std::clamp(dhigh + high.s, -16384, 16383);
    high.Scale(kWh[kRh2[ihigh]], 22528, 10);
    high.Update(dhigh);

    // Receive quadrature mirror filter: two output samples per code.
    std::copy(x.begin() + 2, x.end(), x.begin());
    x[22] = rlow + rhigh;
    x[23] = rlow - rhigh;
    int even = 0, odd = 0;
    for (int i = 0; i < 12; ++i) {
      odd += x[2 * i] * kQmf[i];
      even += x[2 * i + 1] * kQmf[11 - i];
    }
    // The taps add up to 4096, so the shift leaves a gain of 2: a steady rlow of 1000 with rhigh 0
    // settles at 2000.
    out[n++] = static_cast<int16_t>(Saturate16(even >> 11));
    out[n++] = static_cast<int16_t>(Saturate16(odd >> 11));
  }
  return n;
}
