// Impulse responses of a shoebox room by the image-source method, with a diffuse tail.
//
// Every path from a source to a microphone is an image source: its own delay (fractional, by windowed
// sinc), its amplitude 1/(4 pi d) times the pressure reflection coefficient of each wall it met. A
// horizontal reflecting rectangle (a table top or a shelf) under the microphones reflects the paths that
// reach it and shadows those that cross it from below. A 50 Hz high-pass takes out the mean of the
// image sources (they all arrive with one sign). Beyond `tail_start` the images give way to a
// diffuse tail: Gaussian noise whose level continues the image-source energy, decaying by 60 dB in the
// room's reverberation time, and whose coherence between two microphones d apart is sin(kd) / (kd) as in
// a diffuse field. The Python tools load it through room_c.cpp; the C++ tests through tests/fixtures.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qel::room {

using Point = std::array<double, 3>;  // metres; x, y along the floor, z up from it

// Horizontal reflecting rectangle [x0, x1] x [y0, y1] at `height` (a table top or a shelf).
struct Surface {
  double height = 0.0;
  double x0 = 0.0, x1 = 0.0, y0 = 0.0, y1 = 0.0;
  double reflection = 0.0;  // pressure reflection coefficient; 0: no surface
};

struct Geometry {
  Point size{6.0, 5.0, 3.0};
  // Pressure reflection coefficients of the walls x = 0, x = size[0], y = 0, y = size[1], the floor and
  // the ceiling; sqrt(1 - absorption).
  std::array<double, 6> reflection{};
  Surface surface;
  double sound_speed = 343.0;  // m/s
  double rate = 16000.0;       // samples per second
};

// Wall reflection coefficients for absorptions in the proportions of `weights` (all > 0) such that the
// responses that Responses renders with a tail from `tail_start` decay by 60 dB in `rt60` seconds (by
// Schroeder's backward integration, -5 to -35 dB): a start from Eyring's formula, then corrected on the
// decay of a probe source and receiver in the room. A specular shoebox decays more slowly than Eyring's
// formula says, and ever more slowly as the images that meet few walls take over.
std::array<double, 6> WallsForRt60(const Point& size, const std::array<double, 6>& weights, double rt60,
                                   double sound_speed = 343.0, double tail_start = 0.2);

struct Options {
  double rt60 = 0.0;        // s: decay of the diffuse tail; 0 renders images to the full length
  double tail_start = 0.2;  // s after emission where the images end and the tail begins
  std::uint64_t seed = 1;   // of the tail's noise
};

// Responses from `source` to each of `mics`, `length` samples each, [mic][sample] in one vector.
std::vector<float> Responses(const Geometry& room, const Point& source, std::span<const Point> mics,
                             std::size_t length, const Options& options);

// In-place radix-2 FFT of `a` (its size a power of two), X[k] = sum_t x[t] e^(-2 pi i k t / n); the
// inverse takes the opposite sign and divides by n.
void Fft(std::vector<std::complex<double>>& a, bool inverse);

}  // namespace qel::room
