// Engine instance: the audio path, per-frame decoding and the end-of-stream flush.
#include <cstdio>
#include <cstring>

#include "zuv/include/log/zuv_log.h"
#include "zuv/source/w_zuv/zuv_inst.h"
#include "zuv/source/w_zuv/zuv_log_util.h"

namespace ZUV {
namespace {

// Takes the host's audio, cuts it into 10 ms chunks and drives them through optional speech
// detection, feature extraction, decoding and voiceprint scoring. Single-channel data goes from
// write_single through write_chunk to push, which reads scored frames in batches and polls the
// decoder after each one; multichannel data goes through write_multi and push_multi. Results leave
// through deliver while the host's write call is still running. At the end of the stream the
// stages are flushed in the order of the data flow, so that audio held back by one stage still
// reaches the next.
constexpr int kBatch = 8;  // scored frames read at a time (9 in multichannel mode: the last is the location)

}  // namespace

const char* ZuvInst::front_frame_name() const {
  // Type 0 selects zt_fb24, 4 and above fb_64, and any other value fb_40; type 2, for example,
  // reads fb_40 frames.
  return vpr_type_ >= 4 ? "fb_64" : vpr_type_ != 0 ? "fb_40" : "zt_fb24";
}

// A status of 1 marks the end of the stream and triggers the flush. It may come with the last
// audio or alone with bytes = 0, in which case the audio part is skipped.
int ZuvInst::wZuvWrite(const char* data, int bytes, int status) {
  if (data == nullptr) return ZUV_NULL_ARG("samples", WZUV_ERROR_NULL_HANDLE);
  if (!started_)
    return ZUV_FAIL(WZUV_ERROR_NOT_START,
                    "Engine hasn't init. WZUV_ERROR_NOT_START=" << int(WZUV_ERROR_NOT_START));
  if (bytes > 0) {
    // This switch is read from the shared configuration, not from the instance's copy. The digest
    // covers the bytes as the host passed them, before any chunking and even when gain control
    // keeps them from the decoder.
    if (CFG_ZUV::get_inst()->get_bool(CFG_ZUV::kMd5On)) md5_.update(data, std::size_t(bytes));
    // With the host's gain control switched on the audio is kept from the decoder: writes succeed and
    // the stream end still flushes, but no result comes.
    if (!flag(CFG_ZUV::kUseAgc)) {
      const bool vad = flag(CFG_ZUV::kVadOn);
      int r;
      if (multichannel_) {
        // Counted here because a multichannel write has to be exactly one frame; on the
        // single-channel path write_chunk counts, as one write can hold many chunks.
        ++frame_counter_;
        if ((r = write_multi(data, bytes, vad)) != 0)
          return ZUV_FAIL(r, "wZuvWrite | wZuvWriteDataMultiChannel err. ret = " << r);
      } else if ((r = write_single(data, bytes, vad)) != 0) {
        return ZUV_FAIL(r, "wZuvWrite | wZuvWriteData err. ret = " << r);
      }
      // Takes r by reference, so a write that went well can still end with a code set by the
      // second-level limit.
      apply_second_level_limit(r);
      if (r != 0) return r;
    }
  }
  if (status != 1) return 0;
  int r = 0;
  if (!multichannel_) {
    // The leftover goes first, at its true length, since it is the last audio and the detector
    // must have it before being flushed. fill is cleared so that the next stream does not begin
    // with these bytes.
    if (rest_.fill > 0) {
      const int n = rest_.fill;
      rest_.fill = 0;
      write_chunk(rest_.data.data(), n, flag(CFG_ZUV::kVadOn));
    }
    if (flag(CFG_ZUV::kVadOn)) {
      // Flushing the detector can release audio it was holding back, so it is drained into the
      // features before flush empties those.
      if ((r = g_vad.wZuvVadFlush_(vad_)) != 0) return ZUV_FAIL(r, "wZuvWrite |wVadFlust ret = " << r);
      if ((r = drain_vad()) != 0) return ZUV_FAIL(r, "wZuvWrite |vZuvReadWriteFeaVad ret = " << r);
    }
    flush();
  } else {
    if (flag(CFG_ZUV::kVadOn))
      for (VadHandle v : ch_vad_)
        if ((r = g_vad.wZuvVadFlush_(v)) != 0) return ZUV_FAIL(r, "wZuvWrite |wVadFlust ret = " << r);
    flush_multi();
  }
  return 0;
}

// Splits any amount of data into chunks of s bytes and keeps the remainder for the next write.
// With s = 320, a write of 500 bytes sends 320 and stores 180; a following write of 200 takes 140
// to complete that chunk and stores the last 60. fill therefore stays below s between calls.
int ZuvInst::write_single(const char* data, int n, bool vad) {
  const int s = cfg_.get_int(CFG_ZUV::kInputDataType) == 0 ? kChunk : kChunk / 2;
  while (n > 0) {
    const char* chunk;
    // Whole chunks are used in place only when nothing is stored; otherwise the older bytes have
    // to go out first to keep the audio in order.
    if (rest_.fill == 0 && n >= s) {
      chunk = data;  // a whole chunk straight from the caller's data
      data += s;
      n -= s;
    } else if (rest_.fill + n >= s) {
      const int take = s - rest_.fill;
      std::memcpy(rest_.data.data() + rest_.fill, data, std::size_t(take));
      // Clearing fill only marks the store as free. The bytes stay in place and chunk points at
      // them until write_chunk has returned.
      rest_.fill = 0;
      chunk = rest_.data.data();
      data += take;
      n -= take;
    } else {
      std::memcpy(rest_.data.data() + rest_.fill, data, std::size_t(n));
      rest_.fill += n;
      return 0;
    }
    if (const int r = write_chunk(chunk, s, vad); r != 0) return r;
  }
  return 0;
}

int ZuvInst::write_chunk(const char* chunk, int n, bool vad) {
  if (!confirm_audio_.empty()) confirm_audio_.write(chunk, n);
  ++frame_counter_;
  const int r = vad ? write_vad(chunk, n) : write_no_vad(chunk, n);
  if (r != 0) return ZUV_FAIL(r, "wZuvWriteData | write vad err ret = " << r);
  return 0;
}

int ZuvInst::write_no_vad(const char* chunk, int n) {
  if (const int r = g_fea.wZuvFeaAudioWrite_(fea_, chunk, n); r != 0)
    return ZUV_FAIL(r, "wZuvWriteNoVad | wFeaAudioWrite ret = " << r);
  return multichannel_ ? push_multi() : push();
}

int ZuvInst::write_vad(const char* chunk, int n) {
  int r = g_vad.wZuvVadWrite_(vad_, chunk, n);
  if (r != 0) return ZUV_FAIL(r, "wZuvWriteVad | wVadWrite err ret = " << r);
  if ((r = drain_vad()) != 0) return ZUV_FAIL(r, "wZuvWriteVad | wZuvReadWriteFeaVad err ret = " << r);
  return 0;
}

// Reads the detector until it has nothing more to give. Status 1 opens a speech segment, 2
// continues it, 3 closes it and 4 reports the finish; any other status ends the loop. One written
// chunk can yield several reads, so a single read per write would let audio pile up.
int ZuvInst::drain_vad() {
  for (;;) {
    int n = 0;
    VadReadStatus st{-1, 0};
    const int r = g_vad.wZuvVadRead_(vad_, vad_buf_.data(), int(vad_buf_.size()), &n, &st);
    if (r != 0) return r;
    char text[64];
    switch (st.status) {
      case 1:
        // Stored before any of the segment's audio is decoded, because each poll of the decoder
        // passes seg_start_. The begin callback likewise precedes any result from this segment.
        seg_start_ = st.frame;
        std::snprintf(text, sizeof text, "{\"rlt\":[\"ibegin\":%d]}", st.frame);
        deliver(-1, kCbVadBegin, text);
        if (n > 0) write_no_vad(vad_buf_.data(), n);
        break;
      case 2:
        if (n > 0) write_no_vad(vad_buf_.data(), n);
        break;
      case 3:
        if (n > 0) write_no_vad(vad_buf_.data(), n);
        // The segment's last audio is flushed through first, so its final results still appear;
        // only then are features and decoder reset for the next segment. The end callback comes
        // last, after those results.
        flush();
        g_fea.wZuvFeaReset_(fea_);
        if (mode() <= 1) dec_->wDecReset(1);
        std::snprintf(text, sizeof text, "{\"rlt\":[\"iend\":%d]}", st.frame);
        deliver(-1, kCbVadEnd, text);
        break;
      case 4:
        std::snprintf(text, sizeof text, "{\"rlt\":[\"ifinish\":%d]}", st.frame);
        deliver(-1, kCbVadEnd, text);
        return 0;
      default:
        return 0;
    }
  }
}

// Returns 1 when a front frame was passed on and 0 when none was queued, which lets push use it as
// a loop condition. scores may be null when no acoustic scores belong to the frame.
int ZuvInst::vpr_push(const std::int16_t* scores, const char* name) {
  const void* front = nullptr;
  if (g_fea.wZuvFeaReadFrontFea_(fea_, &front, name) == 0 || front == nullptr) {
    ZLOG(WARNING) << "vpr_push | wFeaLPCCRead fail.";
    return 0;
  }
  vpr_push_front(front, scores, name);
  return 1;
}

void ZuvInst::vpr_push_front(const void* front, const std::int16_t* scores, const char* name) {
  g_vpr.wZuvVprPush_(vpr_, front, scores);
  // The dump is a fixed table of 1024 rows of 40 floats. Once it is full, frames still reach the
  // voiceprint module but are no longer recorded.
  if (flag(CFG_ZUV::kDumpFtrHtkOut) && ftr_count_ < 1024 && !ftr_dump_.empty()) {
    // The front frame holds at least 24 values; only its integer kinds carry 40.
    const int values = std::strcmp(name, "zt_fb24") == 0 ? 24 : 40;
    // Zero-filled because a zt_fb24 frame supplies only 24 values; the other 16 columns of its row
    // are then written as 0. The scaling divides by 16384, so a stored 8192 becomes 0.5.
    std::int32_t v[40] = {};
    std::memcpy(v, front, sizeof(std::int32_t) * std::size_t(values));
    for (int i = 0; i < 40; ++i)
      ftr_dump_[std::size_t(ftr_count_) * 40 + std::size_t(i)] = float(v[i]) * (1.0f / 16384.0f);
    ++ftr_count_;
  }
}

void ZuvInst::vpr_push_model_frames(const char* name) {
  const void* front = nullptr;
  while (g_fea.wZuvFeaReadFrontFea_(fea_, &front, name) != 0 && front != nullptr)
    vpr_push_front(front, nullptr, name);
}

int ZuvInst::push() {
  PerfLogRpt trace("push");
  const int m = mode(), t = vpr_type_;
  const char* name = front_frame_name();
  // Mode 3, and mode 2 with a non-zero type, need no acoustic scores: the front frames go straight
  // to the voiceprint module and the decoder is not involved. Mode 2 with type 0 goes on to the
  // loop below, where each frame is paired with its scores.
  if ((m == 3 && t == 0) || ((m == 3 || m == 2) && t != 0)) {
    if (m == 3 && t == 0) {
      const void* front = nullptr;
      while (g_fea.wZuvFeaReadFrontFea_(fea_, &front, "zt_fb24") != 0 && front != nullptr)
        g_vpr.wZuvVprPush_(vpr_, front, nullptr);
    } else {
      while (vpr_push(nullptr, name) != 0) {
      }
    }
    return 0;
  }
  const std::int16_t* frames[kBatch];
  bool any = false;
  for (;;) {
    // Mode 1 with a speaker network: the network reads the same integer frames as the acoustic model.
    // They go to the voiceprint module once the model has let go of them, before their scores are read
    // (which would release them), so that its store holds the audio up to each wake-up.
    if (m == 1 && t != 0) vpr_push_model_frames(name);
    const int n = g_fea.wZuvFeaFeatureRead_(fea_, frames, kBatch);
    if (n <= 0) break;
    any = true;
    bool stop = false;
    for (int i = 0; i < n && !stop; ++i) {
      // frames holds pointers into the feature module. The epoch taken before decoding reveals
      // whether a level switch happened meanwhile, after which the remaining pointers must not be
      // used; the outer loop then reads a new batch.
      const std::uint64_t epoch = switch_epoch_;
      if (m == 2) {
        vpr_push(frames[i], name);
        continue;
      }
      // Mode 1 feeds the voiceprint module the segment it is later asked to score.
      if (m == 1 && t == 0) vpr_push(frames[i], name);
      if (m != 1 || t != 0) dump_frame(frames[i], true);
      const int woke = dec_one_frame(frames[i]);
      // With this option a wake-up ends the whole push: the rest of the batch is skipped and no
      // further batch is read in this call.
      if (woke && flag(CFG_ZUV::kResetMlpWhenWake)) stop = true;
      // A level switch or re-feed inside the decode has replaced the frames of this batch.
      if (switch_epoch_ != epoch) break;
    }
    if (stop) break;
  }
  // Runs after the main decoding of the batches, and only if at least one frame was read.
  if (any && flag(CFG_ZUV::kUseMultitask) && m != 2) multitask_decode();
  return 0;
}

// Decodes one frame and polls each kind of result. All polls share text_, so a result has to be
// delivered before the next poll overwrites it. Returns non-zero only for a wake-up handled by
// procWakeup.
int ZuvInst::dec_one_frame(const std::int16_t* scores) {
  if (!decoding_enabled_) return 0;
  if (const int r = dec_->wDecProcessFrame(scores, 0); r != 0)
    ZLOG(ERROR) << "dec_one_frame | wDecProcessFrame ret = " << r << " ERROR: ret = " << r;
  // In this mode nothing is reported frame by frame; dec_flush fetches the single alignment result
  // at the end.
  if (cfg_.get_int(CFG_ZUV::kDecModeType) == 1) return 0;
  char* text = text_.data();
  int woke = 0;
  if (dec_->wDecGetCallBackResult(seg_start_, kDecPreWakeup, text, 1023)) {
    procPreWakeup(text, 1024);
    if (flag(CFG_ZUV::kUseMultitask) && mt_state_ == 0) {
      mt_state_ = 1;
      mt_count_ = 0;
    }
  }
  if (dec_->wDecGetCallBackResult(seg_start_, kDecLogPcm, text, 1023)) deliver(kRltLogPcm, kCbLogPcm, text);
  if (dec_->wDecGetCallBackResult(seg_start_, kDecWarmUp, text, 1023)) deliver(kRltWarmUp, kCbWarmUp, text);
  if (dec_->wDecGetCallBackResult(seg_start_, kDecWakeUp, text, 1023)) {
    // A non-zero answer gets the text delivered as it is: no level switch, no voiceprint result,
    // no change of mt_state_, and woke stays 0, so push carries on.
    if (dec_->get_reset_throw_low_wake_up() == 0) {
      woke = procWakeup(text, 1024, mode() == 1);
      // A wake-up moves state 3 on to 2 and takes state 1, set by a pre-wake-up, back to 0. The
      // order matters little today, but a new transition into 1 placed above the second test would
      // be undone at once.
      if (mt_state_ == 3) mt_state_ = 2;
      if (mt_state_ == 1) mt_state_ = 0;
    } else {
      deliver(kRltWakeUp, kCbWakeUp, text);
    }
  }
  // Limits the time spent in state 3. Counting from 0 with a limit of 100, the first 100 frames
  // pass and the 101st moves the state to 2.
  if (mt_state_ == 3 && ++mt_count_ > cfg_.get_int(CFG_ZUV::kMultitaskExpireLimit)) {
    mt_count_ = 0;
    mt_state_ = 2;
  }
  return woke;
}

bool ZuvInst::vpr_take_result(const char* text, std::array<char, 1024>& result) {
  g_vpr.wZuvVprFlush_(vpr_, text);
  ResultSlot& ivec = slots_[kRltVprIvec];
  int length = 0;
  g_vpr.wZuvVprFeatureRead_(vpr_, ivec.buf.data(), int(ivec.buf.size()) - 1, &length);
  // The length reported by the module is clamped to the slot, since wZuvGetResult later copies
  // that many bytes. The embedding has no callback; the host fetches it under rlt_vpr_ivec.
  ivec.length = std::clamp(length, 0, int(ivec.buf.size()) - 1);
  if (!g_vpr.wZuvVprGetResult_(vpr_, result.data(), 1023)) return false;
  result[1023] = '\0';
  return true;
}

void ZuvInst::vpr_result_after_wakeup(const char* text) {
  // Left uninitialised on purpose of use: its content counts only when vpr_take_result returns
  // true, and it is not read otherwise.
  std::array<char, 1024> result;
  if (vpr_take_result(text, result)) deliver(kRltVprScore, kCbVprRlt, result.data());
}

// Ends a segment or the stream: the feature module releases its held frames, push consumes them,
// and then the decoder (modes 0 and 1) or the voiceprint module (higher modes) gives its final
// result. Flushing those before push would lose the last frames.
void ZuvInst::flush() {
  PerfLogRpt trace("flush");
  if (const int r = g_fea.wZuvFeaFlush_(fea_); r != 0) ZLOG(ERROR) << "flush | wFeaFlush ret = " << r;
  push();
  const int m = mode();
  if (m <= 1) {
    dec_flush();
    return;
  }
  g_vpr.wZuvVprFlush_(vpr_, nullptr);
  ResultSlot& ivec = slots_[kRltVprIvec];
  int length = 0;
  g_vpr.wZuvVprFeatureRead_(vpr_, ivec.buf.data(), int(ivec.buf.size()) - 1, &length);
  ivec.length = std::clamp(length, 0, int(ivec.buf.size()) - 1);
  ResultSlot& score = slots_[kRltVprScore];
  if (g_vpr.wZuvVprGetResult_(vpr_, score.buf.data(), int(score.buf.size()) - 1)) {
    score.buf.back() = '\0';
    score.length = int(std::strlen(score.buf.data()));
    // The score was written directly into its slot, so -1 skips the copy; passing the slot number
    // would make process_rlt_str copy the buffer onto itself.
    deliver(-1, kCbVprRlt, score.buf.data());
  }
}

void ZuvInst::dec_flush() {
  dec_->wDecFlush();
  char* text = text_.data();
  if (cfg_.get_int(CFG_ZUV::kDecModeType) != 1) {
    if (dec_->wDecGetCallBackResult(seg_start_, kDecPreWakeup, text, 1023))
      deliver(kRltPreWakeup, kCbPreWakeup, text);
    if (dec_->wDecGetCallBackResult(seg_start_, kDecLogPcm, text, 1023)) deliver(kRltLogPcm, kCbLogPcm, text);
    if (dec_->wDecGetCallBackResult(seg_start_, kDecWarmUp, text, 1023)) deliver(kRltWarmUp, kCbWarmUp, text);
    if (dec_->wDecGetCallBackResult(seg_start_, kDecWakeUp, text, 1023)) {
      deliver(kRltWakeUp, kCbWakeUp, text);
      // The wake-up text has to be still in text_ here, as the voiceprint flush takes it as input;
      // the result goes to a separate array.
      if (mode() == 1) vpr_result_after_wakeup(text);
    }
  } else if (dec_->wDecGetCallBackResult(seg_start_, kDecAlign, text, 1023)) {
    deliver(kRltWakeUp, kCbWakeUp, text);
  }
  std::array<char, 1024> state{};
  // Here 0 means success, whereas wDecGetCallBackResult returns true when there is a result.
  if (dec_->wDecGetResult(state.data(), 1023) == 0) deliver(kRltDecState, kCbDecState, state.data());
}

// ---- Multichannel --------------------------------------------------------------------------------

int ZuvInst::write_multi(const char* data, int n, bool vad) {
  // No remainder is kept in multichannel mode: the data is planar, with channel c starting at c *
  // kChunk, so a partial write could not be split by channel. Two channels need exactly 640 bytes.
  if (n != channels_ * kChunk)
    return ZUV_FAIL(WZUV_ERROR_DATA_SIZE, "wZuvWriteMultiChannel | write data size error, size = "
                                              << n << ", it should be equal to " << channels_ * kChunk);
  if (!confirm_audio_.empty()) confirm_audio_.write(data, n);
  if (!vad) return write_no_vad(data, n);
  for (int c = 0; c < channels_; ++c) {
    VadHandle v = ch_vad_[std::size_t(c)];
    ch_points_[std::size_t(c)] = {-1, -1};
    int r = g_vad.wZuvVadWrite_(v, data + c * kChunk, kChunk);
    if (r != 0)
      return ZUV_FAIL(r, "wZuvWriteMultiChannel | wVadWrite err ret = " << r << " channel id = " << c);
    for (;;) {
      int len = 0;
      VadReadStatus st{-1, 0};
      auto& buf = ch_vad_buf_[std::size_t(c)];
      if ((r = g_vad.wZuvVadRead_(v, buf.data(), int(buf.size()), &len, &st)) != 0)
        return ZUV_FAIL(
            r, "wZuvWriteMultiChannel | wZuvWriteMultiChannel err. ret = " << r << " bVadOn = " << 1);
      // Only the begin and end marks are kept, the later one winning if a chunk yields both. The
      // entry was set to -1 beforehand, so a chunk without a mark does not show an old one.
      if (st.status == 1 || st.status == 3) ch_points_[std::size_t(c)] = st;
      if (st.status == 0 || st.status == 4) break;
    }
  }
  return 0;
}

int ZuvInst::push_multi() {
  PerfLogRpt trace("pushMultiChannel");
  const std::int16_t* frames[kBatch + 1];
  for (;;) {
    const int n = g_fea.wZuvFeaFeatureRead_(fea_, frames, kBatch + 1);
    if (n <= 0) break;
    // The batch's last frame holds two sound-location rows of one int32 per channel.
    std::int32_t rows[2 * 64] = {};
    const int c = std::min(channels_, 64);
    std::memcpy(rows, frames[n - 1], sizeof(std::int32_t) * std::size_t(2 * c));
    // The location rows are stored before the batch is decoded, because results found during
    // decoding have the sound location added. With four channels, values 0 to 3 form the first row
    // and 4 to 7 the second.
    location_.write(rows, c);
    location_.write(rows + c, c);
    // A batch of one holds the location alone and no scores to decode.
    if (n == 1) break;
    for (int i = 0; i < n - 1; ++i) {
      const std::uint64_t epoch = switch_epoch_;
      dump_frame(frames[i], false);
      // Only the first channel's decoder is fed; its results stand for the whole channel group.
      dec_one_frame_multi(frames[i], 0);
      if (switch_epoch_ != epoch) break;
    }
  }
  return 0;
}

int ZuvInst::dec_one_frame_multi(const std::int16_t* scores, int channel) {
  DecInst* d = ch_dec_[std::size_t(channel)];
  if (!decoding_enabled_) return 0;
  if (const int r = d->wDecProcessFrame(scores, 0); r != 0)
    ZLOG(ERROR) << "dec_one_frame_multi | wDecProcessFrame ret = " << r << " ERROR: ret = " << r;
  if (cfg_.get_int(CFG_ZUV::kDecModeType) == 1) return 0;
  char* text = text_.data();
  if (d->wDecGetCallBackResult(seg_start_, kDecPreWakeup, text, 1023)) procPreWakeup(text, 1024);
  if (d->wDecGetCallBackResult(seg_start_, kDecLogPcm, text, 1023)) {
    // Fields are added in place by writing over the text's closing characters, so this has to
    // happen before deliver copies the text to its slot.
    sound_location(text, 1024);
    appendResult(text, "startOffset", start_offset_, 1024);
    deliver(kRltLogPcm, kCbLogPcm, text);
  }
  if (d->wDecGetCallBackResult(seg_start_, kDecWarmUp, text, 1023)) deliver(kRltWarmUp, kCbWarmUp, text);
  if (d->wDecGetCallBackResult(seg_start_, kDecWakeUp, text, 1023)) return procWakeup(text, 1024, false);
  return 0;
}

void ZuvInst::flush_multi() {
  PerfLogRpt trace("flush");
  if (const int r = g_fea.wZuvFeaFlush_(fea_); r != 0) ZLOG(ERROR) << "flush | wFeaFlush ret = " << r;
  push_multi();
  if (mode() > 1) return;
  DecInst* d = ch_dec_.front();
  d->wDecFlush();
  // The decoder is flushed even while decoding is disabled, but its results are then not fetched
  // or reported.
  if (!decoding_enabled_) return;
  char* text = text_.data();
  if (cfg_.get_int(CFG_ZUV::kDecModeType) == 1) {
    if (d->wDecGetCallBackResult(seg_start_, kDecAlign, text, 1023)) deliver(kRltWakeUp, kCbWakeUp, text);
  } else {
    if (d->wDecGetCallBackResult(seg_start_, kDecPreWakeup, text, 1023)) {
      sound_location(text, 1024);
      appendResult(text, "startOffset", start_offset_, 1024);
      deliver(kRltPreWakeup, kCbPreWakeup, text);
    }
    if (d->wDecGetCallBackResult(seg_start_, kDecLogPcm, text, 1023)) {
      sound_location(text, 1024);
      appendResult(text, "startOffset", start_offset_, 1024);
      deliver(kRltLogPcm, kCbLogPcm, text);
    }
    if (d->wDecGetCallBackResult(seg_start_, kDecWarmUp, text, 1023)) deliver(kRltWarmUp, kCbWarmUp, text);
    if (d->wDecGetCallBackResult(seg_start_, kDecWakeUp, text, 1023)) {
      sound_location(text, 1024);
      // Tells the host whether the wake-up came while the second level was active. The final
      // wake-up is delivered directly, without procWakeup, as the stream is over.
      appendResult(text, "bSecondConfirm", second_level_ ? "true" : "false", 1024);
      appendResult(text, "startOffset", start_offset_, 1024);
      deliver(kRltWakeUp, kCbWakeUp, text);
    }
  }
  std::array<char, 1024> state{};
  if (d->wDecGetResult(state.data(), 1023) == 0) deliver(kRltDecState, kCbDecState, state.data());
}

}  // namespace ZUV
