// Fixed-size containers that carry the wake-up engine's frame traffic without allocating per frame.
//
// FixElementMemPool: equal-sized elements cut from blocks, with a first-in-first-out free list: a released
//   element comes back only after all fresh space and every element released before it, so a reader may
//   still use a frame it has just released until the next write.
// FixSizeVec: a circular vector of fixed capacity addressed by ever-increasing positions.
// FixVivaraMemPool: a ring of fixed-length frames, written over in a vivara.
// Each belongs to one owner and is used on that owner's thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zuv/include/log/zuv_log.h"

template <typename T>
struct FixElementBlock {
  FixElementBlock(std::size_t block_size, std::size_t element_size)
      : capacity(element_size == 0 ? 0 : block_size / element_size * element_size),
        element_size(element_size),
        data(std::make_unique<T[]>(capacity)) {}
  std::size_t capacity;      // T in the block, a multiple of the element size
  std::size_t element_size;  // T per element
  std::size_t used = 0;      // T handed out from fresh space
  std::unique_ptr<T[]> data;
};

template <typename T>
class FixElementMemPool {
 public:
  FixElementMemPool(std::size_t block_size, std::size_t element_size)
      : block_size_(block_size), element_size_(element_size) {
    blocks_.reserve(64);
    blocks_.push_back(std::make_unique<FixElementBlock<T>>(block_size_, element_size_));
    current_ = blocks_.back().get();
  }
  FixElementMemPool(const FixElementMemPool&) = delete;
  FixElementMemPool& operator=(const FixElementMemPool&) = delete;

  // One element: fresh space of the current block, else the oldest released element, else a new block.
  // Null when the element size is 0.
  T* Malloc() {
    if (current_->used < current_->capacity) {
      T* e = current_->data.get() + current_->used;
      current_->used += element_size_;
      return e;
    }
    if (free_.empty()) {
      blocks_.push_back(std::make_unique<FixElementBlock<T>>(block_size_, element_size_));
      current_ = blocks_.back().get();
      if (current_->capacity == 0) return nullptr;
      current_->used = element_size_;
      return current_->data.get();
    }
    return free_.pop_front();
  }
  // Returns an element of this pool to the end of the free list.
  void Free(T* element) {
    if (element != nullptr) free_.push_back(element);
  }
  // Every element free again: only the first block is kept, and the free list is emptied.
  void reset() {
    free_.clear();
    blocks_.resize(1);
    current_ = blocks_.front().get();
    current_->used = 0;
  }
  std::size_t element_size() const { return element_size_; }
  std::size_t block_count() const { return blocks_.size(); }
  std::size_t free_count() const { return free_.size(); }

 private:
  // First in, first out, in a ring that only grows (doubling) when full: once the pool has reached its
  // working size, releasing and reusing elements allocates nothing.
  class FreeList {
   public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    void clear() { head_ = count_ = 0; }
    void push_back(T* e) {
      if (count_ == ring_.size()) grow();
      ring_[(head_ + count_) % ring_.size()] = e;
      ++count_;
    }
    T* pop_front() {
      T* e = ring_[head_];
      head_ = (head_ + 1) % ring_.size();
      --count_;
      return e;
    }

   private:
    void grow() {
      std::vector<T*> bigger(std::max<std::size_t>(64, 2 * ring_.size()));
      for (std::size_t i = 0; i < count_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
      ring_.swap(bigger);
      head_ = 0;
    }
    std::vector<T*> ring_;
    std::size_t head_ = 0, count_ = 0;
  };

  std::vector<std::unique_ptr<FixElementBlock<T>>> blocks_;
  FixElementBlock<T>* current_;
  std::size_t block_size_;
  std::size_t element_size_;
  FreeList free_;
};

template <typename T>
class FixSizeVec {
 public:
  FixSizeVec() = default;
  explicit FixSizeVec(std::size_t capacity) { resize(capacity); }
  void resize(std::size_t capacity) {
    storage_.assign(std::max<std::size_t>(capacity, 1), T{});
    clear();
  }
  void clear() { head_ = tail_ = 0; }

  int capacity() const { return static_cast<int>(storage_.size()); }
  int size() const { return static_cast<int>(tail_ - head_); }
  bool empty() const { return tail_ == head_; }
  bool full() const { return size() >= capacity(); }
  std::int64_t head() const { return head_; }  // position of the oldest element held
  std::int64_t tail() const { return tail_; }  // position after the newest

  // Appends; on a full container the oldest element is dropped first, so nothing else is overwritten.
  void push_back(const T& value) {
    if (full()) ++head_;
    storage_[slot(tail_)] = value;
    ++tail_;
  }
  void pop_front() {
    if (empty()) {
      ZLOG(ERROR) << "pop_front | container should not empty";
      return;
    }
    ++head_;
  }
  T& front() { return storage_[slot(head_)]; }
  T& back() { return storage_[slot(tail_ - 1)]; }
  // Element at position p, clamped to what is held: past the newest gives the newest, before the oldest
  // (a negative position, or one already removed) gives the oldest.
  T& at(std::int64_t p) {
    if (p >= tail_) p = tail_ - 1;
    if (p < head_) p = head_;
    return storage_[slot(p)];
  }
  const T& at(std::int64_t p) const { return const_cast<FixSizeVec*>(this)->at(p); }
  std::size_t slot(std::int64_t p) const {
    return static_cast<std::size_t>(p % std::int64_t(storage_.size()));
  }

 private:
  std::vector<T> storage_ = std::vector<T>(1);
  std::int64_t head_ = 0;  // 64-bit: positions of a stream of 10 ms frames outlive 32 bits in 248 days
  std::int64_t tail_ = 0;
};

template <typename T>
class FixVivaraMemPool {
 public:
  FixVivaraMemPool(int capacity, int frame_length)
      : capacity_(std::max(capacity, 1)),
        frame_length_(std::max(frame_length, 0)),
        storage_(std::size_t(capacity_) * std::size_t(frame_length_), T{}) {}
  // Copies one frame at the write position, wrapping to the start at the end of the storage.
  void write(const T* frame) {
    if (write_ >= capacity_) write_ = 0;
    std::copy(frame, frame + frame_length_, storage_.data() + std::size_t(write_) * frame_length_);
    ++write_;
  }
  // The frame n back (1 = newest, capacity = oldest); n is taken modulo the capacity.
  const T* back(int n) const {
    int f = write_ - n;
    while (f < 0) f += capacity_;
    return storage_.data() + std::size_t(f % capacity_) * frame_length_;
  }
  int capacity() const { return capacity_; }
  int frame_length() const { return frame_length_; }
  const T* data() const { return storage_.data(); }

 private:
  int capacity_;
  int frame_length_;
  std::vector<T> storage_;
  int write_ = 0;  // frames: the next write goes to write_ (wrapping at capacity_)
};
