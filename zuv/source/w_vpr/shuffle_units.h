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

// Hands unit u to the walker's step of its kind (Pure, Double, Split, Deconv or Fc) and returns what the
// step returns.
template <class Walker>
auto StepUnit(Walker& walker, ShuffleUnit u) {
  switch (u) {
    case ShuffleUnit::kPure:
      return walker.Pure();
    case ShuffleUnit::kDouble:
      return walker.Double();
    case ShuffleUnit::kSplit:
      return walker.Split();
    case ShuffleUnit::kDeconv:
      return walker.Deconv();
    case ShuffleUnit::kFc:
      break;
  }
  return walker.Fc();
}

}  // namespace ZUV
