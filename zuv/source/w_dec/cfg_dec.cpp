#include "zuv/source/w_dec/cfg_dec.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <variant>

#include "zuv/include/util/param_keys.h"
#include "zuv/source/w_dec/dec_log.h"

namespace ZUV {
namespace {

using Member =
    std::variant<std::int32_t CFG_DEC::*, bool CFG_DEC::*, float CFG_DEC::*, std::string CFG_DEC::*>;

// The member of each field of the decoder's table, in the table's order.
const std::array<Member, 29> kEntries = {{
    &CFG_DEC::normal_none,
    &CFG_DEC::nCmThreshold,
    &CFG_DEC::nLMPenalty,
    &CFG_DEC::bWarmup,
    &CFG_DEC::bFillerDec,
    &CFG_DEC::bRegularCM,
    &CFG_DEC::bOpenAnalysis,
    &CFG_DEC::nLogCM,
    &CFG_DEC::nLogContinueResetFrame,
    &CFG_DEC::nPreWakeupThresh,
    &CFG_DEC::nPreWakeupAdvanceScale,
    &CFG_DEC::nContinueFrame,
    &CFG_DEC::nMaxDelayFrame,
    &CFG_DEC::nMinDelayFrame,
    &CFG_DEC::nDelayFrame,
    &CFG_DEC::nMinIntervalFrame,
    &CFG_DEC::nMaxIntervalFrame,
    &CFG_DEC::nLThreshContinueFrame,
    &CFG_DEC::speech_door,
    &CFG_DEC::reset_frame_num,
    &CFG_DEC::bDumpDecStateMeanMaxScore,
    &CFG_DEC::decConfidenceType,
    &CFG_DEC::BeamThreshold,
    &CFG_DEC::HistogramThreshold,
    &CFG_DEC::keyword_weight,
    &CFG_DEC::nPredictScoreDelta,
    &CFG_DEC::filler_decoder_type,
    &CFG_DEC::nDecModeType,
    &CFG_DEC::normal_count,
}};
constexpr int kLastSettable = 27;

constexpr std::array<const char*, 33> kNames = [] {
  std::array<const char*, 33> names{};
  for (int i = 0; i < 29; ++i) names[i] = spZuv::keys::kDec[i].key;
  names[29] = "wdec_param_special_none";
  names[30] = "wdec_param_sid";
  names[31] = "wdec_param_keyword_score";
  names[32] = "wdec_param_special_count";
  return names;
}();

spZuv::ParamTable ToTable(const CFG_DEC& cfg) {
  spZuv::ParamTable t(DecParamLayout());
  for (int i = 0; i < static_cast<int>(kEntries.size()); ++i) {
    std::visit(
        [&](auto ptr) {
          const auto& v = cfg.*ptr;
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            t.set_text(i, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            t.set_bool(i, v);
          } else if constexpr (std::is_same_v<T, float>) {
            t.set_float(i, v);
          } else {
            t.set_int(i, v);
          }
        },
        kEntries[i]);
  }
  return t;
}

void FromTable(const spZuv::ParamTable& t, CFG_DEC& cfg) {
  for (int i = 0; i < static_cast<int>(kEntries.size()); ++i) {
    std::visit(
        [&](auto ptr) {
          auto& v = cfg.*ptr;
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            v = t.get_text(i);
          } else if constexpr (std::is_same_v<T, bool>) {
            v = t.get_bool(i);
          } else if constexpr (std::is_same_v<T, float>) {
            v = t.get_float(i);
          } else {
            v = t.get_int(i);
          }
        },
        kEntries[i]);
  }
}

}  // namespace

std::optional<int> DecParamIndex(std::string_view name) {
  for (int i = 0; i < static_cast<int>(spZuv::keys::kDec.size()); ++i)
    if (name == spZuv::keys::kDec[i].key) return i;
  return std::nullopt;
}

const spZuv::ParamLayout& DecParamLayout() {
  static const spZuv::ParamLayout layout{spZuv::keys::kDec, kNames,        1,     kLastSettable, 1,
                                         kLastSettable,     kLastSettable, "dec", false};
  return layout;
}

CFG_DEC::CFG_DEC() { FromTable(spZuv::ParamTable(DecParamLayout()), *this); }

CFG_DEC& CFG_DEC::get_inst() {
  static CFG_DEC inst;
  return inst;
}

void CFG_DEC::init(const char* path) {
  spZuv::ParamTable t = ToTable(*this);
  t.init(path);
  FromTable(t, *this);
}

std::string CFG_DEC::dump() const { return ToTable(*this).dump(); }

bool CFG_DEC::get_para_value(const char* name, char* buf, int len) const {
  if (len < 0) return false;
  return ToTable(*this).get_para_value(name, buf, static_cast<unsigned>(len));
}

bool CFG_DEC::set_para_value(const char* name, const char* value) {
  spZuv::ParamTable t = ToTable(*this);
  if (!t.set_para_value(name, value)) return false;
  FromTable(t, *this);
  return true;
}

}  // namespace ZUV
