// The feature module's parameter table, CFG_FEA, read from section "fea": the feature keys and a shadow
// of the acoustic-model keys. The process-wide table is shared by all feature instances (the filter bank
// reads "wfea_param_isPCEN" from it per frame); each instance keeps a copy, taken at creation and again
// when it stops.
#pragma once

#include "zuv/include/util/param_keys.h"
#include "zuv/include/util/param_table.h"

class CFG_FEA : public spZuv::ParamTable {
 public:
  // Field indices, which are also the indices of fea_param_str.
  enum Key : int {
    kNormalNone = 0,
    kIsFtrJump,
    kFtrJumpCnt,
    kFeaType,
    kIsPitch,
    kIsPCEN,
    kIsCMNRecursion,
    kIsNoCMN,
    kIsLogFb,
    kIsDumpFtr,
    kChannel,
    kStoreHistory,
    kInputDataType,  // 12
    kMlpNone,        // 13: shadows of the acoustic-model keys 13..20
    kMlpType,
    kMlpDoSoftmax,
    kMlpFrameStride,
    kMlpChannel,
    kMlpUseSnpe,
    kMlpSnpeDevice,
    kMlpCount,  // 20
    kNormalCount,
    kSpecialNone,  // 22: names without a field
    kSid,
    kMlpSpecialNone,
    kMlpSid,
    kMlpSpecialCount,
    kSpecialCount,
  };
  static const spZuv::ParamLayout& Layout() {
    using namespace spZuv::keys;
    static const auto names = Names(kFea, kFeaSpecial);
    static const spZuv::ParamLayout layout{kFea, names, 1, 20, 1, 20, 20, "fea", false};
    return layout;
  }
  CFG_FEA() : ParamTable(Layout()) {}
  static CFG_FEA* get_inst() {
    static CFG_FEA inst;
    return &inst;
  }
  int feaType() const { return get_int(kFeaType); }
};
