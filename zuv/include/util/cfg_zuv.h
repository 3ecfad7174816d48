// The engine's master parameter table, CFG_ZUV: every normal key of every wake-up module (106 fields),
// read from section "zuv". The process-wide table is copied into each engine instance at creation and
// again when it stops.
#pragma once

#include "zuv/include/util/param_keys.h"
#include "zuv/include/util/param_table.h"

class CFG_ZUV : public spZuv::ParamTable {
 public:
  // Indices of the engine's own fields (and of the other modules' groups) in zuv_param_str.
  enum Key : int {
    kNormalNone = 0,
    kSampleRate,
    kDebugOn,
    kVadOn,
    kVadFlushMaxFrame,
    kMd5On,
    kCompare,
    kMode,
    kUseRegisSimulation,
    kUseAgc,
    kDumpMlpOut,
    kDumpBinMlpOut,
    kDumpFtrHtkOut,
    kMlpDim,
    kChannel,
    kDecModeType,
    kInputDataType,
    kUseSecondConfirm,
    kResetMlpWhenWake,
    kSecondResetFrm,
    kMultitaskExpireLimit,
    kUseMultitask,
    kVersion,       // 22
    kFeaNone = 23,  // feature keys 24..35, acoustic-model keys 36..43 (markers included)
    kFeaCount = 44,
    kVadNone = 45,  // voice activity 46..51
    kDecNone = 53,  // decoder 54..80
    kResNone = 82,  // resources 83..94
    kRegisterThreshold = 93,
    kVprNone = 96,  // voiceprint 97..103
    kNormalCount = 105,
    kSpecialNone = 106,  // instance-only keys 106..127
    kSid = 107,
    kSoundLocation = 108,
  };
  static const spZuv::ParamLayout& Layout();
  CFG_ZUV() : ParamTable(Layout()) {}
  // The process-wide table, made with the defaults at first use.
  static CFG_ZUV* get_inst();
};
