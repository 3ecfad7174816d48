// Pruning state of the bigram filler search: a beam below the frame's best arc, narrowed by a histogram of
// the arc scores in bins of 256 until the bins above the threshold hold fewer arcs than the limit, and a
// running predicted score that picks the arcs whose last state may pass a token on.
#pragma once

#include <cstdint>

#include "zuv/source/w_dec/filler_base.h"

namespace ZUV {

struct ActiveArc {
  std::int32_t score = EMPTY_SCORE;
  std::int32_t next = -1;
  const std::uint8_t* arc = nullptr;
  std::int16_t state_id[3] = {0, 0, 0};
  std::int32_t entry = EMPTY_SCORE;
  std::int32_t state[3] = {EMPTY_SCORE, EMPTY_SCORE, EMPTY_SCORE};
};

class DecPrune {
 public:
  static constexpr int kBins = 2048;

  DecPrune();
  void start(std::int32_t width);
  void reset(std::int32_t width) { start(width); }
  void stop() { start(EMPTY_SCORE); }
  // Records an arc stepped in the current frame; delta is the margin in steps of 256.
  void update_prune_score_by_arc(const ActiveArc* arc, int delta);
  // Ends the frame: computes the threshold in force until the next frame ends.
  void update_prune_score(std::int32_t beam, std::int32_t histogram_limit);
  // Starts a frame's prediction from the last frame's best arc; ids are its label's state-map entries.
  void update_arc_predict_score(const std::int16_t* frame, const std::int32_t* ids, int delta);

  std::int32_t get_prune_score() const { return threshold_; }
  std::int32_t get_arc_predict_score() const { return predicted_; }
  const ActiveArc* get_max_score_arc() const { return best_arc_; }
  // Lowers every held score by offset.
  void rebase(std::int32_t offset);

 private:
  std::int32_t best_ = EMPTY_SCORE;
  std::int32_t prev_best_ = EMPTY_SCORE;
  std::uint16_t hist_[kBins] = {};
  const ActiveArc* best_arc_ = nullptr;
  std::int32_t predicted_ = EMPTY_SCORE;
  std::int32_t width_ = EMPTY_SCORE;
  std::int32_t threshold_ = EMPTY_SCORE;
};

}  // namespace ZUV
