// The voiceprint back-end model and the enrolled vectors. Mode byte: 0 a plain voiceprint model
// container whose digest is recomputed, then scrambled; 1 a plain enrolled-vector container whose digest
// is recomputed, then substituted; 2 and 3 the bytes as they come, as either kind.
#include <cstdint>

#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/res_target.h"
#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/source/w_res/util/packed.h"

namespace {

// Writes the digest of the data behind the 128-byte header into the header.
void FixDigest(qel::fuzz::Bytes& b) {
  if (b.size() < ZUV::Res_Header_V3::kSize) return;
  const std::string md5 = STDMD5::Md5Hex(std::span(b).subspan(ZUV::Res_Header_V3::kSize));
  std::copy(md5.begin(), md5.end(), b.begin() + 62);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [mode, payload] = qel::fuzz::Split(data, size);
  switch (mode % 4) {
    case 0:
      FixDigest(payload);
      qel::fuzz::AddAndDelete("ZUV_VID", restest::Scramble(payload));
      break;
    case 1:
      FixDigest(payload);
      if (payload.size() > ZUV::Res_Header_V3::kSize)
        ZUV::encrypt_data(std::span(payload).subspan(ZUV::Res_Header_V3::kSize));
      qel::fuzz::AddAndDelete("ZUV_IVECTOR", payload);
      break;
    case 2:
      qel::fuzz::AddAndDelete("ZUV_VID", payload);
      break;
    default:
      qel::fuzz::AddAndDelete("ZUV_IVECTOR", payload);
  }
  return 0;
}
