// The keyword decoder interface: the searches over the keyword lines and the decisions built on them.
#pragma once

#include <cstdint>
#include <string>

#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_dec/filler_base.h"

namespace ZUV {

class KeyWordDecoderBase {
 public:
  explicit KeyWordDecoderBase(const CFG_DEC* cfg) : cfg_(cfg) {}
  virtual ~KeyWordDecoderBase() = default;

  // Result queries: frame offset added to the reported start frames, the caller's buffer and its length,
  // and whether the input has been flushed. Non-zero when a text was written.
  virtual int get_is_wakeup(int offset, char* buf, int len, int flushed) = 0;
  virtual int get_fa_result(int offset, char* buf, int len, int flushed) = 0;
  virtual int get_is_warmup(int offset, char* buf, int len, int flushed) = 0;
  virtual int get_log_pcm(int offset, char* buf, int len, int flushed) = 0;
  virtual int get_pre_wakeup(int offset, char* buf, int len, int flushed) = 0;
  // Non-zero when the instance must reset after the last query.
  virtual int get_is_dec_reset() = 0;
  // Raised by a low-threshold report; reading clears it.
  virtual int get_reset_throw_low_wakeup() = 0;
  virtual std::string get_keyword_ncm() = 0;
  virtual void copy_cur_state(const KeyWordDecoderBase* other) = 0;
  virtual void start_imp(const tagDecResSet* list, int count) = 0;
  virtual void stop_imp() = 0;
  virtual void reset_imp() = 0;
  virtual int decode_single_frame_imp(const std::int16_t* frame, int count,
                                      const FillerResultInfo* filler) = 0;
  virtual void rebase_scores(std::int32_t offset) = 0;

  void decode_single_frame(const std::int16_t* frame, int count, const FillerResultInfo* filler);

  const char* sid = "";
  std::int32_t frames_decoded = 0;  // the time cursor
  std::int32_t dim = 0;
  std::int32_t filler_score = -1;

 protected:
  const CFG_DEC* cfg_;
};

// The keyword decoder of filler-only decoding: answers nothing.
class KeyWordNoneDecoder final : public KeyWordDecoderBase {
 public:
  using KeyWordDecoderBase::KeyWordDecoderBase;
  int get_is_wakeup(int, char*, int, int) override { return 0; }
  int get_fa_result(int, char*, int, int) override { return 0; }
  int get_is_warmup(int, char*, int, int) override { return 0; }
  int get_log_pcm(int, char*, int, int) override { return 0; }
  int get_pre_wakeup(int, char*, int, int) override { return 0; }
  int get_is_dec_reset() override { return 0; }
  int get_reset_throw_low_wakeup() override { return 0; }
  std::string get_keyword_ncm() override { return {}; }
  void copy_cur_state(const KeyWordDecoderBase*) override {}
  void start_imp(const tagDecResSet*, int) override {}
  void stop_imp() override {}
  void reset_imp() override {}
  int decode_single_frame_imp(const std::int16_t*, int, const FillerResultInfo*) override { return 0; }
  void rebase_scores(std::int32_t) override {}
};

}  // namespace ZUV
