/*
 * Collects frame covariances into a noise and a speech window and turns the two into beamformer
 * weights. A frame goes through Update or UpdateWithCovariance into one window's open block; after
 * 60 frames of that kind CloseBlock moves the block into the ring and rebuilds the window total.
 * RefreshWeights walks a cursor over the bins, and RefreshBin solves one bin from the totals. The
 * owner must also call CountUpdate between refreshes: once both windows have data, a refresh made
 * while updates_ is a multiple of 60 sends the cursor back to the first bin.
 */
#include "front/beam/gevd.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "common/simd.h"

namespace qel::front {

void PowerSpectrum(const float* re, const float* im, float* out, int n) {
  using namespace qel::simd;
  ForLanes(
      n,
      [&]<class V>(int k) {
        const V r = LoadAs<V>(re + k), i = LoadAs<V>(im + k);
        Store(out + k, Add(Mul(r, r), Mul(i, i)));
      },
      [&](int k) { out[k] = re[k] * re[k] + im[k] * im[k]; });
}

void Inser_sort(float* values, std::int16_t* indices, int n) {
  // Positions are stored in 16 bits, so n must not exceed 32768.
  for (int i = 0; i < n; ++i) indices[i] = static_cast<std::int16_t>(i);
  for (int i = 1; i < n; ++i) {
    const float v = values[i];
    const std::int16_t idx = indices[i];
    int j = i - 1;
    // The strict comparison stops at equal values, which keeps their order. Values 3, 1, 2 become
    // 1, 2, 3 with indices 1, 2, 0.
    for (; j >= 0 && values[j] > v; --j) {
      values[j + 1] = values[j];
      indices[j + 1] = indices[j];
    }
    values[j + 1] = v;
    indices[j + 1] = idx;
  }
}

void vec_add(float* a, const float* b, int n) {
  using namespace qel::simd;
  ForLanes(
      n, [&]<class V>(int k) { Store(a + k, Add(LoadAs<V>(a + k), LoadAs<V>(b + k))); },
      [&](int k) { a[k] += b[k]; });
}

void vec_sub(const float* a, const float* b, int n, float* c) {
  using namespace qel::simd;
  ForLanes(
      n, [&]<class V>(int k) { Store(c + k, Sub(LoadAs<V>(a + k), LoadAs<V>(b + k))); },
      [&](int k) { c[k] = a[k] - b[k]; });
}

void vec_scale(float* dst, const float* src, float x, int n) {
  using namespace qel::simd;
  ForLanes(
      n, [&]<class V>(int k) { Store(dst + k, Mul(LoadAs<V>(src + k), SplatAs<V>(x))); },
      [&](int k) { dst[k] = src[k] * x; });
}

void mat_resum_r(float* dst, const float* packed, int M) {
  // e runs through the packed upper triangle in storage order; for M = 3, packed[4] is entry (1,
  // 2) and lands in dst[5] and dst[7].
  for (int j = 0, e = 0; j < M; ++j)
    for (int l = j; l < M; ++l, ++e) dst[j * M + l] = dst[l * M + j] = packed[e];
}

void mat_resum_i(float* dst, const float* packed, int M) {
  for (int j = 0, e = 0; j < M; ++j) {
    dst[j * M + j] = 0.0f;
    for (int l = j + 1; l < M; ++l, ++e) {
      dst[j * M + l] = packed[e];
      dst[l * M + j] = -packed[e];
    }
  }
}

void ux_mat_inv_opt(const float* a_re, const float* a_im, float* out_re, float* out_im, float* work_re,
                    float* work_im, int M) {
  const int W = 2 * M;
  auto at = [&](int r, int c) { return std::complex<float>(work_re[r * W + c], work_im[r * W + c]); };
  auto set = [&](int r, int c, std::complex<float> v) {
    work_re[r * W + c] = v.real();
    work_im[r * W + c] = v.imag();
  };
  // Regularised division: multiply by conj(p) / (|p|^2 + 1e-10), the reciprocal in double.
  auto inverse = [](std::complex<float> p) {
    // The small term turns a zero pivot into 0 rather than infinity; double keeps it from
    // vanishing next to a |p|^2 near 1.
    const double r = 1.0 / (static_cast<double>(std::norm(p)) + 1e-10);
    return std::complex<float>(static_cast<float>(p.real() * r), static_cast<float>(-p.imag() * r));
  };
  for (int r = 0; r < M; ++r) {
    // Loads the transpose beside the identity. Row operations then build (A^T)^-1 on the right,
    // and the final loop reads that transposed to give A^-1.
    for (int c = 0; c < M; ++c) {
      set(r, c, {a_re[c * M + r], a_im[c * M + r]});
      set(r, M + c, {r == c ? 1.0f : 0.0f, 0.0f});
    }
  }
  for (int i = 0; i < M; ++i) {
    // A weak pivot is strengthened by adding a lower row, over both halves so that the inverse
    // stays valid. The first row with a usable entry is taken, else the last; in the last column
    // there is no lower row and the pivot stays as it is.
    if (std::norm(at(i, i)) < 1e-6f) {
      int donor = M - 1;
      for (int r = i + 1; r < M; ++r) {
        if (std::norm(at(r, i)) > 1e-6f) {
          donor = r;
          break;
        }
      }
      if (donor != i)
        for (int c = 0; c < W; ++c) set(i, c, at(i, c) + at(donor, c));
    }
    const std::complex<float> inv = inverse(at(i, i));
    for (int c = i; c < W; ++c) set(i, c, at(i, c) * inv);
    for (int r = i + 1; r < M; ++r) {
      const std::complex<float> f = at(r, i);
      for (int c = i; c < W; ++c) set(r, c, at(r, c) - f * at(i, c));
    }
  }
  // Clears the entries above the diagonal. The pivots are divided out again here and in the output
  // loop because the regularised scaling leaves them just short of 1: |p|^2 = 1e-6 gives 0.9999.
  for (int i = M - 1; i > 0; --i) {
    const std::complex<float> inv = inverse(at(i, i));
    for (int r = 0; r < i; ++r) {
      const std::complex<float> f = at(r, i) * inv;
      for (int c = i; c < W; ++c) set(r, c, at(r, c) - f * at(i, c));
    }
  }
  for (int r = 0; r < M; ++r) {
    for (int c = 0; c < M; ++c) {
      const std::complex<float> v = at(c, M + r) * inverse(at(c, c));
      out_re[r * M + c] = v.real();
      out_im[r * M + c] = v.imag();
    }
  }
}

void PackedCovariance(const float* re, const float* im, int M, int K, float* out) {
  using namespace qel::simd;
  constexpr int kFirstBin = Gevd_V1::kFirstBin;
  const int P = M * (M + 1) / 2;
  const int n = K - kFirstBin;
  // e counts the real parts from 0 and q the imaginary parts from P, stepping only off the
  // diagonal. For M = 3, P is 6 and pair (1, 2) goes to rows 4 and 8. Bins below kFirstBin are not
  // written.
  for (int j = 0, e = 0, q = P; j < M; ++j) {
    const float* rj = re + j * K + kFirstBin;
    const float* ij = im + j * K + kFirstBin;
    for (int l = j; l < M; ++l, ++e) {
      const float* rl = re + l * K + kFirstBin;
      const float* il = im + l * K + kFirstBin;
      float* cr = &out[static_cast<std::size_t>(e) * K + kFirstBin];
      float* ci = l > j ? &out[static_cast<std::size_t>(q++) * K + kFirstBin] : nullptr;
      ForLanes(
          n,
          [&]<class V>(int k) {
            const V a = LoadAs<V>(rj + k), b = LoadAs<V>(ij + k), c = LoadAs<V>(rl + k),
                    d = LoadAs<V>(il + k);
            Store(cr + k, Fma(Mul(a, c), b, d));
            if (ci) Store(ci + k, Fms(Mul(a, d), b, c));
          },
          [&](int k) {
            cr[k] = rj[k] * rl[k] + ij[k] * il[k];
            if (ci) ci[k] = rj[k] * il[k] - ij[k] * rl[k];
          });
    }
  }
}

Gevd_V1::Gevd_V1(int mics, int classes, int bins, int mode)
    : M_(mics),
      K_(bins),
      P_(mics * (mics + 1) / 2),
      Q_(mics * (mics - 1) / 2),
      classes_(classes),
      reference_(classes == 1 && mode != -1 ? 2 : 0),
      weights_(static_cast<std::size_t>(mics) * bins) {
  const std::size_t entries = static_cast<std::size_t>(P_ + Q_) * K_;
  for (Window* w : {&noise_, &speech_}) {
    w->block.assign(entries, 0.0f);
    w->total.assign(entries, 0.0f);
    w->ring.assign(entries * kWindowBlocks, 0.0f);
    w->ring_frames.assign(kWindowBlocks, 0);
  }
  // The noise window gets no mask accumulators; CloseBlock tells the two windows apart by the
  // empty mask_block.
  speech_.mask_block.assign(K_, 0.0f);
  speech_.mask_total.assign(K_, 0.0f);
  speech_.mask_ring.assign(static_cast<std::size_t>(K_) * kWindowBlocks, 0.0f);
  Reset();
}

void Gevd_V1::Reset() {
  for (Window* w : {&noise_, &speech_}) {
    for (auto* a : {&w->block, &w->total, &w->ring, &w->mask_block, &w->mask_total, &w->mask_ring})
      std::fill(a->begin(), a->end(), 0.0f);
    std::fill(w->ring_frames.begin(), w->ring_frames.end(), 0);
    w->block_frames = w->total_frames = w->stored = w->position = 0;
  }
  updates_ = noise_total_ = speech_total_ = 0;
  cursor_ = kFirstBin;
  sweeps_ = 0;
  sweeping_ = ready_ = false;
  std::fill(weights_.re.begin(), weights_.re.end(), 1.0f / static_cast<float>(M_));
  std::fill(weights_.im.begin(), weights_.im.end(), 0.0f);
}

void Gevd_V1::Update(const float* re, const float* im, const float* mask, int flag) {
  // Sized on first use: trackers that share one frame's covariance never need their own.
  instant_.resize(static_cast<std::size_t>(M_) * M_ * K_);
  PackedCovariance(re, im, M_, K_, instant_.data());
  UpdateWithCovariance(instant_.data(), mask, flag);
}

void Gevd_V1::UpdateWithCovariance(const float* instant, const float* mask, int flag) {
  using namespace qel::simd;
  int loud = 0;
  // Without the flag, a frame counts as speech when more than a fifth of its bins exceed 0.15;
  // with 513 bins that takes 103.
  for (int k = 0; k < K_; ++k) loud += mask[k] > 0.15f;
  const bool speech = flag == 1 || static_cast<float>(loud) > 0.2f * static_cast<float>(K_);
  const int n = K_ - kFirstBin;
  const int entries = P_ + Q_;
  // Noise enters unweighted and is later divided by its frame count, whereas speech is weighted by
  // the mask per bin and divided by the mask sum.
  if (!speech) {
    for (int e = 0; e < entries; ++e)
      vec_add(&noise_.block[static_cast<std::size_t>(e) * K_ + kFirstBin],
              &instant[static_cast<std::size_t>(e) * K_ + kFirstBin], n);
    ++noise_total_;
    ++noise_.block_frames;
    if (noise_total_ % kBlockFrames == 0) CloseBlock(noise_);
    return;
  }
  for (int e = 0; e < entries; ++e) {
    float* acc = &speech_.block[static_cast<std::size_t>(e) * K_ + kFirstBin];
    const float* c = &instant[static_cast<std::size_t>(e) * K_ + kFirstBin];
    const float* m = mask + kFirstBin;
    ForLanes(
        n,
        [&]<class V>(int k) { Store(acc + k, Fma(LoadAs<V>(acc + k), LoadAs<V>(c + k), LoadAs<V>(m + k))); },
        [&](int k) { acc[k] += c[k] * m[k]; });
  }
  vec_add(&speech_.mask_block[kFirstBin], mask + kFirstBin, n);
  ++speech_total_;
  ++speech_.block_frames;
  if (speech_total_ % kBlockFrames == 0) CloseBlock(speech_);
}

// Stores the finished block in the ring's oldest slot and sums the window afresh from the ring, so
// that no residue of blocks that left the window survives in float totals.
void Gevd_V1::CloseBlock(Window& w) {
  const std::size_t size = w.block.size();
  std::copy(w.block.begin(), w.block.end(), w.ring.begin() + static_cast<std::ptrdiff_t>(w.position * size));
  w.ring_frames[w.position] = w.block_frames;
  std::fill(w.block.begin(), w.block.end(), 0.0f);
  w.block_frames = 0;
  const bool has_mask = !w.mask_block.empty();
  if (has_mask) {
    std::copy(w.mask_block.begin(), w.mask_block.end(),
              w.mask_ring.begin() + static_cast<std::ptrdiff_t>(w.position) * K_);
    std::fill(w.mask_block.begin(), w.mask_block.end(), 0.0f);
  }
  // Slots fill from 0 upwards until the ring is full, so the first `stored` slots are the valid
  // ones in the loop below; the 21st block then replaces slot 0.
  w.position = (w.position + 1) % kWindowBlocks;
  w.stored = std::min(w.stored + 1, kWindowBlocks);
  std::fill(w.total.begin(), w.total.end(), 0.0f);
  w.total_frames = 0;
  if (has_mask) std::fill(w.mask_total.begin(), w.mask_total.end(), 0.0f);
  for (int s = 0; s < w.stored; ++s) {
    vec_add(w.total.data(), &w.ring[s * size], static_cast<int>(size));
    w.total_frames += w.ring_frames[s];
    if (has_mask) vec_add(w.mask_total.data(), &w.mask_ring[static_cast<std::size_t>(s) * K_], K_);
  }
}

void Gevd_V1::RefreshWeights() {
  // A sweep starts once both windows hold a closed block. With 513 bins it takes 51 calls of ten
  // bins, so it ends before the next multiple of 60 restarts the cursor.
  if (updates_ % kBlockFrames == 0 && noise_total_ >= kBlockFrames && speech_total_ >= kBlockFrames) {
    cursor_ = kFirstBin;
    sweeping_ = true;
  }
  if (!sweeping_) return;
  const int end = std::min(cursor_ + kBinsPerRefresh, K_);
  for (int k = cursor_; k < end; ++k) RefreshBin(k);
  cursor_ = end;
  if (cursor_ >= K_) {
    sweeping_ = false;
    // Stays set until Reset. Later sweeps overwrite the weights in place, so during a sweep bins
    // of the new and the previous solution coexist.
    ready_ = true;
    ++sweeps_;
  }
}

namespace {
// Complex product without the library's infinity and NaN recovery (which costs a call per product).
inline std::complex<double> Mul(std::complex<double> a, std::complex<double> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
}  // namespace

void Gevd_V1::RefreshBin(int k) {
  using C = std::complex<double>;
  // The stack matrices hold at most 8 microphones, so M_ must not exceed kMax.
  constexpr int kMax = 8;
  const int M = M_;
  // Conventional orientation Phi[j][l] = sum x_j conj(x_l): the conjugate of the stored entries.
  float nr[kMax * kMax], ni[kMax * kMax], sr[kMax * kMax], si[kMax * kMax];
  float packed_r[kMax * (kMax + 1) / 2], packed_i[kMax * (kMax - 1) / 2];
  auto expand = [&](const Window& w, double scale, float* out_r, float* out_i) {
    for (int e = 0; e < P_; ++e) packed_r[e] = w.total[static_cast<std::size_t>(e) * K_ + k];
    for (int e = 0; e < Q_; ++e) packed_i[e] = -w.total[static_cast<std::size_t>(P_ + e) * K_ + k];
    mat_resum_r(out_r, packed_r, M);
    mat_resum_i(out_i, packed_i, M);
    for (int i = 0; i < M * M; ++i) {
      out_r[i] = static_cast<float>(out_r[i] * scale);
      out_i[i] = static_cast<float>(out_i[i] * scale);
    }
  };
  expand(noise_, 1.0 / (noise_.total_frames + 1e-10), nr, ni);
  // A bin whose mask stayed at zero gets a zero speech matrix here instead of a division by zero;
  // the eigenvector step then ends with all entries equal.
  expand(speech_, 1.0 / (speech_.mask_total[k] + 1e-10), sr, si);
  float trace = 0.0f;
  for (int i = 0; i < M; ++i) trace += nr[i * M + i];
  // Loading of 0.1 % of the trace keeps the noise matrix invertible when few frames or correlated
  // microphones make it near singular; the floor covers a silent window.
  const float loading = std::max(0.001f * trace, 1e-10f);
  for (int i = 0; i < M; ++i) nr[i * M + i] += loading;

  float inv_r[kMax * kMax], inv_i[kMax * kMax], work_r[2 * kMax * kMax], work_i[2 * kMax * kMax];
  ux_mat_inv_opt(nr, ni, inv_r, inv_i, work_r, work_i, M);
  // b becomes Phi_n^-1 Phi_s, whose principal eigenvector maximises the speech-to-noise ratio.
  // phi_n keeps the loaded noise matrix for the scaling at the end.
  C phi_n[kMax][kMax], b[kMax][kMax];
  for (int i = 0; i < M; ++i) {
    for (int j = 0; j < M; ++j) {
      phi_n[i][j] = C(nr[i * M + j], ni[i * M + j]);
      C acc = 0;
      for (int l = 0; l < M; ++l)
        acc += Mul(C(inv_r[i * M + l], inv_i[i * M + l]), C(sr[l * M + j], si[l * M + j]));
      b[i][j] = acc;
    }
  }
  auto apply = [&](const C(&m)[kMax][kMax], const C* x, C* y) {
    for (int i = 0; i < M; ++i) {
      C acc = 0;
      for (int j = 0; j < M; ++j) acc += Mul(m[i][j], x[j]);
      y[i] = acc;
    }
  };
  // The entry of largest magnitude, the first of equals. Squared magnitudes rank the entries as their
  // magnitudes do and cost no library call.
  auto largest = [&](const C* x) {
    int best = 0;
    double best_norm = std::norm(x[0]);
    for (int i = 1; i < M; ++i) {
      const double a = std::norm(x[i]);
      if (a > best_norm) best = i, best_norm = a;
    }
    return x[best];
  };
  // Power iteration; e is the previous iterate, so its largest entry is the one found the step before.
  C e[kMax], v[kMax], n[kMax];
  for (int i = 0; i < M; ++i) e[i] = 1.0;
  apply(b, e, v);
  C largest_e = largest(e), largest_v = largest(v);
  for (int test = 1; test <= 30; ++test) {
    // The iterate is scaled to a largest entry near 1, so the largest entry of the product
    // approaches the eigenvalue; its change decides when to stop.
    if (std::norm(largest_e - largest_v) < 1e-8 || test == 30) break;  // |change| below 1e-4
    const C scale = largest_v + 1e-6;
    for (int i = 0; i < M; ++i) {
      e[i] = v[i];
      n[i] = e[i] / scale;
    }
    largest_e = largest_v;
    apply(b, n, v);
    largest_v = largest(v);
  }
  C w[kMax], a[kMax];
  const C top = largest_v + 1e-6;
  for (int i = 0; i < M; ++i) w[i] = v[i] / top + 1e-6;
  // A copy, since the loop's first step sets w[0] itself to 1.
  const C w0 = w[0];
  for (int i = 0; i < M; ++i) w[i] /= w0;
  // At a generalised eigenvector Phi_n w is proportional to Phi_s w, so for a single source a
  // points along its transfer function; dividing by a[reference_] makes it relative to that
  // microphone.
  apply(phi_n, w, a);
  const C ar = a[reference_];
  const double ar2 = std::norm(ar) + 1e-10;
  double a_norm = 0;
  C d = 1e-10, s = 0;
  for (int i = 0; i < M; ++i) {
    a_norm += std::norm(a[i]);
    d += Mul(std::conj(w[i]), a[i]);
    s += Mul(std::conj(w[i]), Mul(a[i], std::conj(ar)) / ar2);
  }
  // sqrt(|a|^2 / M) / (w^H Phi_n w) sets the level independently of the eigenvector's scale. The
  // factor s / |s| turns the phase so that the response to the source, relative to the reference
  // microphone, is real and positive.
  const C gain = std::sqrt(a_norm / M) / d * (s / (std::abs(s) + 1e-10));
  for (int i = 0; i < M; ++i) {
    C value = Mul(gain, w[i]);
    if (!std::isfinite(value.real()) || !std::isfinite(value.imag())) value = 1.0 / M;  // keep the bin usable
    weights_.re[static_cast<std::size_t>(i) * K_ + k] = static_cast<float>(value.real());
    weights_.im[static_cast<std::size_t>(i) * K_ + k] = static_cast<float>(value.imag());
  }
}

}  // namespace qel::front
