// The front engine's INI text, generated from section "kobEngine" of the product configuration.
#pragma once

#include <string>

#include "api/ini_file.h"

namespace qel::api {

// Front engine settings; the members that reach the text have the defaults of an empty "kobEngine".
struct FrontEngineCfg {
  int mic_num = 6;
  int ref_num = 2;
  int mic_dist_mm = 35;
  int aec_on = 1;
  int aec_level = 5;
  int agc_on = 1;
  int der_on = 1;
  int post_on = 1;
  int aes_on = 1;
  int debug_on = 0;
  std::string debug_dir;
  std::string aec_coef;  // coefficient file of the echo canceller, may be empty
  int partition_delay_on = 0;
  // Read for the log only; the front engine has no keys for them.
  int gevd_on = 1;
  int gsc_rec_on = 0;

  // The 48-line INI text, CR LF line ends. 0, or 1 when it cannot be formatted.
  int ToIni(std::string& text) const;
};

// Fills the settings from the open product configuration; absent keys keep the defaults. Always 0.
int GenerateFrontEngineCfg(CIniFile& ini, FrontEngineCfg& cfg);

// The whole generation: settings, debug directory (created when debug_on names one) and text.
// 0, or 600008 when the text cannot be formatted.
int generateKobCfg(CIniFile& ini, std::string& front_text, bool& debug, std::string& debug_dir);

}  // namespace qel::api
