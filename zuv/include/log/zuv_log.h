// The wake-up engine's log: one stream statement per line, written to the engine's log file.
//
//   ZLOG(ERROR) << "wZuvStart | wFeaStart ret = " << r << " ERROR: ret = " << r;
//
// A line is "[SEVERITY][yy/mm/dd-hh:mm:ss mmm][Txthread] text\n". A statement below the current level, or
// any statement while the log is stopped, costs two relaxed loads and a comparison and formats nothing.
// Formatting uses a fixed 3000-byte buffer on the caller's stack (longer texts are cut), so logging
// allocates nothing until a file is created or rotated. Lines are sent under one process-wide lock, so
// lines of different threads never interleave, also across a rotation.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

namespace ZUV::google {

enum LogSeverity : int { INFO = 0, WARNING = 1, ERROR = 2, FATAL = 3 };

namespace detail {
extern std::atomic<bool> g_log_started;
extern std::atomic<int> g_log_level;
}  // namespace detail

// True when a statement of this severity is written: the log is started and its level is at most it.
inline bool LogEnabled(int severity) {
  return detail::g_log_started.load(std::memory_order_relaxed) &&
         detail::g_log_level.load(std::memory_order_relaxed) <= severity;
}

// Fixed buffer that silently drops what does not fit.
class FixedStreamBuf : public std::streambuf {
 public:
  FixedStreamBuf(char* data, std::size_t size) { setp(data, data + size); }
  std::size_t size() const { return static_cast<std::size_t>(pptr() - pbase()); }

 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

// One log statement; the line is sent when the statement ends.
class LogMessage {
 public:
  static constexpr std::size_t kMaxText = 2998;
  LogMessage(const char* file, int line, int severity);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  std::ostream& stream() { return stream_; }

 private:
  void SendToLog();
  int severity_;
  int saved_errno_;
  std::int64_t timestamp_;  // seconds since the epoch, taken when the statement starts
  char buffer_[kMaxText + 3];
  FixedStreamBuf buf_;
  std::ostream stream_;
};

// Turns the stream expression into void, so that the macro below is one expression.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace ZUV::google

// NOLINTBEGIN(bugprone-macro-parentheses): the expansion is the head of a stream expression.
#define ZLOG(severity)                            \
  !ZUV::google::LogEnabled(ZUV::google::severity) \
      ? (void)0                                   \
      : ZUV::google::LogMessageVoidify() &        \
            ZUV::google::LogMessage(__FILE__, __LINE__, ZUV::google::severity).stream()
// NOLINTEND(bugprone-macro-parentheses)

// Logs "para <name> is NULL. <CONST>=<code>" and yields the code, for `return ZUV_NULL_ARG(...)`.
#define ZUV_NULL_ARG(name, code) \
  (ZLOG(ERROR) << "para " << (name) << " is NULL. " << #code << "=" << int(code), int(code))

// Section "log" of the engine's configuration.
struct CFG_GLOG {
  int loglevel = 4;                       // "wlog_loglevel": lowest severity written; 0..3 open a file
  std::string logfile = "./log/zuv.log";  // "wlog_logfile"
  bool alsologtostderr = false;           // "wlog_alsologtostderr"
  int stderrthreshold = 4;                // "wlog_stderrthreshold"
  int logbufsecs = 2;                     // "wlog_logbufsecs": seconds between forced flushes
  int logcount = 10;                      // "wlog_logcount": rotated files at which a rotation deletes one
  int logmaxsize = 2;                     // "wlog_logmaxsize": MiB after which the file rotates (at least 1)

  static CFG_GLOG* get_inst();
  // Reads section "log" of the file; keys that are absent keep their values. False when it cannot be opened.
  bool read(const char* path);
};

// Starts the log from CFG_GLOG (a level of 0..3 chooses the file, created at its first line).
void sglog_open();
// Stops the log, closing its file.
void sglog_close();
bool sglog_started();

// Logs "name | enter." at the start of a scope and "name | leave.Elapsed time: Nms." at its end, at INFO.
// While INFO lines are not written it reads no clock and formats nothing.
class PerfLogRpt {
 public:
  explicit PerfLogRpt(const char* name);
  ~PerfLogRpt();
  PerfLogRpt(const PerfLogRpt&) = delete;
  PerfLogRpt& operator=(const PerfLogRpt&) = delete;

 private:
  const char* name_;
  std::int32_t start_ms_ = 0;
  bool traced_ = false;
};
