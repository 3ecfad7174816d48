// The filler decoder interface: the search over everything that is not a keyword. Every frame it yields a
// filler score, the score of the best non-keyword path, against which the keyword lines are weighed.
#pragma once

#include <cstdint>

#include "zuv/source/w_dec/cfg_dec.h"

namespace ZUV {

// Score of a path that does not exist.
inline constexpr std::int32_t EMPTY_SCORE = -1073741823;

// Result record of one frame of a filler decoder.
class FillerResultInfoBase {
 public:
  // Writes the record's text into buf (len bytes); 0, or the decoder's code when there is no text.
  virtual int builder_str_rlt_imp(char* buf, int len, int speech_door) const = 0;

 protected:
  ~FillerResultInfoBase() = default;
};

// The score record handed to the keyword decoders every frame.
class FillerResultInfo final : public FillerResultInfoBase {
 public:
  std::int32_t score = EMPTY_SCORE;
  std::int32_t lm = 0;
  std::int32_t ac = 0;
  int builder_str_rlt_imp(char* buf, int len, int speech_door) const override;
};

class FillerDecoderBase {
 public:
  explicit FillerDecoderBase(const CFG_DEC* cfg) : cfg_(cfg) {}
  virtual ~FillerDecoderBase() = default;

  // The score record of the frame just decoded (valid until the next frame).
  virtual const FillerResultInfo* get_filler_result() = 0;
  // The record whose text the instance reports at the end of an utterance.
  virtual const FillerResultInfoBase* get_text_result() = 0;
  // Decodes one frame; a null frame is the end-of-utterance pass.
  virtual int decoder_one_frame_imp(const std::int16_t* frame, int count) = 0;
  virtual void start_imp(const void* const* res, int count) = 0;
  virtual void stop_imp() = 0;
  virtual void reset_imp() = 0;
  // Width of a score frame.
  virtual int get_dim() const = 0;
  virtual void copy_cur_state_imp(const FillerDecoderBase* other) = 0;
  // Subtracts offset from every path score, keeping their differences: the long-run guard against overflow.
  virtual void rebase_scores(std::int32_t offset) = 0;
  // The score the next loop step starts from.
  virtual std::int32_t start_score() const = 0;

  void decode_single_frame(const std::int16_t* frame, int count);

  std::int32_t frames_decoded = 0;

 protected:
  const CFG_DEC* cfg_;
};

}  // namespace ZUV
