// The network evaluator interface of the acoustic-model instance. The instance queues every pushed feature
// frame as a task; a network consumes tasks in whole batches and appends score frames (outdim int16 values,
// one per acoustic state) to out_queue, each pointing into a buffer the network owns. A handed-out pointer
// stays valid until the next push, flush or multitask switch.
#pragma once

#include <array>
#include <cstdint>
#include <deque>

namespace ZUV {

// One pushed frame: the running index at the push and fea_dim feature values owned by the caller, kept
// unchanged until the frame's score has been read.
struct MLPTASK {
  std::int32_t index = 0;
  const std::int32_t* frame = nullptr;
};

class DecoderBase {
 public:
  static constexpr int kMaxTasks = 32;

  virtual ~DecoderBase() = default;
  // Binds the model and sizes the buffers; false when the model cannot run on this network.
  virtual bool start_imp(const void* res) = 0;
  virtual void decode_imp(int flush) = 0;
  virtual void stop_imp() = 0;
  virtual void reset_imp() {}
  virtual void multi_task_imp(int /*state*/) {}

  std::int32_t frames_read = 0;
  std::int32_t frames_pushed = 0;
  std::array<MLPTASK, kMaxTasks> tasks{};
  std::int32_t task_count = 0;
  std::deque<const std::int16_t*> out_queue;
};

}  // namespace ZUV
