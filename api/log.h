// The host-facing log: one process-wide record stream handed to the host's log sink (ResLogCB), or written
// to standard error while the host has installed none; never to standard output, which is the host's.
// Every failure of the orchestration layer is reported here at level 4, and the engines' diagnostic
// lines (common/diag.h) at level 3.
#pragma once

#include <atomic>
#include <utility>

namespace qel::api {

enum LogLevel : int { kLogDebug = 1, kLogInfo = 2, kLogWarn = 3, kLogErr = 4, kLogFatal = 5 };

using LogSink = void (*)(const char* text, int length);

class LogRecordImp {
 public:
  static LogRecordImp& getInstance();

  // count is the worker-thread count of the caller, 1..processors; anything else is refused.
  bool init(unsigned count);
  void unInit();
  bool setLevel(int level);
  int level() const { return threshold_.load(std::memory_order_relaxed); }
  // Against the calling thread's own threshold while a ThreadLogLevel holds one, else the threshold.
  bool isWritable(int level) const {
    return level >= (thread_threshold_ != 0 ? thread_threshold_ : this->level()) && level <= kLogFatal;
  }
  // Adds the "[date time.ms][LEVEL]" prefix to a finished record and emits it.
  void writeLog(int level, const char* record);
  void setSink(LogSink sink) { sink_.store(sink, std::memory_order_release); }

 private:
  friend class ThreadLogLevel;
  LogRecordImp() = default;
  static inline thread_local int thread_threshold_ = 0;  // 0: the thread follows the threshold
  std::atomic<int> threshold_{kLogInfo};
  std::atomic<LogSink> sink_{nullptr};
  std::atomic<bool> initialised_{false};
  // Level names appear in the prefix once the log has been initialised for the first time.
  std::atomic<bool> names_ready_{false};
};

// For its lifetime, the records of the thread that made it are written from `level` on; the threshold
// that every other thread follows, and that getLogLevel reports, stays as the host set it. A start-up
// lets its own debug records through this way without touching the other instances' log.
class ThreadLogLevel {
 public:
  explicit ThreadLogLevel(int level) : previous_(std::exchange(LogRecordImp::thread_threshold_, level)) {}
  ~ThreadLogLevel() { LogRecordImp::thread_threshold_ = previous_; }
  ThreadLogLevel(const ThreadLogLevel&) = delete;
  ThreadLogLevel& operator=(const ThreadLogLevel&) = delete;

 private:
  int previous_;
};

int initLog(unsigned count);
void unInitLog();
int setLogLevel(int level);
int getLogLevel();
// Formats one record "[function:line] message\n" (message cut to 4094 characters) and emits it.
void writeLog(const char* function, int line, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// A pointer as the log's "%x" fields print it (the low 32 bits of the address).
inline unsigned LogAddress(const void* p) {
  return static_cast<unsigned>(reinterpret_cast<unsigned long>(p));
}

}  // namespace qel::api

#define QEL_LOG(level, ...) ::qel::api::writeLog(__func__, __LINE__, (level), __VA_ARGS__)

// Logs an error and returns its code: an error check stays one line.
#define QEL_FAIL(code, ...)                    \
  do {                                         \
    QEL_LOG(::qel::api::kLogErr, __VA_ARGS__); \
    return (code);                             \
  } while (0)
