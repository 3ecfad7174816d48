#include "common/diag.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace qel {
namespace {

std::atomic<DiagSink> g_sink{nullptr};

}  // namespace

void SetDiagSink(DiagSink sink) { g_sink.store(sink, std::memory_order_release); }

void Diag(const char* function, int line, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) return;
  // Callers' texts may end in a line feed; the sink frames the line itself.
  int n = length < static_cast<int>(sizeof text) ? length : static_cast<int>(sizeof text) - 1;
  while (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
  if (DiagSink sink = g_sink.load(std::memory_order_acquire)) {
    sink(function, line, text);
  } else {
    std::fprintf(stderr, "[%s:%d] %s\n", function, line, text);
  }
}

}  // namespace qel
