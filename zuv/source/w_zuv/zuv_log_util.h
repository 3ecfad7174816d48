// One-line error reports of the engine: each logs its record and yields the code to return.
#pragma once

#include "zuv/include/log/zuv_log.h"

// "<name> handle is NULL. <CONST>=<code>"
#define ZUV_NULL_HANDLE(name, code) \
  (ZLOG(ERROR) << (name) << " handle is NULL. " << #code << "=" << int(code), int(code))
// "<function><text...> ERROR: ret = <code>"
#define ZUV_FAIL(code, ...) (ZLOG(ERROR) << __VA_ARGS__ << " ERROR: ret = " << int(code), int(code))
