// Search-network resources behind their containers. Mode byte 0: a WFST container whose network image
// is the payload (digest and compression made to match) beside a small state map; 1: the same with the
// payload as the state map; 2: a triphone symbol table image, compressed; 3-4: the payload as a WFST
// or triphone resource as it comes; 5: a word symbol image, compressed; 6: a state map of its own,
// compressed; 7: the payload as a word symbol resource as it comes.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/res_target.h"
#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/source/w_res/util/packed.h"

namespace {

using qel::fuzz::Bytes;

struct Block {
  std::string name;
  Bytes plain;
  bool with_digest;
};

Bytes Container(const std::vector<Block>& blocks) {
  ZUV::Res_Header_V3 main;
  main.name = "WfstRes";
  main.sub_blocks = static_cast<std::uint16_t>(blocks.size());
  main.md5 = std::string(32, 'a');
  const auto head = main.Write();
  Bytes out(head.begin(), head.end());
  for (const Block& b : blocks) {
    const Bytes data = restest::PackBlock(b.plain);
    ZUV::Res_Header_V3 h;
    h.name = b.name;
    h.data_length = data.size();
    h.size_hint = b.plain.size();
    if (b.with_digest) h.md5 = STDMD5::Md5Hex(b.plain);
    const auto sub = h.Write();
    out.insert(out.end(), sub.begin(), sub.end());
    out.insert(out.end(), data.begin(), data.end());
    out.resize((out.size() + 3) / 4 * 4, 0);
  }
  return out;
}

const Bytes kMap = {0, 0, 1, 0, 2, 0};  // three states

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [mode, payload] = qel::fuzz::Split(data, size);
  switch (mode % 8) {
    case 0:
      qel::fuzz::AddAndDelete("WFST",
                              Container({{"WFSTNETRES", payload, true}, {"TRIPHO2STATEID", kMap, false}}));
      break;
    case 1:
      qel::fuzz::AddAndDelete("WFST", Container({{"TRIPHO2STATEID", payload, false}}));
      break;
    case 2:
      qel::fuzz::AddAndDelete("TRIPHONESYMS", restest::PackBlock(payload));
      break;
    case 3:
      qel::fuzz::AddAndDelete("WFST", payload);
      break;
    case 4:
      qel::fuzz::AddAndDelete("TRIPHONESYMS", payload);
      break;
    case 5:
      qel::fuzz::AddAndDelete("WORDSYMS", restest::PackBlock(payload));
      break;
    case 6:
      qel::fuzz::AddAndDelete("TRIPHO2STATEID", restest::PackBlock(payload));
      break;
    default:
      qel::fuzz::AddAndDelete("WORDSYMS", payload);
  }
  return 0;
}
