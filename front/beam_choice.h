// The small decisions of a processing period, kept apart so that they can be checked on their own.
#pragma once

#include <cstdint>
#include <span>

namespace qel::front {

// Beams for the selected output channels. With three outputs, the three beams of highest smoothed energy
// (equal energies: the higher index ranks better) are placed so that a beam keeps the channel it had in
// the last period (`previous`, one entry per channel) and newcomers take the free channels, best first.
// With any other count, channel c carries beam c.
void ChooseBeams(std::span<const float, 6> energies, std::span<const std::int32_t> previous,
                 std::span<int> chosen);

// A beam's speech flag from its mask row: the mean over bins 10 .. 309 above 0.2.
bool MaskSpeech(const float* row);

// One output sample: rounded half away from zero, saturated to 16 bits; NaN gives 0.
std::int16_t ToSample(float v);

}  // namespace qel::front
