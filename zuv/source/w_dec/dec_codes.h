// Result codes of the decoder module and its instances; 0 is success.
#pragma once

namespace ZUV {

inline constexpr int WDEC_ERROR_ALREADY_START = 30002;     // a parameter set on a started instance
inline constexpr int WDEC_ERROR_INVALID_PARA = 30003;      // a refused parameter or start list
inline constexpr int WDEC_ERROR_INVALID_RES = 30004;       // a start list with a refused or missing resource
inline constexpr int WDEC_ERROR_NULL_HANDLE = 30005;       // a null name or buffer
inline constexpr int WDEC_ERROR_BUFFER_TOO_SMALL = 30006;  // a text that does not fit, or an empty list
inline constexpr int WDEC_ERROR_NOT_SUPPORTED = 30007;     // no buffer, or a record without a text

}  // namespace ZUV
