// The packed-model resource kinds (acoustic models and speaker networks): the mode byte chooses one of
// three kinds (mode / 2) and the payload's form: an unpacked model with its digest recomputed, then
// compressed and scrambled (even), or a stored file as it comes (odd).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/res_target.h"
#include "tests/zuv/w_res/res_fixtures.h"

namespace qel::fuzz {

inline void AddPackedModel(const std::uint8_t* data, std::size_t size, const char* const (&kinds)[3]) {
  auto [mode, payload] = Split(data, size);
  const char* kind = kinds[(mode / 2) % 3];
  if (mode % 2 == 0) {
    if (payload.size() > 84) restest::FixModelDigest(payload);
    AddAndDelete(kind, restest::PackModel(payload));
  } else {
    AddAndDelete(kind, payload);
  }
}

}  // namespace qel::fuzz
