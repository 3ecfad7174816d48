// Engine instance: two-level wake-up, the rewind after a wake-up, the multitask pass and the fields
// appended to result texts.
#include <cstdio>
#include <cstring>

#include "zuv/include/log/zuv_log.h"
#include "zuv/include/util/ini_section.h"
#include "zuv/source/w_zuv/zuv_inst.h"
#include "zuv/source/w_zuv/zuv_log_util.h"

namespace ZUV {

int getValue(const char* text, const char* key) {
  const char* p = std::strstr(text, key);
  if (p == nullptr) return -1;
  p += std::strlen(key);
  while (*p == '"' || *p == ' ' || *p == ':') ++p;
  char digits[32];
  std::size_t n = 0;
  while (p[n] != 0 && p[n] != '"' && p[n] != ',' && p[n] != '}' && n < sizeof digits - 1) {
    digits[n] = p[n];
    ++n;
  }
  digits[n] = '\0';
  return spZuv::strtoT<int>(digits);
}

namespace {
// The place of the closing "}]}" (or the end, for a text without it).
std::size_t CloseAt(const char* text) {
  const std::size_t len = std::strlen(text);
  return len >= 3 && std::strcmp(text + len - 3, "}]}") == 0 ? len - 3 : len;
}
}  // namespace

void appendResult(char* text, const char* name, const char* value, int size) {
  const std::size_t at = CloseAt(text);
  const int room = size - int(at) - 1;
  if (room > 0) std::snprintf(text + at, std::size_t(room) + 1, ",\"%s\":\"%s\"}]}", name, value);
}

void appendResult(char* text, const char* name, long long value, int size) {
  const std::size_t at = CloseAt(text);
  const int room = size - int(at) - 1;
  if (room > 0) std::snprintf(text + at, std::size_t(room) + 1, ",\"%s\":%lld}]}", name, value);
}

int ZuvInst::sound_location_index(int duration) const {
  if (duration < 0 || location_.empty()) return 0;
  const int rows = std::min(duration / 4 + 1, location_.rows);
  std::int64_t best = 0;
  int index = 0;
  std::vector<std::int64_t> sums(std::size_t(channels_), 0);
  for (int k = 1; k <= rows; ++k) {
    const std::int32_t* row = location_.back(k);
    for (int c = 0; c < channels_; ++c) sums[std::size_t(c)] += row[c];
  }
  for (int c = 0; c < channels_; ++c)
    if (sums[std::size_t(c)] > best) best = sums[std::size_t(c)], index = c;
  return index;
}

void ZuvInst::sound_location(char* text, int size) {
  if (!multichannel_) return;
  const int at = int(CloseAt(text));
  const int index = sound_location_index(getValue(text, "\"iduration\":"));
  if (size - at - 1 > 0) std::snprintf(text + at, std::size_t(size - at), ",\"soundLocation\":%d}]}", index);
}

namespace {
void LevelLog(const char* what) {
  char now[128];
  ZLOG(ERROR) << what << sp::cur_time(now, false, false, true);
}
}  // namespace

int ZuvInst::stop_fea_mlp_dec() {
  if (!second_level_) decoding_enabled_ = false;
  multichannel_ ? flush_multi() : flush();
  decoding_enabled_ = true;
  if (const int r = g_fea.wZuvFeaStop_(fea_); r != 0)
    return ZUV_FAIL(r, "stop_fea_mlp_dec | wFeaStop ret = " << r);
  if (mode() <= 1) (multichannel_ ? ch_dec_.front() : dec_)->wDecReset(1);
  return 0;
}

int ZuvInst::switch_wakeup_state(const char* type) {
  ++switch_epoch_;
  int r = stop_fea_mlp_dec();
  if (r != 0) return ZUV_FAIL(r, "switch_wakeup_state | stop_fea_mlp_dec fail.");
  if ((r = start_features(mode() <= 1, type)) != 0) {
    g_fea.wZuvFeaStop_(fea_);
    return ZUV_FAIL(r, "switch_wakeup_state | start_fea_mlp_dec fail. | wFeaStart ret = " << r);
  }
  return 0;
}

int ZuvInst::write_history_fea(int n) {
  ++switch_epoch_;
  for (int k = n; k >= 1; --k) {
    if (const int r = g_fea.wZuvFeaRewriteHistory_(fea_, k); r != 0)
      return ZUV_FAIL(r, "write_history_fea | rewrite fea error" << r);
    multichannel_ ? push_multi() : push();
  }
  if (!confirm_audio_.empty()) return write_buff_wav(2);
  return 0;
}

int ZuvInst::write_buff_wav(int rows) {
  if (confirm_audio_.empty()) return WZUV_ERROR_NULL_HANDLE;
  std::vector<std::vector<char>> kept;
  for (int k = rows; k >= 1; --k) {
    const char* row = confirm_audio_.back(k);
    kept.emplace_back(row, row + confirm_audio_.row_length);
  }
  for (const auto& row : kept) {
    const int r = multichannel_ ? write_multi(row.data(), int(row.size()), false)
                                : write_single(row.data(), kChunk, false);
    if (r != 0) return ZUV_FAIL(r, "write_buff_wav | write wav error" << r);
  }
  return 0;
}

int ZuvInst::procPreWakeup(char* text, int size) {
  if (!flag(CFG_ZUV::kUseSecondConfirm) || second_level_) {
    sound_location(text, size);
    appendResult(text, "startOffset", start_offset_, size);
    deliver(kRltPreWakeup, kCbPreWakeup, text);
    return 0;
  }
  const int d = getValue(text, "\"iduration\":");
  LevelLog("prewakeup: start switching to second-level wakeup, time: ");
  if (switch_wakeup_state("ZUV_MLP") != 0) {
    ZLOG(ERROR) << "procPreWakeup | switch wakeup state faild ERROR: ret = " << 0;
    return 0;
  }
  second_write_count_ = 0;
  second_level_ = true;
  const std::int64_t f = frame_counter_;
  const std::int64_t refeed = f >= d + 55 ? d + 52 : cfg_.get_int(CFG_ZUV::kInputDataType) == 0 ? f - 2 : f;
  start_offset_ = f - refeed + 1;
  if (write_history_fea(int(refeed)) == 0) {
    LevelLog("prewakeup: end switch to second-level wakeup, time: ");
  } else {
    ZLOG(ERROR) << "procPreWakeup | write history fea failed ERROR: ret = " << 0;
  }
  return 0;
}

int ZuvInst::procWakeup(char* decoded, int size, bool voiceprint) {
  // The level switch and the rewind below decode into the shared text buffer; work on a copy.
  std::array<char, 1024> copy;
  std::snprintf(copy.data(), copy.size(), "%s", decoded);
  char* text = copy.data();
  size = std::min(size, int(copy.size()));
  // The voiceprint segment ends at this wake-up: take it before the switch flushes more frames in, and
  // deliver it right after the wake-up text, before the rewind can decode another one.
  std::array<char, 1024> vpr;
  const bool has_vpr = voiceprint && vpr_take_result(text, vpr);
  auto deliver_wakeup = [&] {
    deliver(kRltWakeUp, kCbWakeUp, text);
    if (has_vpr) deliver(kRltVprScore, kCbVprRlt, vpr.data());
  };
  if (flag(CFG_ZUV::kUseSecondConfirm) && second_level_) {
    LevelLog("wakeup: start switching to first-level wakeup, time: ");
    // The confirmation refers to the pre-wake-up's offset; the switch below moves it on.
    const std::int64_t offset = start_offset_;
    if (switch_wakeup_state("ZUV_MLP") != 0) {
      ZLOG(ERROR) << "procWakeup | switch wakeup state faild. line " << __LINE__ << " ERROR: ret = " << 0;
      if (has_vpr) deliver(kRltVprScore, kCbVprRlt, vpr.data());
      return 0;
    }
    LevelLog("wakeup: end switch to first-level wakeup, time: ");
    sound_location(text, size);
    appendResult(text, "bSecondConfirm", "true", size);
    appendResult(text, "startOffset", offset, size);
    second_level_ = false;
    start_offset_ = frame_counter_;
    second_write_count_ = 0;
    deliver_wakeup();
    return 1;
  }
  sound_location(text, size);
  if (flag(CFG_ZUV::kUseSecondConfirm)) {
    appendResult(text, "bSecondConfirm", "false", size);
    appendResult(text, "startOffset", start_offset_, size);
  }
  deliver_wakeup();
  if (!flag(CFG_ZUV::kResetMlpWhenWake)) return 1;
  if (const int r = g_fea.wZuvFeaResetMlp_(fea_); r != 0) {
    ZLOG(ERROR) << "procWakeup | reset mlp failed ERROR: ret = " << 0;
    return 0;
  }
  const int s = getValue(text, "\"istart\":"), d = getValue(text, "\"iduration\":");
  if (write_history_fea(int(frame_counter_ - s - d - 7)) != 0) {
    ZLOG(ERROR) << "procWakeup | write history fea failed ERROR: ret = " << 0;
    return 0;
  }
  return 1;
}

void ZuvInst::apply_second_level_limit(int& result) {
  result = 0;
  if (!flag(CFG_ZUV::kUseSecondConfirm) || !second_level_) return;
  if (++second_write_count_ <= cfg_.get_int(CFG_ZUV::kSecondResetFrm)) return;
  LevelLog("overtime: start switching to first-level wakeup, time: ");
  if (const int r = switch_wakeup_state("ZUV_MLP"); r != 0) {
    result = ZUV_FAIL(r, "wZuvWrite | switch wakeup state fail. line " << __LINE__);
    return;
  }
  LevelLog("overtime: end switch to first-level wakeup, time: ");
  second_level_ = false;
  second_write_count_ = 0;
  start_offset_ = frame_counter_;
}

void ZuvInst::multitask_decode() {
  if (mt_state_ == 0) return;
  if (mt_state_ == 2) {
    // Ended by the expiry rule during the main decode: the model must not stay on its second head.
    if (mt_head_active_) {
      dec_->copyMultitaskT16toT();
      g_fea.wZuvFeaMultiTaskSwitch_(fea_, 2);
      mt_head_active_ = false;
    }
    mt_state_ = 0;
    mt_count_ = 0;
    return;
  }
  dec_->copyMultitaskTtoT16();
  g_fea.wZuvFeaMultiTaskSwitch_(fea_, 1);
  mt_head_active_ = true;
  mt_state_ = 3;
  const std::int16_t* frames[8];
  bool stop = false;
  while (!stop) {
    const int n = g_fea.wZuvFeaFeatureRead_(fea_, frames, 8);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t epoch = switch_epoch_;
      dump_frame(frames[i], false);
      if (dec_one_frame_multitask(frames[i]) && flag(CFG_ZUV::kResetMlpWhenWake)) stop = true;
      if (stop || switch_epoch_ != epoch) break;
    }
  }
  if (mt_state_ == 2) {
    dec_->copyMultitaskT16toT();
    g_fea.wZuvFeaMultiTaskSwitch_(fea_, 2);
    mt_head_active_ = false;
    mt_state_ = 0;
    mt_count_ = 0;
  }
}

int ZuvInst::dec_one_frame_multitask(const std::int16_t* scores) {
  if (const int r = dec_->wDecProcessFrameMultitask(scores, 0); r != 0)
    ZLOG(ERROR) << "dec_one_frame_multitask | wDecProcessFrame ret = " << r << " ERROR: ret = " << r;
  char* text = text_.data();
  if (dec_->wDecGetCallBackResultMultitask(seg_start_, kDecLogPcm, text, 1023))
    deliver(kRltLogPcm, kCbLogPcm, text);
  if (!dec_->wDecGetCallBackResultMultitask(seg_start_, kDecWakeUp, text, 1023)) return 0;
  const int woke = procWakeup(text, 1024, mode() == 1);
  if (mt_state_ == 3) mt_state_ = 2;
  if (mt_state_ == 1) mt_state_ = 0;
  return woke;
}

}  // namespace ZUV
