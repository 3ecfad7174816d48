// The echo canceller's coefficient file: a file of any size is ignored whole or taken, and a canceller
// started from any finite coefficients still gives finite output. The payload is repeated to the one
// size the file may have (mode byte even) or used as it comes (odd).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "front/echo/ec_neon.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using namespace qel::front;

constexpr int kMics = 2, kRefs = 1, kHop = 256;
// Microphones x blocks x references x spectrum, as the canceller stores its foreground filter.
constexpr std::size_t kFileBytes = kMics * 18 * kRefs * 516 * sizeof(float);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [mode, payload] = qel::fuzz::Split(data, size);
  qel::fuzz::Bytes file = payload;
  if (mode % 2 == 0 && !payload.empty()) {
    file.resize(kFileBytes);
    for (std::size_t i = payload.size(); i < kFileBytes; ++i) file[i] = payload[i % payload.size()];
  }
  const qel::fuzz::MemoryFile coefficients(file.data(), file.size());
  AEC_Config config;
  config.aec_coef = coefficients.path();
  tagEC_Neon st;
  if (ECInit_Neon(&st, kMics, kRefs, &config) != 0) std::abort();
  std::vector<float> staging(kRefs * (kHop + 1)), mics(kHop * kMics), out(3 * kMics * 2 * kHop);
  ECExchange record;
  for (int step = 0; step < 4; ++step) {
    for (int i = 0; i < kHop; ++i) {
      staging[1 + i] = (i % 7 - 3) * 3000.0f;
      for (int m = 0; m < kMics; ++m) mics[i * kMics + m] = (i % 5 - 2) * 2000.0f;
    }
    ECRunRef_Neon(&st, staging.data(), &record);
    ECRunStep_Neon(&st, mics.data(), out.data(), &record);
    for (int m = 0; m < kMics; ++m)
      for (int i = 0; i < 2 * kHop; ++i)
        if (!std::isfinite(out[m * 2 * kHop + i])) std::abort();
  }
  ECUninitialize_Neon(&st);
  return 0;
}
