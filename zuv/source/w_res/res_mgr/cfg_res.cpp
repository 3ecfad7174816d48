#include "zuv/include/res_loader/cfg_res.h"

// Set and read: the twelve settings between the markers; init reports file keys outside entries 0..12.
const spZuv::ParamLayout& CFG_RES::Layout() {
  static const spZuv::ParamLayout layout{spZuv::keys::kRes, res_param_str, 1, 12, 1, 12, 12, "res", false};
  return layout;
}

CFG_RES& CFG_RES::get_inst() {
  static CFG_RES settings;
  return settings;
}
