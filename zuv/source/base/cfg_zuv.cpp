#include "zuv/include/util/cfg_zuv.h"

const spZuv::ParamLayout& CFG_ZUV::Layout() {
  using namespace spZuv::keys;
  static const spZuv::ParamLayout layout{kZuv,
                                         zuv_param_str,
                                         /*first_settable=*/1,
                                         /*last_settable=*/104,
                                         /*first_gettable=*/1,
                                         /*last_gettable=*/104,
                                         /*last_known=*/104,
                                         "zuv",
                                         /*bool_as_word=*/false};
  return layout;
}

CFG_ZUV* CFG_ZUV::get_inst() {
  static CFG_ZUV inst;
  return &inst;
}
