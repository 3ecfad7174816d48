// The resource package over a file of any bytes: it loads with every block inside it, or is refused.
#include <cstdint>

#include "api/log.h"
#include "api/res_package.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (qel::api::setLogLevel(qel::api::kLogFatal), true);
  (void)quiet;
  const qel::fuzz::MemoryFile file(data, size);
  qel::api::ZuvResMngr package;
  if (package.loadRes(file.path()) != 0) return 0;
  volatile std::size_t length = package.version().size();
  for (const char* type : {"ZUV_MLP", "ZUV_FILLER", "ZUV_KEYWORD", "WFST"}) {
    const auto block = package.getBlockByType(type);
    volatile std::uint8_t first = block.empty() ? 0 : block.front(), last = block.empty() ? 0 : block.back();
    (void)first, (void)last;
  }
  (void)length;
  return 0;
}
