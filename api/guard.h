// No exception leaves the library: the exports and the worker threads run their work inside these guards,
// which turn an escaping exception (an allocation that failed, a refused thread or lock) into a log record
// and a result code.
#pragma once

namespace qel::api {

// Logs the exception being handled as "<where> failed: <what>" at level 4. Call only inside a handler.
void LogCurrentException(const char* where) noexcept;

// Runs work; an exception is logged and gives false.
template <class Work>
bool RunGuarded(const char* where, Work&& work) noexcept {
  try {
    work();
    return true;
  } catch (...) {
    LogCurrentException(where);
    return false;
  }
}

}  // namespace qel::api

// The handler of an export's function-try-block: `int KOBX(...) try { ... } QEL_EXPORT_CATCH(code)`.
#define QEL_EXPORT_CATCH(failure)              \
  catch (...) {                                \
    ::qel::api::LogCurrentException(__func__); \
    return (failure);                          \
  }
