// Filler text behind its digest and scrambling (mode byte even), or a filler file as it comes (odd).
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/res_target.h"
#include "tests/zuv/w_res/res_fixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [mode, payload] = qel::fuzz::Split(data, size);
  if (mode % 2 == 0)
    qel::fuzz::AddAndDelete("ZUV_FILLER", restest::FillerFile(std::string(payload.begin(), payload.end())));
  else
    qel::fuzz::AddAndDelete("ZUV_FILLER", payload);
  return 0;
}
