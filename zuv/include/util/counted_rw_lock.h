// A read-write lock whose read side is a count rather than a per-thread ownership: an instance takes
// a resource for reading when it starts and may give it back from another thread when it stops, which a
// std::shared_mutex does not allow. Writers never wait for readers here; every resource lock is tried.
#pragma once

#include <condition_variable>
#include <mutex>

namespace spZuv {

class CountedRwLock {
 public:
  bool try_lock_shared() {
    std::lock_guard guard(mutex_);
    if (writer_) return false;
    ++readers_;
    return true;
  }
  void lock_shared() {
    std::unique_lock guard(mutex_);
    released_.wait(guard, [this] { return !writer_; });
    ++readers_;
  }
  // Any thread may give back a read taken by another; a surplus release is ignored.
  void unlock_shared() {
    std::lock_guard guard(mutex_);
    if (readers_ > 0 && --readers_ == 0) released_.notify_all();
  }

  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
  }
  void lock() {
    std::unique_lock guard(mutex_);
    released_.wait(guard, [this] { return !writer_ && readers_ == 0; });
    writer_ = true;
  }
  void unlock() {
    std::lock_guard guard(mutex_);
    writer_ = false;
    released_.notify_all();
  }

  int readers() const {
    std::lock_guard guard(mutex_);
    return readers_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  int readers_ = 0;
  bool writer_ = false;
};

}  // namespace spZuv
