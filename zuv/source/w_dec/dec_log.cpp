#include "zuv/source/w_dec/dec_log.h"

#include <atomic>

namespace ZUV::declog {
namespace {
std::atomic<Sink> g_sink{nullptr};
}

void SetSink(Sink sink) { g_sink.store(sink); }

void Write(Severity severity, std::string_view text) {
  if (Sink sink = g_sink.load()) sink(severity, text);
}

}  // namespace ZUV::declog
