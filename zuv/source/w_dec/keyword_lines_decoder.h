// The keyword decoder: one search per keyword line, and the decisions built on them (wake-up with its
// delays, rival check and low-threshold second pass, forced alignment, pre-wake-up, log audio, warm-up),
// each written as a result text into the caller's buffer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zuv/source/w_dec/dec_analysis.h"
#include "zuv/source/w_dec/dec_confidence.h"
#include "zuv/source/w_dec/keyword_base.h"
#include "zuv/source/w_dec/keyword_line.h"

namespace ZUV {

// The engine version reported by the result texts.
inline constexpr const char* kDecVersionText = "3.17.7.0";

class KeyWordLinesDecoder final : public KeyWordDecoderBase {
 public:
  using KeyWordDecoderBase::KeyWordDecoderBase;

  int get_is_wakeup(int offset, char* buf, int len, int flushed) override;
  int get_fa_result(int offset, char* buf, int len, int flushed) override;
  int get_is_warmup(int offset, char* buf, int len, int flushed) override;
  int get_log_pcm(int offset, char* buf, int len, int flushed) override;
  int get_pre_wakeup(int offset, char* buf, int len, int flushed) override;
  int get_is_dec_reset() override { return reset_request_; }
  int get_reset_throw_low_wakeup() override;
  std::string get_keyword_ncm() override;
  void copy_cur_state(const KeyWordDecoderBase* other) override;
  void start_imp(const tagDecResSet* list, int count) override;
  void stop_imp() override;
  void reset_imp() override;
  int decode_single_frame_imp(const std::int16_t* frame, int count, const FillerResultInfo* filler) override;
  void rebase_scores(std::int32_t offset) override;

 private:
  // Frame index of the frame just decoded.
  std::int32_t cur() const { return frames_decoded - 1; }
  void clear_results();
  void write_wakeup_text(int offset, char* buf, int len, const WakeUpResultInfo& r, bool low_threshold) const;
  // Tests every line at frame now: holds the best candidate that beats the one held, keeps the trace of
  // its path, notes reset requests, and returns the best low-threshold result (wakeUpType 1), if any.
  WakeUpResultInfo track_candidates(std::int32_t now);
  void write_short_text(int offset, char* buf, int len, const WakeUpResultInfo& r) const;

  WakeUpResultInfo held_;
  std::int32_t first_candidate_ = -1;
  std::vector<std::unique_ptr<KeyWord_ActiveArc>> lines_;
  std::vector<const void*> confidence_;
  std::vector<const KeywordNet*> nets_;
  std::string warmup_text_;
  std::int32_t warmup_margin_ = EMPTY_SCORE;
  std::int32_t last_warmup_ = -1;
  std::int32_t last_log_pcm_ = -1;
  std::int32_t last_pre_wakeup_ = -1;
  std::int32_t reset_request_ = 0;
  RivalCheck rival_;
  std::int32_t best_line_ = -1;
  std::int32_t candidate_flag_ = 0;
  std::int32_t low_report_ = 0;
  // Analysis mode: the path of the held candidate's line, one entry per state.
  std::array<PathStateFa, kKeywordMaxStates> path_{};
  std::int32_t path_line_ = -1;  // the line whose path path_ holds
  // The false-wake-up test: the score history, the held candidate's line and the last confidence.
  ConfidenceHistory conf_history_;
  std::int32_t held_line_ = -1;
  float dec_confidence_ = 0.0f;
  // True when the held candidate is judged a false wake-up.
  bool false_wakeup();
  // Analysis mode: the trace writer, made at start.
  std::unique_ptr<DecoderAnalysis> analysis_;
};

// Text for a JSON string value: quotes, backslashes and control characters escaped, other bytes unchanged.
std::string JsonEscape(const char* text);

}  // namespace ZUV
