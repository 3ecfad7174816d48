// One voiceprint instance of the wake-up engine: it keeps the pushed front-end frames, and at each flush
// turns the decoder's result into a segment, runs the age and gender classifiers and voice identification
// on it, and writes the result text {"rlt":[{"sid":...}, pieces...]}.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_vpr/cfg_vpr.h"
#include "zuv/source/w_vpr/w_vid_inst.h"
#include "zuv/source/w_vpr/w_vpr_lpcc.h"
#include "zuv/source/w_vpr/w_vpr_mlp_base.h"

namespace ZUV {

struct wakeupInfoType {
  int iBegin = 0;
  int iEnd = 0;
  std::string keyword = "undefine";
};

// The segment of a decoder result text: its "keyword", "istart" and "iduration" items, with multi-byte
// characters (UTF-8, or double-byte codes) kept whole. 0, or 90009 without a keyword or a duration.
int ParseWakeupText(const char* text, std::string* keyword, int* start, int* duration);

class VprInst {
 public:
  enum ResultMode { kKeywordVid = 0, kVid = 1, kAgeGender = 2 };

  VprInst();
  ~VprInst();

  int start(const ZUV_VPR_SET* sets, int count);
  int push(const void* frame, const std::int16_t* scores);
  int flush(const char* wakeup_text);
  int read_ivector(char* buffer, int capacity, int* length);
  int get_result(char* buffer, int length);
  int set_param(const char* name, const char* value);
  int get_param(const char* name, char* buffer, int length);
  int stop();
  int reset();
  int parser_wakeup_info(const char* text, wakeupInfoType* info) const;

 private:
  std::string sid_ = "undefined";
  bool started_ = false;
  CFG_VPR cfg_;
  VprLPCC store_;
  std::unique_ptr<wVidInst> vid_;
  bool vid_with_keywords_ = false;
  int vid_entries_ = 0;
  std::map<int, std::unique_ptr<wVprMlpBase>> classifiers_;
  int mode_ = kAgeGender;
};

}  // namespace ZUV
