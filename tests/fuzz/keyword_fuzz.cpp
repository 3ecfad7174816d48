// Keyword text: each line gets its CRC and the text its digest and substitution, so the line parser
// behind the checks is reached. Mode byte: 0 a keyword resource file, 1 a run-time keyword resource
// (substituted text alone), 2 the bytes as they come.
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/res_target.h"
#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/source/w_res/res_loader/loaders.h"
#include "zuv/source/w_res/util/packed.h"

namespace {

// Appends the CRC to every line that has none: `,"CRC":n` in the new form (a line with quoted fields),
// `,n` in the old positional form.
std::string WithCrcs(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find("CRC") == std::string::npos && !line.empty()) {
      const std::string crc = std::to_string(ZUV::get_crc_code(line));
      line += line.find('"') != std::string::npos ? ",\"CRC\":" + crc : "," + crc;
    }
    out += line + "\n";
    start = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [mode, payload] = qel::fuzz::Split(data, size);
  const std::string text(payload.begin(), payload.end());
  switch (mode % 3) {
    case 0:
      qel::fuzz::AddAndDelete("ZUV_KEYWORD", restest::KeywordFile(WithCrcs(text)));
      break;
    case 1: {
      const std::string lines = WithCrcs(text);
      qel::fuzz::Bytes bytes(lines.begin(), lines.end());
      ZUV::encrypt_data(bytes);
      qel::fuzz::AddAndDelete("ZUV_SPEECH", bytes);
      break;
    }
    default:
      qel::fuzz::AddAndDelete("ZUV_KEYWORD", payload);
  }
  return 0;
}
