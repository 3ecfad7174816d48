#include "front/dsp/real_fft.h"

#include <cmath>
#include <new>
#include <numbers>
#include <utility>

#include "common/simd.h"

namespace qel::front {
namespace {

using namespace qel::simd;

struct Split {
  float* re;
  float* im;
};

// Complex product (ar + i ai)(br + i bi), lane by lane.
template <class V>
inline void CMul(V ar, V ai, V br, V bi, V& outr, V& outi) {
  outr = Sub(Mul(ar, br), Mul(ai, bi));
  outi = Add(Mul(ar, bi), Mul(ai, br));
}

// Radix-4 butterfly of four column vectors; writes the four outputs before their twiddles are applied
// (y0 needs none).
template <class V>
struct Radix4Out {
  V r[4], i[4];
};
template <class V>
inline Radix4Out<V> Butterfly4(V ar, V ai, V br, V bi, V cr, V ci, V dr, V di) {
  const V apcr = Add(ar, cr), apci = Add(ai, ci), amcr = Sub(ar, cr), amci = Sub(ai, ci);
  const V bpdr = Add(br, dr), bpdi = Add(bi, di), bmdr = Sub(br, dr), bmdi = Sub(bi, di);
  Radix4Out<V> o;
  o.r[0] = Add(apcr, bpdr);
  o.i[0] = Add(apci, bpdi);
  o.r[1] = Add(amcr, bmdi);  // (a - c) - i (b - d)
  o.i[1] = Sub(amci, bmdr);
  o.r[2] = Sub(apcr, bpdr);
  o.i[2] = Sub(apci, bpdi);
  o.r[3] = Sub(amcr, bmdi);  // (a - c) + i (b - d)
  o.i[3] = Add(amci, bmdr);
  return o;
}

// Stockham radix-4 stage, columns q vectorised (stride a multiple of the lanes of V).
template <class V>
void Radix4Columns(const FftStage& st, Split x, Split y) {
  const int s = st.stride, m = st.span / 4;
  for (int p = 0; p < m; ++p) {
    const V w1r = SplatAs<V>(st.tw_re[p]), w1i = SplatAs<V>(st.tw_im[p]);
    const V w2r = SplatAs<V>(st.tw_re[m + p]), w2i = SplatAs<V>(st.tw_im[m + p]);
    const V w3r = SplatAs<V>(st.tw_re[2 * m + p]), w3i = SplatAs<V>(st.tw_im[2 * m + p]);
    for (int q = 0; q < s; q += kLanesOf<V>) {
      const int i0 = q + s * p;
      const auto ld = [&](const float* a) { return LoadAs<V>(a + i0); };
      Radix4Out<V> o =
          Butterfly4(ld(x.re), ld(x.im), ld(x.re + s * m), ld(x.im + s * m), ld(x.re + 2 * s * m),
                     ld(x.im + 2 * s * m), ld(x.re + 3 * s * m), ld(x.im + 3 * s * m));
      CMul(o.r[1], o.i[1], w1r, w1i, o.r[1], o.i[1]);
      CMul(o.r[2], o.i[2], w2r, w2i, o.r[2], o.i[2]);
      CMul(o.r[3], o.i[3], w3r, w3i, o.r[3], o.i[3]);
      const int o0 = q + s * 4 * p;
      for (int k = 0; k < 4; ++k) {
        Store(y.re + o0 + s * k, o.r[k]);
        Store(y.im + o0 + s * k, o.i[k]);
      }
    }
  }
}

// A radix-4 stage of stride 4, two positions p, p + 1 (four columns each) on the eight lanes.
void Radix4Stride4(const FftStage& st, Split x, Split y) {
  const int m = st.span / 4;
  for (int p = 0; p < m; p += 2) {
    const auto ld = [&](const float* a) { return Load8(a + 4 * p); };
    Radix4Out<F32x8> o = Butterfly4(ld(x.re), ld(x.im), ld(x.re + 4 * m), ld(x.im + 4 * m), ld(x.re + 8 * m),
                                    ld(x.im + 8 * m), ld(x.re + 12 * m), ld(x.im + 12 * m));
    for (int k = 1; k < 4; ++k) {
      CMul(o.r[k], o.i[k], ld(&st.tw4_re[4 * (k - 1) * m]), ld(&st.tw4_im[4 * (k - 1) * m]), o.r[k], o.i[k]);
    }
    for (int k = 0; k < 4; ++k) {
      Store(y.re + 16 * p + 4 * k, Low(o.r[k]));
      Store(y.im + 16 * p + 4 * k, Low(o.i[k]));
      Store(y.re + 16 * p + 16 + 4 * k, High(o.r[k]));
      Store(y.im + 16 * p + 16 + 4 * k, High(o.i[k]));
    }
  }
}

// The first radix-4 stage (stride 1), positions p vectorised; the four outputs of a position are adjacent.
void Radix4First(const FftStage& st, Split x, Split y) {
  const int m = st.span / 4;
  if (m % 4 != 0) {  // tiny transforms: one position at a time
    for (int p = 0; p < m; ++p) {
      float ar = x.re[p], ai = x.im[p], br = x.re[p + m], bi = x.im[p + m];
      float cr = x.re[p + 2 * m], ci = x.im[p + 2 * m], dr = x.re[p + 3 * m], di = x.im[p + 3 * m];
      const float o[4][2] = {{ar + br + cr + dr, ai + bi + ci + di},
                             {(ar - cr) + (bi - di), (ai - ci) - (br - dr)},
                             {(ar + cr) - (br + dr), (ai + ci) - (bi + di)},
                             {(ar - cr) - (bi - di), (ai - ci) + (br - dr)}};
      y.re[4 * p] = o[0][0];
      y.im[4 * p] = o[0][1];
      for (int k = 1; k < 4; ++k) {
        const float wr = st.tw_re[(k - 1) * m + p], wi = st.tw_im[(k - 1) * m + p];
        y.re[4 * p + k] = o[k][0] * wr - o[k][1] * wi;
        y.im[4 * p + k] = o[k][0] * wi + o[k][1] * wr;
      }
    }
    return;
  }
  if (m % 8 == 0) {
    for (int p = 0; p < m; p += 8) {
      const auto ld = [&](const float* a) { return Load8(a + p); };
      Radix4Out<F32x8> o = Butterfly4(ld(x.re), ld(x.im), ld(x.re + m), ld(x.im + m), ld(x.re + 2 * m),
                                      ld(x.im + 2 * m), ld(x.re + 3 * m), ld(x.im + 3 * m));
      for (int k = 1; k < 4; ++k) {
        CMul(o.r[k], o.i[k], ld(&st.tw_re[(k - 1) * m]), ld(&st.tw_im[(k - 1) * m]), o.r[k], o.i[k]);
      }
      // Each half of the lanes transposed as in the four-lane loop below.
      for (int h = 0; h < 2; ++h) {
        F32 r[4], i[4];
        for (int k = 0; k < 4; ++k) {
          r[k] = h == 0 ? Low(o.r[k]) : High(o.r[k]);
          i[k] = h == 0 ? Low(o.i[k]) : High(o.i[k]);
        }
        Transpose4(r[0], r[1], r[2], r[3]);
        Transpose4(i[0], i[1], i[2], i[3]);
        for (int l = 0; l < 4; ++l) {
          Store(y.re + 4 * (p + 4 * h + l), r[l]);
          Store(y.im + 4 * (p + 4 * h + l), i[l]);
        }
      }
    }
    return;
  }
  for (int p = 0; p < m; p += 4) {
    Radix4Out<F32> o = Butterfly4(Load(x.re + p), Load(x.im + p), Load(x.re + p + m), Load(x.im + p + m),
                                  Load(x.re + p + 2 * m), Load(x.im + p + 2 * m), Load(x.re + p + 3 * m),
                                  Load(x.im + p + 3 * m));
    for (int k = 1; k < 4; ++k) {
      CMul(o.r[k], o.i[k], Load(&st.tw_re[(k - 1) * m + p]), Load(&st.tw_im[(k - 1) * m + p]), o.r[k],
           o.i[k]);
    }
    // The four outputs of a position are adjacent: transpose (output, position) to (position, output).
    Transpose4(o.r[0], o.r[1], o.r[2], o.r[3]);
    Transpose4(o.i[0], o.i[1], o.i[2], o.i[3]);
    for (int l = 0; l < 4; ++l) {
      Store(y.re + 4 * (p + l), o.r[l]);
      Store(y.im + 4 * (p + l), o.i[l]);
    }
  }
}

// Final radix-2 stage of span 2 (twiddle 1), stride M/2 a multiple of the lanes of V.
template <class V>
void Radix2Last(const FftStage& st, Split x, Split y) {
  const int s = st.stride;
  for (int q = 0; q < s; q += kLanesOf<V>) {
    const V ar = LoadAs<V>(x.re + q), ai = LoadAs<V>(x.im + q), br = LoadAs<V>(x.re + q + s),
            bi = LoadAs<V>(x.im + q + s);
    Store(y.re + q, Add(ar, br));
    Store(y.im + q, Add(ai, bi));
    Store(y.re + q + s, Sub(ar, br));
    Store(y.im + q + s, Sub(ai, bi));
  }
}

// Forward complex FFT of the state's buffer a; returns the buffer that holds the result.
Split ComplexForward(uxfft_fft_r2c_state_float32_t* st) {
  Split x{st->a_re.data(), st->a_im.data()}, y{st->b_re.data(), st->b_im.data()};
  for (const FftStage& stage : st->stages) {
    const bool wide = stage.stride % kFloatLanes8 == 0;
    if (stage.radix == 2) {
      wide ? Radix2Last<F32x8>(stage, x, y) : Radix2Last<F32>(stage, x, y);
    } else if (stage.stride == 1) {
      Radix4First(stage, x, y);
    } else if (!stage.tw4_re.empty()) {
      Radix4Stride4(stage, x, y);
    } else {
      wide ? Radix4Columns<F32x8>(stage, x, y) : Radix4Columns<F32>(stage, x, y);
    }
    std::swap(x, y);
  }
  return x;
}

bool BuildStages(uxfft_fft_r2c_state_float32_t* st) {
  int n = st->m, s = 1;
  while (n > 1) {
    FftStage stage;
    stage.radix = (n % 4 == 0) ? 4 : 2;
    if (stage.radix == 2 && n != 2) return false;
    stage.span = n;
    stage.stride = s;
    const int m = n / stage.radix;
    stage.tw_re.resize(static_cast<std::size_t>(stage.radix - 1) * m);
    stage.tw_im.resize(stage.tw_re.size());
    for (int k = 1; k < stage.radix; ++k) {
      for (int p = 0; p < m; ++p) {
        const double a = -2.0 * std::numbers::pi * k * p / n;
        stage.tw_re[(k - 1) * m + p] = static_cast<float>(std::cos(a));
        stage.tw_im[(k - 1) * m + p] = static_cast<float>(std::sin(a));
      }
    }
    if (stage.radix == 4 && s == 4 && m % 2 == 0) {
      for (std::size_t t = 0; t < stage.tw_re.size(); ++t) {
        for (int l = 0; l < 4; ++l) {
          stage.tw4_re.push_back(stage.tw_re[t]);
          stage.tw4_im.push_back(stage.tw_im[t]);
        }
      }
    }
    st->stages.push_back(std::move(stage));
    n = m;
    s *= st->stages.back().radix;
  }
  return true;
}

}  // namespace

uxfft_fft_r2c_state_float32_t* uxfft_fft_alloc_r2c_float32(int n) {
  if (n < 16 || (n & (n - 1)) != 0) return nullptr;
  auto* st = new (std::nothrow) uxfft_fft_r2c_state_float32_t;
  if (st == nullptr) return nullptr;
  try {
    st->n = n;
    st->m = n / 2;
    if (!BuildStages(st)) {
      delete st;
      return nullptr;
    }
    const int half = st->m / 2;
    st->split_re.resize(half);
    st->split_im.resize(half);
    for (int k = 1; k <= half; ++k) {
      const double a = -std::numbers::pi * (static_cast<double>(k) / st->m + 0.5);
      st->split_re[k - 1] = static_cast<float>(std::cos(a));
      st->split_im[k - 1] = static_cast<float>(std::sin(a));
    }
    for (auto* v : {&st->a_re, &st->a_im, &st->b_re, &st->b_im}) v->assign(st->m, 0.0f);
  } catch (const std::bad_alloc&) {
    delete st;
    return nullptr;
  }
  return st;
}

void uxfft_fft_destroy_r2c_float32(uxfft_fft_r2c_state_float32_t* state) { delete state; }

namespace {

// The split step for the lanes of V from k = k0 and their mirrors M - k: from a = Z[k] + conj(Z[M-k]) and
// b = (Z[k] - conj(Z[M-k])) w[k], the results (a + b) / 2 at k and conj(a - b) / 2 at M - k. With sign -1
// the twiddles are conjugated and the results written conjugated: the inverse's step, whose complex FFT
// then runs forward on conj(Z).
template <class V>
inline void SplitStep(const float* in_re, const float* in_im, float* out_re, float* out_im, const float* w_re,
                      const float* w_im, int m, int k0, float im_sign) {
  const V half = SplatAs<V>(0.5f), sign = SplatAs<V>(im_sign);
  const int mk = m - k0 - (kLanesOf<V> - 1);
  const V zr = LoadAs<V>(in_re + k0), zi = LoadAs<V>(in_im + k0);
  const V cr = Reverse(LoadAs<V>(in_re + mk)), ci = Neg(Reverse(LoadAs<V>(in_im + mk)));
  const V ar = Add(zr, cr), ai = Add(zi, ci), dr = Sub(zr, cr), di = Sub(zi, ci);
  const V wr = LoadAs<V>(w_re + k0 - 1), wi = Mul(sign, LoadAs<V>(w_im + k0 - 1));
  const V br = Sub(Mul(dr, wr), Mul(di, wi)), bi = Add(Mul(dr, wi), Mul(di, wr));
  Store(out_re + k0, Mul(half, Add(ar, br)));
  Store(out_im + k0, Mul(sign, Mul(half, Add(ai, bi))));
  Store(out_re + mk, Reverse(Mul(half, Sub(ar, br))));
  Store(out_im + mk, Reverse(Neg(Mul(sign, Mul(half, Sub(ai, bi))))));
}

// The split steps for k = 1 .. M/2, eight lanes at a time where M/2 allows.
void SplitSteps(const float* in_re, const float* in_im, float* out_re, float* out_im,
                const uxfft_fft_r2c_state_float32_t* st, float im_sign) {
  const int m = st->m;
  const float *w_re = st->split_re.data(), *w_im = st->split_im.data();
  if (m % 16 == 0) {
    for (int k0 = 1; k0 <= m / 2; k0 += 8)
      SplitStep<F32x8>(in_re, in_im, out_re, out_im, w_re, w_im, m, k0, im_sign);
  } else {
    for (int k0 = 1; k0 <= m / 2; k0 += 4)
      SplitStep<F32>(in_re, in_im, out_re, out_im, w_re, w_im, m, k0, im_sign);
  }
}

}  // namespace

void uxfft_fft_r2c_1d_rrriii_float32_neon(float* re, float* im, const float* in,
                                          uxfft_fft_r2c_state_float32_t* st) {
  const int m = st->m;
  if (m % 16 == 0) {
    for (int j = 0; j < m; j += 8) {
      F32x8 even, odd;
      Unzip(Load8(in + 2 * j), Load8(in + 2 * j + 8), even, odd);
      Store(&st->a_re[j], even);
      Store(&st->a_im[j], odd);
    }
  } else {
    for (int j = 0; j < m; j += 4) {
      F32 even, odd;
      Unzip(Load(in + 2 * j), Load(in + 2 * j + 4), even, odd);
      Store(&st->a_re[j], even);
      Store(&st->a_im[j], odd);
    }
  }
  const Split z = ComplexForward(st);
  const float z0r = z.re[0], z0i = z.im[0];
  SplitSteps(z.re, z.im, re, im, st, 1.0f);
  re[0] = z0r + z0i;
  im[0] = 0.0f;
  re[m] = z0r - z0i;
  im[m] = 0.0f;
}

void uxfft_fft_c2r_1d_rrriii_float32_neon(float* out, const float* re, const float* im,
                                          uxfft_fft_r2c_state_float32_t* st) {
  const int m = st->m;
  // The inverse runs as conj(forward(conj(Z))) / M; the conjugates are folded into the split step.
  SplitSteps(re, im, st->a_re.data(), st->a_im.data(), st, -1.0f);
  st->a_re[0] = 0.5f * (re[0] + re[m]);
  st->a_im[0] = -0.5f * (re[0] - re[m]);
  const Split z = ComplexForward(st);
  const float scale = 1.0f / static_cast<float>(m);
  if (m % 16 == 0) {
    for (int j = 0; j < m; j += 8) {
      F32x8 lo, hi;
      Zip(Mul(Load8(z.re + j), Splat8(scale)), Neg(Mul(Load8(z.im + j), Splat8(scale))), lo, hi);
      Store(out + 2 * j, lo);
      Store(out + 2 * j + 8, hi);
    }
  } else {
    for (int j = 0; j < m; j += 4) {
      F32 lo, hi;
      Zip(Mul(Load(z.re + j), Splat(scale)), Neg(Mul(Load(z.im + j), Splat(scale))), lo, hi);
      Store(out + 2 * j, lo);
      Store(out + 2 * j + 4, hi);
    }
  }
}

namespace {

// Bin held by slot l of group g in the grouped layout.
inline int GroupedBin(int g, int l, int m) { return g < m / 8 ? 4 * g + 1 + l : 4 * g + l; }

}  // namespace

void uxfft_fft_r2c_1d_rirrrriiiiri_float32_neon(float* out, const float* in,
                                                uxfft_fft_r2c_state_float32_t* st) {
  const int m = st->m;
  // The work buffer b is free once the complex FFT has returned into a or b; use a scratch row instead.
  alignas(16) float re[2049], im[2049];
  uxfft_fft_r2c_1d_rrriii_float32_neon(re, im, in, st);
  out[0] = re[0];
  out[1] = 0.0f;
  for (int g = 0; g < m / 4; ++g) {
    const int k = GroupedBin(g, 0, m);
    Store(out + 2 + 8 * g, Load(re + k));
    Store(out + 6 + 8 * g, Load(im + k));
  }
  out[2 * m + 2] = re[m];
  out[2 * m + 3] = 0.0f;
}

void uxfft_fft_c2r_1d_rirrrriiiiri_float32_neon(float* out, float* in, uxfft_fft_r2c_state_float32_t* st) {
  const int m = st->m;
  // Bin M/2: the copy in group M/8 wins and is written over the copy at the end of group M/8 - 1.
  const int second = 2 + 8 * (m / 8), first = 2 + 8 * (m / 8 - 1) + 3;
  in[first] = in[second];
  in[first + 4] = in[second + 4];
  alignas(16) float re[2049], im[2049];
  re[0] = in[0];
  im[0] = 0.0f;
  for (int g = 0; g < m / 4; ++g) {  // in increasing order, so the second copy of bin M/2 wins
    const int k = GroupedBin(g, 0, m);
    Store(re + k, Load(in + 2 + 8 * g));
    Store(im + k, Load(in + 6 + 8 * g));
  }
  re[m] = in[2 * m + 2];
  im[m] = 0.0f;
  uxfft_fft_c2r_1d_rrriii_float32_neon(out, re, im, st);
}

}  // namespace qel::front
