// C entry points of the room simulator for the Python tools (tools/room.py loads them with ctypes).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <vector>

#include "tools/native/room_sim.h"

namespace {

bool Inside(const double* size, const double* p) {
  for (int a = 0; a < 3; ++a)
    if (!(p[a] >= 0.0 && p[a] <= size[a])) return false;
  return true;
}

}  // namespace

// Wall reflection coefficients (walls x = 0, x = L, y = 0, y = L, floor, ceiling) for absorptions in the
// proportions of `weights` and the reverberation time `rt60` in seconds. 0, or -1 for bad arguments.
extern "C" int qel_room_walls(const double* size, const double* weights, double rt60, double sound_speed,
                              double* reflection) {
  if (!size || !weights || !reflection || !(rt60 > 0.0) || !(sound_speed > 0.0)) return -1;
  qel::room::Point s{size[0], size[1], size[2]};
  std::array<double, 6> w{};
  for (int i = 0; i < 3; ++i)
    if (!(size[i] > 0.0)) return -1;
  for (int i = 0; i < 6; ++i) {
    if (!(weights[i] > 0.0)) return -1;
    w[i] = weights[i];
  }
  try {
    const auto beta = qel::room::WallsForRt60(s, w, rt60, sound_speed);
    for (int i = 0; i < 6; ++i) reflection[i] = beta[i];
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

// Responses [mics][length] into `out` from `source` (x, y, z) to `mic_count` microphones (x, y, z each).
// `surface` is height, x0, x1, y0, y1, reflection of a table top or shelf (reflection 0: none). The tail
// follows `rt60` seconds from `tail_start` seconds on (rt60 0: images only). 0, or -1 for bad arguments.
extern "C" int qel_room_responses(const double* size, const double* reflection, const double* surface,
                                  double sound_speed, double rate, const double* source, const double* mics,
                                  int mic_count, int length, double rt60, double tail_start,
                                  std::uint64_t seed, float* out) {
  if (!size || !reflection || !surface || !source || !mics || !out || mic_count <= 0 || length <= 0 ||
      !(sound_speed > 0.0) || !(rate > 0.0) || !(rt60 >= 0.0) || !(tail_start > 0.0))
    return -1;
  qel::room::Geometry room;
  for (int a = 0; a < 3; ++a) {
    if (!(size[a] > 0.0)) return -1;
    room.size[a] = size[a];
  }
  for (int i = 0; i < 6; ++i) {
    if (!(reflection[i] >= 0.0 && reflection[i] < 1.0)) return -1;
    room.reflection[i] = reflection[i];
  }
  if (!(surface[5] >= 0.0 && surface[5] <= 1.0)) return -1;
  room.surface = {surface[0], surface[1], surface[2], surface[3], surface[4], surface[5]};
  room.sound_speed = sound_speed;
  room.rate = rate;
  if (!Inside(size, source)) return -1;
  std::vector<qel::room::Point> points;
  for (int m = 0; m < mic_count; ++m) {
    if (!Inside(size, mics + 3 * m)) return -1;
    points.push_back({mics[3 * m], mics[3 * m + 1], mics[3 * m + 2]});
  }
  try {
    const auto h = qel::room::Responses(room, {source[0], source[1], source[2]}, points,
                                        static_cast<std::size_t>(length), {rt60, tail_start, seed});
    std::copy(h.begin(), h.end(), out);
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}
