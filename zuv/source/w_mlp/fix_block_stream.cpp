#include "zuv/source/w_mlp/fix_block_stream.h"

#include <algorithm>
#include <cstring>

#include "common/arith.h"
#include "zuv/source/w_mlp/cfg_mlp.h"
#include "zuv/source/w_mlp/requant.h"

namespace ZUV {

FixBlockStream::FixBlockStream(int nChannel, int fraction_bits)
    : nChannel_(nChannel < 2 ? 1 : nChannel), fraction_bits_(fraction_bits) {}

bool FixBlockStream::streamable(const CNNMemResFix* model) const {
  // A block of 8 steps of every channel must fit the pending tasks.
  return kBlockSteps * nChannel_ <= DecoderBase::kMaxTasks && model->fea_dim >= 1 && model->outdim >= 1 &&
         static_cast<int>(model->mean.size()) >= model->fea_dim &&
         static_cast<int>(model->var.size()) >= model->fea_dim &&
         static_cast<int>(model->pri.size()) >= model->outdim && model->layers[0].pad_h == 1;
}

void FixBlockStream::bind(const CNNMemResFix* model, int bytes, int slot_values) {
  // Buffers grow when a model needs more than the last one and are reused otherwise; the rows are laid out
  // for the model just bound.
  res_ = model;
  steps_queued_ = unqueued_ = 0;
  rows_placed_ = frames_out_ = 0;
  fea_dim_ = model->fea_dim;
  const std::size_t history = static_cast<std::size_t>(kBlockRows) * row_width() * nChannel_;
  history_.assign(std::max(history_.size(), history), 0);
  out_dim8_ = (model->outdim + 7) / 8 * 8;
  const std::size_t words = std::max<std::size_t>(
      {static_cast<std::size_t>(bytes + 3) / 4, static_cast<std::size_t>(8 * out_dim8_), (history + 1) / 2});
  if (in_block_.size() < words) in_block_.assign(words, 0);
  if (pong_.size() < words) pong_.assign(words, 0);
  slot_ = std::max(out_dim8_, slot_values);
  const std::size_t scores = static_cast<std::size_t>(kScoreSlots) * slot_;
  if (score_buf_.size() < scores) score_buf_.assign(scores, 0);
}

void FixBlockStream::stop_imp() {
  reset_imp();
  steps_queued_ = unqueued_ = 0;
  res_ = nullptr;
}

void FixBlockStream::reset_imp() {
  std::fill(history_.begin(), history_.end(), 0);
  rows_placed_ = frames_out_ = 0;
  steps_queued_ = frames_pushed / nChannel_;
  // Frames inside the model are dropped: a later flush queues none in their place.
  unqueued_ = frames_pushed - frames_read - static_cast<std::int64_t>(out_queue.size());
  if (res_) reset_executor();
}

void FixBlockStream::normalize_row(const std::int32_t* x, int channel, int row) {
  std::int16_t* dst = block_row(channel, row);
  const std::int32_t* mean = res_->mean.data();
  const std::int32_t* var = res_->var.data();
  std::fill(dst, dst + row_width(), 0);
  for (int i = 0; i < res_->fea_dim; ++i)
    dst[i + 1] = qel::Wrap<std::int16_t>(qel::WrapMul32(qel::WrapAdd32(x[i], -mean[i]), var[i]) >> 13);
  std::memcpy(history_row(channel, row), dst, sizeof(std::int16_t) * row_width());
}

// The left context of a new block: the last two rows written into the previous one.
void FixBlockStream::restore_context(int channel) {
  std::memcpy(block_row(channel, 0), history_row(channel, 8), sizeof(std::int16_t) * 2 * row_width());
}

// Zero rows are kept in the history as well, so that a later block's left context is what this one held.
void FixBlockStream::zero_rows(int first, int last) {
  if (last < first) return;
  for (int c = 0; c < nChannel_; ++c) {
    std::fill(block_row(c, first), block_row(c, last + 1), 0);
    std::fill(history_row(c, first), history_row(c, last + 1), 0);
  }
}

void FixBlockStream::pad_zero(int n, int tail) {
  if (tail) {
    zero_rows(kBlockRows - n, kBlockRows - 1);
  } else if (rows_placed_ <= 8) {
    if (rows_placed_ == 0) zero_rows(0, 0);
    zero_rows(static_cast<int>(rows_placed_) + 1, static_cast<int>(rows_placed_) + n);
  } else {
    // A zero block after real frames still sees the last of them as its left context.
    if (n >= 1)
      for (int c = 0; c < nChannel_; ++c) restore_context(c);
    zero_rows(2, n + 1);
  }
  rows_placed_ += n;
}

// Places the time steps of n tasks (task t x nChannel + c is channel c's frame of step t).
void FixBlockStream::normalize(const MLPTASK* t, int n, int at_end) {
  const int steps = n / nChannel_;
  if (nChannel_ > 1 && steps < 1) return;
  int first;
  if (rows_placed_ <= 8) {
    if (rows_placed_ == 0)
      for (int c = 0; c < nChannel_; ++c)
        std::memcpy(block_row(c, 0), history_row(c, 0), sizeof(std::int16_t) * row_width());
    first = at_end ? kBlockRows - steps : static_cast<int>(rows_placed_) + 1;
  } else if (at_end) {
    first = kBlockRows - steps;
  } else {
    // The context rows are restored even without new frames: the block doubles as a ping-pong buffer.
    for (int c = 0; c < nChannel_; ++c) restore_context(c);
    first = 2;
  }
  for (int i = 0; i < steps; ++i)
    for (int c = 0; c < nChannel_; ++c) normalize_row(t[i * nChannel_ + c].frame, c, first + i);
  rows_placed_ += steps;
}

void FixBlockStream::calculate_softmax_pri(const std::int32_t* values, std::int32_t* scratch, int frames) {
  const CFG_MLP& cfg = CFG_MLP::get_inst();
  const bool softmax = cfg.get_bool(CFG_MLP::kDoSoftmax);
  const int stride = std::max(1, cfg.get_int(CFG_MLP::kFrameStride));
  const int outdim = res_->outdim;
  const std::int32_t* pri = res_->pri.data();
  bool kept = false;
  for (int f = 0; f < frames; ++f) {
    const std::int32_t* v = values + f * out_dim8_;
    const std::size_t slot = out_queue.size() / stride;
    // Queued frames are placed one after another; a frame that would not fit, or (while flushing) one
    // beyond the pushed time steps, is computed but not queued.
    const bool pending =
        nChannel_ == 1 ? frames_read + static_cast<std::int64_t>(out_queue.size()) + unqueued_ < frames_pushed
                       : steps_queued_ * stride < frames_pushed / nChannel_;
    const bool keep = frames_out_ >= kWarmupFrames && slot < kScoreSlots && (!flushing_ || pending);
    if (keep) {
      kept = true;
      ++steps_queued_;
      std::int16_t* dst = score_buf_.data() + slot * slot_;
      if (softmax) {
        vec_softmax_int_fix(v, fraction_bits_, scratch, outdim);
        for (int j = 0; j < outdim; ++j)
          dst[j] = qel::Wrap<std::int16_t>(qel::WrapAdd32(scratch[j], pri[j] >> 2));
      } else {
        for (int j = 0; j < outdim; ++j) dst[j] = qel::Wrap<std::int16_t>(qel::WrapMul32(v[j], 256));
      }
      for (int s = 0; s < stride; ++s) out_queue.push_back(dst);
    }
    ++frames_out_;
  }
  after_scores(kept);
}

std::int16_t* FixBlockStream::free_slot(std::size_t& slot, int& stride) {
  stride = std::max(1, CFG_MLP::get_inst().get_int(CFG_MLP::kFrameStride));
  slot = out_queue.size() / stride;
  return slot < kScoreSlots ? score_buf_.data() + slot * slot_ : nullptr;
}

void FixBlockStream::warm_up(int n) {
  const int block = kBlockSteps * nChannel_;
  pad_zero(1, 0);
  for (int i = 0; i < 3; ++i) {
    pad_zero(kBlockSteps, 0);
    forward(block);
  }
  pad_zero(kBlockSteps - n / nChannel_, 0);
  normalize(tasks.data(), n, 1);
  forward(block);
  task_count = 0;
}

// Scores the n pending tasks and pushes everything still inside the model through with zero blocks.
void FixBlockStream::flush_pipeline(int n) {
  const int block = kBlockSteps * nChannel_;
  normalize(tasks.data(), n, 0);
  const int b = kBlockSteps - n / nChannel_;
  pad_zero(b, 1);
  forward(block);
  const std::uint64_t inside = rows_placed_ - frames_out_;
  const int d = static_cast<int>(static_cast<std::uint32_t>(inside - b) % 8);
  const std::int64_t rest = static_cast<std::int64_t>(inside) - d - b;
  const std::int64_t m = rest > 0 ? rest / 8 : 0;
  for (std::int64_t i = 0; i < m; ++i) {
    pad_zero(kBlockSteps, 0);
    forward(block);
  }
  pad_zero(kBlockSteps, 0);
  forward(d * nChannel_);
  task_count = 0;
  rows_placed_ -= static_cast<std::uint64_t>(b + 8 * m + 8);
}

void FixBlockStream::decode_imp(int flush) {
  if (!res_) return;
  const int n = task_count;
  if (n >= 1 && n % (kBlockSteps * nChannel_) == 0) {
    normalize(tasks.data(), n, 0);
    forward(n);
    task_count = 0;
  } else if (rows_placed_ == 0 && n >= 1 && (nChannel_ == 1 || n == nChannel_)) {
    warm_up(n);
  }
  if (!flush || frames_out_ >= rows_placed_) return;
  flushing_ = true;
  // Frames consumed above are not placed a second time.
  flush_pipeline(task_count);
  flushing_ = false;
}

}  // namespace ZUV
