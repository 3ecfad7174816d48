/*
 * Designs the weights of six fixed beams for a microphone ring and applies weight tables to
 * spectra. For each bin from 3 up, the design finds a diagonal loading, solves for beam 0 and
 * rotates the result over the microphones to get the other beams. FixBeam knows nothing of that
 * design: it borrows whatever tables Initialization is given, so they must outlive it, and DoFix
 * writes into arrays that Initialization sized.
 */
#include "front/beam/fix_beam.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>

#include "common/simd.h"

namespace qel::front {
namespace {

constexpr double kRadius = 0.035;    // m
constexpr double kSoundSpeed = 340;  // m/s
constexpr int kFirstBin = 3;         // bins below are zero
constexpr int kLastHeldBin = 135;    // white-noise gain held at 1 up to here; its loading is kept above

using Complex = std::complex<double>;
using Weights = std::array<Complex, kVivaraMics>;

// Solves A x = b for a real symmetric positive definite A (Gaussian elimination).
Weights Solve(std::array<std::array<double, kVivaraMics>, kVivaraMics> a, Weights b) {
  constexpr int M = kVivaraMics;
  for (int i = 0; i < M; ++i) {
    for (int r = i + 1; r < M; ++r) {
      // No row exchange is needed: elimination on a positive definite matrix keeps the pivots
      // a[i][i] positive.
      const double f = a[r][i] / a[i][i];
      for (int c = i; c < M; ++c) a[r][c] -= f * a[i][c];
      b[r] -= f * b[i];
    }
  }
  for (int i = M - 1; i >= 0; --i) {
    for (int c = i + 1; c < M; ++c) b[i] -= a[i][c] * b[c];
    b[i] /= a[i][i];
  }
  return b;
}

// Beam 0 at bin k with diagonal loading mu: w = (G + mu I)^-1 d / (d^H (G + mu I)^-1 d), G the coherence
// of a diffuse field, d the steering vector towards azimuth 0.
Weights Beam0(int k, double mu) {
  const double omega = 2.0 * std::numbers::pi * k * 16000.0 / 1024.0;
  std::array<std::array<double, kVivaraMics>, kVivaraMics> g{};
  Weights d{};
  for (int i = 0; i < kVivaraMics; ++i) {
    const double ai = std::numbers::pi / 3.0 * i;
    // The microphone facing the source hears the wave first, hence the positive phase there; the
    // opposite one (i = 3) gets the negative.
    d[i] = std::polar(1.0, omega * kRadius / kSoundSpeed * std::cos(ai));
    for (int j = 0; j < kVivaraMics; ++j) {
      const double aj = std::numbers::pi / 3.0 * j;
      const double dist = kRadius * std::hypot(std::cos(ai) - std::cos(aj), std::sin(ai) - std::sin(aj));
      const double x = omega * dist / kSoundSpeed;
      g[i][j] = (x < 1e-12 ? 1.0 : std::sin(x) / x) + (i == j ? mu : 0.0);
    }
  }
  Weights w = Solve(g, d);
  Complex norm = 0;
  // Dividing by d^H w gives unit response towards azimuth 0, which WhiteNoiseGain relies on.
  for (int i = 0; i < kVivaraMics; ++i) norm += std::conj(d[i]) * w[i];
  for (auto& v : w) v /= norm;
  return w;
}

// Assumes unit response in the look direction. Equal magnitudes of 1/6 sum to 6/36, a gain of 6,
// the most six microphones can give.
double WhiteNoiseGain(const Weights& w) {
  double s = 0;
  for (const auto& v : w) s += std::norm(v);
  return 1.0 / s;
}

// Loading that brings the white-noise gain of bin k to 1 (it rises with mu), by bisection on log mu.
double HoldingLoad(int k) {
  // Bracket of 15 decades, 1e-12 to 1e3. The gain is below 1 at lo and at least 1 at hi, so
  // returning hi ends on the side that meets the target; if the smallest loading suffices, the
  // search is skipped.
  double lo = -12.0, hi = 3.0;
  if (WhiteNoiseGain(Beam0(k, std::pow(10.0, lo))) >= 1.0) return std::pow(10.0, lo);
  for (int i = 0; i < 60; ++i) {
    const double mid = 0.5 * (lo + hi);
    (WhiteNoiseGain(Beam0(k, std::pow(10.0, mid))) < 1.0 ? lo : hi) = mid;
  }
  return std::pow(10.0, hi);
}

struct Tables {
  std::vector<float> re, im;
  // im takes its size from re, so re must stay declared first.
  Tables() : re(kVivaraBeams * kVivaraMics * kVivaraBins, 0.0f), im(re.size(), 0.0f) {
    const double held = HoldingLoad(kLastHeldBin);
    for (int k = kFirstBin; k < kVivaraBins; ++k) {
      const Weights w = Beam0(k, k <= kLastHeldBin ? HoldingLoad(k) : held);
      // Beam b is beam 0 turned by b microphones.
      for (int b = 0; b < kVivaraBeams; ++b) {
        for (int m = 0; m < kVivaraMics; ++m) {
          // Adding kVivaraMics keeps the index non-negative: beam 1 gives microphone 1 w[0] and
          // microphone 0 w[5].
          const Complex v = w[(m - b + kVivaraMics) % kVivaraMics];
          re[(b * kVivaraMics + m) * kVivaraBins + k] = static_cast<float>(v.real());
          im[(b * kVivaraMics + m) * kVivaraBins + k] = static_cast<float>(v.imag());
        }
      }
    }
  }
};
const Tables& VivaraTables() {
  static const Tables tables;
  return tables;
}

}  // namespace

const float* WeightR_Vivara6() { return VivaraTables().re.data(); }
const float* WeightI_Vivara6() { return VivaraTables().im.data(); }

void FixBeam::Initialization(int mics, int bins, int beams, const float* weight_re, const float* weight_im) {
  mics_ = mics;
  bins_ = bins;
  beams_ = beams;
  stride_ = bins;
  weight_re_ = weight_re;
  weight_im_ = weight_im;
  out_re_.assign(static_cast<std::size_t>(beams) * bins, 0.0f);
  out_im_.assign(out_re_.size(), 0.0f);
}

void FixBeam::UnInitialization() {
  // Swapping with an empty vector frees the storage, which clear() would keep; pointers handed out
  // by DoFix dangle afterwards.
  std::vector<float>().swap(out_re_);
  std::vector<float>().swap(out_im_);
}

void FixBeam::DoFix(FixBeamIO& io) {
  using namespace qel::simd;
  io.out_re = out_re_.data();
  io.out_im = out_im_.data();
  for (int b = 0; b < beams_; ++b) {
    float* yr = &out_re_[static_cast<std::size_t>(b) * bins_];
    float* yi = &out_im_[static_cast<std::size_t>(b) * bins_];
    std::fill(yr, yr + bins_, 0.0f);
    std::fill(yi, yi + bins_, 0.0f);
    for (int m = 0; m < mics_; ++m) {
      // Weight rows are stride_ apart while spectrum rows are bins_ apart, so tables with longer
      // rows than the spectra can be used.
      const float* wr = weight_re_ + static_cast<std::size_t>(b * mics_ + m) * stride_;
      const float* wi = weight_im_ + static_cast<std::size_t>(b * mics_ + m) * stride_;
      const float* xr = io.in_re + static_cast<std::size_t>(m) * bins_;
      const float* xi = io.in_im + static_cast<std::size_t>(m) * bins_;
      ForLanes(
          bins_,
          [&]<class V>(int k) {
            const V a = LoadAs<V>(wr + k), c = LoadAs<V>(wi + k), r = LoadAs<V>(xr + k),
                    i = LoadAs<V>(xi + k);
            Store(yr + k, Fma(Fma(LoadAs<V>(yr + k), a, r), c, i));
            Store(yi + k, Fms(Fma(LoadAs<V>(yi + k), a, i), c, r));
          },
          [&](int k) {
            yr[k] += wr[k] * xr[k] + wi[k] * xi[k];
            yi[k] += wr[k] * xi[k] - wi[k] * xr[k];
          });
    }
  }
}

}  // namespace qel::front
