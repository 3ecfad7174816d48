#include "zuv/source/w_dec/cfg_dec.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>
#include <variant>
#include <vector>

#include "zuv/source/w_dec/dec_log.h"

namespace ZUV {
namespace {

using Member =
    std::variant<std::int32_t CFG_DEC::*, bool CFG_DEC::*, float CFG_DEC::*, std::string CFG_DEC::*>;

struct Entry {
  const char* key;
  Member member;
};

// Table order is the order of the file reading, the dump and the index answers.
const std::array<Entry, 29> kEntries = {{
    {"wdec_param_normal_none", &CFG_DEC::normal_none},
    {"wdec_param_nCmThreshold", &CFG_DEC::nCmThreshold},
    {"wdec_param_nLMPenalty", &CFG_DEC::nLMPenalty},
    {"wdec_param_bWarmup", &CFG_DEC::bWarmup},
    {"wdec_param_bFillerDec", &CFG_DEC::bFillerDec},
    {"wdec_param_bRegularCM", &CFG_DEC::bRegularCM},
    {"wdec_param_bOpenAnalysis", &CFG_DEC::bOpenAnalysis},
    {"wdec_param_nLogCM", &CFG_DEC::nLogCM},
    {"wdec_param_nLogContinueResetFrame", &CFG_DEC::nLogContinueResetFrame},
    {"wdec_param_nPreWakeupThresh", &CFG_DEC::nPreWakeupThresh},
    {"wdec_param_nPreWakeupAdvanceScale", &CFG_DEC::nPreWakeupAdvanceScale},
    {"wdec_param_nContinueFrame", &CFG_DEC::nContinueFrame},
    {"wdec_param_nMaxDelayFrame", &CFG_DEC::nMaxDelayFrame},
    {"wdec_param_nMinDelayFrame", &CFG_DEC::nMinDelayFrame},
    {"wdec_param_nDelayFrame", &CFG_DEC::nDelayFrame},
    {"wdec_param_nMinIntervalFrame", &CFG_DEC::nMinIntervalFrame},
    {"wdec_param_nMaxIntervalFrame", &CFG_DEC::nMaxIntervalFrame},
    {"wdec_param_nLThreshContinueFrame", &CFG_DEC::nLThreshContinueFrame},
    {"wdec_param_speech_door", &CFG_DEC::speech_door},
    {"wdec_param_reset_frame_num", &CFG_DEC::reset_frame_num},
    {"wdec_param_bDumpDecStateMeanMaxScore", &CFG_DEC::bDumpDecStateMeanMaxScore},
    {"wdec_param_decConfidenceType", &CFG_DEC::decConfidenceType},
    {"wdec_param_BeamThreshold", &CFG_DEC::BeamThreshold},
    {"wdec_param_HistogramThreshold", &CFG_DEC::HistogramThreshold},
    {"wdec_param_keyword_weight", &CFG_DEC::keyword_weight},
    {"wdec_param_nPredictScoreDelta", &CFG_DEC::nPredictScoreDelta},
    {"wdec_param_filler_decoder_type", &CFG_DEC::filler_decoder_type},
    {"wdec_param_nDecModeType", &CFG_DEC::nDecModeType},
    {"wdec_param_normal_count", &CFG_DEC::normal_count},
}};
constexpr int kLastSettable = 27;

std::optional<std::int32_t> ParseInt(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
    if (v > std::int64_t{1} << 31) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::optional<bool> ParseBool(std::string_view text) {
  for (const char* t : {"1", "+1", "true", "TRUE"})
    if (text == t) return true;
  for (const char* f : {"0", "+0", "-0", "false", "FALSE"})
    if (text == f) return false;
  return std::nullopt;
}

std::optional<float> ParseReal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return static_cast<float>(v);
}

// Strips from both ends every byte below 32, every byte of set and the full-width blank 0xA1 0xA1.
std::string TrimText(const std::string& text, std::string_view set) {
  std::size_t b = 0, e = text.size();
  auto trimmable = [&](unsigned char c) { return c < 32 || set.find(static_cast<char>(c)) != set.npos; };
  while (b < e) {
    const auto c = static_cast<unsigned char>(text[b]);
    if (c == 0xA1 && b + 1 < e && static_cast<unsigned char>(text[b + 1]) == 0xA1) {
      b += 2;
    } else if (trimmable(c)) {
      ++b;
    } else {
      break;
    }
  }
  while (e > b) {
    const auto c = static_cast<unsigned char>(text[e - 1]);
    if (c == 0xA1 && e - 1 > b && static_cast<unsigned char>(text[e - 2]) == 0xA1) {
      e -= 2;
    } else if (trimmable(c)) {
      --e;
    } else {
      break;
    }
  }
  return text.substr(b, e - b);
}

std::string TrimBlanks(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == s.npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Key/value pairs of one INI section in file order; empty when the file or section is absent.
std::vector<std::pair<std::string, std::string>> ReadSection(std::ifstream& in, std::string_view section) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    const std::string t = TrimBlanks(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      inside = TrimBlanks(t.substr(1, t.size() - 2)) == section;
      continue;
    }
    const auto eq = t.find('=');
    if (!inside || eq == t.npos) continue;
    pairs.emplace_back(TrimBlanks(t.substr(0, eq)), TrimBlanks(t.substr(eq + 1)));
  }
  return pairs;
}

std::string ValueText(const CFG_DEC& cfg, const Member& member, bool exact_reals) {
  return std::visit(
      [&](auto ptr) -> std::string {
        const auto& v = cfg.*ptr;
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "1" : "0";
        } else if constexpr (std::is_same_v<T, float>) {
          if (exact_reals) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.*g", 9, static_cast<double>(v));
            return buf;
          }
          std::ostringstream os;
          os << v;
          return os.str();
        } else {
          return std::to_string(v);
        }
      },
      member);
}

}  // namespace

std::optional<int> DecParamIndex(std::string_view name) {
  for (int i = 0; i < static_cast<int>(kEntries.size()); ++i)
    if (name == kEntries[i].key) return i;
  return std::nullopt;
}

CFG_DEC& CFG_DEC::get_inst() {
  static CFG_DEC inst;
  return inst;
}

void CFG_DEC::init(const char* path) {
  const std::string file = path ? path : "./zuv_g.cfg";
  std::ifstream in(file);
  if (!in) {
    declog::Info("init | Couldn't find cfg_file " + file);
    return;
  }
  const auto pairs = ReadSection(in, "dec");
  for (const auto& [key, value] : pairs) {
    const auto index = DecParamIndex(key);
    if (!index || *index > kLastSettable)
      std::printf("%s | para not suitable for normal operation, param = %s\n", "init", key.c_str());
  }
  for (const Entry& entry : kEntries) {
    const std::string* value = nullptr;
    for (const auto& [key, v] : pairs) {
      if (key == entry.key) {
        value = &v;
        break;
      }
    }
    if (!value || value->empty()) continue;
    std::visit(
        [&](auto ptr) {
          auto& field = this->*ptr;
          using T = std::decay_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::string>) {
            field = TrimText(*value, "\"");
          } else if constexpr (std::is_same_v<T, bool>) {
            field = ParseBool(*value).value_or(false);
          } else if constexpr (std::is_same_v<T, float>) {
            field = ParseReal(*value).value_or(0.0f);
          } else {
            field = ParseInt(*value).value_or(0);
          }
        },
        entry.member);
  }
}

std::string CFG_DEC::dump() const {
  std::string out;
  for (const Entry& entry : kEntries)
    out += std::string(entry.key) + ":" + ValueText(*this, entry.member, false) + ",";
  return out;
}

bool CFG_DEC::get_para_value(const char* name, char* buf, int len) const {
  const auto index = DecParamIndex(name);
  if (!index || *index == 0 || *index > kLastSettable) {
    declog::Info(std::string("get_para_value | para not suitable for normal operation, param = ") + name);
    return false;
  }
  const std::string text = ValueText(*this, kEntries[*index].member, true);
  if (len < static_cast<int>(text.size()) + 1) {
    declog::Error(std::string("get_para_value | err, param = ") + name +
                  ", need buff = " + std::to_string(text.size() + 1) + " ERROR: ret = 0");
    return false;
  }
  if (!text.empty()) std::memcpy(buf, text.c_str(), text.size() + 1);
  return true;
}

bool CFG_DEC::set_para_value(const char* name, const char* value) {
  const auto index = DecParamIndex(name);
  if (!index || *index == 0 || *index > kLastSettable) {
    declog::Info(std::string("set_para_value | para not suitable for normal operation, param = ") + name);
    return false;
  }
  const std::string text = value;
  return std::visit(
      [&](auto ptr) {
        auto& field = this->*ptr;
        using T = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::string>) {
          field = text;
          return true;
        } else {
          std::optional<T> parsed;
          if constexpr (std::is_same_v<T, bool>) {
            parsed = ParseBool(text);
          } else if constexpr (std::is_same_v<T, float>) {
            parsed = ParseReal(text);
          } else {
            parsed = ParseInt(text);
          }
          if (parsed) field = *parsed;
          return parsed.has_value();
        }
      },
      kEntries[*index].member);
}

}  // namespace ZUV
