/*
 * Removes late reverberation per bin by predicting it from earlier sub-frames and subtracting it,
 * on split real and imaginary arrays. Build lays out three band groups and points the caller's
 * record at the output buffers, so it must precede UpdateDerSpeech. There GroupPredict takes each
 * group through stages that hand results on in the group's arrays: regression vectors, weight
 * lambda, gain numerator u with its quadratic form q, then coefficients G and output. Afterwards q
 * decides which bins start again, and on some sub-frames P is updated from the same u. The groups
 * share counter_, which sets both the subtraction strength and the update schedule.
 */
#include "front/dereverb/der_wpe.h"

#include <algorithm>
#include <cmath>

#include "common/arith.h"
#include "common/simd.h"

namespace qel::front {
namespace {

using namespace qel::simd;

constexpr int kBins = 257;
// The groups cover 256 adjacent bins, so one of the 257 belongs to no group: bin 256 when
// traits_.first_bin is 0, bin 0 when it is 1.
constexpr int kGroupStart[3] = {0, 64, 128};
constexpr int kGroupBins[3] = {64, 64, 128};

inline bool OutOfRange(float q) { return !(q >= 1e-5f && q <= 1e20f); }  // NaN counts as out of range

}  // namespace

// Lists positions from the oldest sub-frame to the newest, as offsets from the group's head row.
// With taps = 2 and columns = 3, stride is 4 and rows is 8: delay h = 1 starts at offset 0 and
// leaves out column 2, giving 0, 1, 3; h = 0 starts at 4 and leaves out column 1, giving 4, 6, 7.
DerWpe::Layout DerWpe::CalcRefLocation(int taps, int columns, bool round_even) {
  Layout l;
  l.stride = columns + 1;
  l.rows = l.stride * taps;
  for (int h = taps - 1; h >= 0; --h) {
    const int frame = (taps - 1 - h) * l.stride;
    l.index.push_back(frame);  // microphone 0 at every delay
    for (int c = 1; c <= columns; ++c) {
      if (c != (h % 3) + 1) l.index.push_back(frame + c);
    }
  }
  // An odd count loses the last position listed, which comes from the newest sub-frame; the 2 x 2
  // blocks of P then pair up every position.
  if (round_even) l.index.resize(l.index.size() & ~std::size_t{1});
  return l;
}

void DerWpe::SetParamater(DerByAwpeParsSet set) {
  pars_ = set;
  bins_ = set.nFftSize / 2 + 1;
  have_pars_ = true;
}

void DerWpe::GetParamater(DerByAwpeParsSet* set) {
  if (!have_pars_) SetParamater();
  *set = pars_;
}

// Maps each sample to a multiple of 1000 between -3000 and 3000. The remainder keeps the sign of
// the integer: 7 gives 3000, -6 gives -2000, and multiples of 4 give 0. Both arrays need max_len_
// values, which Build determines.
void DerWpe::Update_White_Noise_Nor(const float* time, float* noise) {
  for (int i = 0; i < max_len_; ++i) noise[i] = static_cast<float>(TruncSat32(time[i]) % 4) * 1000.0f;
}

void DerWpe::Build(const Layout layouts[3], const std::vector<int>& further, DerByAwpe_IO* io) {
  traits_ = GetTraits();
  further_ = further;
  channels_ = pars_.nChannels;
  max_len_ = 0;
  for (int gi = 0; gi < 3; ++gi) {
    Group& g = groups_[gi];
    g = Group();
    g.first_bin = kGroupStart[gi] + traits_.first_bin;
    g.bins = kGroupBins[gi];
    g.rows = layouts[gi].rows;
    g.stride = layouts[gi].stride;
    g.index = layouts[gi].index;
    const int L = static_cast<int>(g.index.size());
    max_len_ = std::max(max_len_, L);
    for (int r = 0; r < L; ++r) {
      for (int s = r; s < L; ++s) {
        // For four positions the block form stores (0,0), (0,1), (1,1), (2,2), (2,3), (3,3), six
        // entries; the full form stores ten.
        if (traits_.full_matrix || (s == r) || (r % 2 == 0 && s == r + 1)) {
          g.entry_r.push_back(r);
          g.entry_s.push_back(s);
        }
      }
    }
    const std::size_t B = g.bins, E = g.entry_r.size();
    // Every row has its diagonal entry, so each row of u gets a first addition.
    std::vector<bool> touched(L, false);
    // Depends on the entry order, so GainNumerator must walk the entries in the same sequence. For
    // one block, (0,0) gets 1, (0,1) gets 2 because row 1 is first reached there, and (1,1) gets
    // 0.
    g.entry_first.assign(E, 0);
    for (std::size_t e = 0; e < E; ++e) {
      for (const int row : {g.entry_r[e], g.entry_s[e]}) {
        if (!touched[row]) g.entry_first[e] |= row == g.entry_r[e] ? 1 : 2;
        touched[row] = true;
      }
    }
    // Each array holds B bins per row, position or entry, so eight neighbouring bins load as one
    // vector. G has the microphone as a further, outermost dimension.
    for (auto* v : {&g.delay_re, &g.delay_im}) v->assign(g.rows * B, 0.0f);
    for (auto* v : {&g.x_re, &g.x_im, &g.xt_re, &g.u_re, &g.u_im}) v->assign(L * B, 0.0f);
    for (auto* v : {&g.p_re, &g.p_im}) v->assign(E * B, 0.0f);
    for (auto* v : {&g.g_re, &g.g_im}) v->assign(channels_ * L * B, 0.0f);
    for (auto* v : {&g.s0_re, &g.s0_im, &g.lambda, &g.q, &g.inv_den, &g.inv_sqrt, &g.gmax})
      v->assign(B, 0.0f);
    // Marking every bin makes ResetBins write the starting P and G for the whole group.
    g.reset.assign(B, 1);
    ResetBins(g);
  }
  vad_.Initialization(pars_.nFftSize);
  counter_ = 0;
  out_re_.assign(static_cast<std::size_t>(channels_) * kBins, 0.0f);
  out_im_.assign(out_re_.size(), 0.0f);
  // UpdateDerSpeech receives the record by value, so the caller finds its results through these
  // pointers. They hold as long as the two vectors are not resized.
  io->pOutRe = out_re_.data();
  io->pOutIm = out_im_.data();
  io->nMaxFilterLen = max_len_;
}

void DerWpe::Initialization(DerByAwpe_IO*) {}

void DerWpe::UnInitialization(DerByAwpe_IO* io) {
  for (Group& g : groups_) g = Group();
  vad_.Uninitialization();
  out_re_ = {};
  out_im_ = {};
  if (io != nullptr) io->pOutRe = io->pOutIm = nullptr;
}

// The bins marked in g.reset start again: P = delta I, G = 0.
void DerWpe::ResetBins(Group& g) {
  // The delay lines, u and q are left alone: a restarted bin keeps its history of spectra.
  const std::size_t B = g.bins;
  const std::uint8_t* mask = g.reset.data();
  for (std::size_t e = 0; e < g.entry_r.size(); ++e) {
    const float diag = g.entry_r[e] == g.entry_s[e] ? traits_.delta : 0.0f;
    float *pr = &g.p_re[e * B], *pi = &g.p_im[e * B];
    for (std::size_t k = 0; k < B; ++k) {
      pr[k] = mask[k] ? diag : pr[k];
      pi[k] = mask[k] ? 0.0f : pi[k];
    }
  }
  const std::size_t rows = static_cast<std::size_t>(channels_) * g.index.size();
  for (std::size_t i = 0; i < rows; ++i) {
    float *gr = &g.g_re[i * B], *gi = &g.g_im[i * B];
    for (std::size_t k = 0; k < B; ++k) {
      gr[k] = mask[k] ? 0.0f : gr[k];
      gi[k] = mask[k] ? 0.0f : gi[k];
    }
  }
}

// u = P x~ over the stored entries (the lower triangle is the conjugate of the upper), and
// q = |x~^H u|.
void DerWpe::GainNumerator(Group& g) {
  const int B = g.bins, L = static_cast<int>(g.index.size());
  // u = P x with u starting at 0: an entry that adds first to a row adds to zero instead of a loaded 0.
  for (std::size_t e = 0; e < g.entry_r.size(); ++e) {
    // One stored entry a + jb of P serves two rows: it multiplies x~_s for row r and, conjugated,
    // x~_r for row s. The imaginary part of x~ is x_im itself, since the noise goes into the real
    // part.
    const int r = g.entry_r[e], s = g.entry_s[e];
    const bool first_r = g.entry_first[e] & 1, first_s = g.entry_first[e] & 2;
    const float *pr = &g.p_re[e * B], *pi = &g.p_im[e * B];
    for (int k = 0; k < B; k += 8) {
      const F32x8 a = Load8(pr + k), b = Load8(pi + k);
      const F32x8 xsr = Load8(&g.xt_re[s * B + k]), xsi = Load8(&g.x_im[s * B + k]);
      const F32x8 urr = first_r ? Zero8() : Load8(&g.u_re[r * B + k]);
      const F32x8 uri = first_r ? Zero8() : Load8(&g.u_im[r * B + k]);
      Store(&g.u_re[r * B + k], Add(urr, Sub(Mul(a, xsr), Mul(b, xsi))));
      Store(&g.u_im[r * B + k], Add(uri, Add(Mul(a, xsi), Mul(b, xsr))));
      // A diagonal entry has no mirror image; without this test it would be added twice.
      if (r != s) {
        const F32x8 xrr = Load8(&g.xt_re[r * B + k]), xri = Load8(&g.x_im[r * B + k]);
        const F32x8 usr = first_s ? Zero8() : Load8(&g.u_re[s * B + k]);
        const F32x8 usi = first_s ? Zero8() : Load8(&g.u_im[s * B + k]);
        Store(&g.u_re[s * B + k], Add(usr, Add(Mul(a, xrr), Mul(b, xri))));
        Store(&g.u_im[s * B + k], Add(usi, Sub(Mul(a, xri), Mul(b, xrr))));
      }
    }
  }
  for (int k = 0; k < B; k += 8) {
    F32x8 sr = Zero8(), si = Zero8();
    for (int i = 0; i < L; ++i) {
      const F32x8 xr = Load8(&g.xt_re[i * B + k]), xi = Load8(&g.x_im[i * B + k]);
      const F32x8 ur = Load8(&g.u_re[i * B + k]), ui = Load8(&g.u_im[i * B + k]);
      sr = Add(sr, Add(Mul(xr, ur), Mul(xi, ui)));
      si = Add(si, Sub(Mul(xr, ui), Mul(xi, ur)));
    }
    Store(&g.q[k], Sqrt(Add(Mul(sr, sr), Mul(si, si))));
  }
}

// Rebuilds the reset mask from q alone. An all-zero regression vector gives q = 0, below the lower
// limit, so such a bin starts again too. Where check_after_gain is set this runs twice per
// sub-frame on the same q, and the second pass also clears what CoefficientsAndOutput added to G
// for the marked bins.
bool DerWpe::MarkDivergent(Group& g) {
  bool any = false;
  for (int k = 0; k < g.bins; ++k) {
    g.reset[k] = OutOfRange(g.q[k]);
    any = any || g.reset[k];
  }
  if (any) ResetBins(g);
  return any;
}

// P -= kappa kappa^H with kappa = u / sqrt(den), optionally rescaled.
void DerWpe::UpdateInverse(Group& g, bool rescale) {
  const int B = g.bins;
  const F32x8 f = Splat8(rescale ? traits_.rescale : 1.0f);
  // Uses u and inv_sqrt of the current sub-frame, so GroupPredict must have run. With u_r = 2, u_s
  // = 4 and den = 16, the factors are 0.5 and 1, and 0.5 = 2 * 4 / 16 is subtracted.
  for (std::size_t e = 0; e < g.entry_r.size(); ++e) {
    const int r = g.entry_r[e], s = g.entry_s[e];
    float *pr = &g.p_re[e * B], *pi = &g.p_im[e * B];
    for (int k = 0; k < B; k += 8) {
      const F32x8 c = Load8(&g.inv_sqrt[k]);
      const F32x8 kr = Mul(Load8(&g.u_re[r * B + k]), c), ki = Mul(Load8(&g.u_im[r * B + k]), c);
      const F32x8 lr = Mul(Load8(&g.u_re[s * B + k]), c), li = Mul(Load8(&g.u_im[s * B + k]), c);
      // kappa_r conj(kappa_s)
      const F32x8 mr = Add(Mul(kr, lr), Mul(ki, li)), mi = Sub(Mul(ki, lr), Mul(kr, li));
      Store(pr + k, Mul(Sub(Load8(pr + k), mr), f));
      Store(pi + k, Mul(Sub(Load8(pi + k), mi), f));
    }
  }
}

// Regression vectors from the delay lines as they stand (x~ adds the sub-frame's noise value of each
// position to the real part), then this sub-frame's spectra into the lines.
void DerWpe::Regressors(Group& g, const float* re, const float* im, const float* noise) {
  const int B = g.bins, L = static_cast<int>(g.index.size()), b0 = g.first_bin;
  for (int i = 0; i < L; ++i) {
    // head is the row where the oldest stored sub-frame begins. With 8 rows, stride 4 and head 4,
    // offset 0 reads row 4 and offset 4 wraps to row 0, the newer sub-frame.
    const int row = (g.head + g.index[i]) % g.rows;
    const F32x8 n = Splat8(noise[i]);
    for (int k = 0; k < B; k += 8) {
      const F32x8 xr = Load8(&g.delay_re[row * B + k]);
      Store(&g.x_re[i * B + k], xr);
      Store(&g.x_im[i * B + k], Load8(&g.delay_im[row * B + k]));
      Store(&g.xt_re[i * B + k], Add(xr, n));
    }
  }
  // The new spectra overwrite the oldest sub-frame, which the loop above still had to read; the
  // other order would also let the current sub-frame predict itself. Column c takes microphone
  // further_[c - 1], so further_ needs at least stride - 1 entries.
  for (int c = 0; c < g.stride; ++c) {
    const int mic = c == 0 ? 0 : further_[c - 1];
    const int row = (g.head + c) % g.rows;
    std::copy(re + mic * kBins + b0, re + mic * kBins + b0 + B, &g.delay_re[row * B]);
    std::copy(im + mic * kBins + b0, im + mic * kBins + b0 + B, &g.delay_im[row * B]);
  }
  g.head = (g.head + g.stride) % g.rows;
}

// S_m = Y_m - sum_i conj(G_mi) x_i for the eight bins from k.
void DerWpe::PredictionError(const Group& g, const float* re, const float* im, int m, int k, F32x8& sr,
                             F32x8& si) {
  // Works on x without the noise values; those enter through x~ into u and q.
  const int B = g.bins, L = static_cast<int>(g.index.size());
  sr = Load8(re + m * kBins + g.first_bin + k);
  si = Load8(im + m * kBins + g.first_bin + k);
  const float *gr = &g.g_re[m * L * B], *gi = &g.g_im[m * L * B];
  for (int i = 0; i < L; ++i) {
    const F32x8 a = Load8(gr + i * B + k), b = Load8(gi + i * B + k);
    const F32x8 xr = Load8(&g.x_re[i * B + k]), xi = Load8(&g.x_im[i * B + k]);
    sr = Sub(sr, Add(Mul(a, xr), Mul(b, xi)));
    si = Sub(si, Sub(Mul(a, xi), Mul(b, xr)));
  }
}

// The reference microphone's error S_0 and the weight lambda = sqrt(max(min(|S_0|^2, |Y_0|^2), floor)),
// the floor raised to a sixteenth of the noise power where the variant says so.
void DerWpe::Weights(Group& g, const float* re, const float* im) {
  const int b0 = g.first_bin;
  // After the square root these floors keep lambda at 100 or more, or at 316 or more.
  const F32x8 floor = Splat8(traits_.noise_weight ? 10000.0f : 99856.0f);
  for (int k = 0; k < g.bins; k += 8) {
    F32x8 sr, si;
    PredictionError(g, re, im, 0, k, sr, si);
    // Kept for CoefficientsAndOutput, which needs the same error for microphone 0 and would
    // otherwise compute it again.
    Store(&g.s0_re[k], sr);
    Store(&g.s0_im[k], si);
    const F32x8 yr = Load8(re + b0 + k), yi = Load8(im + b0 + k);
    F32x8 v = Min(Add(Mul(sr, sr), Mul(si, si)), Add(Mul(yr, yr), Mul(yi, yi)));
    if (traits_.noise_weight) {
      for (int l = 0; l < 8; ++l) {
        const float n = vad_.noise()[b0 + k + l] * 0.0625f;
        const float vl = Lane(v, l);
        g.lambda[k + l] = vl < n ? n : vl;  // a noise value that is not a number is passed over
      }
      v = Load8(&g.lambda[k]);
    }
    Store(&g.lambda[k], Sqrt(Max(v, floor)));
  }
}

// den = max(lambda + q, 10), kept as 1/den and sqrt(1/den).
void DerWpe::Denominators(Group& g) {
  for (int k = 0; k < g.bins; k += 8) {
    // With lambda = 316 and q = 84, den is 400, inv_den 0.0025 and inv_sqrt 0.05. The first scales
    // the step of G, the second each of the two factors in UpdateInverse.
    const F32x8 den = Max(Add(Load8(&g.lambda[k]), Load8(&g.q[k])), Splat8(10.0f));
    const F32x8 inv = Div(Splat8(1.0f), den);
    Store(&g.inv_den[k], inv);
    Store(&g.inv_sqrt[k], Sqrt(inv));
  }
}

// Per microphone: G += u conj(S) / den, then Z = Y - rho sum_i conj(G_i) x_i with the new coefficients,
// never louder than Y. Bins whose largest |G|^2 exceeds 10000 (or is not a number) start again.
void DerWpe::CoefficientsAndOutput(Group& g, const float* re, const float* im, float rho, float* out_re,
                                   float* out_im) {
  const int B = g.bins, L = static_cast<int>(g.index.size()), b0 = g.first_bin;
  std::fill(g.gmax.begin(), g.gmax.end(), 0.0f);
  const F32x8 vrho = Splat8(rho), tiny = Splat8(1e-7f);
  for (int m = 0; m < channels_; ++m) {
    float *gr = &g.g_re[m * L * B], *gi = &g.g_im[m * L * B];
    for (int k = 0; k < B; k += 8) {
      F32x8 sr, si;
      // The error must come from the coefficients before this sub-frame's step, so it is fetched
      // before the loop below changes the rows of G for microphone m.
      if (m == 0) {
        sr = Load8(&g.s0_re[k]);
        si = Load8(&g.s0_im[k]);
      } else {
        PredictionError(g, re, im, m, k, sr, si);
      }
      const F32x8 inv = Load8(&g.inv_den[k]);
      const F32x8 yr = Load8(re + m * kBins + b0 + k), yi = Load8(im + m * kBins + b0 + k);
      F32x8 pr = Zero8(), pi = Zero8(), gm = Load8(&g.gmax[k]);
      for (int i = 0; i < L; ++i) {
        const F32x8 ur = Load8(&g.u_re[i * B + k]), ui = Load8(&g.u_im[i * B + k]);
        const F32x8 a = Add(Load8(gr + i * B + k), Mul(Add(Mul(ur, sr), Mul(ui, si)), inv));
        const F32x8 b = Add(Load8(gi + i * B + k), Mul(Sub(Mul(ui, sr), Mul(ur, si)), inv));
        Store(gr + i * B + k, a);
        Store(gi + i * B + k, b);
        const F32x8 xr = Load8(&g.x_re[i * B + k]), xi = Load8(&g.x_im[i * B + k]);
        pr = Add(pr, Add(Mul(a, xr), Mul(b, xi)));
        pi = Add(pi, Sub(Mul(a, xi), Mul(b, xr)));
        // The maximum runs over all microphones, so one microphone's large coefficient restarts
        // the bin for every microphone.
        gm = Max(gm, Add(Mul(a, a), Mul(b, b)));
      }
      Store(&g.gmax[k], gm);
      F32x8 zr = Sub(yr, Mul(vrho, pr)), zi = Sub(yi, Mul(vrho, pi));
      // tiny keeps the quotient defined when Z is zero. With |Y|^2 = 4 and |Z|^2 = 16 the quotient
      // is 0.25 and the scale 0.5, which brings |Z| from 4 down to |Y| = 2.
      const F32x8 ez = Add(Add(Mul(zr, zr), Mul(zi, zi)), tiny),
                  ey = Add(Add(Mul(yr, yr), Mul(yi, yi)), tiny);
      const F32x8 scale = Sqrt(Min(Div(ey, ez), Splat8(1.0f)));
      zr = Mul(zr, scale);
      zi = Mul(zi, scale);
      float* o_re = out_re + m * kBins + b0 + k;
      float* o_im = out_im + m * kBins + b0 + k;
      Store(o_re, zr);
      Store(o_im, zi);
      // Zero times a finite value is zero, but zero times infinity or NaN is NaN, so one sum tests
      // all eight bins and the loop over lanes runs just when needed.
      if (!std::isfinite(SumLanes(Add(Mul(zr, Zero8()), Mul(zi, Zero8()))))) {
        for (int l = 0; l < 8; ++l) {  // a value that is not finite leaves as silence
          if (!std::isfinite(o_re[l]) || !std::isfinite(o_im[l])) o_re[l] = o_im[l] = 0.0f;
        }
      }
    }
  }
  bool any = false;
  for (int k = 0; k < B; ++k) {
    g.reset[k] = !(g.gmax[k] <= 10000.0f);
    any = any || g.reset[k];
  }
  // The output of this sub-frame is already written and stays; the restart takes effect from the
  // next prediction. counter_ is not changed here.
  if (any) ResetBins(g);
}

// The order is fixed by the data: Weights needs the vectors from Regressors, Denominators needs
// lambda and q, and the last stage needs u and the reciprocals. The optional divergence test comes
// before G is used for the output, so a marked bin starts from G = 0.
void DerWpe::GroupPredict(Group& g, const float* re, const float* im, const float* noise, float rho,
                          float* out_re, float* out_im) {
  Regressors(g, re, im, noise);
  Weights(g, re, im);
  GainNumerator(g);
  if (traits_.check_after_gain && MarkDivergent(g)) counter_ = 0;
  Denominators(g);
  CoefficientsAndOutput(g, re, im, rho, out_re, out_im);
}

void DerWpe::UpdateDerSpeech(DerByAwpe_IO io) {
  counter_ += 1;
  // The subtraction fades in over about 260 sub-frames: at counter_ = 130 half of the prediction
  // is removed. A reset of counter_ starts the ramp again.
  const float rho = std::min(static_cast<float>(counter_) * 0.0038461538f, 1.0f);
  // Fed before the groups run because Weights may read vad_.noise().
  vad_.UpdataVad_MicDre(io.pSpecRe3, io.pSpecIm3);
  // The bin outside the groups is not written below and therefore leaves as zero.
  std::fill(out_re_.begin(), out_re_.end(), 0.0f);
  std::fill(out_im_.begin(), out_im_.end(), 0.0f);
  for (Group& g : groups_)
    GroupPredict(g, io.pSpecRe4, io.pSpecIm4, io.pNoise, rho, out_re_.data(), out_im_.data());
  bool reset = false;
  // The call stands to the left of || so that every group is tested; the other way round, the
  // first hit would skip the remaining groups.
  for (Group& g : groups_) reset = MarkDivergent(g) || reset;
  if (reset) counter_ = 0;
  // Counts 4, 8, 12 and 16 update P plainly and 20 with the rescale. After a reset counter_ is 0,
  // a multiple of 20, so the rescaled update runs in that same sub-frame for all groups.
  if (counter_ % 20 == 0 || counter_ % 4 == 0) {
    for (Group& g : groups_) UpdateInverse(g, counter_ % 20 == 0);
  }
}

}  // namespace qel::front
