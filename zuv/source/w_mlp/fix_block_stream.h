// Block streaming of the 8-bit convolutional networks. Pending frames are gathered into blocks of 8 time
// steps and normalised into a 10-row integer block per channel (two rows of left context and eight new
// rows, each row a zero, the normalised values and a zero); the model is warmed up with 32 zero steps after
// a start or reset; each block is one pass of the network's executor, whose 32-bit outputs become one
// 16-bit score per state and frame. At the end of an utterance the frames still inside the model are pushed
// through with zero blocks, and only the frames of pushed time steps are queued.
#pragma once

#include <cstdint>
#include <vector>

#include "zuv/include/res_loader/mem_res.h"
#include "zuv/source/w_mlp/decoder_base.h"

namespace ZUV {

class FixBlockStream : public DecoderBase {
 public:
  void decode_imp(int flush) override;
  void stop_imp() override;
  void reset_imp() override;

 protected:
  static constexpr int kBlockRows = 10;  // two context rows and eight new rows
  static constexpr int kBlockSteps = 8;
  static constexpr int kWarmupFrames = 32;
  static constexpr int kScoreSlots = 48;

  // nChannel: input channels (values below 2 give 1); fraction_bits: those of the executor's outputs.
  FixBlockStream(int nChannel, int fraction_bits);

  // Whether the model's own tables fit the streaming: feature and state counts and their vectors, and an
  // entry layer padded by one feature column each side.
  bool streamable(const CNNMemResFix* model) const;
  // Binds the model and sizes every buffer; bytes is what each ping-pong buffer must hold for the
  // executor, slot_values the int16 values of one queued slot (at least the states rounded up to 8).
  void bind(const CNNMemResFix* model, int bytes, int slot_values);

  // One pass of the executor over the input block; the first `frames` / nChannel outputs are scored.
  virtual void forward(int frames) = 0;
  virtual void reset_executor() = 0;
  // Called after the frames of a pass are scored, with whether any of them was queued.
  virtual void after_scores(bool /*kept*/) {}

  // Scores the first `frames` output rows of `values` (out_dim8_ int32 each) into the queue.
  void calculate_softmax_pri(const std::int32_t* values, std::int32_t* scratch, int frames);
  // The next free score slot and the queue's frame stride, for records that follow score frames.
  std::int16_t* free_slot(std::size_t& slot, int& stride);

  const CNNMemResFix* res_ = nullptr;
  int nChannel_ = 1;
  std::vector<std::int32_t> in_block_;
  std::vector<std::int32_t> pong_;
  std::uint64_t rows_placed_ = 0;
  std::uint64_t frames_out_ = 0;
  int out_dim8_ = 0;
  std::int64_t steps_queued_ = 0;  // score frames queued since the start, other records not counted

 private:
  int row_width() const { return fea_dim_ + 2; }
  std::int16_t* block_row(int channel, int row) {
    return reinterpret_cast<std::int16_t*>(in_block_.data()) + (channel * kBlockRows + row) * row_width();
  }
  std::int16_t* history_row(int channel, int row) {
    return history_.data() + (channel * kBlockRows + row) * row_width();
  }
  void normalize_row(const std::int32_t* x, int channel, int row);
  void restore_context(int channel);
  void zero_rows(int first, int last);
  void pad_zero(int n, int tail);
  void normalize(const MLPTASK* t, int n, int at_end);
  void warm_up(int n);
  void flush_pipeline(int n);

  int fraction_bits_;
  std::vector<std::int16_t> history_;
  std::vector<std::int16_t> score_buf_;
  int fea_dim_ = 0;
  int slot_ = 0;               // int16 values of one score slot
  std::int64_t unqueued_ = 0;  // pushed frames dropped inside the model by a reset (one channel)
  bool flushing_ = false;      // while set, frames beyond the pushes are computed but not queued
};

}  // namespace ZUV
