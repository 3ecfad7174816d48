// Speaker-network resources: a stored file as it comes (odd mode byte) or an unpacked one with its
// digest recomputed, then compressed and scrambled (even). Mode bytes 0-1 load it as the speaker model,
// 2-3 as the gender network and 4-5 as the age network.
#include <cstdint>

#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/res_target.h"
#include "tests/zuv/w_res/res_fixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [mode, payload] = qel::fuzz::Split(data, size);
  static const char* const kKinds[] = {"ZUV_VPR_MLP", "ZUV_GENDER_MLP", "ZUV_CNN_AGE"};
  const char* kind = kKinds[(mode / 2) % 3];
  if (mode % 2 == 0) {
    if (payload.size() > 84) restest::FixModelDigest(payload);
    qel::fuzz::AddAndDelete(kind, restest::PackModel(payload));
  } else {
    qel::fuzz::AddAndDelete(kind, payload);
  }
  return 0;
}
