// The keyword-search module of the wake-up engine: its entry points, its factory and the decoder
// instance that an engine instance drives frame by frame.
#pragma once

#include <cstdint>
#include <memory>

#include "zuv/source/w_dec/cfg_dec.h"
#include "zuv/source/w_dec/dec_codes.h"
#include "zuv/source/w_dec/filler_base.h"
#include "zuv/source/w_dec/keyword_base.h"

namespace ZUV {
class KeyWordLinesDecoder;
}

// One decoder instance: a filler decoder and a keyword decoder working as a pair on every score frame,
// and a second pair for the engine's multitask pass. All calls come from the engine instance's thread.
class DecInst {
 public:
  virtual ~DecInst() = default;
  virtual int wDecStart(ZUV::tagDecResSet* list, int count) = 0;
  virtual int wDecStop() = 0;
  virtual int wDecSetParameter(const char* name, const char* value) = 0;
  virtual int wDecGetParameter(const char* name, char* buf, int len) = 0;
  // One frame of acoustic-model scores, one per state; read during the call only.
  virtual int wDecProcessFrame(const short* frame, int count) = 0;
  virtual int wDecGetCallBackResult(int offset, ZUV::DecRltType kind, char* buf, int len) = 0;
  virtual int wDecFlush() = 0;
  virtual void wDecReset(int restart_time) = 0;
  virtual int wDecGetResult(char* buf, int len) = 0;
  virtual int wDecProcessFrameMultitask(const short* frame, int count) = 0;
  virtual int wDecGetCallBackResultMultitask(int offset, ZUV::DecRltType kind, char* buf, int len) = 0;
  virtual int wDecFlushMultitask() = 0;
  virtual void copyMultitaskTtoT16() = 0;
  virtual void copyMultitaskT16toT() = 0;
  virtual int get_reset_throw_low_wake_up() = 0;
};

// The module's factory.
class DecInterface {
 public:
  virtual int wDecCreate(DecInst** out) = 0;
  virtual int wDecDestroy(DecInst* inst) = 0;
  virtual ~DecInterface() = default;
};

// Reads section "dec" of the configuration (null path: "./zuv_g.cfg"), fills the resource-kind table and
// hands out the factory. Never fails.
int wZuvDecInitialize(DecInterface** out, const char* cfg_path);
// Deletes the factory and empties the kind table.
int wZuvDecUninitialize(DecInterface* factory);

namespace ZUV {

class wDecInterfaceMgr final : public DecInterface {
 public:
  int wDecCreate(DecInst** out) override;
  int wDecDestroy(DecInst* inst) override;
};

class wDecDecoder final : public DecInst {
 public:
  wDecDecoder();
  ~wDecDecoder() override;

  int wDecStart(tagDecResSet* list, int count) override;
  int wDecStop() override;
  int wDecSetParameter(const char* name, const char* value) override;
  int wDecGetParameter(const char* name, char* buf, int len) override;
  int wDecProcessFrame(const short* frame, int count) override;
  int wDecGetCallBackResult(int offset, DecRltType kind, char* buf, int len) override;
  int wDecFlush() override;
  void wDecReset(int restart_time) override;
  int wDecGetResult(char* buf, int len) override;
  int wDecProcessFrameMultitask(const short* frame, int count) override;
  int wDecGetCallBackResultMultitask(int offset, DecRltType kind, char* buf, int len) override;
  int wDecFlushMultitask() override;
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
