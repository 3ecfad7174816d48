// Spectral and sample arithmetic of the echo canceller: input conditioning, the band-limited filter
// product, the weight-update stage and the proportionate block weights.
#include <algorithm>
#include <cmath>

#include "common/simd.h"
#include "front/echo/ec_neon.h"

namespace qel::front {
namespace {

using namespace qel::simd;

// Visits the floats [a, b) of a grouped spectrum of K floats: the DC and Nyquist pairs one slot at a time,
// the groups between four slots at a time. pair(f) gets the float offset of a pair, group(f) of a group.
template <class Pair, class Group>
inline void ForRange(int a, int b, int K, Pair pair, Group group) {
  int f = a;
  if (f == 0 && b > 0) {
    pair(0);
    f = 2;
  }
  const int end = b == K ? K - 2 : b;
  for (; f < end; f += 8) group(f);
  if (b == K) pair(K - 2);
}

// w += s * conj(x) * e. et holds each group of e turned: (imaginary parts, negated real parts), so that a
// group of eight floats is one product of eight lanes: x e gives (xr er, xi ei), x et gives (xr ei, -xi er),
// and the halves of each add up to the real and the imaginary part.
void ConjMacRange(float* w, const float* x, const float* e, const float* et, float s, int a, int b, int K) {
  const F32x8 vs = Splat8(s);
  ForRange(
      a, b, K,
      [&](int f) {
        w[f] += s * (x[f] * e[f] + x[f + 1] * e[f + 1]);
        w[f + 1] += s * (x[f] * e[f + 1] - x[f + 1] * e[f]);
      },
      [&](int f) {
        const F32x8 xv = Load8(x + f);
        F32x8 lows, highs;
        ConcatHalves(Mul(xv, Load8(e + f)), Mul(xv, Load8(et + f)), lows, highs);
        Store(w + f, Add(Load8(w + f), Mul(vs, Add(lows, highs))));
      });
}

// Limits block j of filter row w (K floats) to hop taps: inverse, zero the second half, forward.
void Constrain(tagEC_Neon* st, float* w) {
  uxfft_fft_c2r_1d_rirrrriiiiri_float32_neon(st->scratch.data(), w, st->fft.get());
  std::fill(st->scratch.begin() + st->hop, st->scratch.begin() + st->N, 0.0f);
  uxfft_fft_r2c_1d_rirrrriiiiri_float32_neon(w, st->scratch.data(), st->fft.get());
}

}  // namespace

void filter_dc_notch_float_Neon4(tagEC_Neon* st, const float* mics, int hop) {
  // Eight microphones a pass, one in each lane: each lane runs its own recursion with the operations of the
  // scalar filter, so the samples are those of one microphone at a time. The outputs of a chunk of samples
  // wait in `chunk` and then go to their rows.
  constexpr int kChunk = 64;
  const int M = st->M;
  float chunk[kChunk][8];
  for (int g = 0; g < M; g += 8) {
    const int lanes = std::min(8, M - g);
    float in[8] = {}, state0[8] = {}, state1[8] = {};
    for (int l = 0; l < lanes; ++l) state0[l] = st->notch0[g + l], state1[l] = st->notch1[g + l];
    F32x8 m0 = Load8(state0), m1 = Load8(state1);
    for (int k0 = 0; k0 < hop; k0 += kChunk) {
      const int n = std::min(kChunk, hop - k0);
      for (int k = 0; k < n; ++k) {
        const float* frame = mics + static_cast<std::ptrdiff_t>(k0 + k) * M + g;
        for (int l = 0; l < lanes; ++l) in[l] = frame[l];
        const F32x8 x = Load8(in);
        const F32x8 s = Add(x, m0);
        const F32x8 y = Mul(Splat8(0.982f), s);
        m0 = Add(m1, Mul(Splat8(2.0f), Sub(y, x)));
        m1 = Sub(x, Mul(Splat8(0.9645508f), s));
        Store(chunk[k], y);
      }
      for (int l = 0; l < lanes; ++l) {
        float* d = st->d.data() + static_cast<std::ptrdiff_t>(g + l) * hop + k0;
        for (int k = 0; k < n; ++k) d[k] = chunk[k][l];
      }
    }
    Store(state0, m0);
    Store(state1, m1);
    for (int l = 0; l < lanes; ++l) st->notch0[g + l] = state0[l], st->notch1[g + l] = state1[l];
  }
}

void ECAppendData_Neon4(tagEC_Neon* st, const float* mics, const ECExchange* record) {
  const int hop = st->hop;
  filter_dc_notch_float_Neon4(st, mics, hop);
  for (int m = 0; m < st->M; ++m) {
    float* d = st->d.data() + m * hop;
    float prev = st->memD[m];
    st->memD[m] = d[hop - 1];
    for (int k = 0; k < hop; ++k) {
      const float y = d[k];
      d[k] = y - st->preemph * prev;
      prev = y;
    }
  }
  (void)record;  // the history, Xp and Px are read from the state, which the record points into
}

namespace {

// re, im (the DC or Nyquist slot) += x * w.
inline void MacPair(float& re, float& im, const float* x, const float* w) {
  re += x[0] * w[0] - x[1] * w[1];
  im += x[0] * w[1] + x[1] * w[0];
}

// Sums of one group (four real parts, four imaginary parts) from float f for MC microphones, one register
// of eight lanes a microphone, kept across the terms. The microphones' filter rows lie `stride` floats
// apart and share the spectra, so each term's spread spectrum is loaded once for all of them. A term adds
// (xr wr, xr wi) from the spread (xr, xr) times w, then (-xi wi, xi wr) from the spread (-xi, xi) times w
// with its halves exchanged: the real part gets (re + xr wr) - xi wi and the imaginary part
// (im + xr wi) + xi wr, as the plain complex product gives.
template <int MC>
struct MicSums {
  F32x8 acc[MC];

  void Load(const float* p, int K, int f) {
    for (int m = 0; m < MC; ++m) acc[m] = p != nullptr ? Load8(p + m * K + f) : Zero8();
  }
  void Store(float* p, int K, int f) const {
    for (int m = 0; m < MC; ++m) simd::Store(p + m * K + f, acc[m]);
  }
  // += x * w for every term that reaches f, in the order of the terms; the first microphone's blocks lie
  // `first` floats after the terms' ones.
  void Mac(const ECMacTerm* terms, int n, int f, std::size_t first, std::size_t stride) {
    const int spread = 2 * (f - 2);
    for (int t = 0; t < n; ++t) {
      if (f >= terms[t].end) continue;
      const F32x8 re = Load8(terms[t].spread + spread), im = Load8(terms[t].spread + spread + 8);
      const float* w = terms[t].w + first + f;
      for (int m = 0; m < MC; ++m) {
        const F32x8 wv = Load8(w + m * stride);
        acc[m] = Add(acc[m], Mul(re, wv));
        acc[m] = Add(acc[m], Mul(im, SwapHalves(wv)));
      }
    }
  }
};

// MacTerms for MC microphones from `first` on, from float 2 to the Nyquist pair, a group at a time.
template <int MC>
void MacMicGroups(float* out, float* tail, const float* start, const ECMacTerm* terms, int n_tail, int n,
                  int K, int first, std::size_t stride) {
  const std::size_t w = first * stride;
  const int row = first * K;
  out += row;
  if (tail != nullptr) tail += row;
  if (start != nullptr) start += row;
  for (int f = 2; f < K - 2; f += 8) {
    MicSums<MC> sums;
    sums.Load(start, K, f);
    sums.Mac(terms, n_tail, f, w, stride);
    if (tail != nullptr) sums.Store(tail, K, f);
    sums.Mac(terms + n_tail, n - n_tail, f, w, stride);
    sums.Store(out, K, f);
  }
}

// For each of M microphones: out = sum of the terms, each float summed in term order from `start` (zero
// when null); the tail sum (terms [0, n_tail)) goes to `tail` when it is given, before the head terms are
// added. The terms name microphone 0's filter blocks; microphone m's lie m x stride floats further, and
// its rows of out, tail and start m x K floats further.
void MacTerms(float* out, float* tail, const float* start, const ECMacTerm* terms, int n_tail, int n, int K,
              int M, std::size_t stride) {
  for (int m = 0; m < M; ++m) {
    // The DC and Nyquist pairs; a term reaches the Nyquist pair only when it covers the whole spectrum.
    const std::size_t wm = m * stride;
    const int row = m * K;
    for (const int f : {0, K - 2}) {
      float re = start != nullptr ? start[row + f] : 0.0f, im = start != nullptr ? start[row + f + 1] : 0.0f;
      for (int t = 0; t < n_tail; ++t) {
        if (f == 0 || terms[t].end == K) MacPair(re, im, terms[t].x + f, terms[t].w + wm + f);
      }
      if (tail != nullptr) tail[row + f] = re, tail[row + f + 1] = im;
      for (int t = n_tail; t < n; ++t) MacPair(re, im, terms[t].x + f, terms[t].w + wm + f);
      out[row + f] = re, out[row + f + 1] = im;
    }
  }
  // Six microphones a pass (the engine's count): one accumulator each, with the spread spectra and a filter
  // group, fits the vector registers. Any others one at a time.
  constexpr int kMicsAPass = 6;
  int m = 0;
  for (; m + kMicsAPass <= M; m += kMicsAPass)
    MacMicGroups<kMicsAPass>(out, tail, start, terms, n_tail, n, K, m, stride);
  for (; m < M; ++m) MacMicGroups<1>(out, tail, start, terms, n_tail, n, K, m, stride);
}

}  // namespace

void spectral_mul_accum_aec_band_Neon4(tagEC_Neon* st, const float* A, const float* B, float* out, int mode) {
  const int K = st->K, R = st->R, Hd = st->head_blocks;
  std::vector<ECMacTerm>& terms = st->mac_terms;  // capacity P x R: no allocation
  // The terms of microphone 0; every microphone's filter lies one filter's length after the one before.
  terms.clear();
  if (mode == 0) {
    for (int j = Hd; j < st->M0; ++j) {
      const int b = j < st->M2 ? K : (j < st->M1 ? 2 * st->e2 : 2 * st->e1);
      for (int r = 0; r < R; ++r)
        terms.push_back({st->X(j, r), st->XSpread(j, r), B + st->FilterAt(0, j, r), b});
    }
  }
  const int n_tail = static_cast<int>(terms.size());
  const float* head = mode == 0 ? A : B;
  for (int j = 0; j < Hd && j < st->P; ++j) {
    for (int r = 0; r < R; ++r)
      terms.push_back({st->X(j, r), st->XSpread(j, r), head + st->FilterAt(0, j, r), K});
  }
  const std::size_t stride = st->FilterAt(1, 0, 0);
  const int n = static_cast<int>(terms.size());
  if (mode == 0) {
    MacTerms(out, st->tail.data(), nullptr, terms.data(), n_tail, n, K, st->M, stride);
  } else {
    MacTerms(out, nullptr, st->tail.data(), terms.data(), 0, n, K, st->M, stride);
  }
}

void weighted_spectral_mul_conj_aec_band_Neon4(tagEC_Neon* st, int j, int band_set) {
  const int K = st->K;
  for (int r = 0; r < st->R; ++r) {
    const float* x = st->X(j + 1, r);
    for (int m = 0; m < st->M; ++m) {
      float* w = st->Wb.data() + st->FilterAt(m, j, r);
      const float* e = st->Ew.data() + m * K;
      const float* et = st->Ew_turned.data() + m * K;
      for (int b = 0; b <= band_set; ++b) {
        ConjMacRange(w, x, e, et, st->weights[b][j * st->M + m], st->BandStart(b), st->BandEnd(b), K);
      }
    }
  }
}

void mdf_adjust_prop_aec_Freq258_Neon4(tagEC_Neon* st, float* W, int a, int b, int n, float* weights,
                                       const float* ratio) {
  const int K = st->K, R = st->R, hop = st->hop;
  if (a != 0 && b != K) {
    // The middle band holds the first copy of bin N/4: clear it so that the bin counts once.
    for (int m = 0; m < st->M; ++m) {
      for (int j = 0; j < n; ++j) {
        for (int r = 0; r < R; ++r) {
          float* w = W + st->FilterAt(m, j, r);
          w[hop - 3] = 0.0f;
          w[hop + 1] = 0.0f;
        }
      }
    }
  }
  float p[64];
  for (int m = 0; m < st->M; ++m) {
    float max_p = 0.0f, sum = 0.0f;
    for (int j = 0; j < n; ++j) {
      float e = 0.0f;
      for (int r = 0; r < R; ++r) {
        const float* w = W + st->FilterAt(m, j, r);
        e = mdf_inner_prod_aec_Ref_Neon(w + a, e, b - a);
      }
      p[j] = std::max(std::sqrt(e), 1e-8f);
      max_p = std::max(max_p, p[j]);
      sum += p[j];
    }
    const float floor = 0.1f * max_p, denom = sum + static_cast<float>(n) * floor;
    for (int j = 0; j < n; ++j) {
      float v = 0.99f * (p[j] + floor) / denom;
      if (ratio[m] <= 0.105f) v = std::min(v, 1.0f / static_cast<float>(n));
      weights[j * st->M + m] = v;
    }
  }
}

void ECUpdataWeightGradient_Neon4(tagEC_Neon* st) {
  const int M = st->M, K = st->K;
  float ratio[16];
  for (int m = 0; m < M; ++m) ratio[m] = st->Cey[m] / st->Cyy[m];
  if (st->taken_over) {
    for (int b = 0; b < 3; ++b) {
      mdf_adjust_prop_aec_Freq258_Neon4(st, st->Wf.data(), st->BandStart(b), st->BandEnd(b),
                                        st->BandLength(b), st->new_weights[b].data(), ratio);
    }
  }
  for (int m = 0; m < M; ++m) {
    if (!st->adapted[m]) continue;
    for (int b = 0; b < 3; ++b) {
      for (int j = 0; j < st->BandLength(b); ++j) st->weights[b][j * M + m] = st->new_weights[b][j * M + m];
    }
  }
  if (st->saturation > 0) {
    --st->saturation;
  } else {
    for (int m = 0; m < M; ++m) {
      const float* e = st->Ew.data() + m * K;
      float* et = st->Ew_turned.data() + m * K;
      for (int f = 2; f < K - 2; f += 8) {
        Store(et + f, Load(e + f + 4));
        Store(et + f + 4, Neg(Load(e + f)));
      }
    }
    // Blocks up to the every-step count adapt at every step; later ones at every other step, alternating
    // by parity from the end of the band group they belong to, each only in the bands longer than it.
    const int F = st->every_step_blocks;
    for (int j = st->P - 1; j >= 0; --j) {
      const int set = j < st->M2 ? 2 : (j < st->M1 ? 1 : 0);
      const int top = set == 2 ? st->M2 : (set == 1 ? st->M1 : st->M0);
      if (j <= F || (top - 1 - st->phase - j) % 2 == 0) weighted_spectral_mul_conj_aec_band_Neon4(st, j, set);
    }
  }
  for (int r = 0; r < st->R; ++r) {
    for (int m = 0; m < M; ++m) Constrain(st, st->Wb.data() + st->FilterAt(m, 0, r));
    const int c = (st->step % (st->P - 1)) + 1;
    if (c <= 5 || (c + st->phase) % 2 == 1) {
      for (int m = 0; m < M; ++m) {
        float* w = st->Wb.data() + st->FilterAt(m, c, r);
        Constrain(st, w);
        if (c >= st->M1) {
          std::fill(w + 2 * st->e1, w + K, 0.0f);
        } else if (c >= st->M2) {
          std::fill(w + 2 * st->e2, w + K, 0.0f);
        }
      }
    }
  }
  for (int m = 0; m < M; ++m) {
    for (int j = 0; j < st->P; ++j) {
      for (int r = 0; r < st->R; ++r) {
        float* w = st->Wb.data() + st->FilterAt(m, j, r);
        w[K - 8] = w[K - 7] = 0.0f;
        std::fill(w + K - 4, w + K, 0.0f);
      }
    }
  }
}

void power_spectrum_aec_Neon4_ser(const float* x, float* power, int K) {
  std::fill(power, power + K / 2, 0.0f);
  power_spectrum_aec_Ref_Neon(x, power, K);
}

void power_spectrum_aec_Ref_Neon(const float* x, float* power, int K) {
  power[0] += x[0] * x[0] + x[1] * x[1];
  for (int f = 2; f < K - 2; f += 8) {
    const F32 re = Load(x + f), im = Load(x + f + 4);
    float* p = power + 1 + (f - 2) / 2;
    Store(p, Add(Load(p), Add(Mul(re, re), Mul(im, im))));
  }
  power[K / 2 - 1] += x[K - 2] * x[K - 2] + x[K - 1] * x[K - 1];
}

float mdf_inner_prod_aec_Ref_Neon(const float* x, float acc, int count) {
  F32 s = Zero();
  int i = 0;
  for (; i + 4 <= count; i += 4) s = Fma(s, Load(x + i), Load(x + i));
  float total = SumLanes(s);
  for (; i < count; ++i) total += x[i] * x[i];
  return acc + total;
}

float mdf_inner_prod_aec2(const float* a, const float* b, int count) {
  F32 s = Zero();
  int i = 0;
  for (; i + 4 <= count; i += 4) s = Fma(s, Load(a + i), Load(b + i));
  float total = SumLanes(s);
  for (; i < count; ++i) total += a[i] * b[i];
  return total;
}

}  // namespace qel::front
