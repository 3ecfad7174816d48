/*
 * Turns INI text into a configuration in two stages. KOBConfig::Read looks up the keys section by
 * section, storing hits straight into the record, then overwrites the values the engine does not
 * let the text choose. KOBConfig::Problem comes afterwards and judges the finished record, so a
 * default the text leaves alone is checked too.
 */
#include "front/kob_config.h"

#include <cmath>
#include <variant>

#include "front/ini_section.h"

namespace qel::front {
namespace {

using Target = std::variant<bool*, std::int32_t*, float*, std::string*>;
// The pointer type held in target selects the parser, so changing a field's type in KOBConfig
// changes how its text is read.
struct Key {
  const char* name;
  Target target;
};

// Opens the source anew for one section, so KOBConfig::Read parses it six times. The result tells
// whether the section exists, not whether a key matched.
bool ReadSection(const char* source, const char* section, std::initializer_list<Key> keys) {
  const sp::ini_section ini(source, section, nullptr, 1);
  for (const Key& k : keys) {
    std::visit(
        [&](auto* p) {
          using T = std::remove_pointer_t<decltype(p)>;
          // The lookup status is dropped: a missing key is no error and its field keeps the
          // default.
          if constexpr (std::is_same_v<T, bool>) ini.get_bool_value(k.name, *p);
          if constexpr (std::is_same_v<T, std::int32_t>) ini.get_int_value(k.name, *p);
          if constexpr (std::is_same_v<T, float>) ini.get_float_value(k.name, *p);
          if constexpr (std::is_same_v<T, std::string>) ini.get_str_value(k.name, *p);
        },
        k.target);
  }
  return ini.found();
}

}  // namespace

bool KOBConfig::Read(const char* source) {
  bool found = ReadSection(source, "KOB",
                           {{"nMicNum", &nMicNum},
                            {"nRefNum", &nRefNum},
                            {"nOutNum", &nOutNum},
                            {"nChiefBeam", &nChiefBeam},
                            {"nMicDist", &nMicDist},
                            {"nDerType", &nDerType},
                            {"n6mic_flag", &n6mic_flag},
                            {"kob_debug", &kob_debug}});
  // The |= operator does not short-circuit, so later sections are still read once one has been
  // found.
  found |= ReadSection(source, "AEC",
                       {{"aec_on", &aec.aec_on},
                        {"aec_level", &aec.aec_level},
                        {"aec_fft_size", &aec.aec_fft_size},
                        {"aec_debug", &aec.aec_debug},
                        {"aec_coef", &aec.aec_coef},
                        {"aec_batch", &aec.aec_batch}});
  found |= ReadSection(source, "DER",
                       {{"der_on", &der.der_on},
                        {"der_debug", &der.der_debug},
                        {"nOrder", &der.nOrder},
                        {"nDerTypeK", &der.nDerTypeK},
                        {"der_batch", &der.der_batch},
                        {"sRefIndex", &der.sRefIndex}});
  found |= ReadSection(source, "MLP",
                       {{"aes_on", &mlp.aes_on},
                        {"partition_delay_on", &mlp.partition_delay_on},
                        {"aes_debug", &mlp.aes_debug},
                        {"aes_freq_dim", &mlp.aes_freq_dim},
                        {"aes_model", &mlp.aes_model},
                        {"partition_model", &mlp.partition_model}});
  found |= ReadSection(source, "DELAY", {{"delay_on", &delay.delay_on}});
  found |= ReadSection(
      source, "AGC",
      {{"agc_on", &agc.agc_on}, {"agc_debug", &agc.agc_debug}, {"agc_delay_on", &agc.agc_delay_on}});
  // Values the engine fixes whatever the text says.
  nMicNum = 6;
  aec.aec_batch = 2;
  der.der_batch = 2;
  // Must follow the reads: the KOB section decides, so nDerType = 2 beside nDerTypeK = 3 in DER
  // ends as 2 in both.
  der.nDerTypeK = nDerType;
  mlp.aes_freq_dim = 512;
  return found;
}

const char* KOBConfig::Problem() const {
  if (nChiefBeam < -1 || nChiefBeam > 5) return "nChiefBeam must be -1 .. 5";
  if (aec.aec_fft_size != 512) return "aec_fft_size must be 512";
  if (nOutNum < 0 || nOutNum > 6) return "nOutNum must be 0 .. 6";
  if (nRefNum < 0 || nRefNum > 64) return "nRefNum must be 0 .. 64";
  if (nDerType < 1 || nDerType > 3) return "nDerType must be 1 .. 3";
  // Negating the comparison also rejects NaN, for which > is false; isfinite then rejects
  // infinity.
  if (!(nMicDist > 0.0f) || !std::isfinite(nMicDist)) return "nMicDist must be a positive radius";
  if (n6mic_flag != 0 && nRefNum < 1) return "n6mic_flag needs at least one reference channel";
  return nullptr;
}

}  // namespace qel::front
