// Acoustic-model resources: the unpacked model (headers, variable table, layer text) with its digest
// recomputed, compressed and scrambled (mode byte even), or a model file as it comes (odd). Mode bytes
// 0-1 load it as the acoustic model, 2-3 as the age network and 4-5 as the gender network.
#include <cstdint>

#include "tests/fuzz/model_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kKinds[] = {"ZUV_MLP", "ZUV_AGE", "ZUV_GENDER"};
  qel::fuzz::AddPackedModel(data, size, kKinds);
  return 0;
}
