// Log records of the resource side, written to the engine log. A failure line ends with
// " ERROR: ret = " and the code.
#pragma once

#include <sstream>
#include <string>

#include "zuv/include/log/zuv_log.h"

namespace ZUV::reslog {

// One record: the function name, then the streamed text; written when destroyed.
class Line {
 public:
  Line(int severity, const char* function) : severity_(severity), on_(google::LogEnabled(severity)) {
    if (on_ && function != nullptr) text_ << function;
  }
  ~Line() {
    if (on_) google::LogMessage(__FILE__, __LINE__, severity_).stream() << text_.str();
  }
  template <typename T>
  Line& operator<<(const T& value) {
    if (on_) text_ << value;
    return *this;
  }

 private:
  int severity_;
  bool on_;
  std::ostringstream text_;
};

// Logs function + parts + " ERROR: ret = " + code at error severity and returns code.
template <typename... Parts>
int Fail(const char* function, int code, const Parts&... parts) {
  Line line(google::ERROR, function);
  (line << ... << parts);
  line << " ERROR: ret = " << code;
  return code;
}

}  // namespace ZUV::reslog

#define WRES_LOG_INFO(fn) ::ZUV::reslog::Line(::ZUV::google::INFO, fn)
#define WRES_LOG_WARN(fn) ::ZUV::reslog::Line(::ZUV::google::WARNING, fn)
#define WRES_LOG_ERROR(fn) ::ZUV::reslog::Line(::ZUV::google::ERROR, fn)
