/*
 * Aligns frames to states by dynamic programming: a forward pass keeps one row of best totals and
 * a table of moves, and a walk back from the better allowed end state turns the moves into path.
 */
#include "tools/native/align_viterbi.h"

#include <cstddef>
#include <limits>
#include <vector>

extern "C" int qel_align_viterbi(const float* score, const uint8_t* optional, int frames, int states,
                                 int32_t* path) {
  if (frames <= 0 || states <= 0) return -1;
  // Marks a state that no path has reached; adding a finite score leaves it infinite.
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  std::vector<double> best(states, kNone), next(states);
  std::vector<uint8_t> back(static_cast<std::size_t>(frames) * states, 0);  // 0 stay, 1 step, 2 skip
  best[0] = score[0];
  if (states > 1 && optional[0]) best[1] = score[1];
  for (int t = 1; t < frames; ++t) {
    const float* row = score + static_cast<std::size_t>(t) * states;
    uint8_t* from = back.data() + static_cast<std::size_t>(t) * states;
    for (int j = 0; j < states; ++j) {
      double v = best[j];
      uint8_t how = 0;
      // The comparisons are strict, so a tie keeps the smaller move.
      if (j >= 1 && best[j - 1] > v) {
        v = best[j - 1];
        how = 1;
      }
      if (j >= 2 && optional[j - 1] && best[j - 2] > v) {
        v = best[j - 2];
        how = 2;
      }
      next[j] = v + row[j];
      from[j] = how;
    }
    best.swap(next);
  }
  int j = states - 1;
  if (states > 1 && optional[states - 1] && best[states - 2] > best[j]) j = states - 2;
  if (best[j] == kNone) return -1;
  for (int t = frames - 1; t >= 0; --t) {
    path[t] = j;
    // The move code is the number of states to go back: a skip into state 4 returns to state 2.
    j -= back[static_cast<std::size_t>(t) * states + j];
  }
  return path[0] <= (optional[0] ? 1 : 0) ? 0 : -1;
}
