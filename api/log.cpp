/*
 * Turns level-tagged messages into finished lines and emits them. The free writeLog, which QEL_LOG
 * calls, formats the message with its function and line; the singleton's writeLog then puts time
 * and level in front and passes the line on. The engines' diagnostics take the same path.
 * Threshold, sink and state flags are atomics read without a lock, so a record being written never
 * blocks a change of settings.
 */
#include "api/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "common/diag.h"

namespace qel::api {
namespace {

// Indexed by the level itself: the order must follow LogLevel, and slot 0 only fills the gap
// before kLogDebug = 1.
constexpr const char* kLevelNames[] = {"", "DEBUG", "INFO", "WARN", "ERR", "FATAL"};

// The engines' diagnostic lines join the host-facing log as warnings.
void EngineDiag(const char* function, int line, const char* text) {
  writeLog(function, line, kLogWarn, "%s", text);
}

// Exists for its side effect: the comma expression registers EngineDiag during static
// initialisation, then yields true.
[[maybe_unused]] const bool g_diag_installed = (SetDiagSink(EngineDiag), true);

}  // namespace

LogRecordImp& LogRecordImp::getInstance() {
  static LogRecordImp instance;
  return instance;
}

bool LogRecordImp::init(unsigned count) {
  // These notes are records like any other: they reach the host's sink, and only at their level.
  if (initialised_.load()) {
    QEL_LOG(kLogDebug, "log already init.");
    return true;
  }
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  if (processors <= 0) processors = 10;
  if (count == 0 || count > static_cast<unsigned long>(processors)) {
    QEL_LOG(kLogErr, "work thread num error. should be [1 ---%ld]", processors);
    return false;
  }
  names_ready_.store(true);
  initialised_.store(true);
  return true;
}

// Clears one flag only: threshold, sink and names_ready_ stay, so records still come out, with
// level names, and init can run again.
void LogRecordImp::unInit() { initialised_.store(false); }

bool LogRecordImp::setLevel(int level) {
  if (level < kLogDebug || level > kLogFatal) {
    QEL_LOG(kLogErr, "setLogLevel failed.");
    return false;
  }
  threshold_.store(level, std::memory_order_relaxed);
  return true;
}

void LogRecordImp::writeLog(int level, const char* record) {
  if (!isWritable(level)) return;
  timeval now{};
  gettimeofday(&now, nullptr);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  const char* name = names_ready_.load() ? kLevelNames[level] : "";
  char prefix[128];
  std::snprintf(prefix, sizeof prefix, "[%04d-%02d-%02d_%02d:%02d:%02d.%03d][%s]", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_usec / 1000), name);
  char line[128 + 4096 + 64];
  int length = std::snprintf(line, sizeof line, "%s%s", prefix, record);
  if (length < 0) return;
  // snprintf returns the length it wanted, not what it stored. A wanted 4300 in the 4288-byte
  // buffer becomes 4287, so the sink is not told of more text than there is.
  if (length >= static_cast<int>(sizeof line)) length = static_cast<int>(sizeof line) - 1;
  // Standard output belongs to the host: records go to its sink, or to standard error without one.
  if (LogSink sink = sink_.load(std::memory_order_acquire)) {
    sink(line, length);
  } else {
    std::fwrite(line, 1, static_cast<std::size_t>(length), stderr);
  }
}

int initLog(unsigned count) { return LogRecordImp::getInstance().init(count) ? 1 : 0; }
void unInitLog() { LogRecordImp::getInstance().unInit(); }
int setLogLevel(int level) { return LogRecordImp::getInstance().setLevel(level) ? 1 : 0; }
int getLogLevel() { return LogRecordImp::getInstance().level(); }

void writeLog(const char* function, int line, int level, const char* format, ...) {
  LogRecordImp& log = LogRecordImp::getInstance();
  // Tested before formatting, so a suppressed record costs no vsnprintf.
  if (!log.isWritable(level)) return;
  char message[4096] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, 4095, format, args);  // at most 4094 characters survive
  va_end(args);
  char record[4096 + 256];
  std::snprintf(record, sizeof record, "[%s:%d] %s\n", function, line, message);
  log.writeLog(level, record);
}

}  // namespace qel::api
