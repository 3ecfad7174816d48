// Custom keywords from text: the grammar container and the keyword text that is turned into states
// through it. Mode byte 0: the payload as the grammar image, its container digest made to match,
// compressed; 1: the payload as keyword text over a small grammar; 2: the payload replaces one
// sub-block of that grammar (the next byte says which), every digest made to match; 3: a grammar file
// as it comes.
#include <cstdint>
#include <cstring>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/res_target.h"
#include "tests/zuv/w_res/gram_fixtures.h"
#include "zuv/include/res_loader/md5.h"

namespace {

using qel::fuzz::Bytes;

const ZUV::WREC_RES_SET kGram = ZUV::MakeResSet(40, "ZUV_GRAM"),
                        kContent = ZUV::MakeResSet(41, "ZUV_CONTENT");

void Fail() { std::abort(); }

bool Code(int r) { return r == 0 || (r >= 60001 && r <= 60022); }

// Loads a grammar; when it loads, turns a few texts into keywords through it.
void Grammar(const Bytes& file) {
  ZUV::IRes_mgr& mgr = qel::fuzz::Manager();
  const int r = mgr.Res_addM(kGram, file.data(), file.size(), nullptr, 0, 0);
  if (!Code(r)) Fail();
  if (r != 0) return;
  for (const std::string text : {"xiao3 ming2",
                                 "\xD0\xA1\xC3\xF7\xD0\xD0"
                                 "25",
                                 "aa"})
    if (mgr.Res_addM(kContent, text.data(), text.size(), &kGram, 1, 0) == 0 && mgr.Res_delete(kContent) != 0)
      Fail();
  if (mgr.Res_delete(kGram) != 0) Fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [mode, payload] = qel::fuzz::Split(data, size);
  switch (mode % 4) {
    case 0:
      if (payload.size() > 128 + 32) {
        const std::string digest = STDMD5::Md5Hex(std::span<const std::uint8_t>(payload).subspan(128));
        std::memcpy(payload.data() + 62, digest.data(), 32);
      }
      Grammar(gramtest::Compress(payload));
      break;
    case 1: {
      static const Bytes grammar = gramtest::ChineseGrammar();
      ZUV::IRes_mgr& mgr = qel::fuzz::Manager();
      if (mgr.Res_addM(kGram, grammar.data(), grammar.size(), nullptr, 0, 0) != 0) Fail();
      const int r = mgr.Res_addM(kContent, payload.data(), payload.size(), &kGram, 1, 0);
      if (!Code(r)) Fail();
      if (r == 0 && mgr.Res_delete(kContent) != 0) Fail();
      if (mgr.Res_delete(kGram) != 0) Fail();
      break;
    }
    case 2: {
      auto blocks = gramtest::ChineseBlocks();
      if (payload.empty()) break;
      blocks[payload[0] % blocks.size()].second.assign(payload.begin() + 1, payload.end());
      Grammar(gramtest::Compress(gramtest::GramImage(blocks)));
      break;
    }
    default:
      Grammar(payload);
  }
  return 0;
}
