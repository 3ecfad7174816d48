// The decoding trace: after a wake-up text, one text file with the winning path state by state and the
// filler and keyword scores of the frames the keyword occupied. A diagnostic; nothing reads it back.
#pragma once

#include <cstdint>
#include <span>

#include "zuv/source/w_dec/keyword_line.h"

namespace ZUV {

class DecoderAnalysis {
 public:
  // Writes "<sid base name>_dec_<counter>.txt" in the working directory for the best line, its path and the
  // candidate's duration; 0, or -1 (counter unchanged) when the file cannot be written or the path does not
  // match the duration or the traced frames.
  int Write2Txt(const char* sid, const KeyWord_ActiveArc& line, std::span<const PathStateFa> path,
                std::int32_t iduration);
  void copy_cur_state(const DecoderAnalysis& other) { counter_ = other.counter_; }

 private:
  std::int32_t counter_ = 0;
};

}  // namespace ZUV
