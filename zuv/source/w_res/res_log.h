// Log records of the resource side. Lines go to the engine log through the installed sink; with no sink
// they are dropped. A failure line ends with " ERROR: ret = " and the code.
#pragma once

#include <sstream>
#include <string>

namespace ZUV::reslog {

enum class Severity { kInfo = 0, kWarning = 1, kError = 2 };
using Sink = void (*)(Severity severity, const std::string& line);

void SetSink(Sink sink);
Sink GetSink();

// One record: function name, then the streamed text; sent when destroyed.
class Line {
 public:
  Line(Severity severity, const char* function) : severity_(severity), sink_(GetSink()) {
    if (sink_ != nullptr && function != nullptr) text_ << function;
  }
  ~Line() {
    if (sink_ != nullptr) sink_(severity_, text_.str());
  }
  template <typename T>
  Line& operator<<(const T& value) {
    if (sink_ != nullptr) text_ << value;
    return *this;
  }

 private:
  Severity severity_;
  Sink sink_;
  std::ostringstream text_;
};

// Logs function + parts + " ERROR: ret = " + code at error severity and returns code.
template <typename... Parts>
int Fail(const char* function, int code, const Parts&... parts) {
  Line line(Severity::kError, function);
  (line << ... << parts);
  line << " ERROR: ret = " << code;
  return code;
}

}  // namespace ZUV::reslog

#define WRES_LOG_INFO(fn) ::ZUV::reslog::Line(::ZUV::reslog::Severity::kInfo, fn)
#define WRES_LOG_WARN(fn) ::ZUV::reslog::Line(::ZUV::reslog::Severity::kWarning, fn)
#define WRES_LOG_ERROR(fn) ::ZUV::reslog::Line(::ZUV::reslog::Severity::kError, fn)
