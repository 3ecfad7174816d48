#include "tools/native/room_sim.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>

namespace qel::room {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kFade = 0.005;        // s over which the images hand over to the tail
constexpr double kLevelWindow = 0.03;  // s of image energy that sets the tail's level
constexpr int kMixStep = 8;            // frequency bins that share one coherence matrix
constexpr double kLowCut = 50.0;       // Hz: the high-pass that takes out the images' mean

double Distance(const Point& a, const Point& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

// Hann-windowed sinc of `taps` taps centred between taps/2 - 1 and taps/2, at tap t for a delay whose
// fractional part is `frac`.
double WindowedSinc(int t, double frac, int taps) {
  const double x = t - (taps / 2 - 1) - frac;
  if (std::abs(x) >= taps / 2.0) return 0.0;
  const double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(kPi * x) / (kPi * x);
  return sinc * 0.5 * (1.0 + std::cos(2.0 * kPi * x / taps));
}

// The direct path gets an exact 64-tap kernel; reflections a table of 16-tap kernels, the fraction
// quantised to 1/1024 sample.
void AddExact(float* h, std::size_t n, double delay, double amplitude) {
  constexpr int kTaps = 64;
  const double whole = std::floor(delay);
  const long first = static_cast<long>(whole) - (kTaps / 2 - 1);
  for (int t = 0; t < kTaps; ++t) {
    const long i = first + t;
    if (i >= 0 && i < static_cast<long>(n))
      h[i] += static_cast<float>(amplitude * WindowedSinc(t, delay - whole, kTaps));
  }
}

class Kernels {
 public:
  static constexpr int kTaps = 16;
  static constexpr int kSteps = 1024;
  Kernels() : table_((kSteps + 1) * kTaps) {
    for (int s = 0; s <= kSteps; ++s)
      for (int t = 0; t < kTaps; ++t) table_[s * kTaps + t] = WindowedSinc(t, double(s) / kSteps, kTaps);
  }
  void Add(float* h, std::size_t n, double delay, double amplitude) const {
    const double whole = std::floor(delay);
    const int step = static_cast<int>(std::lround((delay - whole) * kSteps));
    const long first = static_cast<long>(whole) - (kTaps / 2 - 1);
    const double* k = &table_[step * kTaps];
    for (int t = 0; t < kTaps; ++t) {
      const long i = first + t;
      if (i >= 0 && i < static_cast<long>(n)) h[i] += static_cast<float>(amplitude * k[t]);
    }
  }

 private:
  std::vector<double> table_;
};

// Calls visit(image, factor) for every image of `source` (itself included, as the first call) within
// `reach` metres of `centre`; factor is the product of the reflection coefficients on its path.
template <typename Visit>
void ForEachImage(const Point& size, const std::array<double, 6>& beta, const Point& source,
                  const Point& centre, double reach, Visit&& visit) {
  struct Coordinate {
    double x, factor;
  };
  std::array<std::vector<Coordinate>, 3> axis;
  for (int a = 0; a < 3; ++a) {
    const int order = static_cast<int>(std::ceil(reach / (2.0 * size[a]))) + 1;
    axis[a].push_back({source[a], 1.0});
    for (int n = -order; n <= order; ++n) {
      for (int q = 0; q < 2; ++q) {
        if (n == 0 && q == 0) continue;
        const double x = (1 - 2 * q) * source[a] + 2.0 * n * size[a];
        if (std::abs(x - centre[a]) > reach) continue;
        const double f = std::pow(beta[2 * a], std::abs(n - q)) * std::pow(beta[2 * a + 1], std::abs(n));
        if (f > 0.0) axis[a].push_back({x, f});
      }
    }
  }
  const double r2 = reach * reach;
  for (const auto& ex : axis[0]) {
    const double dx2 = (ex.x - centre[0]) * (ex.x - centre[0]);
    if (dx2 > r2) continue;
    for (const auto& ey : axis[1]) {
      const double dxy2 = dx2 + (ey.x - centre[1]) * (ey.x - centre[1]);
      if (dxy2 > r2) continue;
      for (const auto& ez : axis[2]) {
        if (dxy2 + (ez.x - centre[2]) * (ez.x - centre[2]) > r2) continue;
        visit(Point{ex.x, ey.x, ez.x}, ex.factor * ey.factor * ez.factor);
      }
    }
  }
}

// Reverberation time that Schroeder's backward integration gives for a probe source and receiver in the
// room as Responses renders it: the image energy in 1 ms bins up to `tail_start`, then a tail at the
// level of its last 30 ms decaying in `rt60`; the fitted slope from -5 to -35 dB, extrapolated to -60 dB.
double SchroederTime(const Point& size, const std::array<double, 6>& beta, double sound_speed, double rt60,
                     double tail_start) {
  const Point source{0.31 * size[0], 0.43 * size[1], 0.47 * size[2]};
  const Point receiver{0.67 * size[0], 0.58 * size[1], 0.52 * size[2]};
  constexpr double kBin = 0.001;
  const std::size_t images = static_cast<std::size_t>(tail_start / kBin);
  std::vector<double> bins(images + static_cast<std::size_t>(1.5 * rt60 / kBin), 0.0);
  ForEachImage(size, beta, source, receiver, tail_start * sound_speed, [&](const Point& image, double f) {
    const double d = Distance(image, receiver);
    const auto i = static_cast<std::size_t>(d / sound_speed / kBin);
    if (i < images) bins[i] += f * f / (d * d);
  });
  const std::size_t window = static_cast<std::size_t>(kLevelWindow / kBin);
  double level = 0.0;
  for (std::size_t i = images - window; i < images; ++i) level += bins[i] / double(window);
  const double centre = (double(images) - 0.5 * double(window)) * kBin;
  for (std::size_t i = images; i < bins.size(); ++i)
    bins[i] = level * std::exp(-6.0 * std::log(10.0) * ((double(i) + 0.5) * kBin - centre) / rt60);
  for (std::size_t i = bins.size() - 1; i-- > 0;) bins[i] += bins[i + 1];
  double n = 0, st = 0, sy = 0, stt = 0, sty = 0;
  for (std::size_t i = 0; i < bins.size(); ++i) {
    const double y = 10.0 * std::log10(bins[i] / bins[0] + 1e-300);
    if (y > -5.0 || y < -35.0) continue;
    const double t = double(i) * kBin;
    n += 1, st += t, sy += y, stt += t * t, sty += t * y;
  }
  const double slope = (n * sty - st * sy) / (n * stt - st * st);  // dB per second
  return n > 2 && slope < 0.0 ? -60.0 / slope : rt60;
}

// Symmetric square root of the symmetric n x n matrix a (row-major), negative eigenvalues taken as 0,
// by cyclic Jacobi rotations.
std::vector<double> SquareRoot(std::vector<double> a, int n) {
  std::vector<double> v(n * n, 0.0);
  for (int i = 0; i < n; ++i) v[i * n + i] = 1.0;
  for (int sweep = 0; sweep < 30; ++sweep) {
    double off = 0.0;
    for (int p = 0; p < n; ++p)
      for (int q = p + 1; q < n; ++q) off += a[p * n + q] * a[p * n + q];
    if (off < 1e-22) break;
    for (int p = 0; p < n; ++p) {
      for (int q = p + 1; q < n; ++q) {
        if (std::abs(a[p * n + q]) < 1e-300) continue;
        const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * a[p * n + q]);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (int k = 0; k < n; ++k) {  // a <- a J
          const double akp = a[k * n + p], akq = a[k * n + q];
          a[k * n + p] = c * akp - s * akq;
          a[k * n + q] = s * akp + c * akq;
        }
        for (int k = 0; k < n; ++k) {  // a <- J^T a
          const double apk = a[p * n + k], aqk = a[q * n + k];
          a[p * n + k] = c * apk - s * aqk;
          a[q * n + k] = s * apk + c * aqk;
        }
        for (int k = 0; k < n; ++k) {
          const double vkp = v[k * n + p], vkq = v[k * n + q];
          v[k * n + p] = c * vkp - s * vkq;
          v[k * n + q] = s * vkp + c * vkq;
        }
      }
    }
  }
  std::vector<double> root(n * n, 0.0);
  for (int e = 0; e < n; ++e) {
    const double g = std::sqrt(std::max(0.0, a[e * n + e]));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) root[i * n + j] += v[i * n + e] * g * v[j * n + e];
  }
  return root;
}

// `count` samples of unit-variance Gaussian noise per microphone with the coherence of a diffuse field,
// sin(kd) / (kd), [mic][sample].
std::vector<std::vector<double>> DiffuseNoise(std::span<const Point> mics, std::size_t count,
                                              double sound_speed, double rate, std::mt19937_64& rng) {
  const int m = static_cast<int>(mics.size());
  std::size_t size = 1;
  while (size < count) size <<= 1;
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<std::vector<std::complex<double>>> spec(m, std::vector<std::complex<double>>(size));
  std::vector<double> gamma(m * m), root;
  std::vector<std::complex<double>> z(m);
  for (std::size_t k = 0; k <= size / 2; ++k) {
    if (k % kMixStep == 0) {
      const double wave = 2.0 * kPi * (double(k) * rate / double(size)) / sound_speed;
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) {
          const double x = wave * Distance(mics[i], mics[j]);
          gamma[i * m + j] = x < 1e-9 ? 1.0 : std::sin(x) / x;
        }
      root = SquareRoot(gamma, m);
    }
    const bool real = k == 0 || k == size / 2;
    const double sd = std::sqrt(real ? double(size) : double(size) / 2.0);
    for (auto& v : z) v = {normal(rng) * sd, real ? 0.0 : normal(rng) * sd};
    for (int i = 0; i < m; ++i) {
      std::complex<double> y = 0.0;
      for (int j = 0; j < m; ++j) y += root[i * m + j] * z[j];
      spec[i][k] = y;
      if (!real) spec[i][size - k] = std::conj(y);
    }
  }
  std::vector<std::vector<double>> out(m, std::vector<double>(count));
  for (int i = 0; i < m; ++i) {
    Fft(spec[i], true);
    for (std::size_t t = 0; t < count; ++t) out[i][t] = spec[i][t].real();
  }
  return out;
}

// Second-order Butterworth high-pass at kLowCut, in place. With walls that reflect every frequency alike
// the image sources all arrive with one sign, and their sum carries a mean that grows with the density of
// arrivals: no sound, but energy that the room's decay does not have.
void LowCut(float* h, std::size_t n, double rate) {
  const double k = std::tan(kPi * kLowCut / rate), norm = 1.0 / (1.0 + std::sqrt(2.0) * k + k * k);
  const double b0 = norm, b1 = -2.0 * norm, a1 = 2.0 * (k * k - 1.0) * norm;
  const double a2 = (1.0 - std::sqrt(2.0) * k + k * k) * norm;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = h[i], y = b0 * x + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
    x2 = x1, x1 = x, y2 = y1, y1 = y;
    h[i] = static_cast<float>(y);
  }
}

bool OnSurface(const Surface& s, double x, double y) {
  return x >= s.x0 && x <= s.x1 && y >= s.y0 && y <= s.y1;
}

// Where the straight line from a to b meets the surface's plane (a and b on opposite sides), horizontally.
bool CrossesSurface(const Surface& s, const Point& a, const Point& b) {
  const double u = (s.height - a[2]) / (b[2] - a[2]);
  return OnSurface(s, a[0] + u * (b[0] - a[0]), a[1] + u * (b[1] - a[1]));
}

}  // namespace

void Fft(std::vector<std::complex<double>>& a, bool inverse) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2.0 * kPi / double(len) * (inverse ? 1.0 : -1.0);
    for (std::size_t i = 0; i < n; i += len) {
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * std::polar(1.0, angle * double(k));
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
  if (inverse)
    for (auto& v : a) v /= double(n);
}

std::array<double, 6> WallsForRt60(const Point& size, const std::array<double, 6>& weights, double rt60,
                                   double sound_speed, double tail_start) {
  const double area[6] = {size[1] * size[2], size[1] * size[2], size[0] * size[2],
                          size[0] * size[2], size[0] * size[1], size[0] * size[1]};
  double surface = 0.0, heaviest = 0.0;
  for (int i = 0; i < 6; ++i) surface += area[i], heaviest = std::max(heaviest, weights[i]);
  const double volume = size[0] * size[1] * size[2];
  auto absorption = [&](double scale, int i) { return std::min(0.99, scale * weights[i]); };
  auto eyring = [&](double scale) {
    double a = 0.0;
    for (int i = 0; i < 6; ++i) a += area[i] * absorption(scale, i);
    return 24.0 * std::log(10.0) * volume / (sound_speed * -surface * std::log(1.0 - a / surface));
  };
  double lo = 0.0, hi = 0.99 / heaviest;
  for (int i = 0; i < 60; ++i) {
    const double mid = 0.5 * (lo + hi);
    (eyring(mid) > rt60 ? lo : hi) = mid;
  }
  std::array<double, 6> log_beta{};
  for (int i = 0; i < 6; ++i) log_beta[i] = 0.5 * std::log(1.0 - absorption(hi, i));
  for (int pass = 0; pass < 4; ++pass) {
    std::array<double, 6> beta{};
    for (int i = 0; i < 6; ++i) beta[i] = std::exp(log_beta[i]);
    const double t = SchroederTime(size, beta, sound_speed, rt60, tail_start);
    for (auto& b : log_beta) b *= t / rt60;
  }
  std::array<double, 6> beta{};
  for (int i = 0; i < 6; ++i) beta[i] = std::exp(log_beta[i]);
  return beta;
}

std::vector<float> Responses(const Geometry& room, const Point& source, std::span<const Point> mics,
                             std::size_t length, const Options& options) {
  static const Kernels kernels;
  const std::size_t m_count = mics.size();
  std::vector<float> h(m_count * length, 0.0f);
  if (m_count == 0 || length == 0) return h;
  const double c = room.sound_speed, rate = room.rate;
  const Surface& table = room.surface;
  const bool has_table = table.reflection > 0.0;
  double farthest = 0.0;
  for (const auto& mic : mics) farthest = std::max(farthest, Distance(source, mic));
  const bool tail = options.rt60 > 0.0;
  // Images up to the tail's start (never before the direct sound has passed), else to the full length.
  double end = double(length) / rate;
  if (tail) end = std::min(end, std::max(options.tail_start, farthest / c + kLevelWindow + 2.0 * kFade));
  const double reach = end * c;
  const Point& centre = mics[0];

  auto add_paths = [&](const Point& image, double factor, bool direct) {
    for (std::size_t m = 0; m < m_count; ++m) {
      const Point& mic = mics[m];
      float* out = &h[m * length];
      const double d = Distance(image, mic);
      const bool shadowed = has_table && !direct && image[2] < table.height && mic[2] > table.height &&
                            CrossesSurface(table, image, mic);
      if (d < reach && !shadowed) {
        const double amplitude = factor / (4.0 * kPi * std::max(d, 0.01));
        if (direct)
          AddExact(out, length, d / c * rate, amplitude);
        else
          kernels.Add(out, length, d / c * rate, amplitude);
      }
      if (has_table && image[2] > table.height && mic[2] > table.height) {
        const Point mirror{image[0], image[1], 2.0 * table.height - image[2]};
        const double dm = Distance(mirror, mic);
        if (dm < reach && CrossesSurface(table, mirror, mic))
          kernels.Add(out, length, dm / c * rate, factor * table.reflection / (4.0 * kPi * dm));
      }
    }
  };
  bool first = true;
  ForEachImage(room.size, room.reflection, source, centre, reach + 0.5, [&](const Point& image, double f) {
    add_paths(image, f, first);
    first = false;
  });
  // Sound that leaves the source downwards onto the surface reaches the room from the source's mirror.
  if (has_table && source[2] > table.height && OnSurface(table, source[0], source[1])) {
    const Point mirror{source[0], source[1], 2.0 * table.height - source[2]};
    ForEachImage(room.size, room.reflection, mirror, centre, reach + 0.5,
                 [&](const Point& image, double f) { add_paths(image, f * table.reflection, false); });
  }
  for (std::size_t m = 0; m < m_count; ++m) LowCut(&h[m * length], length, rate);
  if (!tail || end * rate >= double(length)) return h;

  const std::size_t start = static_cast<std::size_t>((end - kFade) * rate);
  const std::size_t fade = static_cast<std::size_t>(kFade * rate);
  const std::size_t window = static_cast<std::size_t>(kLevelWindow * rate);
  double energy = 0.0;
  for (std::size_t m = 0; m < m_count; ++m)
    for (std::size_t t = start - window; t < start; ++t)
      energy += double(h[m * length + t]) * h[m * length + t];
  energy /= double(m_count * window);
  const double centre_time = (double(start) - 0.5 * double(window)) / rate;
  std::mt19937_64 rng(options.seed);
  const auto noise = DiffuseNoise(mics, length - start, c, rate, rng);
  for (std::size_t m = 0; m < m_count; ++m) {
    float* out = &h[m * length];
    for (std::size_t t = start; t < length; ++t) {
      const double u = std::min(1.0, double(t - start) / double(fade));
      const double level =
          std::sqrt(energy) * std::exp(-3.0 * std::log(10.0) * (t / rate - centre_time) / options.rt60);
      const double images = u < 1.0 ? out[t] * std::cos(0.5 * kPi * u) : 0.0;
      out[t] = static_cast<float>(images + noise[m][t - start] * level * std::sin(0.5 * kPi * u));
    }
  }
  return h;
}

}  // namespace qel::room
