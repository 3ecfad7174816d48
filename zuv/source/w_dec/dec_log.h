// The decoder's log lines. Every line is the calling function's name, " | " and the message, with
// " ERROR: ret = " and the code for failures; this is the one place that hands them to the engine log.
#pragma once

#include <string>
#include <string_view>

namespace ZUV::declog {

enum class Severity { kInfo = 0, kWarning = 1, kError = 2 };

void Write(Severity severity, std::string_view text);

// Whether information lines go anywhere: the per-frame lines are only built when they do.
bool InfoEnabled();

inline void Info(std::string_view text) { Write(Severity::kInfo, text); }
inline void Warn(std::string_view text) { Write(Severity::kWarning, text); }
inline void Error(std::string_view text) { Write(Severity::kError, text); }

}  // namespace ZUV::declog
