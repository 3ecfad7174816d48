// Score frames of the batch networks: a ring of frames the output queue points into. Frames are written
// one after another and wrap around, so a frame stays intact until `capacity` later frames have been
// written, whatever the reader has left queued.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "zuv/source/w_mlp/cfg_mlp.h"
#include "zuv/source/w_mlp/decoder_base.h"

namespace ZUV {

// The score of a float network's value: the low 16 bits of its integer part, the same on both targets.
// A value that is not a number, which has no integer part, scores 0; a value past 4e18 (beyond which
// every float is a multiple of 2^17) clamps there, with the same low bits.
inline std::int16_t FloatScore(float v) {
  if (std::isnan(v)) return 0;
  const float clamped = std::clamp(v, -4.0e18f, 4.0e18f);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::int64_t>(clamped)));
}

class ScoreEmitter {
 public:
  void size(int outdim, int capacity) {
    if (outdim != outdim_ || capacity != capacity_) {
      frames_.assign(static_cast<std::size_t>(outdim) * capacity, 0);
      outdim_ = outdim, capacity_ = capacity, next_ = 0;
    }
  }
  // The next frame to fill.
  std::int16_t* frame() { return frames_.data() + static_cast<std::size_t>(next_) * outdim_; }
  // Queues the frame just filled as often as the process-wide frame stride says.
  void emit(ScoreQueue& queue) {
    const int stride = CFG_MLP::get_inst().get_int(CFG_MLP::kFrameStride);
    for (int s = 0; s < stride; ++s) queue.push_back(frame());
    next_ = (next_ + 1) % capacity_;
  }

 private:
  std::vector<std::int16_t> frames_;
  int outdim_ = 0, capacity_ = 0, next_ = 0;
};

}  // namespace ZUV
