// CFG_RES: the settings of section "res" of the wake-up configuration, one process-wide object that the
// loaders read whenever they need a value.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

class CFG_RES {
 public:
  static CFG_RES& get_inst();

  // Fills the settings from section "res" of the file (null: "zuv_g.cfg"); a missing file keeps them.
  void init(const char* path);
  // One of the twelve settings from text; false for an unknown key or a value of the wrong form.
  bool set_para_value(const char* key, const char* value);
  // One of the twelve settings as text with its terminator; false for an unknown key or a short buffer.
  bool get_para_value(const char* key, char* buf, std::uint32_t size) const;
  void reset();  // back to the defaults

  std::int32_t wres_param_normal_none = 0;
  bool wres_param_is_calc_md5 = true;
  bool wres_param_normal_alphabetic = false;
  bool wres_param_input_chinese = true;
  std::int32_t wres_param_convert_wav_num = 0;
  std::int32_t wres_param_register_ivector_way = 0;
  std::int32_t wres_param_register_ivector_maxnum = 5;
  std::int32_t wres_param_kernel_size = 3;
  std::int32_t wres_param_pad_size = 1;
  std::int32_t wres_param_nDelState = 0;
  std::int32_t wres_param_nLanguageType = 0;
  float wres_param_bRegisterThreshold = 0.0f;
  bool wres_param_bUseSnpe = false;
  std::int32_t wres_param_normal_count = 0;
};

// The key list, in field order.
inline constexpr std::array<std::string_view, 16> res_param_str = {"wres_param_normal_none",
                                                                   "wres_param_is_calc_md5",
                                                                   "wres_param_normal_alphabetic",
                                                                   "wres_param_input_chinese",
                                                                   "wres_param_convert_wav_num",
                                                                   "wres_param_register_ivector_way",
                                                                   "wres_param_register_ivector_maxnum",
                                                                   "wres_param_kernel_size",
                                                                   "wres_param_pad_size",
                                                                   "wres_param_nDelState",
                                                                   "wres_param_nLanguageType",
                                                                   "wres_param_bRegisterThreshold",
                                                                   "wres_param_bUseSnpe",
                                                                   "wres_param_normal_count",
                                                                   "wres_param_special_none",
                                                                   "wres_param_special_count"};
