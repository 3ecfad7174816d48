// The voice-activity module's parameter table, CFG_VAD, read from section "vad". Each VAD instance owns a
// copy, taken at creation and again at every stop.
#pragma once

#include "zuv/include/util/param_keys.h"
#include "zuv/include/util/param_table.h"

class CFG_VAD : public spZuv::ParamTable {
 public:
  enum Key : int {
    kNormalNone = 0,
    kSampleRate,
    kEnergyThreshold,
    kEndGap,
    kIsDebugOn,
    kIsLogVadFileOut,
    kIsLogVadFileIn,
    kNormalCount,
    kSpecialNone,
    kSid,
    kSpecialCount,
  };
  static const spZuv::ParamLayout& Layout() {
    using namespace spZuv::keys;
    static const auto names = Names(kVad, kVadSpecial);
    // Read back, switches are "true" or "false".
    static const spZuv::ParamLayout layout{kVad, names, 1, 6, 1, 6, 6, "vad", true};
    return layout;
  }
  CFG_VAD() : ParamTable(Layout()) {}
  static CFG_VAD* get_inst() {
    static CFG_VAD inst;
    return &inst;
  }
};
