/*
 * Cuts the rows of a matrix product into one part per worker and blocks the caller until all are
 * written. Submit queues the parts under mutex_, each with a pointer to a Completion on its own
 * stack; Service takes a part, computes it through Run outside that lock and counts it down. Parts
 * write disjoint rows of C and only read A and B, so the number of workers does not change the
 * result.
 */
#include "zuv/source/w_vpr/matrix_thread_pool.h"

#include <cmath>
#include <cstdio>

#include "common/diag.h"

namespace ZUV {
namespace {

// Adds as unsigned because signed overflow is undefined; the sum wraps modulo 2^32.
std::int32_t Add32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

void FloatRows(const float* A, const float* B, float* C, int rows, int K, int N) {
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < N; ++j) {
      float acc = 0.0f;
      for (int k = 0; k < K; ++k) acc = std::fmaf(A[i * K + k], B[j * K + k], acc);
      C[i * N + j] = acc;
    }
  }
}

// Element (k, j) of an integer right operand.
template <typename T>
T At(const T* B, int k, int j, int K, int N, int layout, int group) {
  // With group 4 and K = 3, element k = 2, j = 5 lies in the second group, at ((5 / 4) * 3 + 2) *
  // 4 + 1 = 21.
  if (layout == MatrixMulThreadPool::kPacked) return B[((j / group) * K + k) * group + j % group];
  return group == 8 ? B[k * N + j] : B[j * K + k];
}

void Int16Rows(const std::int16_t* A, const std::int16_t* B, std::int32_t* C, int rows, int K, int N,
               int layout) {
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < N; ++j) {
      std::int32_t acc = 0;
      for (int k = 0; k < K; ++k) acc = Add32(acc, A[i * K + k] * At(B, k, j, K, N, layout, 4));
      C[i * N + j] = acc;
    }
  }
}

void Int8Rows(const std::int8_t* A, const std::int8_t* B, std::int32_t* C, int rows, int K, int N,
              int layout) {
  const int grouped_cols = N / 8 * 8;
  const int fours = K / 4 * 4;
  for (int i = 0; i < rows; ++i) {
    const std::int8_t* a = A + i * K;
    for (int j = 0; j < N; ++j) {
      std::int32_t acc = 0;
      int k = 0;
      if (j < grouped_cols) {
        for (; k < fours; k += 4) {
          std::int32_t four = 0;
          for (int d = 0; d < 4; ++d) four += a[k + d] * At(B, k + d, j, K, N, layout, 8);
          // Four products of -128 * -128 sum to 65536 and count as 0 here; four of 127 * 127 sum
          // to 64516 and count as -1020.
          acc = Add32(acc, static_cast<std::int16_t>(static_cast<std::uint16_t>(four)));
        }
      }
      // k is still 0 for columns past grouped_cols: with K = 6 and N = 10, columns 8 and 9 add all
      // six products here, the others only the last two.
      for (; k < K; ++k) acc = Add32(acc, a[k] * At(B, k, j, K, N, layout, 8));
      C[i * N + j] = acc;
    }
  }
}

}  // namespace

MatrixMulThreadPool::MatrixMulThreadPool(int threads) {
  if (threads > kMaxThreads) {
    QEL_DIAG("matrix_multiple_asyn | thread_num %d > %d \n", threads, kMaxThreads);
    return;
  }
  if (threads < 1) return;
  std::lock_guard<std::mutex> lock(mutex_);
  threads_ = threads;
  workers_.reserve(threads);
  for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Service(); });
}

// No call may still be waiting in Submit: a worker returns on stop_ even with parts queued, so
// their count would never reach 0. Setting stop_ under the lock keeps a worker from missing it
// between testing its condition and sleeping.
MatrixMulThreadPool::~MatrixMulThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& w : workers_) w.join();
}

void MatrixMulThreadPool::Run(const Task& t) {
  switch (t.kind) {
    case kFloat:
      FloatRows(static_cast<const float*>(t.A), static_cast<const float*>(t.B), static_cast<float*>(t.C),
                t.rows, t.K, t.N);
      break;
    case kInt16:
      Int16Rows(static_cast<const std::int16_t*>(t.A), static_cast<const std::int16_t*>(t.B),
                static_cast<std::int32_t*>(t.C), t.rows, t.K, t.N, t.layout);
      break;
    case kInt8:
      Int8Rows(static_cast<const std::int8_t*>(t.A), static_cast<const std::int8_t*>(t.B),
               static_cast<std::int32_t*>(t.C), t.rows, t.K, t.N, t.layout);
      break;
  }
}

int MatrixMulThreadPool::Submit(Kind kind, const void* A, const void* B, void* C, int K, int M, int N,
                                int layout) {
  const std::size_t a_size = kind == kFloat ? sizeof(float) : kind == kInt16 ? sizeof(std::int16_t) : 1;
  const std::size_t c_size = kind == kFloat ? sizeof(float) : sizeof(std::int32_t);
  if (threads_ < 1) {
    Run(Task{kind, A, B, C, N, M, K, layout, nullptr});
    return 0;
  }
  Completion completion;
  completion.outstanding = threads_;
  const int share = M / threads_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < threads_; ++i) {
      // The last part takes the remainder: M = 10 over 4 workers gives 2, 2, 2 and 4 rows. If M is
      // below the worker count, the earlier parts are empty but still queued and counted.
      const int rows = i == threads_ - 1 ? M - share * (threads_ - 1) : share;
      const std::size_t first = static_cast<std::size_t>(i) * share;
      queue_.push_back(Task{kind, static_cast<const char*>(A) + first * K * a_size, B,
                            static_cast<char*>(C) + first * N * c_size, N, rows, K, layout, &completion});
    }
  }
  for (int i = 0; i < threads_; ++i) work_.notify_one();
  std::unique_lock<std::mutex> lock(completion.mutex);
  // Returning earlier would destroy completion while workers still hold its address.
  completion.done.wait(lock, [&] { return completion.outstanding <= 0; });
  return 0;
}

void MatrixMulThreadPool::Service() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      task = queue_.front();
      queue_.pop_front();
    }
    Run(task);
    std::lock_guard<std::mutex> lock(task.completion->mutex);
    if (--task.completion->outstanding < 0) QEL_DIAG("CountSemphone error, count_completed_ < 0 err");
    // Notifying under the lock keeps the caller from waking and destroying the Completion before
    // notify_one has finished with it.
    task.completion->done.notify_one();
  }
}

int MatrixMulThreadPool::mul_thr_sgemm_float(const float* A, const float* B, float* C, int K, int M, int N) {
  return Submit(kFloat, A, B, C, K, M, N, 0);
}
int MatrixMulThreadPool::mul_thr_sgemm_int8(const std::int8_t* A, const std::int8_t* B, std::int32_t* C,
                                            int K, int M, int N, int layout) {
  return Submit(kInt8, A, B, C, K, M, N, layout);
}
int MatrixMulThreadPool::mul_thr_sgemm_int16(const std::int16_t* A, const std::int16_t* B, std::int32_t* C,
                                             int K, int M, int N, int layout) {
  return Submit(kInt16, A, B, C, K, M, N, layout);
}

}  // namespace ZUV
