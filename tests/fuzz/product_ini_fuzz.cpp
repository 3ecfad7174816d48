// The product configuration reader over INI text and over the same bytes as a file: any input is read or
// refused, every look-up of the keys the library reads stays in bounds, and no number wraps.
#include <cstdint>
#include <string>

#include "api/ini_file.h"
#include "api/log.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

struct Key {
  const char* section;
  const char* key;
};
constexpr Key kKeys[] = {{"kob", "kob_enable"},         {"kob", "beam"},          {"kob", "input_audio_unit"},
                         {"kobEngine", "mic_num"},      {"kobEngine", "ref_num"}, {"kobEngine", "mic_dist"},
                         {"zuv", "zuv_enable"},         {"zuv", "res_path"},      {"zuv", "zuv_num"},
                         {"qel_demo_cfg", "log_level"}, {"beam_dov", "beam0"},    {"KOB", "KOB"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (qel::api::setLogLevel(qel::api::kLogFatal), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);  // cut at the first zero byte
  const qel::fuzz::MemoryFile file(data, size);
  qel::api::CIniFile from_text, from_file;
  for (qel::api::CIniFile* ini : {&from_text, &from_file}) {
    if (!(ini == &from_text ? ini->ParseConfigStr(text.c_str()) : ini->OpenIniFile(file.path()))) {
      if (ini->problem().empty()) __builtin_trap();  // a refusal always says why
      continue;
    }
    for (const Key& k : kKeys) {
      const std::string value = ini->ReadString(k.section, k.key, "");  // valid until the next read
      // A value of digits is its number, or the end of the int range it passes.
      const int number = ini->ReadInt(k.section, k.key, 7);
      if (!value.empty() && value[0] >= '1' && value[0] <= '9' && number <= 0) __builtin_trap();
      ini->ReadBool(k.section, k.key, 1);
      ini->ReadDouble(k.section, k.key, 0.5);
    }
  }
  return 0;
}
