/*
 * Runs a two-path echo canceller in the frequency domain: a background filter adapts, and a
 * foreground filter is replaced by it only when the background does reliably better. For each hop
 * ECRunRef_Neon transforms the loudspeaker reference into the block history; ECRunStep_Neon then
 * filters that history before and after the weight update, compares the two residuals and writes
 * the output. The step ends with the weighted error spectrum Ew, which the next step's update
 * consumes. The calls share one tagEC_Neon and must alternate, because ECRunStep_Neon advances the
 * step counter from which ECRunRef_Neon picks the history slot. ECInit_Neon comes first; both
 * return at once while ready is false.
 */
#include "front/echo/ec_neon.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>

#include "common/arith.h"
#include "common/diag.h"
#include "common/file_util.h"
#include "common/simd.h"

namespace qel::front {
namespace {

constexpr float kRate = 16000.0f;

void ZeroAll(std::vector<float>& v) { std::fill(v.begin(), v.end(), 0.0f); }

// The coefficient file holds the foreground filter as raw floats in memory order. A file of any other size,
// or with a value that is not finite, is ignored whole.
void LoadCoefficients(tagEC_Neon* st) {
  const std::string& path = st->config->aec_coef;
  const std::size_t bytes = st->Wf.size() * sizeof(float);
  const FileBytes file = ReadRegularFile(path, bytes);
  // A file that cannot be opened is passed over in silence, so a first run without saved
  // coefficients logs nothing. Other failures are reported, and the filters stay as they were.
  if (file.status != FileStatus::kOk) {
    if (file.status != FileStatus::kCannotOpen) QEL_DIAG("read eccoef failed.\n");  // a FIFO is not waited on
    return;
  }
  const std::vector<std::uint8_t>* data = &file.bytes;
  std::vector<float> w(st->Wf.size());
  // Values go into a temporary first, so neither filter changes until size and values have both
  // passed. The size test also guards the copy against reading past a short file.
  if (data->size() == bytes) std::memcpy(w.data(), data->data(), bytes);
  if (data->size() != bytes || !std::all_of(w.begin(), w.end(), [](float v) { return std::isfinite(v); })) {
    QEL_DIAG("read eccoef failed.\n");
    return;
  }
  // Both paths start from the same filter; otherwise the first comparison would set a loaded
  // filter against an empty one.
  st->Wf = w;
  st->Wb = std::move(w);
}

// Writes the foreground filter in the layout LoadCoefficients reads. The byte count follows from
// microphones, references, blocks and transform size, so a file saved under a configuration with
// another total is rejected on loading.
void SaveCoefficients(const tagEC_Neon* st) {
  const std::string& path = st->config->aec_coef;
  const std::size_t slash = path.rfind('/');
  // The directory part of the path: "coef.bin" gives ".", "/coef.bin" gives "/", and
  // "/data/coef.bin" gives "/data".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (::access(dir.c_str(), W_OK) != 0) {  // the temporary beside the path cannot be made
    QEL_DIAG("open eccoef failed.\n");
    return;
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(st->Wf.data());
  if (!WriteFileAtomically(path, std::span(p, st->Wf.size() * sizeof(float))))
    QEL_DIAG("write eccoef failed.\n");
}

}  // namespace

// Sets how many blocks each of three frequency bands uses: M0 for the lowest, M1 for the middle,
// M2 for the highest. Every level keeps M0 >= M1 >= M2, which the filter product relies on when it
// shortens the spectrum of later blocks. With a hop of 256, level 5 gives 18, 12 and 6 blocks.
void ECSetParam_Neon(tagEC_Neon* st, AEC_Config* config) {
  const int L = st->len_long, Mm = st->len_mid, S = st->len_short;
  int lengths[3];
  switch (config->aec_level) {
    case 1:
      lengths[0] = S, lengths[1] = S, lengths[2] = S;
      break;
    case 2:
      lengths[0] = Mm, lengths[1] = S, lengths[2] = S;
      break;
    case 3:
      lengths[0] = L, lengths[1] = S, lengths[2] = S;
      break;
    case 4:
      lengths[0] = Mm, lengths[1] = Mm, lengths[2] = S;
      break;
    case 6:
      lengths[0] = Mm, lengths[1] = Mm, lengths[2] = Mm;
      break;
    // Level 5 and any value not listed land here, and the 5 is written back to the caller's
    // configuration.
    default:
      lengths[0] = L, lengths[1] = Mm, lengths[2] = S;
      config->aec_level = 5;
  }
  st->M0 = lengths[0];
  st->M1 = lengths[1];
  st->M2 = lengths[2];
  // The longest band fixes the block count, from which ECInit_Neon sizes the filters and the
  // history. Changing the level later without resizing them would break their indexing.
  st->P = st->M0;
}

// Returns filters, statistics and signal memories to their start values but leaves step, phase,
// current_slot and the buffer sizes alone, so CheckDivergence can call it in the middle of a run
// without upsetting the history order.
void aec_echo_state_reset_Neon(tagEC_Neon* st) {
  st->taken_over = false;
  // Smoothing rates scale with the hop's duration: 256 samples at 16 kHz give a_s = 0.016, beta0 =
  // 0.032 and beta_max = 0.008.
  st->a_s = static_cast<float>(st->hop) / kRate;
  st->beta0 = 2.0f * static_cast<float>(st->hop) / kRate;
  st->beta_max = 0.5f * static_cast<float>(st->hop) / kRate;
  std::fill(st->adapted.begin(), st->adapted.end(), 0);
  std::fill(st->divergence.begin(), st->divergence.end(), 0);
  for (auto* v : {&st->sigma, &st->memE, &st->memY, &st->memD,     &st->notch0,  &st->notch1,         &st->Fm,
                  &st->Bm,    &st->Dm,   &st->e,    &st->ref_rows, &st->history, &st->history_spread, &st->Wb,
                  &st->Wf,    &st->out,  &st->tail, &st->E,        &st->Ew,      &st->smag,           &st->Pi,
                  &st->Xp,    &st->Ep,   &st->Yp,   &st->Es,       &st->Ys}) {
    ZeroAll(*v);
  }
  st->F = st->B = st->D = st->delta1 = st->delta2 = st->phi1 = st->phi2 = 0.0f;
  // Equal correlations make the first leak ratio 1, and the nonzero Cyy keeps the division in the
  // next weight update defined.
  std::fill(st->Cey.begin(), st->Cey.end(), 1.0f);
  std::fill(st->Cyy.begin(), st->Cyy.end(), 1.0f);
  std::fill(st->mu.begin(), st->mu.end(), 1.0f);
  for (int b = 0; b < 3; ++b) {
    const int n = st->BandLength(b);
    std::vector<float> w(n);
    float sum = 0.0f;
    for (int j = 0; j < n; ++j) {
      // Block weights decay exponentially, then are scaled so that each band's weights sum to 0.8
      // for each microphone. With 6 blocks the factor per block is exp(-0.4), about 0.67, so the
      // last weight is about 0.14 of the first.
      w[j] = j == 0 ? 0.7f : w[j - 1] * std::exp(-2.4f / static_cast<float>(n));
      sum += w[j];
    }
    for (int j = 0; j < n; ++j) {
      for (int m = 0; m < st->M; ++m)
        st->weights[b][j * st->M + m] = st->new_weights[b][j * st->M + m] = 0.8f * w[j] / sum;
    }
  }
}

// Needs hop and P to be set already. With a hop of 256, head_blocks and every_step_blocks are both
// 5, which is 80 ms at 16 kHz.
void ECReset_Neon(tagEC_Neon* st) {
  st->phase = 0;
  st->step = 0;
  st->saturation = 0;
  st->current_slot = 0;
  st->preemph = 0.9f;
  st->head_blocks = 1280 / st->hop;
  st->every_step_blocks = 1280 / st->hop;
  st->ss = 0.35f / static_cast<float>(st->P);
  aec_echo_state_reset_Neon(st);
}

int ECInit_Neon(tagEC_Neon* st, int mics, int refs, AEC_Config* config) {
  if (st == nullptr) return 2;
  st->config = config;
  // When cancellation is off, only the configuration pointer is stored: no buffer is sized and
  // ready is left as it was.
  if (!config->aec_on) return 0;
  st->M = mics;
  st->R = refs;
  st->N = config->aec_fft_size;
  st->hop = st->N / 2;
  // A grouped spectrum has two floats each for DC and Nyquist and N floats in groups of eight. N =
  // 512 gives 516 floats, or 258 slots for 257 bins, because bin N/4 is held twice.
  st->K = st->N + 4;
  st->slots = st->K / 2;
  // Rounds 4608, 3072 and 1536 samples up to whole blocks: a hop of 256 gives 18, 12 and 6.
  st->len_long = (st->hop + 4607) / st->hop;
  st->len_mid = (st->hop + 3071) / st->hop;
  st->len_short = (st->hop + 1535) / st->hop;
  // Band limits in slots, lying on group boundaries so that the vector loops can stop there. N =
  // 512 gives 97 and 161, or float offsets 194 = 2 + 24 x 8 and 322 = 2 + 40 x 8.
  st->e1 = static_cast<int>(0.1875f * st->N + 1);
  st->e2 = static_cast<int>(0.3125f * st->N + 1);
  ECSetParam_Neon(st, config);
  const std::size_t M = mics, N = st->N, hop = st->hop, K = st->K, S = st->slots;
  const std::size_t filter = M * st->P * refs * K;
  for (auto* v : {&st->sigma, &st->leak, &st->Fm, &st->Bm, &st->Dm, &st->Cey, &st->Cyy, &st->Qyy, &st->Qey,
                  &st->Pin, &st->memE, &st->memY, &st->memD, &st->notch0, &st->notch1}) {
    v->assign(M, 0.0f);
  }
  st->adapted.assign(M, 0);
  st->divergence.assign(M, 0);
  for (auto* v : {&st->e, &st->y, &st->scratch}) v->assign(M * N, 0.0f);
  for (auto* v : {&st->fres, &st->fecho, &st->bres, &st->becho, &st->d}) v->assign(M * hop, 0.0f);
  st->ref_rows.assign(refs * N, 0.0f);
  // One block more than the filter has, since the update pairs filter block j with history block j
  // + 1.
  st->history.assign((st->P + 1) * refs * K, 0.0f);
  st->history_spread.assign((st->P + 1) * refs * 2 * (K - 4), 0.0f);
  st->Xp.assign(S, 0.0f);
  for (auto* v : {&st->out, &st->tail, &st->E, &st->Ew, &st->Ew_turned}) v->assign(M * K, 0.0f);
  for (auto* v : {&st->Ep, &st->Yp, &st->Es, &st->Ys, &st->mu, &st->amag, &st->smag}) v->assign(M * S, 0.0f);
  for (auto* v : {&st->Pi, &st->Pi10, &st->Pi10inv}) v->assign(S, 0.0f);
  st->mac_terms.reserve(static_cast<std::size_t>(st->P) * refs);
  st->Wb.assign(filter, 0.0f);
  st->Wf.assign(filter, 0.0f);
  for (int b = 0; b < 3; ++b) {
    st->weights[b].assign(st->P * M, 0.0f);
    st->new_weights[b].assign(st->P * M, 0.0f);
  }
  // Comes before LoadCoefficients, because the reset clears both filters and would wipe loaded
  // values.
  ECReset_Neon(st);
  st->fft.reset(uxfft_fft_alloc_r2c_float32(st->N));
  if (!st->fft) QEL_DIAG("FFT_ASM init error \n");
  // A failed transform allocation still returns 0; the run functions then do nothing, as ready is
  // false.
  st->ready = static_cast<bool>(st->fft);
  if (!config->aec_coef.empty()) LoadCoefficients(st);
  return 0;
}

// Releases the transform only and keeps the buffers. Clearing ready stops the run functions from
// using the released transform.
int ECUninitialize_Neon(tagEC_Neon* st) {
  if (st == nullptr) return 2;
  st->fft.reset();
  st->ready = false;
  return 0;
}

namespace {

// The spread form of a grouped spectrum for the filter products (see tagEC_Neon::history_spread).
void SpreadSpectrum(const float* x, float* spread, int K) {
  using namespace qel::simd;
  // Each group of eight floats becomes sixteen, (re, re) then (-im, im), so MicSums::Mac can form
  // a complex product without rearranging the reference for each microphone. DC and Nyquist are
  // left out, as MacTerms handles them from the plain spectrum.
  for (int f = 2; f < K - 2; f += 8, spread += 16) {
    const F32 re = Load(x + f), im = Load(x + f + 4);
    Store(spread, re);
    Store(spread + 4, re);
    Store(spread + 8, Neg(im));
    Store(spread + 12, im);
  }
}

}  // namespace

// Each staging row holds hop + 1 floats: the last sample of the previous hop, then the new hop.
// The caller fills entries 1 to hop and must leave entry 0 alone between calls.
int ECRunRef_Neon(tagEC_Neon* st, float* staging, ECExchange* record) {
  if (!st->ready) return 0;
  const int N = st->N, hop = st->hop, K = st->K;
  // Slots are filled downwards and wrap: with P = 18, steps 0, 1 and 18 use slots 18, 17 and 0,
  // and step 19 uses 18 again. The newest block overwrites the oldest.
  st->current_slot = st->P - (st->step % (st->P + 1));
  float px = 0.0f;
  // Cleared here because the power routine adds to it, summing over the references.
  std::fill(st->Xp.begin(), st->Xp.end(), 0.0f);
  for (int r = 0; r < st->R; ++r) {
    float* row = st->ref_rows.data() + r * N;
    float* s = staging + r * (hop + 1);
    // The transform frame is the previous hop followed by the new one, as overlap-save filtering
    // needs.
    std::copy(row + hop, row + N, row);
    for (int k = 0; k < hop; ++k) row[hop + k] = s[k + 1] - st->preemph * s[k];
    // Carries the last raw sample into the next hop's pre-emphasis, so it must follow the loop
    // that still reads the old s[0].
    s[0] = s[hop];
    float* x = st->history.data() + (static_cast<std::size_t>(st->current_slot) * st->R + r) * K;
    uxfft_fft_r2c_1d_rirrrriiiiri_float32_neon(x, row, st->fft.get());
    const std::size_t at = static_cast<std::size_t>(st->current_slot) * st->R + r;
    SpreadSpectrum(x, st->history_spread.data() + at * 2 * (K - 4), K);
    px = mdf_inner_prod_aec_Ref_Neon(row + hop, px, hop);
    power_spectrum_aec_Ref_Neon(x, st->Xp.data(), K);
  }
  st->Px = px;
  // The coefficient file is written once each time the loud-far-end count reaches a trigger: after about
  // 5 s of far-end signal, then every 30 s.
  if (2.0f * px > 1000.0f * static_cast<float>(N)) {
    // Counts hops whose mean pre-emphasised power, summed over the references, exceeds 1000: with
    // N = 512, px must be above 256000 over 256 samples.
    st->coef_counter = WrapAdd32(st->coef_counter, 1);
    if (st->coef_counter < 0) {
      // After wrapping, the count resumes just past the first trigger, so that early save is not
      // repeated.
      st->coef_counter = 321;
    } else if (!st->config->aec_coef.empty() &&
               (st->coef_counter == 320 || (st->coef_counter + 1) % 1875 == 0)) {
      SaveCoefficients(st);
    }
  }
  // These are pointers into the state, not copies; they hold only until the buffers are resized,
  // and the next call overwrites what they show.
  record->ref_rows = st->ref_rows.data();
  record->history = st->history.data();
  record->xp = st->Xp.data();
  record->px = px;
  return 0;
}

namespace {

// Squares a value but keeps its sign, so an energy difference can be compared with a product of
// energies without a square root.
inline float Signed(float v) { return v * std::abs(v); }

// Foreground against background over all microphones: the background takes over when it is reliably
// better, the foreground is restored into it when the background is reliably worse.
void TwoPathDecision(tagEC_Neon* st) {
  const int M = st->M, N = st->N, hop = st->hop;
  const float F = st->F, B = st->B, D = st->D, diff = F - B;
  // The smoothing factors of phi are the squares of those of delta (0.36 = 0.6 x 0.6, 0.0225 =
  // 0.15 x 0.15), which keeps both sides of the tests in the same units. For steady input phi1
  // settles at 0.25 F D and phi2 near 0.08 F D, so a smaller advantage is enough if it lasts.
  st->delta1 = 0.6f * st->delta1 + 0.4f * diff;
  st->delta2 = 0.85f * st->delta2 + 0.15f * diff;
  st->phi1 = 0.36f * st->phi1 + 0.16f * F * D;
  st->phi2 = 0.7225f * st->phi2 + 0.0225f * F * D;
  // For example F = 1000000, B = 900000 and D = 5000 give 1e10 against 5e9, and the background
  // takes over at once.
  if (Signed(diff) > F * D || Signed(st->delta1) > st->phi1 || Signed(st->delta2) > st->phi2) {
    // Read by the next weight update, which recomputes the block weights from Wf only after a
    // takeover. e and y already hold the background's signals, so nothing else needs changing.
    st->taken_over = true;
    st->delta1 = st->delta2 = st->phi1 = st->phi2 = 0.0f;
    st->Wf = st->Wb;
    return;
  }
  st->taken_over = false;
  // Restoring needs four times the evidence of a takeover.
  if (-Signed(st->delta1) > 4.0f * st->phi1 || -Signed(st->delta2) > 4.0f * st->phi2 ||
      -Signed(diff) > 4.0f * F * D) {
    st->Wb = st->Wf;
    for (int m = 0; m < M; ++m) {
      float* e = st->e.data() + m * N;
      float* y = st->y.data() + m * N;
      // The second half of e still holds the foreground echo estimate. It moves to y, and the
      // residual is rebuilt from it, so that adaptation continues from the restored filter's
      // signals.
      std::copy(e + hop, e + N, y + hop);
      const float* d = st->d.data() + m * hop;
      for (int k = 0; k < hop; ++k) e[k] = d[k] - e[hop + k];
    }
    st->delta1 = st->delta2 = st->phi1 = st->phi2 = 0.0f;
  }
}

// Inverse transform of one microphone's filter output into row w; returns the echo estimate w[hop..N).
void FilterOutput(tagEC_Neon* st, int m, float* w) {
  // Only the second half is free of circular wrap-around, so callers overwrite or ignore the
  // first.
  uxfft_fft_c2r_1d_rirrrriiiiri_float32_neon(w, st->out.data() + m * st->K, st->fft.get());
}

void OutputAndAdaptation(tagEC_Neon* st, float* out);

}  // namespace

int ECRunStep_Neon(tagEC_Neon* st, const float* mics, float* out, const ECExchange* record) {
  if (!st->ready) return 0;
  const int M = st->M, N = st->N, hop = st->hop;
  // Advances before any use: the first step is number 1, which FarEndAverage tests for, and phase
  // alternates the blocks adapted in the update.
  st->step = WrapAdd32(st->step, 1);
  st->phase = st->step % 2;
  ECAppendData_Neon4(st, mics, record);

  // Foreground: head blocks of Wf, tail of Wb.
  spectral_mul_accum_aec_band_Neon4(st, st->Wf.data(), st->Wb.data(), st->out.data(), 0);
  st->F = 0.0f;
  for (int m = 0; m < M; ++m) {
    float* e = st->e.data() + m * N;
    FilterOutput(st, m, e);
    const float* d = st->d.data() + m * hop;
    float* fr = st->fres.data() + m * hop;
    float* fe = st->fecho.data() + m * hop;
    for (int k = 0; k < hop; ++k) {
      fe[k] = e[hop + k];
      // The residual also goes to fres because e is overwritten by the background pass, while
      // DeEmphasisedOutput may still choose the foreground.
      fr[k] = e[k] = d[k] - e[hop + k];
    }
    st->Fm[m] = mdf_inner_prod_aec_Ref_Neon(fr, 0.0f, hop);
    st->F += st->Fm[m];
  }

  // Uses Ew from the previous step, so it must run before OutputAndAdaptation replaces it. It also
  // comes after the foreground product, which saves the tail sum that the background product
  // reuses.
  ECUpdataWeightGradient_Neon4(st);

  // Background: head blocks of the updated Wb, tail as before the update.
  spectral_mul_accum_aec_band_Neon4(st, nullptr, st->Wb.data(), st->out.data(), 1);
  st->B = st->D = 0.0f;
  for (int m = 0; m < M; ++m) {
    float* y = st->y.data() + m * N;
    float* e = st->e.data() + m * N;
    FilterOutput(st, m, y);
    const float* d = st->d.data() + m * hop;
    float* br = st->bres.data() + m * hop;
    float* be = st->becho.data() + m * hop;
    // The floor keeps D positive when both filters give the same output, so rounding differences
    // between F and B do not trigger a switch.
    float dm = 640.0f;
    for (int k = 0; k < hop; ++k) {
      const float diff = e[hop + k] - y[hop + k];
      dm += diff * diff;
      be[k] = y[hop + k];
      br[k] = e[k] = d[k] - y[hop + k];
    }
    st->Dm[m] = dm;
    st->D += dm;
    st->Bm[m] = mdf_inner_prod_aec_Ref_Neon(br, 0.0f, hop);
    st->B += st->Bm[m];
  }
  TwoPathDecision(st);

  for (int i = 0; i < M * hop; ++i) {
    if (mics[i] <= -32000.0f || mics[i] >= 32000.0f) {
      // Set after this step's update, so it suppresses the gradient of the next one, which is
      // where this clipped hop's error would be applied.
      st->saturation = 1;
      break;
    }
  }
  OutputAndAdaptation(st, out);
  return 0;
}

namespace {

// dst = gain[slot] * src for every slot of a grouped spectrum.
void ScaleGrouped(float* dst, const float* src, const float* gain, int K) {
  using namespace qel::simd;
  dst[0] = gain[0] * src[0];
  dst[1] = gain[0] * src[1];
  for (int f = 2; f < K - 2; f += 8) {
    // One gain serves the real and imaginary parts of a slot; the group at float 10, for example,
    // takes gains 5 to 8.
    const F32 g = Load(gain + 1 + (f - 2) / 2);
    Store(dst + f, Mul(g, Load(src + f)));
    Store(dst + f + 4, Mul(g, Load(src + f + 4)));
  }
  dst[K - 2] = gain[K / 2 - 1] * src[K - 2];
  dst[K - 1] = gain[K / 2 - 1] * src[K - 1];
}

// Far-end average power and its regularised reciprocal, shared by the microphones.
void FarEndAverage(tagEC_Neon* st) {
  const int S = st->slots;
  if (st->step == 1) {
    // Starts the average from the first measured power instead of climbing from zero.
    for (int s = 0; s < S; ++s) st->Pi[s] = st->Xp[s] + 1.0f;
  }
  // With N = 512 this adds 2621440 to each slot, which bounds the step sizes when the reference is
  // nearly silent.
  const float n2 = 10.0f * static_cast<float>(st->N) * static_cast<float>(st->N);
  for (int s = 0; s < S; ++s) {
    st->Pi[s] += 1.0f + st->ss * (st->Xp[s] - st->Pi[s]);
    st->Pi10[s] = st->Pi[s] + n2;
    st->Pi10inv[s] = 1.0f / st->Pi10[s];
  }
}

// The residual and echo estimate of the path that left less energy, de-emphasised into the output rows.
void DeEmphasisedOutput(tagEC_Neon* st, int m, float* oe, float* oy) {
  const int hop = st->hop;
  // Chosen for each microphone separately, unlike the joint decision in TwoPathDecision; a tie
  // goes to the background.
  const bool fore = st->Fm[m] < st->Bm[m];
  const float* u = (fore ? st->fres : st->bres).data() + m * hop;
  const float* z = (fore ? st->fecho : st->becho).data() + m * hop;
  float me = st->memE[m], my = st->memY[m];
  for (int k = 0; k < hop; ++k) {
    // Undoes the pre-emphasis of the input. The memory carries across hops even when the chosen
    // path changes.
    oe[k] = me = u[k] + st->preemph * me;
    oy[k] = my = z[k] + st->preemph * my;
  }
  st->memE[m] = me;
  st->memY[m] = my;
}

// Error and echo-estimate spectra of the adaptation rows, their energies and power spectra.
void ErrorAndEchoSpectra(tagEC_Neon* st, int m) {
  const int N = st->N, hop = st->hop, K = st->K, S = st->slots;
  float* e = st->e.data() + m * N;
  float* y = st->y.data() + m * N;
  // Moves the residual to the second half and zeroes the first, matching the half of the filter
  // output that is valid. The copy must come before the fill.
  std::copy(e, e + hop, e + hop);
  std::fill(e, e + hop, 0.0f);
  st->Qey[m] = mdf_inner_prod_aec2(e + hop, y + hop, hop);
  st->Qyy[m] = mdf_inner_prod_aec_Ref_Neon(y + hop, 0.0f, hop);
  st->Pin[m] = mdf_inner_prod_aec_Ref_Neon(st->d.data() + m * hop, 0.0f, hop);
  float* Em = st->E.data() + m * K;
  uxfft_fft_r2c_1d_rirrrriiiiri_float32_neon(Em, e, st->fft.get());
  std::fill(y, y + hop, 0.0f);
  float* Ym = st->out.data() + m * K;  // the filter output is free again: it holds Y now
  uxfft_fft_r2c_1d_rirrrriiiiri_float32_neon(Ym, y, st->fft.get());
  power_spectrum_aec_Neon4_ser(Em, st->Ep.data() + m * S, K);
  power_spectrum_aec_Neon4_ser(Ym, st->Yp.data() + m * S, K);
}

// Correlation of error and echo-estimate power fluctuations (bin N/4 counted once), 1 + sum over slots;
// the smoothed powers move on.
void PowerCorrelations(tagEC_Neon* st, int m, float& cey, float& cyy) {
  using namespace qel::simd;
  const int S = st->slots, dup = st->N / 4;
  float* Ep = st->Ep.data() + m * S;
  float* Yp = st->Yp.data() + m * S;
  float* Es = st->Es.data() + m * S;
  float* Ys = st->Ys.data() + m * S;
  // With N = 512 this is slot 128. Ep stays zero there for StepSizes and ClipAndWeight as well.
  Ep[dup] = Yp[dup] = Es[dup] = Ys[dup] = 0.0f;
  const F32 as = Splat(st->a_s);
  F32 vey = Zero(), vyy = Zero();
  int s = 0;
  for (; s + 4 <= S; s += 4) {
    // Deviations are taken from the averages before those move, so a sudden change counts in full.
    const F32 de = Sub(Load(Ep + s), Load(Es + s)), dy = Sub(Load(Yp + s), Load(Ys + s));
    vey = Fma(vey, de, dy);
    vyy = Fma(vyy, dy, dy);
    Store(Es + s, Fma(Load(Es + s), as, de));
    Store(Ys + s, Fma(Load(Ys + s), as, dy));
  }
  cey = 1.0f + SumLanes(vey);
  cyy = 1.0f + SumLanes(vyy);
  for (; s < S; ++s) {
    const float de = Ep[s] - Es[s], dy = Yp[s] - Ys[s];
    cey += de * dy;
    cyy += dy * dy;
    Es[s] += st->a_s * de;
    Ys[s] += st->a_s * dy;
  }
}

// Non-finite statistics zero the hop at once; a residual above the input for 50 steps resets the whole
// canceller, which then goes on from its cleared state.
void CheckDivergence(tagEC_Neon* st, int m, float* oe) {
  if (!(st->Qyy[m] >= 0.0f) || !(st->Px >= 0.0f) || !(st->Bm[m] >= 0.0f)) {  // NaN counts as negative
    // Adding 50 reaches the reset threshold from any count, while the milder case below must
    // persist.
    st->divergence[m] += 50;
    std::fill(oe, oe + st->hop, 0.0f);
  } else if (st->Fm[m] > st->Pin[m] + 10000.0f * static_cast<float>(st->N)) {
    st->divergence[m] += 1;
  } else {
    st->divergence[m] = 0;
  }
  if (st->divergence[m] >= 50) aec_echo_state_reset_Neon(st);
}

// Per-slot step sizes from the leak lambda and the residual ratio rho; the slower temporary rate until the
// microphone has adapted.
void StepSizes(tagEC_Neon* st, int m, float lambda, float rho) {
  const int S = st->slots;
  const float* Ep = st->Ep.data() + m * S;
  const float* Yp = st->Yp.data() + m * S;
  float* mu = st->mu.data() + m * S;
  // sigma grows by 0.25 per loud step, so with P = 18 it takes 73 such steps to pass 18; the leak
  // must also exceed 0.03. Once set, the flag holds until a reset.
  if (!st->adapted[m] && st->sigma[m] > static_cast<float>(st->P) &&
      lambda * st->Qyy[m] > 0.03f * st->Qyy[m]) {
    st->adapted[m] = 1;
  }
  if (st->adapted[m]) {
    for (int s = 0; s < S; ++s) {
      const float t = Ep[s] + 1e-10f, ly = lambda * Yp[s];
      const float rr = std::min(ly, 0.5f * t);
      const float eps = ly > 0.5f * t ? t : std::max(t, 1e-5f);
      // Both fractions are at most one half, so mu never exceeds 0.5 / Pi10. With ly = 200, t =
      // 1000 and rho = 0.1 it is (140 + 30) / 1000 = 0.17 over Pi10.
      mu[s] = (0.7f * rr + 0.3f * rho * eps) / (eps * st->Pi10[s]);
    }
  } else if (st->Px > 1000.0f * static_cast<float>(st->N)) {
    for (int s = 0; s < S; ++s) mu[s] = 0.25f * st->Pi10inv[s];
    st->sigma[m] += 0.25f;
  } else {
    std::fill(mu, mu + S, 0.0f);
  }
  // The same three top slots that the weight update clears in the background filter.
  mu[S - 3] = mu[S - 2] = mu[S - 1] = 0.0f;
}

// A slot above twice its running magnitude is scaled back to it (mu *= min(1, 2 S / A), A > 0); the
// weighted error spectrum for the next gradient step is mu * E.
void ClipAndWeight(tagEC_Neon* st, int m) {
  using namespace qel::simd;
  const int S = st->slots, K = st->K;
  const float* Ep = st->Ep.data() + m * S;
  float* A = st->amag.data() + m * S;
  float* Sm = st->smag.data() + m * S;
  float* mu = st->mu.data() + m * S;
  int s = 0;
  for (; s + 4 <= S; s += 4) {
    const F32 a = Sqrt(Add(Load(Ep + s), Splat(1e-10f)));
    const F32 sm = Add(Mul(Splat(0.9f), Load(Sm + s)), Mul(Splat(0.1f), a));
    Store(A + s, a);
    Store(Sm + s, sm);
    // The average already includes the current magnitude: a running 10 and a new 100 give 19, so
    // mu is scaled by 38 / 100. The factor cannot fall below 0.2.
    Store(mu + s, Mul(Load(mu + s), Min(Splat(1.0f), Div(Mul(Splat(2.0f), sm), a))));
  }
  for (; s < S; ++s) {
    A[s] = std::sqrt(Ep[s] + 1e-10f);
    Sm[s] = 0.9f * Sm[s] + 0.1f * A[s];
    mu[s] = A[s] > 2.0f * Sm[s] ? mu[s] * 2.0f * Sm[s] / A[s] : mu[s];
  }
  ScaleGrouped(st->Ew.data() + m * K, st->E.data() + m * K, mu, K);
}

void OutputAndAdaptation(tagEC_Neon* st, float* out) {
  const int M = st->M, N = st->N, hop = st->hop;
  // out holds M residual rows of N floats, M echo rows of N floats, then M leak values. Only the
  // second half of each row is written here.
  float* out_e = out;
  float* out_y = out + static_cast<std::size_t>(M) * N;
  float* leak_out = out + 2 * static_cast<std::size_t>(M) * N;
  FarEndAverage(st);
  for (int m = 0; m < M; ++m) {
    float* oe = out_e + static_cast<std::size_t>(m) * N + hop;
    DeEmphasisedOutput(st, m, oe, out_y + static_cast<std::size_t>(m) * N + hop);
    ErrorAndEchoSpectra(st, m);
    float cey, cyy;
    PowerCorrelations(st, m, cey, cyy);
    CheckDivergence(st, m, oe);

    // Leak: how much of the echo estimate's power variation the error shares.
    const float Bm = std::max(st->Bm[m], 100.0f * static_cast<float>(N));
    // The rate grows with echo energy up to beta_max, reached when Qyy is a quarter of Bm; without
    // an echo estimate the averages stand still.
    const float alpha = std::min(st->beta0 * st->Qyy[m], st->beta_max * Bm) / Bm;
    st->Cey[m] = (1.0f - alpha) * st->Cey[m] + alpha * cey;
    st->Cyy[m] = std::max((1.0f - alpha) * st->Cyy[m] + alpha * cyy, 1.0f);
    // Keeps the leak between 0.005 and 1; Cyy is bounded first because both limits depend on it.
    st->Cey[m] = std::min(std::max(st->Cey[m], 0.005f * st->Cyy[m]), st->Cyy[m]);
    const float lambda = st->Cey[m] / st->Cyy[m];
    st->leak[m] = lambda;

    // Residual-to-error ratio.
    const float qey = st->Qey[m], qyy = st->Qyy[m];
    // Energy of the part of the error that lies along the echo estimate; the 64 avoids division by
    // zero.
    const float q = qey * qey / (qyy + 64.0f);
    const float g = static_cast<float>(1.5 * lambda * qyy + 0.00012207 * st->Px);
    // Capped at half the residual energy, so the ratio passed to StepSizes is at most 0.5. For Bm
    // = 1000000, q = 200000 and g = 100000 it is 0.2.
    const float r = std::min(q > Bm ? Bm : std::max(g, q), 0.5f * Bm);

    StepSizes(st, m, lambda, r / Bm);
    ClipAndWeight(st, m);
    leak_out[m] = lambda;
  }
}

}  // namespace

}  // namespace qel::front
