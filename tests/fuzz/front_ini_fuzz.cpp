// The front engine's configuration over INI text: every section is read, and the engine either refuses
// the values or accepts values its blocks can be built with.
#include <cstdint>
#include <string>

#include "front/kob_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a line feed the text could name a file of this machine and be read as it: skipped.
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\n') == std::string::npos) return 0;
  qel::front::KOBConfig config;
  config.Read(text.c_str());
  if (config.Problem() == nullptr) {
    volatile int mics = config.nMicNum + config.nRefNum + config.nOutNum;
    (void)mics;
  }
  return 0;
}
