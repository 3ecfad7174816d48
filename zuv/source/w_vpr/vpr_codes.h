// Result codes of the voiceprint module. 0 is success; wZuvVprGetResult alone reports 1 and 0.
#pragma once

#include "zuv/include/log/zuv_log.h"

namespace ZUV {

inline constexpr int WVPR_SUCCESS = 0;
inline constexpr int WVPR_ERROR_ALREADY_START = 90002;
inline constexpr int WVPR_ERROR_NOT_START = 90003;
inline constexpr int WVPR_ERROR_INVALID_PARA = 90004;
inline constexpr int WVPR_ERROR_INVALID_PARA_VALUE = 90005;
inline constexpr int WVPR_ERROR_NULL_HANDLE = 90006;
inline constexpr int WVPR_ERROR_BUFFER_TOO_SMALL = 90007;
inline constexpr int WVPR_ERROR_START_FAIL = 90008;
inline constexpr int WVPR_ERROR_INVALID_DEC_RESULT = 90009;
inline constexpr int WVPR_ERROR_RES_MISMATCH = 90010;
inline constexpr int WVPR_ERROR_MATRIX_INVERT = 90012;
inline constexpr int WVPR_ERROR_NO_FEATURE = 90013;

// Logs what failed with its code, and returns the code.
inline int Fail(const char* what, int code) {
  ZLOG(ERROR) << what << " ERROR: ret = " << code;
  return code;
}

}  // namespace ZUV
