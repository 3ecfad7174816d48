// The live search of one keyword line: one token per state, advanced by a Viterbi step every frame, with
// the measures the decisions read (final score, confidence, word confidences, start and end frames).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zuv/include/res_loader/state_arc_net.h"
#include "zuv/source/w_dec/cfg_dec.h"
#include "zuv/source/w_dec/filler_base.h"

namespace ZUV {

// A wake-up candidate, named after the keys that print it.
struct WakeUpResultInfo {
  std::int32_t istart = -1;
  std::int32_t iduration = -1;
  std::int32_t nfillerscore = -1;
  std::int32_t nkeywordscore = EMPTY_SCORE;
  std::int32_t nDelayFrame = EMPTY_SCORE;
  std::int32_t ncmThresh = -1;
  std::int32_t ncm = EMPTY_SCORE;
  std::int32_t ncm_keyword = EMPTY_SCORE;
  std::int32_t ncm_filler = 0;
  std::int32_t iresid = -1;
  std::int32_t iresIndex = -1;
  const char* keyword = nullptr;
  std::int32_t absorb = 0;
  std::int32_t wakeUpType = 0;  // 0 ordinary, 1 low-threshold first hit, 2 low-threshold second hit
};

struct KeywordToken {
  std::int32_t score = EMPTY_SCORE;
  std::int32_t ac = EMPTY_SCORE;
  std::int32_t lm = EMPTY_SCORE;
  std::int32_t state_total = EMPTY_SCORE;  // frame values taken in the current state
  std::int32_t avg_sum = EMPTY_SCORE;      // sum of the means of the states left behind
  std::int32_t step_in = 0;
  std::int32_t step_out = 0;
  std::int32_t frames = 0;  // frames in the current state
  bool live() const { return score > EMPTY_SCORE; }
};

// One state of a traced path: its acoustic state, the frames spent in it and their acoustic sum.
struct PathStateFa {
  std::int32_t id = 0;
  std::int32_t frames = 0;
  std::int32_t ac = 0;
};

// The rival check of the decisions: a step clears `flag` when some state other than `key` scores well
// above `reference`.
struct RivalCheck {
  std::int32_t reference = EMPTY_SCORE;
  std::int32_t key = -1;
  std::int32_t flag = 1;
};

class KeyWord_ActiveArc {
 public:
  // Forced-alignment lines are framed by three silence states (acoustic ids 3000 to 3002) on each side.
  static constexpr int kFaPad = 3;
  static constexpr int kFaFirstId = 3000;

  KeyWord_ActiveArc(const KeyWord_Arc& line, const CFG_DEC* cfg);

  void start(std::int32_t res_id, std::int32_t index, const char* label, std::int32_t dim);
  void reset();
  void propagate_token_viterbi(const std::int16_t* frame, const FillerResultInfo& filler,
                               std::int32_t frame_index, RivalCheck& rival);
  void propagate_fa_viterbi(const std::int16_t* frame, const FillerResultInfo& filler,
                            std::int32_t frame_index);
  void copy_cur_state(const KeyWord_ActiveArc& other);
  void rebase_scores(std::int32_t offset);

  // The last token's score when no other token beats it, else EMPTY_SCORE.
  std::int32_t get_final_score() const;
  // Mean over the first `states` states of each state's mean frame value, along the path of token states - 1.
  std::int32_t get_final_cm(int states) const;
  std::int32_t get_final_cm() const { return get_final_cm(state_count()); }
  bool is_word_pass() const;
  std::int32_t get_iword_ncm(int word) const;

  // Decision tests on the current frame `cur`; each fills `rec` and tells whether the line passes.
  int wakeup_test(WakeUpResultInfo& rec, std::int32_t cur);
  bool fa_test(WakeUpResultInfo& rec);
  bool pre_wakeup_test(WakeUpResultInfo& rec, std::int32_t cur) const;
  bool log_pcm_test(WakeUpResultInfo& rec, std::int32_t cur) const;

  // Trace mode (warm-up or analysis on): the path of the last token, one entry per line state.
  std::span<const PathStateFa> last_path() const;
  // With a confidence type set: frames the last token's path spent in each state.
  std::span<const std::uint8_t> get_state_duration() const;

  // Trace mode: the frames held in the histories, and what they hold k frames back from the newest
  // (k = 1 is the newest); k must lie in 1..trace_frames().
  int trace_frames() const { return trace_ ? history_count_ : 0; }
  const FillerResultInfo& filler_back(int k) const;
  // The score of state s, EMPTY_SCORE for a state beyond the traced ones.
  std::int32_t state_score_back(int s, int k) const;

  void reset_twopass() { twopass_count_ = 0; }
  bool low_threshold_state() const { return low_flag_ && twopass_count_ <= cfg_->nMaxIntervalFrame; }

  int state_count() const { return line_->nStateNum; }
  const KeyWord_Arc& arc() const { return *line_; }
  std::int32_t state_id(int i) const { return line_->stateId[i]; }
  std::int32_t last_state_id() const { return line_->stateId[state_count() - 1]; }
  const KeywordToken& last_token() const { return tokens_.back(); }
  std::int32_t filler_score() const { return filler_.score; }
  std::int32_t res_id() const { return res_id_; }
  std::int32_t res_index() const { return res_index_; }
  const char* label() const { return label_; }
  bool absorbing() const { return (line_->bAbsord & 1) != 0; }
  int reset_request() const { return reset_request_; }

 private:
  std::int32_t threshold() const { return line_->nCM > 0 ? line_->nCM : cfg_->nCmThreshold; }
  std::int32_t state_id_at(int r) const;
  std::int32_t* word_sums(int token) { return word_sums_.data() + token * word_count_; }
  const std::int32_t* word_sums(int token) const { return word_sums_.data() + token * word_count_; }
  void take_step(int i, const std::int16_t* frame);
  void transfer(int i);
  void enter(const FillerResultInfo& filler, std::int32_t frame_index);
  void empty_all();
  void record_history();
  PathStateFa* path(int token) { return traces_.data() + token * (token + 1) / 2; }
  std::uint8_t* durations(int token) { return durations_.data() + token * state_count(); }

  const KeyWord_Arc* line_;
  const CFG_DEC* cfg_;
  bool fa_mode_;
  std::vector<KeywordToken> tokens_;
  int word_count_ = 0;                   // words tracked per token; 0 without word thresholds
  std::vector<std::int32_t> word_sums_;  // word_count_ values per token
  std::int32_t res_id_ = 0;
  std::int32_t res_index_ = 0;
  const char* label_ = "";
  FillerResultInfo filler_;
  std::int32_t twopass_count_ = -1;
  std::int32_t low_flag_ = 0;
  std::int32_t first_low_frame_ = -1;
  std::int32_t reset_request_ = 0;
  std::int32_t dim_ = 0;

  // Trace data, kept only in trace mode and bounded: the histories hold the last kTraceFrames frames, the
  // per-state scores the first kTraceStates states.
  static constexpr int kTraceFrames = 500;
  static constexpr int kTraceStates = 100;
  bool trace_ = false;
  std::vector<PathStateFa> traces_;      // token k's path at k (k + 1) / 2, entries 0..k
  std::vector<std::uint8_t> durations_;  // n per token when a confidence type is set
  std::vector<FillerResultInfo> filler_history_;
  std::vector<std::int32_t> last_state_history_;
  std::vector<std::int32_t> state_scores_;  // this frame's score per state
  std::vector<std::int32_t> score_rows_;    // kTraceFrames rows of state_scores_
  std::int32_t history_pos_ = 0;
  std::int32_t history_count_ = 0;
};

}  // namespace ZUV
