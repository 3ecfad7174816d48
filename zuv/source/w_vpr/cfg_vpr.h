// The voiceprint module's parameter table, CFG_VPR, read from section "vpr". The process-wide table is
// the one the computation reads; every voiceprint instance owns a copy that set and get act on.
#pragma once

#include <array>

#include "zuv/include/util/param_keys.h"
#include "zuv/include/util/param_table.h"

class CFG_VPR : public spZuv::ParamTable {
 public:
  enum Key : int {
    kNormalNone = 0,
    kVidThreshold,
    kLogFea,
    kPlda,
    kCmn,
    kIvectorType,
    kCalThread,
    kPaddingFrame,
    kNormalCount,
    kSpecialNone,
    kSid,
    kSpecialCount,
  };
  static const spZuv::ParamLayout& Layout() {
    using namespace spZuv::keys;
    static constexpr std::array<const char*, 3> special = {"wvpr_param_special_none", "wvpr_param_sid",
                                                           "wvpr_param_special_count"};
    static const auto names = Names(kVpr, special);
    // Set and get take the seven keys from the threshold to the padding; switches read "0" or "1".
    static const spZuv::ParamLayout layout{kVpr, names, 1, 7, 1, 7, 7, "vpr", false};
    return layout;
  }
  CFG_VPR() : ParamTable(Layout()) {}
  static CFG_VPR* get_inst() {
    static CFG_VPR inst;
    return &inst;
  }

  int ivector_type() const { return get_int(kIvectorType); }
  int cal_threads() const { return get_int(kCalThread); }
  int padding_frames() const { return get_int(kPaddingFrame); }
};
