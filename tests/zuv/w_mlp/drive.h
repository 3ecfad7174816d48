// Streams feature frames through a network instance as the engine does and collects its score frames.
#pragma once

#include <cstdint>
#include <vector>

#include "zuv/source/w_mlp/w_mlp.h"

namespace ZUV::test {

// Pushes every frame, reading the score frames (of `states` values) after each push, then flushes when
// asked and reads what is left.
inline std::vector<std::vector<std::int16_t>> Drive(MlpInst& inst,
                                                    const std::vector<std::vector<std::int32_t>>& frames,
                                                    int states, bool flush = true) {
  std::vector<std::vector<std::int16_t>> out;
  const std::int16_t* got[64];
  auto drain = [&] {
    for (int n; (n = inst.read_mlp_fea(got, 64)) > 0;)
      for (int i = 0; i < n; ++i) out.emplace_back(got[i], got[i] + states);
  };
  for (const auto& f : frames) {
    inst.decode({inst.next_index(), f.data()});
    drain();
  }
  if (flush) inst.flush();
  drain();
  return out;
}

}  // namespace ZUV::test
