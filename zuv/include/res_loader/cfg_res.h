// CFG_RES: the settings of section "res" of the wake-up configuration, one process-wide table that the
// loaders read whenever they need a value (a change through the resource manager reaches them at once).
#pragma once

#include "zuv/include/util/param_keys.h"
#include "zuv/include/util/param_table.h"

class CFG_RES : public spZuv::ParamTable {
 public:
  // Field indices, in the order of res_param_str.
  enum Key : int {
    kNormalNone = 0,
    kIsCalcMd5,
    kNormalAlphabetic,
    kInputChinese,
    kConvertWavNum,
    kRegisterIvectorWay,
    kRegisterIvectorMaxnum,
    kKernelSize,
    kPadSize,
    kDelState,
    kLanguageType,
    kRegisterThreshold,
    kUseSnpe,
    kNormalCount,
  };
  static const spZuv::ParamLayout& Layout();
  CFG_RES() : ParamTable(Layout()) {}
  static CFG_RES& get_inst();
};

// The key list: the 14 fields, then the two special markers.
inline constexpr auto res_param_str = spZuv::keys::Names(
    spZuv::keys::kRes, std::array<const char*, 2>{"wres_param_special_none", "wres_param_special_count"});
