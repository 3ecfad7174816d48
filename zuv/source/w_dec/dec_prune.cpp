#include "zuv/source/w_dec/dec_prune.h"

#include <algorithm>
#include <cstring>

namespace ZUV {
namespace {

std::int32_t Lower(std::int32_t v, std::int32_t offset) { return v == EMPTY_SCORE ? v : v - offset; }

}  // namespace

DecPrune::DecPrune() = default;

void DecPrune::start(std::int32_t width) {
  best_arc_ = nullptr;
  best_ = EMPTY_SCORE;
  prev_best_ = EMPTY_SCORE;
  width_ = width;
  threshold_ = EMPTY_SCORE;
}

void DecPrune::update_prune_score_by_arc(const ActiveArc* arc, int delta) {
  const std::int32_t c = arc->score;
  if (c > best_) {
    best_ = c;
    best_arc_ = arc;
  }
  const std::int64_t gap = static_cast<std::int64_t>(prev_best_) - c;
  const std::int64_t bin = gap < 0 ? 0 : gap >> 8;
  if (bin < kBins) ++hist_[bin];
  const std::int64_t p = static_cast<std::int64_t>(c) - width_ + static_cast<std::int64_t>(delta) * 256;
  if (p > predicted_)
    predicted_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(p, INT32_MIN, INT32_MAX));
}

void DecPrune::update_prune_score(std::int32_t beam, std::int32_t histogram_limit) {
  const std::int64_t lo = static_cast<std::int64_t>(best_) - beam;
  const std::int64_t top = std::max<std::int64_t>(prev_best_, lo);
  std::int64_t t = top;
  std::int64_t sum = 0;
  for (int i = 0; i < kBins; ++i) {
    sum += hist_[i];
    if (sum >= histogram_limit) break;
    t -= 256;
    if (t < lo) {
      t = lo;
      break;
    }
  }
  t = std::clamp<std::int64_t>(t, INT32_MIN, INT32_MAX);
  prev_best_ = best_;
  width_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(best_ - t, INT32_MIN, INT32_MAX));
  threshold_ = static_cast<std::int32_t>(t);
  std::memset(hist_, 0, sizeof hist_);
  best_ = EMPTY_SCORE;
  predicted_ = EMPTY_SCORE;
}

void DecPrune::update_arc_predict_score(const std::int16_t* frame, const std::int32_t* ids, int delta) {
  if (!best_arc_) return;
  const std::int64_t v =
      std::max<std::int64_t>(static_cast<std::int64_t>(best_arc_->score) + frame[ids[0]], EMPTY_SCORE);
  const std::int64_t p = v - width_ + static_cast<std::int64_t>(delta) * 256;
  predicted_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(p, INT32_MIN, INT32_MAX));
  best_arc_ = nullptr;
}

void DecPrune::rebase(std::int32_t offset) {
  best_ = Lower(best_, offset);
  prev_best_ = Lower(prev_best_, offset);
  predicted_ = Lower(predicted_, offset);
  threshold_ = Lower(threshold_, offset);
}

}  // namespace ZUV
