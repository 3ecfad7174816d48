// The keyword-search module of the wake-up engine: its entry points, its factory and the decoder
// instance that an engine instance drives frame by frame.
#pragma once

#include <cstdint>
#include <memory>

#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_dec/cfg_dec.h"
#include "zuv/source/w_dec/dec_codes.h"
#include "zuv/source/w_dec/filler_base.h"
#include "zuv/source/w_dec/keyword_base.h"

namespace ZUV {

class KeyWordLinesDecoder;

// The module's factory (wZuvDecInitialize and wZuvDecUninitialize are declared with the module tables).
class wDecInterfaceMgr final : public DecInterface {
 public:
  int wDecCreate(DecInst** out) override;
  int wDecDestroy(DecInst* inst) override;
};

// One decoder instance: a filler decoder and a keyword decoder working as a pair on every score frame,
// and a second pair for the engine's multitask pass. All calls come from the engine instance's thread.
class wDecDecoder final : public DecInst {
 public:
  wDecDecoder();
  ~wDecDecoder() override;

  int wDecStart(const tagDecResSet* list, int count) override;
  int wDecStop() override;
  int wDecSetParameter(const char* name, const char* value) override;
  int wDecGetParameter(const char* name, char* buf, int len) override;
  int wDecProcessFrame(const std::int16_t* frame, int count) override;
  int wDecGetCallBackResult(int offset, int kind, char* buf, int len) override;
  int wDecFlush() override;
  int wDecReset(int restart_time) override;
  int wDecGetResult(char* buf, int len) override;
  int wDecProcessFrameMultitask(const std::int16_t* frame, int count) override;
  int wDecGetCallBackResultMultitask(int offset, int kind, char* buf, int len) override;
  // End-of-utterance pass of the multitask pair.
  int wDecFlushMultitask();
  void copyMultitaskTtoT16() override;
  void copyMultitaskT16toT() override;
  int get_reset_throw_low_wake_up() override;

 private:
  // Keeps path scores far from the int32 limits over long runs without a reset.
  void guard_scores(FillerDecoderBase& filler, KeyWordDecoderBase& keyword);

  std::unique_ptr<CFG_DEC> cfg_;
  std::unique_ptr<FillerDecoderBase> filler_;
  KeyWordDecoderBase* keyword_ = nullptr;
  std::unique_ptr<KeyWordLinesDecoder> lines_;
  std::unique_ptr<KeyWordNoneDecoder> none_;
  std::unique_ptr<FillerDecoderBase> multi_filler_;
  std::unique_ptr<KeyWordLinesDecoder> multi_lines_;
  char sid_[1024] = "undefine";
  int started_ = 0;
  int flushed_ = 0;
  int first_frame_ = 0;
  int low_latch_ = 0;
  std::int32_t frames_since_reset_ = 0;
};

}  // namespace ZUV
