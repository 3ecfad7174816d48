// The acoustic-model module's parameter table, section "mlp". One process-wide table; every instance keeps
// a copy. The networks read do_softmax and nframe_stride from the process-wide table at every frame.
#pragma once

#include "zuv/include/util/param_keys.h"
#include "zuv/include/util/param_table.h"

class CFG_MLP : public spZuv::ParamTable {
 public:
  enum Key : int {
    kNormalNone = 0,
    kMlpType,
    kDoSoftmax,
    kFrameStride,
    kChannel,
    kUseSnpe,
    kSnpeDevice,
    kNormalCount,
    kSpecialNone,
    kSid,
    kSpecialCount,
  };
  static const spZuv::ParamLayout& Layout();
  CFG_MLP() : ParamTable(Layout()) {}
  // The process-wide table, made with the defaults at first use.
  static CFG_MLP& get_inst();
};
