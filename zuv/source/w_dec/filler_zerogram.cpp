/*
 * Scores frames as a single loop: decode_single_frame hands a frame to the decoder and then
 * advances the time cursor, and the decoder adds the frame's best arc score and a penalty to
 * start_. get_filler_result publishes start_, while builder_str_rlt_imp turns the state list into
 * text. start_imp must supply the net first, as frames without one do not change the score.
 */
#include "zuv/source/w_dec/filler_zerogram.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "zuv/source/w_dec/dec_codes.h"
#include "zuv/source/w_dec/dec_log.h"

namespace ZUV {

int FillerResultInfo::builder_str_rlt_imp(char*, int, int) const { return WDEC_ERROR_NOT_SUPPORTED; }

// States 3 and 7 with speech_door 1 begin the text as "3 7 ,1,". The terminator needs a byte too,
// so a text of 40 characters requires len 41.
int DecResultInfo::builder_str_rlt_imp(char* buf, int len, int speech_door) const {
  std::string text;
  for (const FaStateInfo& s : states) text += std::to_string(s.state) + " ";
  if (text.empty()) return WDEC_ERROR_BUFFER_TOO_SMALL;
  char tail[64];
  std::snprintf(tail, sizeof tail, ",%d,%p,%d", speech_door, static_cast<const void*>(this), 0);
  text += tail;
  if (static_cast<int>(text.size()) >= len) return WDEC_ERROR_BUFFER_TOO_SMALL;
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return 0;
}

void FillerDecoderBase::decode_single_frame(const std::int16_t* frame, int count) {
  decoder_one_frame_imp(frame, count);
  ++frames_decoded;
  if (declog::InfoEnabled())
    declog::Info("decode_single_frame | TimeCursor FrameDecoded : " + std::to_string(frames_decoded));
}

FillerNoneGramDecoder::FillerNoneGramDecoder(const CFG_DEC* cfg) : FillerDecoderBase(cfg) {}

const FillerResultInfo* FillerNoneGramDecoder::get_filler_result() {
  score_.score = start_;
  return &score_;
}

const FillerResultInfoBase* FillerNoneGramDecoder::get_text_result() {
  if (cfg_->bFillerDec) return &list_;
  return get_filler_result();
}

void FillerNoneGramDecoder::reset_start_end() {
  start_ = 0;
  end_ = EMPTY_SCORE;
  list_.states.clear();
}

void FillerNoneGramDecoder::start_imp(const void* const* res, int count) {
  if (!res) {
    declog::Error("FillerNoneGramDecoder pRes should should not be NULL");
    return;
  }
  if (count < 1) {
    declog::Error("FillerNoneGramDecoder nRes count must be equal 1, ZUV_FILLER res");
    return;
  }
  net_ = static_cast<const FillerNet*>(res[0]);
  reset_start_end();
}

int FillerNoneGramDecoder::decoder_one_frame_imp(const std::int16_t* frame, int) {
  if (!frame || !net_ || net_->nArcNum < 1) return 0;
  std::int32_t best = frame[0];
  int best_index = -1;
  for (int i = 1; i < net_->nArcNum; ++i) {
    if (frame[i] > best) {
      best = frame[i];
      best_index = i;
    }
  }
  const std::int32_t penalty = cfg_->nLMPenalty != -1 ? cfg_->nLMPenalty : -std::int32_t{net_->pArc[0].value};
  const std::int64_t candidate = std::int64_t{start_} + best + penalty;
  // With start_ 1000, best 50 and penalty -30 the candidate is 1020 and start_ rises to it; with
  // penalty -80 it is 970 and start_ stays at 1000.
  if (candidate > end_) end_ = static_cast<std::int32_t>(candidate);
  // A run of one state is stored once, with its first frame. Arc 0 leaves best_index at -1 and
  // adds nothing, so best arcs 4, 4, 0, 4, 6 store just 4 and 6.
  if (cfg_->bFillerDec && best_index >= 0 &&
      (list_.states.empty() || list_.states.back().state != best_index)) {
    list_.states.push_back({best_index, frames_decoded});
  }
  if (end_ > start_) start_ = end_;
  return 0;
}

// Copies neither net_ nor the state list; another kind of decoder leaves this one unchanged.
void FillerNoneGramDecoder::copy_cur_state_imp(const FillerDecoderBase* other) {
  const auto* o = dynamic_cast<const FillerNoneGramDecoder*>(other);
  if (!o) return;
  frames_decoded = o->frames_decoded;
  start_ = o->start_;
  end_ = o->end_;
  score_ = o->score_;
}

void FillerNoneGramDecoder::rebase_scores(std::int32_t offset) {
  start_ -= offset;
  if (end_ > EMPTY_SCORE) end_ -= offset;
  score_.score = start_;
}

}  // namespace ZUV
