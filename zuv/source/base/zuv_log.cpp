#include "zuv/include/log/zuv_log.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "common/diag.h"
#include "common/file_util.h"
#include "zuv/include/util/ini_section.h"

namespace ZUV::google {
namespace detail {
std::atomic<bool> g_log_started{false};
std::atomic<int> g_log_level{4};
}  // namespace detail

namespace {

constexpr const char* kSeverityName[] = {"INFO", "WARNING", "ERROR", "FATAL"};
constexpr std::uint32_t kMiB = 1048576;

std::int64_t NowMicros() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return std::int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Directory of a path ("./" when it has none) and the stem of its file name.
void SplitPath(const std::string& path, std::string& dir, std::string& stem) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  const auto slash = p.rfind('/');
  dir = slash == std::string::npos ? "./" : p.substr(0, slash + 1);
  stem = slash == std::string::npos ? p : p.substr(slash + 1);
  const auto dot = stem.rfind('.');
  if (dot != std::string::npos) stem.resize(dot);
}

// stem + "-" + 8 digits + "-" + 6 digits + "-" + pid + ".log": the name a rotation gives the file.
bool IsRotatedName(const std::string& name, const std::string& stem) {
  if (name.size() < stem.size() + 22 || name.compare(0, stem.size(), stem) != 0) return false;
  std::size_t i = stem.size();
  auto digits = [&](std::size_t n) {
    for (std::size_t k = 0; k < n; ++k, ++i)
      if (i >= name.size() || !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
  };
  if (name[i++] != '-' || !digits(8) || name[i++] != '-' || !digits(6) || name[i++] != '-') return false;
  const std::size_t pid_start = i;
  while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
  if (i == pid_start) return false;
  if (i < name.size() && name[i] == '-') {  // the count of a second rotation within the same second
    const std::size_t n_start = ++i;
    while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
    if (i == n_start) return false;
  }
  return name.compare(i, std::string::npos, ".log") == 0;
}

// Creates every missing directory of dir (mode 0755), outermost first.
// The one log file: created on demand, flushed on a period, rotated by size and by process.
class LogFile {
 public:
  void Configure(const CFG_GLOG& cfg) {
    if (cfg.logfile != path_) {
      Close();
      path_ = cfg.logfile;
    }
    flush_period_s_ = cfg.logbufsecs;
    max_mib_ = std::max(cfg.logmaxsize, 1);
    file_count_ = cfg.logcount;
  }
  // The next write opens the file again at once; only a failed open waits.
  void Close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    attempts_ = 31;
  }
  void Write(bool force_flush, std::int64_t timestamp, const char* text, std::size_t n) {
    if (path_.empty()) return;
    if (file_length_ / kMiB >= std::uint32_t(max_mib_) || pid_ != getpid()) {
      pid_ = getpid();
      if (file_ != nullptr || file_length_ > 0) Rotate(timestamp);
    }
    if (file_ == nullptr) {
      if (++attempts_ < 32) return;  // a failed open is retried 32 writes later
      attempts_ = 0;
      if (!Create(timestamp)) return;
    }
    const std::int64_t now = NowMicros();
    if (stop_writing_) {
      if (now >= next_flush_us_) stop_writing_ = false;
      return;
    }
    errno = 0;
    std::fwrite(text, 1, n, file_);
    if (errno == ENOSPC) {
      stop_writing_ = true;
      return;
    }
    file_length_ += std::uint32_t(n);
    unflushed_ += std::uint32_t(n);
    if (force_flush || unflushed_ >= 1000000 || now >= next_flush_us_) {
      std::fflush(file_);
      unflushed_ = 0;
      next_flush_us_ = now + std::int64_t(flush_period_s_) * 1000000;
    }
  }

 private:
  bool Create(std::int64_t timestamp) {
    std::string p = path_;
    std::replace(p.begin(), p.end(), '\\', '/');
    const auto slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0 && !qel::MakeDirectories(p.substr(0, slash)))
      QEL_DIAG("log can't create dir:%s\n", p.substr(0, slash).c_str());
    file_ = std::fopen(path_.c_str(), "a");
    if (file_ == nullptr) return false;
    const std::time_t t = timestamp;
    std::tm tm{};
    localtime_r(&t, &tm);
    utsname u{};
    const char* host = (uname(&u) == 0 && u.nodename[0] != 0) ? u.nodename : "(unknown)";
    char header[512];
    const std::string rule(60, '=');
    const int n = std::snprintf(header, sizeof header,
                                "%s\nLog file created at: %04d/%02d/%02d %02d:%02d:%02d\nRunning on machine: "
                                "%s\nLog line format: [IWEF]mmdd hh:mm:ss.mmm threadid: msg\n%s\n",
                                rule.c_str(), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec, host, rule.c_str());
    std::fwrite(header, 1, std::size_t(n), file_);
    file_length_ = std::uint32_t(n);
    unflushed_ = std::uint32_t(n);
    return true;
  }
  void Rotate(std::int64_t timestamp) {
    Close();
    const std::time_t t = timestamp;
    std::tm tm{};
    localtime_r(&t, &tm);
    std::string dir, stem;
    SplitPath(path_, dir, stem);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "-%04d%02d%02d-%02d%02d%02d-%d.log", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(pid_));
    // A rotation within the same second as the previous one must not rename over its file.
    std::string target = dir + stem + stamp;
    struct stat st {};
    for (int n = 1; lstat(target.c_str(), &st) == 0; ++n)
      target = dir + stem + std::string(stamp, std::strlen(stamp) - 4) + "-" + std::to_string(n) + ".log";
    std::rename(path_.c_str(), target.c_str());
    // Only regular files of the rotated form, in the log's own directory, are ever deleted.
    std::vector<std::string> rotated;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        const std::string full = dir + name;
        if (IsRotatedName(name, stem) && lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode))
          rotated.push_back(full);
      }
      closedir(d);
    }
    if (!rotated.empty() && int(rotated.size()) >= file_count_) {
      std::sort(rotated.begin(), rotated.end());
      std::remove((rotated.size() > 1 ? rotated[1] : rotated[0]).c_str());  // the oldest is kept
    }
    file_length_ = 0;
    unflushed_ = 0;
  }

  std::string path_;
  FILE* file_ = nullptr;
  std::uint32_t file_length_ = 0;
  std::uint32_t unflushed_ = 0;
  std::uint32_t attempts_ = 31;
  std::int64_t next_flush_us_ = 0;
  bool stop_writing_ = false;
  pid_t pid_ = getpid();
  int flush_period_s_ = 2;
  int max_mib_ = 2;
  int file_count_ = 10;
};

struct Controller {
  std::mutex send_lock;  // one line at a time, file and standard error alike
  LogFile file;
  bool file_chosen = false;
  bool also_stderr = false;
  int stderr_threshold = 4;
};

Controller& Ctl() {
  static Controller c;
  return c;
}

std::int32_t StampMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<std::int32_t>(std::uint32_t(tv.tv_sec) * 1000u + std::uint32_t(tv.tv_usec / 1000));
}

}  // namespace

LogMessage::LogMessage(const char*, int, int severity)
    : severity_(severity), saved_errno_(errno), buf_(buffer_, kMaxText), stream_(&buf_) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  timestamp_ = tv.tv_sec;
  const std::time_t t = tv.tv_sec;
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[96];
  const auto tid = static_cast<std::uint32_t>(pthread_self());  // an integer with glibc
  const int n = std::snprintf(prefix, sizeof prefix, "[%s][%04d/%02d/%02d-%02d:%02d:%02d %03d][Tx%05u] ",
                              kSeverityName[std::clamp(severity, 0, 3)], tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(tv.tv_usec / 1000), tid);
  stream_.write(prefix, n);
}

LogMessage::~LogMessage() {
  SendToLog();
  errno = saved_errno_;
}

void LogMessage::SendToLog() {
  std::size_t n = buf_.size();
  if (n == 0 || buffer_[n - 1] != '\n') buffer_[n++] = '\n';  // the buffer keeps room for it
  Controller& c = Ctl();
  std::lock_guard<std::mutex> lock(c.send_lock);
  if (c.file_chosen) c.file.Write(severity_ > INFO, timestamp_, buffer_, n);
  if (severity_ >= c.stderr_threshold || c.also_stderr) std::fwrite(buffer_, 1, n, stderr);
}

}  // namespace ZUV::google

CFG_GLOG* CFG_GLOG::get_inst() {
  static CFG_GLOG inst;
  return &inst;
}

bool CFG_GLOG::read(const char* path) {
  const char* p = path != nullptr ? path : "./zuv_g.cfg";
  if (!spZuv::config_file_readable(p)) return false;
  spZuv::ini_section s;
  s.open(p, "log");
  s.get_int_value("wlog_loglevel", loglevel);
  if (const auto* e = s.find("wlog_logfile"); e != nullptr && !e->val.empty()) {
    std::string v = e->val;
    spZuv::trim_str(v, "\"");
    if (!v.empty()) logfile = v;
  }
  s.get_bool_value("wlog_alsologtostderr", alsologtostderr);
  s.get_int_value("wlog_stderrthreshold", stderrthreshold);
  s.get_int_value("wlog_logbufsecs", logbufsecs);
  s.get_int_value("wlog_logcount", logcount);
  s.get_int_value("wlog_logmaxsize", logmaxsize);
  return true;
}

void sglog_open() {
  using namespace ZUV::google;
  if (detail::g_log_started.load()) {
    ZLOG(INFO) << "wZuvInitialize | sglog_inst has been created!!";
    return;
  }
  const CFG_GLOG& cfg = *CFG_GLOG::get_inst();
  {
    Controller& c = Ctl();
    std::lock_guard<std::mutex> lock(c.send_lock);
    c.also_stderr = cfg.alsologtostderr;
    c.stderr_threshold = cfg.stderrthreshold;
    c.file_chosen = cfg.loglevel >= 0 && cfg.loglevel <= 3;
    if (c.file_chosen) c.file.Configure(cfg);
    detail::g_log_level.store(cfg.loglevel);
  }
  detail::g_log_started.store(true);
  ZLOG(INFO) << "wZuvInitialize | sglog_open succeed!";
}

void sglog_close() {
  using namespace ZUV::google;
  detail::g_log_started.store(false);
  Controller& c = Ctl();
  std::lock_guard<std::mutex> lock(c.send_lock);
  c.file.Close();
  c.file_chosen = false;
}

bool sglog_started() { return ZUV::google::detail::g_log_started.load(); }

PerfLogRpt::PerfLogRpt(const char* name) : name_(name) {
  if (!ZUV::google::LogEnabled(ZUV::google::INFO)) return;
  traced_ = true;
  ZLOG(INFO) << name_ << " | enter.";
  start_ms_ = ZUV::google::StampMs();
}

PerfLogRpt::~PerfLogRpt() {
  if (!traced_ || !ZUV::google::LogEnabled(ZUV::google::INFO)) return;
  const std::int32_t end = ZUV::google::StampMs();
  ZLOG(INFO) << name_ << " | leave.Elapsed time: " << (end - start_ms_) << "ms.";
}
