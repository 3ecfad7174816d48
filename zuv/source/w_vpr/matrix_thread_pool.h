// A fixed set of worker threads that share one matrix product at a time: the caller's result rows are
// cut into one part per worker and the caller sleeps until every part is written.
//
// C (M x N) = A (M x K) times the right operand B. Layouts of B:
//   float, and the integer kinds with a plain layout (anything but kPacked): N rows of K for float and
//   16-bit, K rows of N for 8-bit;
//   kPacked: groups of 8 (8-bit) or 4 (16-bit) columns, element (k, G g + c) at B[(g K + k) G + c]; a last
//   partial group is stored zero-padded to G columns.
// 8-bit products add each run of four products (k = 4q .. 4q + 3) in 16 bits with wrap-around before
// widening, in the columns of whole groups of eight; the K mod 4 last products and the other columns are
// exact. 16-bit and float products have no grouping (float: one fused multiply-add per k, ascending).
//
// A pool built with no usable worker count (outside 1..8) computes every product on the caller's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace ZUV {

class MatrixMulThreadPool {
 public:
  static constexpr int kMaxThreads = 8;
  static constexpr int kPacked = -1;

  explicit MatrixMulThreadPool(int threads);
  ~MatrixMulThreadPool();
  MatrixMulThreadPool(const MatrixMulThreadPool&) = delete;
  MatrixMulThreadPool& operator=(const MatrixMulThreadPool&) = delete;

  int thread_count() const { return threads_; }

  // Each returns 0 once all of C is written.
  int mul_thr_sgemm_float(const float* A, const float* B, float* C, int K, int M, int N);
  int mul_thr_sgemm_int8(const std::int8_t* A, const std::int8_t* B, std::int32_t* C, int K, int M, int N,
                         int layout);
  int mul_thr_sgemm_int16(const std::int16_t* A, const std::int16_t* B, std::int32_t* C, int K, int M, int N,
                          int layout);

 private:
  enum Kind { kFloat, kInt16, kInt8 };
  struct Completion {
    std::mutex mutex;
    std::condition_variable done;
    int outstanding = 0;
  };
  struct Task {
    Kind kind = kFloat;
    const void* A = nullptr;
    const void* B = nullptr;
    void* C = nullptr;
    int N = 0, rows = 0, K = 0, layout = 0;
    Completion* completion = nullptr;
  };

  int Submit(Kind kind, const void* A, const void* B, void* C, int K, int M, int N, int layout);
  static void Run(const Task& t);
  void Service();

  int threads_ = 0;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Task> queue_;
  std::vector<std::thread> workers_;
};

}  // namespace ZUV
