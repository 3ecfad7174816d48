#include "zuv/source/w_dec/keyword_lines_decoder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "zuv/include/res_loader/text_code.h"
#include "zuv/include/util/ini_section.h"
#include "zuv/source/w_dec/dec_log.h"

namespace ZUV {
namespace {

// The keyword text that makes a wake-up text report the engine version instead of the keyword: a keyword
// whose GBK form equals these UTF-8 bytes.
constexpr const char* kVersionKeyword =
    "Morvane\xE8\xAF\xAD\xE9\x9F\xB3\xE5\x94\xA4\xE9\x86\x92\xE7\x89\x88\xE6\x9C\xAC\xE5\x8F\xB7";

// How long a warm-up text waits for its margin to improve, in frames.
constexpr std::int32_t kWarmupHoldFrames = 40;
// The log-audio window: at most this many keyword frames, widened by kLogPad frames on each side.
constexpr std::int32_t kLogMaxFrames = 200;
constexpr std::int32_t kLogPad = 30;

const char* ShownKeyword(const char* keyword) {
  if (!keyword) return "";
  return utf8gbk(keyword) == kVersionKeyword ? kDecVersionText : keyword;
}

// snprintf into the caller's buffer with a size of len - 1, so the text is always terminated.
template <typename... Args>
void WriteText(char* buf, int len, const char* format, Args... args) {
  if (!buf || len < 1) return;
  buf[0] = '\0';
  if (len < 2) return;
  std::snprintf(buf, static_cast<std::size_t>(len - 1), format, args...);
}

// Runs test on every line and keeps in chosen the passing line with the highest confidence (the earlier
// line on a tie); lines count only when eligible. True when one was chosen.
template <typename Test>
bool ChooseByNcm(std::vector<std::unique_ptr<KeyWord_ActiveArc>>& lines, bool eligible,
                 WakeUpResultInfo& chosen, Test test) {
  bool found = false;
  for (auto& line : lines) {
    WakeUpResultInfo rec;
    if (!test(*line, rec) || !eligible) continue;
    if (!found || rec.ncm > chosen.ncm) {
      chosen = rec;
      chosen.iresid = line->res_id();
      chosen.keyword = line->label();
      found = true;
    }
  }
  return found;
}

}  // namespace

std::string JsonEscape(const char* text) {
  std::string out;
  if (!text) return out;
  for (const char* p = text; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void KeyWordDecoderBase::decode_single_frame(const std::int16_t* frame, int count,
                                             const FillerResultInfo* filler) {
  filler_score = filler->score;
  decode_single_frame_imp(frame, count, filler);
  ++frames_decoded;
  if (declog::InfoEnabled())
    declog::Info("decode_single_frame | TimeCursor FrameDecoded : " + std::to_string(frames_decoded));
}

void KeyWordLinesDecoder::start_imp(const tagDecResSet* list, int count) {
  confidence_.clear();
  for (int e = 0; e < count; ++e) {
    const tagDecResSet& entry = list[e];
    if (!entry.res) {
      if (std::strncmp(entry.type, "ZUV_SPEECH", sizeof entry.type) == 0)
        declog::Warn("start_imp | ZUV_SPEECH with pRes = NULL");
      continue;
    }
    const auto* net = static_cast<const KeywordNet*>(entry.res);
    nets_.push_back(net);
    for (int j = 0; j < net->nArcNum && j < static_cast<int>(net->pArc.size()); ++j) {
      const KeyWord_Arc& line = net->pArc[j];
      auto arc = std::make_unique<KeyWord_ActiveArc>(line, cfg_);
      arc->start(entry.id, j, net->name(line.nNameIdx), dim);
      lines_.push_back(std::move(arc));
    }
    if (net->pDecConfidence) confidence_.push_back(net->pDecConfidence.get());
  }
  clear_results();
  conf_history_.start(cfg_->decConfidenceType == 2 ? dim : 0);
  held_line_ = -1;
  analysis_ = cfg_->bOpenAnalysis ? std::make_unique<DecoderAnalysis>() : nullptr;
  path_line_ = -1;
  rival_ = RivalCheck{};
  best_line_ = -1;
  candidate_flag_ = 0;
}

void KeyWordLinesDecoder::clear_results() {
  warmup_text_.clear();
  held_ = WakeUpResultInfo{};
  first_candidate_ = -1;
  warmup_margin_ = EMPTY_SCORE;
  last_warmup_ = last_log_pcm_ = last_pre_wakeup_ = -1;
}

void KeyWordLinesDecoder::stop_imp() {
  // A pending warm-up text is dropped: the lines point into resources that the instance releases now.
  if (last_warmup_ != -1) declog::Error("stop_imp | error");
  lines_.clear();
  confidence_.clear();
  nets_.clear();
  analysis_.reset();
  clear_results();
}

void KeyWordLinesDecoder::reset_imp() {
  for (auto& line : lines_) line->reset();
  clear_results();
  path_.fill(PathStateFa{});
}

int KeyWordLinesDecoder::decode_single_frame_imp(const std::int16_t* frame, int,
                                                 const FillerResultInfo* filler) {
  if (candidate_flag_ && best_line_ >= 0 && static_cast<std::size_t>(best_line_) < lines_.size())
    rival_.key = lines_[best_line_]->last_state_id();
  const bool fa = cfg_->nDecModeType == 1;
  if (frame && cfg_->decConfidenceType == 2) conf_history_.push(frame);
  for (auto& line : lines_) {
    if (fa) {
      line->propagate_fa_viterbi(frame, *filler, frames_decoded);
    } else {
      line->propagate_token_viterbi(frame, *filler, frames_decoded, rival_);
    }
  }
  return 0;
}

WakeUpResultInfo KeyWordLinesDecoder::track_candidates(std::int32_t now) {
  WakeUpResultInfo best, low;
  int best_index = -1;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    KeyWord_ActiveArc& line = *lines_[i];
    WakeUpResultInfo rec;
    const int hit = line.wakeup_test(rec, now);
    rec.iresid = line.res_id();
    rec.iresIndex = line.res_index();
    rec.keyword = line.label();
    if (hit == 1) {
      candidate_flag_ = 1;
      if (first_candidate_ == -1) first_candidate_ = now;
      if (best_index < 0 || rec.nkeywordscore > best.nkeywordscore)
        best = rec, best_index = static_cast<int>(i);
    }
    if (line.reset_request()) reset_request_ = 1;
    if (rec.wakeUpType == 1 && (low.wakeUpType != 1 || rec.nkeywordscore > low.nkeywordscore)) low = rec;
  }
  if (best_index >= 0 && best.nkeywordscore > held_.nkeywordscore) {
    held_ = best;
    held_line_ = best_index;
    rival_.reference = best.nkeywordscore;
    best_line_ = best_index;
    if (cfg_->bOpenAnalysis) {
      const auto trace = lines_[best_index]->last_path();
      path_.fill(PathStateFa{});
      std::copy(trace.begin(), trace.end(), path_.begin());
      path_line_ = best_index;
    }
  }
  return low;
}

int KeyWordLinesDecoder::get_is_wakeup(int offset, char* buf, int len, int flushed) {
  reset_request_ = 0;
  low_report_ = 0;
  if (held_.nkeywordscore > EMPTY_SCORE) rival_.reference = held_.nkeywordscore;
  const std::int32_t now = cur();
  const WakeUpResultInfo low = track_candidates(now);
  // A candidate at frame 0 is decided like any other.
  const std::int32_t h = first_candidate_;
  bool decide = false;
  if (h >= 0) {
    decide = (rival_.flag && now - h >= cfg_->nMinDelayFrame) || flushed || now >= h + cfg_->nMaxDelayFrame;
  }
  int result = 0;
  bool dropped = false;
  if (decide) {
    held_.nDelayFrame = now - h;
    candidate_flag_ = 0;
    reset_request_ = 1;
    for (auto& line : lines_) line->reset_twopass();
    dec_confidence_ = 0.0f;
    // The test runs on every decision, an absorbing one too (it moves the score history on).
    bool false_wake = false;
    if (cfg_->decConfidenceType != 0) {
      false_wake = false_wakeup();
      declog::Info(false_wake ? "bFalseWakeup = 1" : "bFalseWakeup = 0");
    }
    if (held_.absorb || false_wake) {
      dropped = true;
    } else {
      write_wakeup_text(offset, buf, len, held_, false);
      if (analysis_ && path_line_ >= 0 && static_cast<std::size_t>(path_line_) < lines_.size())
        analysis_->Write2Txt(sid, *lines_[path_line_], path_, held_.iduration);
      declog::Info("get_is_wakeup | Timecursor FrameWakeUpSt : " + std::to_string(held_.istart) +
                   " FrameWakeUpEd : " + std::to_string(held_.istart + held_.iduration + 1));
      result = 1;
    }
    rival_.key = -1;
    best_line_ = -1;
    rival_.reference = EMPTY_SCORE;
  }
  if ((!decide || dropped) && low.wakeUpType == 1) {
    write_wakeup_text(offset, buf, len, low, true);
    low_report_ = 1;
    return 1;
  }
  rival_.flag = 1;
  return result;
}

int KeyWordLinesDecoder::get_reset_throw_low_wakeup() {
  const int flag = low_report_;
  low_report_ = 0;
  return flag;
}

int KeyWordLinesDecoder::get_fa_result(int offset, char* buf, int len, int) {
  reset_request_ = 0;
  const std::int32_t now = cur();
  WakeUpResultInfo chosen;
  bool passed = false;
  for (auto& line : lines_) {
    WakeUpResultInfo rec;
    const bool pass = line->fa_test(rec);
    reset_request_ = 1;
    if (!pass) continue;
    if (first_candidate_ == -1) first_candidate_ = now;
    if (!passed || rec.ncm > chosen.ncm) {
      chosen = rec;
      chosen.iresid = line->res_id();
      chosen.iresIndex = line->res_index();
      chosen.keyword = line->label();
    }
    passed = true;
  }
  if (passed && chosen.ncm > held_.ncm) held_ = chosen;
  if (!passed || held_.absorb) return 0;
  const std::string sid_text = JsonEscape(sid);
  const std::string keyword = JsonEscape(ShownKeyword(held_.keyword));
  WriteText(buf, len,
            "{\"rlt\":[{\"sid\":\"%s\",\"istart\":%d,\"iresid\":%d,\"iresIndex\":%d,\"iduration\":%d,"
            "\"nfillerscore\":%d,\"nkeywordscore\":%d,\"ncm\":%d,\"ncmThresh\":%d,\"keyword\":\"%s\"}]}",
            sid_text.c_str(), offset + held_.istart, held_.iresid, held_.iresIndex, held_.iduration,
            held_.nfillerscore, held_.nkeywordscore, held_.ncm, held_.ncmThresh, keyword.c_str());
  declog::Info("get_fa_result | Timecursor FrameWakeUpSt : " + std::to_string(held_.istart) +
               " FrameWakeUpEd : " + std::to_string(held_.istart + held_.iduration + 1));
  return 1;
}

int KeyWordLinesDecoder::get_pre_wakeup(int offset, char* buf, int len, int) {
  const std::int32_t now = cur();
  const bool eligible = last_pre_wakeup_ == -1 ||
                        (last_pre_wakeup_ != 0 && now - last_pre_wakeup_ > cfg_->nLogContinueResetFrame);
  WakeUpResultInfo chosen;
  const bool found = ChooseByNcm(lines_, eligible, chosen, [&](KeyWord_ActiveArc& l, WakeUpResultInfo& r) {
    return l.pre_wakeup_test(r, now);
  });
  if (!found) return 0;
  last_pre_wakeup_ = now;
  chosen.istart += offset;
  write_short_text(0, buf, len, chosen);
  return 1;
}

int KeyWordLinesDecoder::get_log_pcm(int offset, char* buf, int len, int) {
  const std::int32_t now = cur();
  const bool eligible =
      last_log_pcm_ == -1 || (last_log_pcm_ != 0 && now - last_log_pcm_ > cfg_->nLogContinueResetFrame);
  WakeUpResultInfo chosen;
  const bool found = ChooseByNcm(lines_, eligible, chosen, [&](KeyWord_ActiveArc& l, WakeUpResultInfo& r) {
    return l.log_pcm_test(r, now);
  });
  if (!found) return 0;
  last_log_pcm_ = now;
  const std::int32_t d = chosen.iduration;
  if (d > kLogMaxFrames) {
    chosen.iduration = kLogMaxFrames + kLogPad;
    chosen.istart = offset + chosen.istart + d - kLogMaxFrames;
  } else {
    chosen.iduration = d + 2 * kLogPad;
    chosen.istart = std::max(offset + chosen.istart - kLogPad, 0);
  }
  write_short_text(0, buf, len, chosen);
  return 1;
}

int KeyWordLinesDecoder::get_is_warmup(int offset, char* buf, int len, int flushed) {
  const std::int32_t now = cur();
  for (auto& line : lines_) {
    const std::int32_t z = line->get_final_score();
    if (std::int64_t{z} - line->filler_score() <= 0) continue;
    const std::int64_t d = std::int64_t{z} - filler_score;
    if (d <= warmup_margin_) continue;
    warmup_margin_ = static_cast<std::int32_t>(std::min<std::int64_t>(d, INT32_MAX));
    warmup_text_ = "warmup=iframestart:" + std::to_string(offset + line->last_token().step_in) +
                   ",iframecur:" + std::to_string(frames_decoded);
    last_warmup_ = now;
  }
  if (!flushed && now <= last_warmup_ + kWarmupHoldFrames) return 0;
  if (warmup_text_.empty()) return 0;
  WriteText(buf, len, "%s", warmup_text_.c_str());
  warmup_text_.clear();
  warmup_margin_ = EMPTY_SCORE;
  last_warmup_ = -1;
  return 1;
}

std::string KeyWordLinesDecoder::get_keyword_ncm() {
  std::string text = "{\"rlt\":[";
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const KeyWord_ActiveArc& line = *lines_[i];
    char item[1024];
    std::snprintf(item, sizeof item,
                  "{\"iresid\":%d,\"iresIndex\":%d,\"ncm\":%d,\"keyword\":\"%s\",\"bPassOnce\":%d}",
                  line.res_id(), line.res_index(), line.get_final_cm(), JsonEscape(line.label()).c_str(),
                  line.low_threshold_state() ? 1 : 0);
    if (i > 0) text += ",";
    text += item;
  }
  return text + "]}";
}

bool KeyWordLinesDecoder::false_wakeup() {
  if (cfg_->decConfidenceType == 0 || held_line_ < 0 || static_cast<std::size_t>(held_line_) >= lines_.size())
    return false;
  if (cfg_->decConfidenceType != 2) {
    declog::Error("is_false_wakeup | dec confidence type err ERROR: ret = 0");
    return false;
  }
  std::vector<const ZuvMemResBase*> nets;
  for (const void* p : confidence_) nets.push_back(static_cast<const ZuvMemResBase*>(p));
  const KeyWord_ActiveArc& line = *lines_[held_line_];
  const KeyWord_Arc& arc = line.arc();
  std::array<std::int16_t, kConfidenceBounds> bounds{};
  const bool own = arc.nWordBoundNum > 0;
  const int count = std::min<int>(own ? arc.nWordBoundNum : arc.nWordNum, kKeywordMaxMarks);
  for (int i = 0; i < count && i < kConfidenceBounds; ++i)
    bounds[i] = own ? arc.wordBound[i] : arc.wordEnd[i];
  std::vector<std::int32_t> input;
  int segments = 0;
  const bool dump = cfg_->bDumpDecStateMeanMaxScore;
  const int verdict =
      is_false_wakeup(nets, held_.keyword, held_.iduration, conf_history_, line.get_state_duration(),
                      bounds.data(), dec_confidence_, dump ? &input : nullptr, &segments);
  if (dump && !input.empty()) {
    const char* dir = "./posterior_probability";
    if (!spZuv::is_dir_exist(dir)) {
      std::vector<std::string> tree;
      spZuv::path_to_dir_tree(dir, tree);
      for (const std::string& part : tree)
        if (!spZuv::is_dir_exist(part.c_str()) && mkdir(part.c_str(), 0755) != 0) break;
    }
    const std::string name = std::string(dir) + "/" + spZuv::pathname_to_noextname(sid) + "_start" +
                             std::to_string(held_.istart) + "_duration" + std::to_string(held_.iduration) +
                             "_resId" + std::to_string(held_.iresid) + "_resIndex" +
                             std::to_string(held_.iresIndex) + "_max_fea_state.txt";
    DumpConfidenceInput(name, input, segments, conf_history_.width);
  }
  return verdict == 1;
}

void KeyWordLinesDecoder::write_wakeup_text(int offset, char* buf, int len, const WakeUpResultInfo& r,
                                            bool low_threshold) const {
  const std::string sid_text = JsonEscape(sid);
  if (low_threshold) {
    const std::string keyword = JsonEscape(r.keyword);
    WriteText(buf, len,
              "{\"rlt\":[{\"sid\":\"%s\",\"istart\":%d,\"iresid\":%d,\"iresIndex\":%d,\"iduration\":%d,"
              "\"nfillerscore\":%d,\"nkeywordscore\":%d,\"ncm_keyword\":%d,\"ncm_filler\":%d,\"ncm\":%d,"
              "\"ncmThresh\":%d,\"keyword\":\"%s\",\"nDelayFrame\":%d,\"wakeUpType\":%d}]}",
              sid_text.c_str(), offset + r.istart, r.iresid, r.iresIndex, r.iduration, r.nfillerscore,
              r.nkeywordscore, r.ncm_keyword, r.ncm_filler, r.ncm, r.ncmThresh, keyword.c_str(),
              r.nDelayFrame, r.wakeUpType);
    return;
  }
  const std::string keyword = JsonEscape(ShownKeyword(r.keyword));
  const double confidence = dec_confidence_;
  WriteText(
      buf, len,
      "{\"rlt\":[{\"sid\":\"%s\",\"istart\":%d,\"iresid\":%d,\"iresIndex\":%d,\"iduration\":%d,"
      "\"nfillerscore\":%d,\"nkeywordscore\":%d,\"ncm_keyword\":%d,\"ncm_filler\":%d,\"ncm\":%d,"
      "\"ncmThresh\":%d,\"decConfidence\":%f,\"keyword\":\"%s\",\"nDelayFrame\":%d,\"wakeUpType\":%d}]}",
      sid_text.c_str(), offset + r.istart, r.iresid, r.iresIndex, r.iduration, r.nfillerscore,
      r.nkeywordscore, r.ncm_keyword, r.ncm_filler, r.ncm, r.ncmThresh, confidence, keyword.c_str(),
      r.nDelayFrame, r.wakeUpType);
}

void KeyWordLinesDecoder::write_short_text(int offset, char* buf, int len, const WakeUpResultInfo& r) const {
  const std::string sid_text = JsonEscape(sid);
  const std::string keyword = JsonEscape(r.keyword);
  WriteText(buf, len,
            "{\"rlt\":[{\"sid\":\"%s\",\"version\":\"%s\",\"istart\":%d,\"iresid\":%d,\"iduration\":%d,"
            "\"nfillerscore\":%d,\"nkeywordscore\":%d,\"ncm\":%d,\"keyword\":\"%s\"}]}",
            sid_text.c_str(), kDecVersionText, offset + r.istart, r.iresid, r.iduration, r.nfillerscore,
            r.nkeywordscore, r.ncm, keyword.c_str());
}

void KeyWordLinesDecoder::copy_cur_state(const KeyWordDecoderBase* other_base) {
  const auto* other = dynamic_cast<const KeyWordLinesDecoder*>(other_base);
  if (!other) return;
  const std::size_t n = std::min(lines_.size(), other->lines_.size());
  for (std::size_t i = 0; i < n; ++i) lines_[i]->copy_cur_state(*other->lines_[i]);
  frames_decoded = other->frames_decoded;
  filler_score = other->filler_score;
  held_ = other->held_;
  first_candidate_ = other->first_candidate_;
  last_pre_wakeup_ = other->last_pre_wakeup_;
  reset_request_ = other->reset_request_;
  rival_ = other->rival_;
  best_line_ = other->best_line_;
  candidate_flag_ = other->candidate_flag_;
  confidence_ = other->confidence_;
  path_ = other->path_;
  path_line_ = other->path_line_;
  held_line_ = other->held_line_;
  conf_history_ = other->conf_history_;
  if (analysis_ && other->analysis_) analysis_->copy_cur_state(*other->analysis_);
}

void KeyWordLinesDecoder::rebase_scores(std::int32_t offset) {
  for (auto& line : lines_) line->rebase_scores(offset);
  if (held_.nkeywordscore > EMPTY_SCORE) {
    held_.nkeywordscore -= offset;
    held_.nfillerscore -= offset;
  }
  if (rival_.reference > EMPTY_SCORE) rival_.reference -= offset;
  filler_score -= offset;
}

}  // namespace ZUV
