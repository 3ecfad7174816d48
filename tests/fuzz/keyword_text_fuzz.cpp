// Custom keyword texts through the keyword generator, over the small Chinese test grammar (mode byte
// even) and the sample model's English grammar with its grapheme-to-phoneme model (odd). The mode byte
// also gives the output buffer's size. Every text ends with 0 and a resource that fits the length
// reported, with the size needed when the buffer is short, or with another code of the public header.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/engine_binding.h"
#include "api/zuv_gener_word.h"
#include "include/qel/qel_vuv6_vivara.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/zuv/w_res/gram_fixtures.h"

namespace {

using qel::api::ZuvGrnerWord;

std::unique_ptr<ZuvGrnerWord> Generator(const std::string& gram_path) {
  auto g = std::make_unique<ZuvGrnerWord>(qel::api::BuiltInEngineBinding().zuv_engine);
  if (g->init(gram_path) != 0) std::abort();
  return g;
}

ZuvGrnerWord& Chinese() {
  static const auto grammar = gramtest::ChineseGrammar();
  static const qel::fuzz::MemoryFile file(grammar.data(), grammar.size());
  static const auto g = Generator(file.path());
  return *g;
}

ZuvGrnerWord& English() {
  static const auto g = Generator(std::string(QEL_SOURCE_DIR) + "/resources/sample/gram.bin");
  return *g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [mode, payload] = qel::fuzz::Split(data, size);
  const std::string text(payload.begin(), payload.end());
  const int capacity = static_cast<int>(mode / 2 % 16) * 512;
  std::vector<char> out(static_cast<std::size_t>(capacity) + 1);
  int n = capacity;
  const int r = (mode % 2 == 0 ? Chinese() : English()).createKeywordRes(text, out.data(), &n);
  bool sound = n == 0 && r >= 600002 && r <= 600603;
  if (r == 0) sound = n > 32 && n <= capacity;
  if (r == QEL_ERR_KEYWORD_BUFFER) sound = n > capacity;
  if (!sound) std::abort();
  return 0;
}
