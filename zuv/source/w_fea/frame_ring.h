// A ring of frames stored by value and addressed by ever-growing positions: frame p lives in slot
// p mod capacity, and the ring holds positions head() to tail() - 1. Nothing is allocated after
// construction.
#pragma once

#include <array>
#include <cstdint>

namespace ZUV {

template <typename Frame, int Capacity = 128>
class FrameRing {
 public:
  int head() const { return head_; }
  int tail() const { return tail_; }
  int size() const { return tail_ - head_; }
  bool empty() const { return head_ == tail_; }
  void clear() { head_ = tail_ = 0; }

  // The slot of the next position. Appending to a full ring drops its oldest frame.
  Frame& push_back() {
    if (size() == Capacity) ++head_;
    return slots_[tail_++ % Capacity];
  }
  void pop_front() {
    if (!empty()) ++head_;
  }
  // Frame p, clamped to what is held: past the newest gives the newest, before the oldest the oldest.
  // Null when the ring is empty.
  Frame* at(int p) {
    if (empty()) return nullptr;
    if (p >= tail_) p = tail_ - 1;
    if (p < head_) p = head_;
    return &slots_[p % Capacity];
  }

 private:
  std::array<Frame, Capacity> slots_{};
  int head_ = 0;
  int tail_ = 0;
};

}  // namespace ZUV
