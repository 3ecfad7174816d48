/*
 * Assigns beams to output channels, derives a speech flag from a mask row and converts floats to
 * 16-bit samples; the functions are independent and keep no state.
 */
#include "front/beam_choice.h"

#include <array>
#include <cmath>

#include "front/beam/gevd.h"

namespace qel::front {

void ChooseBeams(std::span<const float, 6> energies, std::span<const std::int32_t> previous,
                 std::span<int> chosen) {
  for (int& c : chosen) c = -1;
  if (chosen.size() != 3) {
    for (std::size_t c = 0; c < chosen.size(); ++c) chosen[c] = static_cast<int>(c);
    return;
  }
  std::array<float, 6> sorted;
  std::copy(energies.begin(), energies.end(), sorted.begin());
  std::int16_t order[6];
  Inser_sort(sorted.data(), order, 6);
  const int best[3] = {order[5], order[4], order[3]};
  bool placed[3] = {};
  // Kept beams are placed before newcomers, so a better-ranked newcomer cannot take their channel.
  // Best {4, 1, 2} with previous {2, 5, 4} gives {2, 1, 4}.
  for (int i = 0; i < 3; ++i) {
    for (int c = 0; c < 3; ++c) {
      if (best[i] == previous[c] && chosen[c] == -1) {
        chosen[c] = best[i];
        placed[i] = true;
        break;
      }
    }
  }
  for (int i = 0; i < 3; ++i) {
    for (int c = 0; c < 3 && !placed[i]; ++c) {
      if (chosen[c] == -1) {
        chosen[c] = best[i];
        placed[i] = true;
      }
    }
  }
}

bool MaskSpeech(const float* row) {
  float s = 0.0f;
  for (int k = 10; k < 310; ++k) s += row[k];
  // The sum must exceed 60.
  return s / 300.0f > 0.2f;
}

std::int16_t ToSample(float v) {
  // NOLINTNEXTLINE(bugprone-incorrect-roundings): halves round away from zero, on purpose
  if (v > 0.0f) return v + 0.5f >= 32767.0f ? std::int16_t{32767} : static_cast<std::int16_t>(v + 0.5f);
  // Range is tested before the cast, which truncates toward zero: -2.5 becomes -3. NaN fails both
  // comparisons and reaches the last line.
  if (v - 0.5f > -32768.0f) return static_cast<std::int16_t>(v - 0.5f);
  return std::isnan(v) ? std::int16_t{0} : std::int16_t{-32768};
}

}  // namespace qel::front
