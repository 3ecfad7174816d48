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

// What the host's frames and the work thread need of a front engine: the frames' reference channels,
// and the selected beams ahead of the chief-beam channel (one per wake-up instance; the host is given
// the channel after them once a wake-up has chosen its beam).
struct FrontLayout {
  int references = 2;
  int outputs = 3;
};

// Judges the ready front text that "cfg_path" names as the front engine itself will read it
// (front/kob_config.h), so that no other reading can call sound what the engine runs otherwise. 0;
// 600002 when the path names no regular file of at most kMaxConfigBytes or the file holds none of the
// engine's sections; 600008 when the engine would refuse the text or its channels do not fit `layout`.
// Each refusal is logged.
int CheckFrontFile(const std::string& path, const FrontLayout& layout);

// The whole generation: settings, debug directory (created when debug_on names one) and text.
// 0, or 600008 when the text cannot be formatted.
int generateKobCfg(CIniFile& ini, std::string& front_text, bool& debug, std::string& debug_dir);

}  // namespace qel::api
