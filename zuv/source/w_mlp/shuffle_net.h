// The default acoustic network: an 8-bit shuffle-unit convolutional model run in blocks of 8 time steps.
// The network normalises the pending frames into a 10-row integer block per channel (two rows of left
// context and eight new rows), warms the model up with 32 zero steps after a start or reset, drives the
// unit executor once per block, and turns its 32-bit outputs into one 16-bit score per state and frame.
// At the end of an utterance it pushes the frames still inside the model through with zero blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zuv/include/res_loader/mem_res.h"
#include "zuv/source/w_mlp/decoder_base.h"

namespace ZUV {

// The unit executor as the network drives it (the shuffle-unit executor, or a stand-in in tests).
class ShuffleExecutor {
 public:
  enum MULTITASK_LEVEL_STATE { kMultitaskOff = 0, kMultitaskSkip = 2, kMultitaskHead = 3 };

  virtual ~ShuffleExecutor() = default;
  // Binds a model for nChannel input channels; false when the model does not fit the unit sequence.
  virtual bool start(const CNNMemResFix* res, int nChannel) = 0;
  // Sizes the executor's buffers and raises bytes to what each ping-pong buffer must hold.
  virtual void try_alloc_mem(int& bytes) = 0;
  virtual void reset() = 0;
  virtual void reset_index() = 0;
  // Runs unit `unit` from `in` into `out`; layer is advanced past the unit's records, rows and cols give
  // the input sizes on entry and the output sizes on return (0 or less: not enough history yet).
  virtual void convolution(void* in, void* out, int unit, int& layer, int& rows, int& cols) = 0;
  // Multitask head on the previous (0) or latest (1) cached transposed-convolution result.
  virtual void multitask_calc(void* out, int which) = 0;
  virtual void set_multitask_state(MULTITASK_LEVEL_STATE state) = 0;
  // Whether the model carries the three records of the multitask head.
  virtual bool has_multitask_head() const = 0;
  // With several channels: the sound-location weights of the latest pass, 2 rows of nChannel bytes
  // (weight x 128); null with one channel.
  virtual const std::int8_t* sound_location() const { return nullptr; }
  static constexpr int kUnits = 23;
};

class DecoderCNNFixShuffleV2 final : public DecoderBase {
 public:
  // nChannel: the process-wide channel count (values below 2 give 1).
  explicit DecoderCNNFixShuffleV2(int nChannel);
  DecoderCNNFixShuffleV2(int nChannel, std::unique_ptr<ShuffleExecutor> executor);
  ~DecoderCNNFixShuffleV2() override;

  bool start_imp(const void* res) override;
  void decode_imp(int flush) override;
  void stop_imp() override;
  void reset_imp() override;
  void multi_task_imp(int state) override;

 private:
  static constexpr int kBlockRows = 10;  // two context rows and eight new rows
  static constexpr int kBlockSteps = 8;
  static constexpr int kWarmupFrames = 32;
  static constexpr int kScoreSlots = 48;

  int row_width() const { return fea_cap_ + 2; }
  std::int16_t* block_row(int channel, int row) {
    return reinterpret_cast<std::int16_t*>(in_block_.data()) + (channel * kBlockRows + row) * row_width();
  }
  std::int16_t* history_row(int channel, int row) {
    return history_.data() + (channel * kBlockRows + row) * row_width();
  }
  void size_buffers(int bytes);
  void normalize_row(const std::int32_t* x, int channel, int row);
  void restore_context(int channel);
  void zero_rows(int first, int last);
  void pad_zero(int n, int tail);
  void normalize(const MLPTASK* t, int n, int at_end);
  void forward(int frames);
  void calculate_softmax_pri(const std::int32_t* values, std::int32_t* scratch, int frames);
  void warm_up(int n);
  void flush_pipeline(int n);

  std::unique_ptr<ShuffleExecutor> conv_func_;
  const CNNMemResFix* res_ = nullptr;
  int nChannel_ = 1;
  std::vector<std::int32_t> in_block_;
  std::vector<std::int32_t> pong_;
  std::vector<std::int16_t> history_;
  std::vector<std::int16_t> score_buf_;
  std::uint64_t rows_placed_ = 0;
  std::uint64_t frames_out_ = 0;
  int fea_cap_ = 0;
  int out_dim8_ = 0;
  int slot_ = 0;                   // int16 values of one score slot
  std::int64_t steps_queued_ = 0;  // score frames queued since the start, location records not counted
  bool flushing_ = false;          // while set, frames beyond the pushes are computed but not queued
};

}  // namespace ZUV
