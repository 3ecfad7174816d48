#include "zuv/source/w_dec/dec_log.h"

#include <atomic>

#include "zuv/include/log/zuv_log.h"

namespace ZUV::declog {
namespace {
std::atomic<Sink> g_sink{nullptr};
}

void SetSink(Sink sink) { g_sink.store(sink); }

bool InfoEnabled() { return g_sink.load() != nullptr || ZUV::google::LogEnabled(ZUV::google::INFO); }

void Write(Severity severity, std::string_view text) {
  if (Sink sink = g_sink.load()) sink(severity, text);
  switch (severity) {
    case Severity::kInfo:
      ZLOG(INFO) << text;
      break;
    case Severity::kWarning:
      ZLOG(WARNING) << text;
      break;
    case Severity::kError:
      ZLOG(ERROR) << text;
      break;
  }
}

}  // namespace ZUV::declog
