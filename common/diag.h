// Diagnostic lines of the engines (a file that cannot be read, a mode that is not supported). They go to
// the sink that the library installs (the host-facing log) and never to standard output, which belongs
// to the host; with no sink installed, as in an engine used alone, they go to standard error.
#pragma once

namespace qel {

// One finished line without its line feed, with the function and source line that wrote it. Called
// from any thread, also concurrently.
using DiagSink = void (*)(const char* function, int line, const char* text);

// Installs the sink for the whole process; null goes back to standard error.
void SetDiagSink(DiagSink sink);

// Formats at most 1023 characters and hands them to the sink.
void Diag(const char* function, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace qel

#define QEL_DIAG(...) ::qel::Diag(__func__, __LINE__, __VA_ARGS__)
