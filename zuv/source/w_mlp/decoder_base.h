// The network evaluator interface of the acoustic-model instance. The instance queues every pushed feature
// frame as a task; a network consumes tasks in whole batches and appends score frames (outdim int16 values,
// one per acoustic state) to out_queue, each pointing into a buffer the network owns. A handed-out pointer
// stays valid until the next push, flush or multitask switch.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace ZUV {

// One pushed frame: the running index at the push and the model's get_frame_width() feature values (fea_dim,
// or a window of several blocks of fea_dim) owned by the caller, kept unchanged until the frame's score has
// been read.
struct MLPTASK {
  std::int32_t index = 0;
  const std::int32_t* frame = nullptr;
};

// First-in first-out queue of score-frame pointers. Its storage grows to the largest length it has held and
// is then reused, so queueing and reading frames allocates nothing in steady use.
class ScoreQueue {
 public:
  void push_back(const std::int16_t* frame) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)] = frame;
    ++size_;
  }
  const std::int16_t* front() const { return slots_[head_]; }
  void pop_front() {
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { head_ = size_ = 0; }

 private:
  void grow() {
    std::vector<const std::int16_t*> bigger(slots_.empty() ? 64 : 2 * slots_.size());
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = slots_[(head_ + i) & (slots_.size() - 1)];
    slots_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<const std::int16_t*> slots_;
  std::size_t head_ = 0, size_ = 0;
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
  ScoreQueue out_queue;
};

}  // namespace ZUV
