// The product configuration reader over INI text: any text is read or refused, and every look-up of
// the keys the library reads stays in bounds.
#include <cstdint>
#include <string>

#include "api/ini_file.h"
#include "api/log.h"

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
  qel::api::CIniFile ini;
  if (!ini.ParseConfigStr(text.c_str())) return 0;
  for (const Key& k : kKeys) {
    const char* value = ini.ReadString(k.section, k.key, "");
    volatile std::size_t length = std::string(value).size();
    (void)length;
    ini.ReadInt(k.section, k.key, 7);
    ini.ReadBool(k.section, k.key, 1);
    ini.ReadDouble(k.section, k.key, 0.5);
  }
  return 0;
}
