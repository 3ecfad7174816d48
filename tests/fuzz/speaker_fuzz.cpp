// Speaker-network resources: a stored file as it comes (odd mode byte) or an unpacked one with its
// digest recomputed, then compressed and scrambled (even). Mode bytes 0-1 load it as the speaker model,
// 2-3 as the gender network and 4-5 as the age network.
#include <cstdint>

#include "tests/fuzz/model_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kKinds[] = {"ZUV_VPR_MLP", "ZUV_GENDER_MLP", "ZUV_CNN_AGE"};
  qel::fuzz::AddPackedModel(data, size, kKinds);
  return 0;
}
