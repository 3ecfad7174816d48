/*
 * Keeps one process-wide log sink in an atomic pointer, null until set.
 */
#include "zuv/source/w_res/res_log.h"

#include <atomic>

namespace ZUV::reslog {

namespace {
std::atomic<Sink> g_sink{nullptr};
}

void SetSink(Sink sink) { g_sink.store(sink); }
Sink GetSink() { return g_sink.load(); }

}  // namespace ZUV::reslog
