/*
 * Tracks one keyword line as a left-to-right chain of states, with one token per state and the
 * filler score feeding the first. A frame moves tokens along the chain; the test methods then
 * compare the score at the end of the chain, or of a prefix, with the filler and its average per
 * state with a threshold. Alignment mode pads the chain on both sides so that the keyword's start
 * and end can be marked. Optional traces, durations and word sums travel with a token when it
 * changes state. Propagation must precede the tests, which read the filler record it stores.
 */
#include "zuv/source/w_dec/keyword_line.h"

#include <algorithm>
#include <cstring>

#include "common/arith.h"

namespace ZUV {
namespace {

using qel::DivOrZero;
using qel::WrapAdd32;

// A state is held at most this many frames; the next frame kills its token.
constexpr std::int32_t kMaxStateFrames = 20;
// How far above the held candidate another state must score to count as a rival.
constexpr std::int32_t kRivalMargin = 700;

bool IsBigramFiller() { return CFG_DEC::get_inst().filler_decoder_type == "bigrame"; }

void AddFrameValue(KeywordToken& t, std::int32_t v) {
  ++t.frames;
  t.score = WrapAdd32(t.score, v);
  t.ac = WrapAdd32(t.ac, v);
  t.state_total = WrapAdd32(t.state_total, v);
}

}  // namespace

// Traces form a triangle in which row i has i + 1 entries, so four states need 10; durations use a
// full square. Word sums are set up only for lines with word limits outside alignment mode.
KeyWord_ActiveArc::KeyWord_ActiveArc(const KeyWord_Arc& line, const CFG_DEC* cfg)
    : line_(&line), cfg_(cfg), fa_mode_(cfg->nDecModeType == 1) {
  const int n = line.nStateNum;
  tokens_.resize(fa_mode_ ? n + 2 * kFaPad : n);
  if (!fa_mode_ && line.nSubCMNum > 0 && line.nWordNum > 0)
    word_count_ = std::min<int>(line.nWordNum, kKeywordMaxMarks);
  word_sums_.assign(static_cast<std::size_t>(n) * word_count_, 0);
  trace_ = !fa_mode_ && (cfg->bWarmup || cfg->bOpenAnalysis);
  if (trace_) {
    traces_.assign(static_cast<std::size_t>(n) * (n + 1) / 2, PathStateFa{});
    state_scores_.assign(std::min(n, kTraceStates), EMPTY_SCORE);
    score_rows_.assign(static_cast<std::size_t>(kTraceFrames) * kTraceStates, 0);
    filler_history_.resize(kTraceFrames);
    last_state_history_.resize(kTraceFrames);
  }
  if (!fa_mode_ && cfg->decConfidenceType != 0) durations_.assign(static_cast<std::size_t>(n) * n, 0);
}

void KeyWord_ActiveArc::start(std::int32_t res_id, std::int32_t index, const char* label, std::int32_t dim) {
  res_id_ = res_id;
  res_index_ = index;
  label_ = label;
  dim_ = dim;
  history_pos_ = history_count_ = 0;
  twopass_count_ = -1;
  low_flag_ = 0;
  reset_request_ = 0;
}

void KeyWord_ActiveArc::empty_all() {
  std::fill(tokens_.begin(), tokens_.end(), KeywordToken{});
  std::fill(word_sums_.begin(), word_sums_.end(), 0);
  std::fill(durations_.begin(), durations_.end(), 0);
}

// Row k starts at k * (k + 1) / 2: with four states the last row starts at 6 and holds 4 entries.
// The span points into live storage that later frames rewrite.
std::span<const PathStateFa> KeyWord_ActiveArc::last_path() const {
  if (!trace_) return {};
  const int k = state_count() - 1;
  return {traces_.data() + k * (k + 1) / 2, static_cast<std::size_t>(k + 1)};
}

std::span<const std::uint8_t> KeyWord_ActiveArc::get_state_duration() const {
  if (durations_.empty()) return {};
  return {durations_.data() + (state_count() - 1) * state_count(), static_cast<std::size_t>(state_count())};
}

// Keeps the frame's filler record, the last state's score and the per-state scores, for the last
// kTraceFrames frames.
void KeyWord_ActiveArc::record_history() {
  last_state_history_[history_pos_] = tokens_.back().score;
  std::copy(state_scores_.begin(), state_scores_.end(),
            score_rows_.begin() + static_cast<std::ptrdiff_t>(history_pos_) * kTraceStates);
  history_pos_ = (history_pos_ + 1) % kTraceFrames;
  history_count_ = std::min(history_count_ + 1, kTraceFrames);
}

// history_pos_ is the slot to be written next, so k = 1 is the latest recorded frame and, at
// position 0, wraps to kTraceFrames - 1. k must not exceed kTraceFrames.
const FillerResultInfo& KeyWord_ActiveArc::filler_back(int k) const {
  return filler_history_[static_cast<std::size_t>((history_pos_ - k + kTraceFrames) % kTraceFrames)];
}

std::int32_t KeyWord_ActiveArc::state_score_back(int s, int k) const {
  if (s < 0 || s >= static_cast<int>(state_scores_.size())) return EMPTY_SCORE;
  const int row = (history_pos_ - k + kTraceFrames) % kTraceFrames;
  return score_rows_[static_cast<std::size_t>(row) * kTraceStates + s];
}

void KeyWord_ActiveArc::reset() { empty_all(); }

std::int32_t KeyWord_ActiveArc::state_id_at(int r) const {
  if (!fa_mode_) return line_->stateId[r];
  const int n = state_count();
  // Leading and trailing pads use the same ids, counted from kFaFirstId; in between, r = kFaPad
  // reads stateId[0].
  if (r < kFaPad) return kFaFirstId + r;
  if (r < n + kFaPad) return line_->stateId[r - kFaPad];
  return kFaFirstId + (r - n - kFaPad);
}

// Token i takes the path of token i - 1, leaving that token's state behind.
void KeyWord_ActiveArc::transfer(int i) {
  const KeywordToken& p = tokens_[i - 1];
  KeywordToken& t = tokens_[i];
  const std::int32_t mean = DivOrZero(p.state_total, p.frames);
  t.score = p.score;
  t.ac = p.ac;
  t.lm = p.lm;
  t.step_in = p.step_in;
  // A finished state adds its mean, so a long state weighs no more than a short one: -300 over 3
  // frames adds -100, and so does -1000 over 10.
  t.avg_sum = WrapAdd32(p.avg_sum, mean);
  t.state_total = 0;
  t.frames = 0;
  if (trace_) {
    std::copy_n(path(i - 1), i, path(i));
    path(i)[i] = {state_id_at(i), 0, 0};
  }
  if (!durations_.empty()) {
    std::copy_n(durations(i - 1), i, durations(i));
    durations(i)[i] = 0;
  }
  std::int32_t* ws = word_sums(i);
  const std::int32_t* ps = word_sums(i - 1);
  // wordEnd[k] acts as the first state of word k. With values 0 and 3, entering state 3 adds the
  // mean of state 2 to word 0 and sets word 1 to zero; word 1 then collects from the move into
  // state 4.
  for (int k = 0; k < word_count_; ++k) {
    const int begin = line_->wordEnd[k];
    if (i == begin) {
      ws[k] = 0;
    } else if (i > begin) {
      ws[k] = WrapAdd32(ps[k], mean);
    }
  }
}

void KeyWord_ActiveArc::take_step(int i, const std::int16_t* frame) {
  KeywordToken& t = tokens_[i];
  if (!t.live()) return;
  const std::int32_t v = frame[state_id_at(i)];
  AddFrameValue(t, v);
  if (t.frames > kMaxStateFrames) t.score = EMPTY_SCORE;
  if (trace_ && !fa_mode_) {
    PathStateFa& entry = path(i)[i];
    ++entry.frames;
    entry.ac = qel::WrapAdd32(entry.ac, v);
    if (i < kTraceStates) state_scores_[i] = t.score;
  }
  if (!durations_.empty() && !fa_mode_) ++durations(i)[i];
}

// The filler replaces the first state's token when it scores higher, which restarts the keyword at
// this frame. frames is zeroed because take_step counts the current frame right after.
void KeyWord_ActiveArc::enter(const FillerResultInfo& filler, std::int32_t frame_index) {
  KeywordToken& t = tokens_[0];
  if (filler.score <= t.score) return;
  t.score = filler.score;
  t.ac = filler.ac;
  t.lm = filler.lm;
  t.step_in = frame_index;
  t.avg_sum = t.state_total = t.frames = 0;
  if (word_count_ > 0) word_sums(0)[0] = 0;
  if (trace_) path(0)[0] = {state_id_at(0), 0, 0};
  if (!durations_.empty()) durations(0)[0] = 0;
}

void KeyWord_ActiveArc::propagate_token_viterbi(const std::int16_t* frame, const FillerResultInfo& filler,
                                                std::int32_t frame_index, RivalCheck& rival) {
  filler_ = filler;
  if (trace_) {
    filler_history_[history_pos_] = filler;
    std::fill(state_scores_.begin(), state_scores_.end(), EMPTY_SCORE);
  }
  if (!frame) return;
  // Last state first, so that every state sees its predecessor as it was on the previous frame.
  for (int i = state_count() - 1; i >= 1; --i) {
    if (tokens_[i - 1].score > tokens_[i].score) transfer(i);
    take_step(i, frame);
    // With a reference of 1000, a state of another id at 1701 clears the flag and one at 1700 does
    // not. State 0 is not examined.
    if (rival.flag && tokens_[i].score - kRivalMargin > rival.reference && state_id_at(i) != rival.key)
      rival.flag = 0;
  }
  enter(filler, frame_index);
  take_step(0, frame);
  if (trace_) record_history();
}

// The three groups run from the last position down to the first, so a token sees its neighbour as
// of the previous frame. step_in is set on entering the first keyword state and step_out on
// leaving the last; avg_sum then stays fixed through the trailing pad, ready for get_final_cm.
void KeyWord_ActiveArc::propagate_fa_viterbi(const std::int16_t* frame, const FillerResultInfo& filler,
                                             std::int32_t frame_index) {
  filler_ = filler;
  if (!frame) return;
  const int n = state_count();
  const int last = n + 2 * kFaPad - 1;
  auto value = [&](int r) { return std::int32_t{frame[state_id_at(r)]}; };
  // Trailing silence: leaving the last keyword state closes the keyword.
  for (int r = last; r >= n + kFaPad; --r) {
    KeywordToken& t = tokens_[r];
    const KeywordToken& p = tokens_[r - 1];
    if (p.score > t.score) {
      t.score = p.score, t.ac = p.ac, t.lm = p.lm, t.step_in = p.step_in, t.step_out = p.step_out;
      if (r == n + kFaPad) {
        t.step_out = frame_index;
        t.avg_sum = WrapAdd32(p.avg_sum, DivOrZero(p.state_total, p.frames));
      } else {
        t.avg_sum = p.avg_sum;
      }
      t.state_total = t.frames = 0;
    }
    if (t.live()) AddFrameValue(t, value(r));
  }
  // Keyword states: entering the first one opens the keyword.
  for (int r = n + kFaPad - 1; r >= kFaPad; --r) {
    KeywordToken& t = tokens_[r];
    const KeywordToken& p = tokens_[r - 1];
    if (p.score > t.score) {
      t.score = p.score, t.ac = p.ac, t.lm = p.lm, t.step_in = p.step_in;
      if (r == kFaPad) {
        t.avg_sum = 0;
        t.step_in = frame_index;
      } else {
        t.avg_sum = WrapAdd32(p.avg_sum, DivOrZero(p.state_total, p.frames));
      }
      t.state_total = t.frames = 0;
    }
    take_step(r, frame);
  }
  // Leading silence.
  for (int r = kFaPad - 1; r >= 0; --r) {
    KeywordToken& t = tokens_[r];
    const std::int32_t entry = r == 0 ? filler.score : tokens_[r - 1].score;
    if (entry > t.score) {
      if (r == 0) {
        t.score = filler.score, t.ac = filler.ac, t.lm = filler.lm;
      } else {
        const KeywordToken& p = tokens_[r - 1];
        t.score = p.score, t.ac = p.ac, t.lm = p.lm;
      }
    }
    if (t.live()) {
      t.score = WrapAdd32(t.score, value(r));
      t.ac = WrapAdd32(t.ac, value(r));
      t.state_total = t.avg_sum = t.frames = 0;
    }
  }
}

// The last state must score at least as high as the others: 500, 700, 650 gives EMPTY_SCORE, while
// 500, 650, 650 gives 650.
std::int32_t KeyWord_ActiveArc::get_final_score() const {
  const std::int32_t last = tokens_.back().score;
  for (std::size_t i = 0; i + 1 < tokens_.size(); ++i)
    if (tokens_[i].score > last) return EMPTY_SCORE;
  return last;
}

// Averages the state means, adding that of the state still in progress: avg_sum -260 from three
// finished states and -160 over 2 frames in the fourth give -340 / 4 = -85. Alignment mode needs
// no such addition, as avg_sum was completed on leaving the keyword.
std::int32_t KeyWord_ActiveArc::get_final_cm(int states) const {
  if (fa_mode_) {
    const KeywordToken& t = tokens_.back();
    if (t.frames > 0) return DivOrZero(t.avg_sum, state_count());
    return DivOrZero(EMPTY_SCORE, state_count());
  }
  if (states < 1 || states > state_count()) return DivOrZero(EMPTY_SCORE, states);
  const KeywordToken& t = tokens_[states - 1];
  if (t.frames > 0) return DivOrZero(WrapAdd32(t.avg_sum, t.state_total / t.frames), states);
  return EMPTY_SCORE / states;
}

std::int32_t KeyWord_ActiveArc::get_iword_ncm(int k) const {
  const int n = state_count();
  const KeywordToken& t = tokens_[n - 1];
  const std::int32_t* ws = word_sums(n - 1);
  if (ws[k] == 0) return EMPTY_SCORE;
  const std::int32_t m = DivOrZero(t.state_total, t.frames);
  const int begin = line_->wordEnd[k];
  // The last word runs to the end of the chain: with six states and begin 3, a sum of -200 and a
  // current mean of -70 give -270 / 3 = -90.
  if (k == word_count_ - 1) return DivOrZero(WrapAdd32(ws[k], m), n - begin);
  return DivOrZero(WrapAdd32(ws[k], m) - ws[k + 1], line_->wordEnd[k + 1] - begin);
}

// A line without limits passes. A pair naming a word outside word_count_ fails the whole line, and
// a confidence equal to the limit is too low.
bool KeyWord_ActiveArc::is_word_pass() const {
  const int pairs = std::min<int>(line_->nSubCMNum, kKeywordMaxMarks);
  for (int p = 0; p < pairs; ++p) {
    const SubCM& pair = line_->subCM[p];
    if (pair.word < 0 || pair.word >= word_count_) return false;
    if (pair.cm >= get_iword_ncm(pair.word)) return false;
  }
  return true;
}

// Returns 1 for a wake-up: type 0 from a confidence above the threshold, or type 2 from a repeated
// hit in the band below it. The first hit in that band is filled in fully as type 1 but returns 0.
// With threshold 100 and margin 20, a confidence of 90 falls in the band and 80 does not. The
// short form of fill leaves wakeUpType and the score fields as the caller passed them.
int KeyWord_ActiveArc::wakeup_test(WakeUpResultInfo& rec, std::int32_t cur) {
  reset_request_ = 0;
  const std::int32_t thresh = threshold();
  const std::int32_t margin = line_->nPass2CM;
  std::int32_t z = get_final_score();
  if (IsBigramFiller()) {
    const float penalty = static_cast<float>(line_->nWordNum) * cfg_->keyword_weight * 256.0f * 13.0f;
    z = qel::TruncSat32(static_cast<float>(z) - penalty);
  }
  const std::int32_t f = filler_.score;
  const KeywordToken& last = tokens_.back();
  auto fill = [&](bool full, std::int32_t c) {
    rec.istart = last.step_in + 1;
    rec.iduration = cur - last.step_in + 1;
    rec.ncm = c;
    if (!full) return;
    rec.nfillerscore = f;
    rec.nkeywordscore = z;
    rec.ncmThresh = thresh;
    rec.ncm_keyword = c;
    rec.ncm_filler = 0;
    rec.absorb = absorbing();
  };
  if (z <= f) {
    // The interval is counted on failing frames too, so it measures the distance between two low
    // hits.
    if (low_flag_) ++twopass_count_;
    fill(false, EMPTY_SCORE);
    return 0;
  }
  const std::int32_t c = get_final_cm();
  const bool words_pass = is_word_pass();
  if (words_pass && c > thresh) {
    rec.wakeUpType = 0;
    low_flag_ = 1;
    twopass_count_ = 1;
    fill(true, c);
    return 1;
  }
  if (words_pass && c > thresh - margin) {
    const bool stale = twopass_count_ > cfg_->nMaxDelayFrame + cfg_->nMaxIntervalFrame;
    if (!low_flag_ || stale) {
      low_flag_ = 1;
      first_low_frame_ = cur;
      twopass_count_ = 1;
      rec.wakeUpType = 1;
      fill(true, c);
      return 0;
    }
    // Equality limits the request to a single frame, and the next call clears it.
    if (cur - first_low_frame_ == cfg_->nLThreshContinueFrame) reset_request_ = 1;
    // Both limits are exclusive: with a minimum of 10 and a maximum of 50, counts 11 to 49
    // confirm. Other hits merely advance the count, until a stale one starts over as the first.
    if (cfg_->nMinIntervalFrame < twopass_count_ && twopass_count_ < cfg_->nMaxIntervalFrame) {
      rec.wakeUpType = 2;
      twopass_count_ = 1;
      fill(true, c);
      return 1;
    }
    ++twopass_count_;
    fill(false, c);
    return 0;
  }
  if (low_flag_) ++twopass_count_;
  fill(false, c);
  return 0;
}

bool KeyWord_ActiveArc::fa_test(WakeUpResultInfo& rec) {
  reset_request_ = 1;
  const KeywordToken& last = tokens_.back();
  rec.nfillerscore = 0;
  rec.nkeywordscore = get_final_score();
  rec.ncmThresh = threshold();
  rec.ncm = get_final_cm();
  rec.absorb = absorbing();
  rec.istart = last.step_in + 1;
  rec.iduration = last.step_out - last.step_in;
  return rec.iduration > 0 && rec.ncm > rec.ncmThresh;
}

bool KeyWord_ActiveArc::pre_wakeup_test(WakeUpResultInfo& rec, std::int32_t cur) const {
  // A scale outside 1..31 would examine no state or shift past the word; it turns pre-wake-up off.
  const std::int32_t scale = cfg_->nPreWakeupAdvanceScale;
  if (scale < 1 || scale > 31) return false;
  const int n = state_count();
  // A scale of 2 on 12 states drops the last 3 and tests the first 9; the ninth must score no
  // lower than the states before it.
  const int m = n - (n >> scale);
  if (m < 1) return false;
  std::int32_t z = tokens_[m - 1].score;
  for (int i = 0; i + 1 < m; ++i)
    if (tokens_[i].score > z) z = EMPTY_SCORE;
  const std::int32_t f = filler_.score;
  if (std::int64_t{z} - f <= 0) return false;
  const std::int32_t c = get_final_cm(m);
  if (c <= cfg_->nPreWakeupThresh) return false;
  rec.nfillerscore = f;
  rec.istart = tokens_[m - 1].step_in + 1;
  rec.iduration = cur - tokens_[m - 1].step_in - 1;
  rec.nkeywordscore = z;
  rec.ncmThresh = cfg_->nPreWakeupThresh;
  rec.ncm = c;
  rec.absorb = absorbing();
  return true;
}

bool KeyWord_ActiveArc::log_pcm_test(WakeUpResultInfo& rec, std::int32_t cur) const {
  const std::int32_t z = get_final_score();
  const std::int32_t f = filler_.score;
  if (std::int64_t{z} - f <= 0) return false;
  // nLogCM scales the wake-up threshold: 200 with 0.5 gives 100, so a confidence of 101 is
  // reported. Unlike in wakeup_test, no penalty is charged for a bigram filler.
  const std::int32_t limit = qel::TruncSat32(static_cast<float>(threshold()) * cfg_->nLogCM);
  const std::int32_t c = get_final_cm();
  if (c <= limit) return false;
  const KeywordToken& last = tokens_.back();
  rec.nfillerscore = f;
  rec.istart = last.step_in + 1;
  rec.iduration = cur - last.step_in - 1;
  rec.nkeywordscore = z;
  rec.ncmThresh = limit;
  rec.ncm = c;
  rec.absorb = absorbing();
  return true;
}

// Optional buffers are taken over only when their layout agrees; cfg_ and the mode flags remain
// this line's own.
void KeyWord_ActiveArc::copy_cur_state(const KeyWord_ActiveArc& other) {
  line_ = other.line_;
  const std::size_t n = std::min(tokens_.size(), other.tokens_.size());
  std::copy_n(other.tokens_.begin(), n, tokens_.begin());
  if (word_count_ == other.word_count_) word_sums_ = other.word_sums_;
  if (durations_.size() == other.durations_.size()) durations_ = other.durations_;
  if (trace_ && traces_.size() == other.traces_.size()) {
    traces_ = other.traces_;
    filler_history_ = other.filler_history_;  // the trace's filler store, read with the score rows
    score_rows_ = other.score_rows_;
    history_pos_ = other.history_pos_;
    history_count_ = other.history_count_;
  }
  res_id_ = other.res_id_;
  res_index_ = other.res_index_;
  label_ = other.label_;
  filler_ = other.filler_;
  twopass_count_ = other.twopass_count_;
  low_flag_ = other.low_flag_;
  first_low_frame_ = other.first_low_frame_;
  reset_request_ = other.reset_request_;
  dim_ = other.dim_;
}

// avg_sum and state_total are built from frame values, so they need no shift and confidences do
// not change. With offset 8000, a line at 9000 over a filler at 8500 keeps its lead of 500.
void KeyWord_ActiveArc::rebase_scores(std::int32_t offset) {
  for (KeywordToken& t : tokens_)
    if (t.live()) t.score -= offset;
  if (filler_.score > EMPTY_SCORE) filler_.score -= offset;
}

}  // namespace ZUV
