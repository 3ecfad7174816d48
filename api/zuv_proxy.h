// What the work thread and the engine proxy need of the multi-instance wake-up wrapper: one wake-up
// engine instance per output beam, the beam decision among them, and the keyword resources.
#pragma once

#include <cstdint>
#include <string>

#include "include/qel/qel_vuv6_vivara.h"

namespace qel::api {

// One wake-up, as the wrapper decides it and the work thread completes it. Times in ms.
struct WakeUpInfo {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  int beam = -1;     // reporting instance; after the decision the chosen beam
  int physical = 0;  // physical beam the front engine names for it
  int ncm_thresh = 0;
  int kick_off_ms = 0;    // front time minus end_ms
  int wakeup_len_ms = 0;  // end - start, 2000 when that exceeds 20000
  int front_ms = 0;       // front blocks x 32 at that moment
  float score = 0.0f;
  float power = 0.0f;
  int angle = 0;
  std::string keyword;   // at most 63 characters
  bool no_beam = false;  // early event: the JSON without beam
};

// Called on "qel_back" while a wake-up is being decided: fills `physical` and `power`.
using ZuvResultCallback = int (*)(WakeUpInfo& info, void* user);

// Where the wrapper sends its early wake-up event.
struct ZuvHostCallbacks {
  qel_wakeup_cb_t wakeup = nullptr;
  qel_common_cb_t common = nullptr;
  void* user = nullptr;
};

struct ZuvSettings {
  std::string res_path;  // combined package, or the three separate files below
  int zuv_num = 3;
  int work_mode = 0;
  std::string mlp_path, filler_path, keyword_path;
  int td_mvdr_strategy = 1;
  int rewake_mode = 1;
  int frame_ms = 32;
  int wait_frames = 3;
  std::string zuv_cfg;
};

class ZuvProxy {
 public:
  virtual ~ZuvProxy() = default;
  virtual int init(const ZuvSettings& settings) = 0;
  virtual int uinit() = 0;
  virtual void setHostCallbacks(const ZuvHostCallbacks& callbacks) = 0;
  virtual int setZuvReslutCB(ZuvResultCallback fn, void* user) = 0;
  // One wake-up frame: `bytes` holds one slice of `samples` 16-bit samples per instance.
  virtual int writeAudio(const char* frame, int bytes, int samples) = 0;
  // 0 and the decided wake-up in info when a decision is ready; nonzero otherwise.
  virtual int getSelectFrame(WakeUpInfo& info, bool reset) = 0;
  // A wake-up has been reported and getSelectFrame has not yet closed its decision window.
  virtual bool decisionPending() const = 0;
  virtual std::uint64_t lastWakeup() const = 0;
  virtual void setLastWakeup(std::uint64_t ms) = 0;
  virtual int startInst() = 0;
  virtual int stopInst() = 0;
  virtual int restartInst() = 0;
  virtual int loadKeyWordRes(const char* data, int length) = 0;
  virtual int getKeywordInfo(std::string& out) = 0;
  virtual void setRewakeUpStatus() = 0;
  // Wake-up frames since the first start: a replacement wrapper continues the timeline from here.
  virtual std::uint64_t elapsedFrames() const = 0;
  virtual void continueFrom(std::uint64_t frames) = 0;
};

}  // namespace qel::api
