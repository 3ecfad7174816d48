#include "zuv/include/res_loader/cfg_res.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>

#include "zuv/source/w_res/res_log.h"
#include "zuv/source/w_res/util/settings_text.h"

namespace {

using Field = std::variant<std::int32_t CFG_RES::*, bool CFG_RES::*, float CFG_RES::*>;

// Fields in the order of res_param_str; entries 0 to 12 are the known keys.
const Field kFields[14] = {&CFG_RES::wres_param_normal_none,
                           &CFG_RES::wres_param_is_calc_md5,
                           &CFG_RES::wres_param_normal_alphabetic,
                           &CFG_RES::wres_param_input_chinese,
                           &CFG_RES::wres_param_convert_wav_num,
                           &CFG_RES::wres_param_register_ivector_way,
                           &CFG_RES::wres_param_register_ivector_maxnum,
                           &CFG_RES::wres_param_kernel_size,
                           &CFG_RES::wres_param_pad_size,
                           &CFG_RES::wres_param_nDelState,
                           &CFG_RES::wres_param_nLanguageType,
                           &CFG_RES::wres_param_bRegisterThreshold,
                           &CFG_RES::wres_param_bUseSnpe,
                           &CFG_RES::wres_param_normal_count};

int KnownIndex(const char* key, int first) {
  if (key == nullptr) return -1;
  for (int i = first; i <= 12; ++i)
    if (res_param_str[i] == key) return i;
  return -1;
}

// The float with 9 significant digits, shortest of fixed and exponent notation.
std::string FloatText(float v) {
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char text[48];
  std::snprintf(text, sizeof(text), "%.9g", static_cast<double>(v));
  return text;
}

}  // namespace

CFG_RES& CFG_RES::get_inst() {
  static CFG_RES settings;
  return settings;
}

void CFG_RES::reset() { *this = CFG_RES(); }

void CFG_RES::init(const char* path) {
  const std::string file = path != nullptr ? path : "zuv_g.cfg";
  const auto pairs = ZUV::ReadIniSection(file, "res");
  if (!pairs) {
    WRES_LOG_INFO("init") << " | Couldn't find cfg_file " << file;
    return;
  }
  for (const auto& [key, value] : *pairs)
    if (KnownIndex(key.c_str(), 0) < 0)
      std::printf("%s | para not suitable for normal operation, param = %s\n", "init", key.c_str());
  for (int i = 0; i < 14; ++i) {
    const std::string* value = ZUV::FindIniValue(*pairs, std::string(res_param_str[i]));
    if (value == nullptr) continue;
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(this->*member)>;
          if constexpr (std::is_same_v<T, std::int32_t>) {
            if (!value->empty()) this->*member = ZUV::ParseInt32(*value).value_or(0);
          } else if constexpr (std::is_same_v<T, bool>) {
            if (!value->empty()) this->*member = *value == "1";
          } else {
            if (!value->empty()) this->*member = ZUV::ParseFloat(*value).value_or(0.0f);
          }
        },
        kFields[i]);
  }
}

bool CFG_RES::set_para_value(const char* key, const char* value) {
  const int i = KnownIndex(key, 1);
  if (i < 0) {
    WRES_LOG_INFO("set_para_value") << " | para not suitable for normal operation, param = " << (key ? key : "");
    return false;
  }
  if (value == nullptr) return false;
  const std::string text = value;
  return std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(this->*member)>;
        std::optional<T> parsed;
        if constexpr (std::is_same_v<T, std::int32_t>) {
          parsed = ZUV::ParseInt32(text);
        } else if constexpr (std::is_same_v<T, bool>) {
          if (text == "0" || text == "1") parsed = text == "1";
        } else {
          parsed = ZUV::ParseFloat(text);
        }
        if (!parsed) return false;
        this->*member = *parsed;
        return true;
      },
      kFields[i]);
}

bool CFG_RES::get_para_value(const char* key, char* buf, std::uint32_t size) const {
  const int i = KnownIndex(key, 1);
  if (i < 0) {
    WRES_LOG_INFO("get_para_value") << " | para not suitable for normal operation, param = " << (key ? key : "");
    return false;
  }
  const std::string text = std::visit(
      [&](auto member) -> std::string {
        const auto v = this->*member;
        if constexpr (std::is_same_v<decltype(v), const bool>) {
          return v ? "1" : "0";
        } else if constexpr (std::is_same_v<decltype(v), const float>) {
          return FloatText(v);
        } else {
          return std::to_string(v);
        }
      },
      kFields[i]);
  if (buf == nullptr || size < text.size() + 1) {
    ZUV::reslog::Fail("get_para_value", 0, " | err, param = ", key, ", need buff = ", text.size() + 1);
    return false;
  }
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return true;
}
