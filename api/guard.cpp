#include "api/guard.h"

#include <exception>
#include <new>

#include "api/log.h"

namespace qel::api {

void LogCurrentException(const char* where) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    writeLog(where, 0, kLogErr, "%s failed: out of memory", where);
  } catch (const std::exception& error) {
    writeLog(where, 0, kLogErr, "%s failed: %s", where, error.what());
  } catch (...) {
    writeLog(where, 0, kLogErr, "%s failed: unknown exception", where);
  }
}

}  // namespace qel::api
