#include "zuv/source/w_dec/dec_log.h"

#include "zuv/include/log/zuv_log.h"

namespace ZUV::declog {
bool InfoEnabled() { return ZUV::google::LogEnabled(ZUV::google::INFO); }

void Write(Severity severity, std::string_view text) {
  switch (severity) {
    case Severity::kInfo:
      ZLOG(INFO) << text;
      break;
    case Severity::kWarning:
      ZLOG(WARNING) << text;
      break;
    case Severity::kError:
      ZLOG(ERROR) << text;
      break;
  }
}

}  // namespace ZUV::declog
