// The 23 units of the speaker ShuffleNet-V2 that network types 4, 5 and 6 run, in order: the entry
// convolution, down-sampling units whose two branches both convolve the whole input, units that convolve
// half their channels and pass the other half through, the transposed convolution and the fully connected
// exit.
#pragma once

namespace ZUV {

enum class ShuffleUnit { kPure, kDouble, kSplit, kDeconv, kFc };

inline constexpr ShuffleUnit kShuffleUnits[23] = {
    ShuffleUnit::kPure,   ShuffleUnit::kDouble, ShuffleUnit::kSplit,  ShuffleUnit::kSplit,
    ShuffleUnit::kDouble, ShuffleUnit::kSplit,  ShuffleUnit::kSplit,  ShuffleUnit::kSplit,
    ShuffleUnit::kSplit,  ShuffleUnit::kDouble, ShuffleUnit::kSplit,  ShuffleUnit::kSplit,
    ShuffleUnit::kSplit,  ShuffleUnit::kSplit,  ShuffleUnit::kSplit,  ShuffleUnit::kSplit,
    ShuffleUnit::kSplit,  ShuffleUnit::kSplit,  ShuffleUnit::kDouble, ShuffleUnit::kSplit,
    ShuffleUnit::kSplit,  ShuffleUnit::kDeconv, ShuffleUnit::kFc};

}  // namespace ZUV
