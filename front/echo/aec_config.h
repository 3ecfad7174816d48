// Settings of the echo canceller (INI section "AEC") and of the delay estimator (section "DELAY"), as the
// engine hands them to these blocks. The engine owns the records; the blocks keep pointers to them.
#pragma once

#include <cstdint>
#include <string>

namespace qel::front {

struct AEC_Config {
  bool aec_on = true;               // cleared by the echo canceller when there is no reference channel
  std::int32_t aec_level = 5;       // filter-length preset 1 .. 6 (5 for any other value)
  std::int32_t aec_fft_size = 512;  // transform length; the engine accepts only 512
  bool aec_debug = false;           // dumps through the STFT service
  std::string aec_coef;             // coefficient file: read at start, written while running; "" for none
  std::int32_t aec_batch = 1;       // half-frames per engine block; the engine forces 2
};

struct DELAY_Config {
  bool delay_on = false;
};

}  // namespace qel::front
