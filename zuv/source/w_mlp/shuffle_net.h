// The default acoustic network: an 8-bit shuffle-unit convolutional model streamed in blocks of 8 time
// steps, one pass of the unit executor a block, with scores of 10 fraction bits. With several channels each
// pass's score frames are followed by the sound-location weights of its two rows.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zuv/include/res_loader/mem_res.h"
#include "zuv/source/w_mlp/fix_block_stream.h"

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

class DecoderCNNFixShuffleV2 final : public FixBlockStream {
 public:
  // nChannel: the process-wide channel count (values below 2 give 1).
  explicit DecoderCNNFixShuffleV2(int nChannel);
  DecoderCNNFixShuffleV2(int nChannel, std::unique_ptr<ShuffleExecutor> executor);
  ~DecoderCNNFixShuffleV2() override;

  bool start_imp(const void* res) override;
  void multi_task_imp(int state) override;

 private:
  void forward(int frames) override;
  void reset_executor() override { conv_func_->reset(); }
  void after_scores(bool kept) override;

  std::unique_ptr<ShuffleExecutor> conv_func_;
};

}  // namespace ZUV
