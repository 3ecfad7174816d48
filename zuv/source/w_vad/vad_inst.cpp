/*
 * Detects speech by frame energy and hands out only the speech frames. push_wav stores samples in
 * a ring and keeps a running count of loud frames; read_wav walks the same frames with its own
 * cursor, lets parse_frame_status judge each one and copies out what is pending. start must come
 * before pushing, and flush marks the frame at which an open segment ends. Reads have to keep pace
 * with writes, since both rings hold 40 frames.
 */
#include "zuv/source/w_vad/vad_inst.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "zuv/include/log/zuv_log.h"
#include "zuv/include/util/ini_section.h"

namespace ZUV {

VadInst::VadInst() : params_(*CFG_VAD::get_inst()) {}

VadInst::~VadInst() {
  if (dump_ != nullptr) std::fclose(dump_);
}

void VadInst::start() {
  started_ = true;
  flush_frame_ = -1;
  samples_written_ = read_cursor_ = pending_ = energy_cursor_ = 0;
  segment_start_ = -1;
  loud_count_.fill(0);
  debug_text_.clear();
  segments_.clear();
  threshold_ = params_.get_float(CFG_VAD::kEnergyThreshold);
  // Frame t and frame t - gap must lie in different entries of the 40-entry count ring.
  const int gap = params_.get_int(CFG_VAD::kEndGap);
  // A gap of 40 would compare a ring entry with itself, which is equal at once, so 39 is the
  // largest usable value.
  end_gap_ = std::clamp(gap, 1, kCountRing - 1);
  if (end_gap_ != gap)
    ZLOG(WARNING) << "start | wvad_param_nEndGap = " << gap << " out of 1.." << kCountRing - 1 << ", using "
                  << end_gap_;
  ZLOG(INFO) << "start | Success, Inst param: " << params_.dump();
  if (params_.get_bool(CFG_VAD::kIsLogVadFileOut)) {
    char name[64];
    std::snprintf(name, sizeof name, "out_%x_", static_cast<unsigned>(std::random_device{}()));
    // Only the sid's base name is used: the dump always lands in the working directory.
    const std::string file = name + spZuv::pathname_to_noextname(sid_.c_str());
    if (dump_ != nullptr) std::fclose(dump_);
    dump_ = std::fopen(file.c_str(), "ab");
    if (dump_ == nullptr) ZLOG(ERROR) << "start | open file " << file << " failed";
  }
}

// The debug switch is read before params_ is replaced by the process-wide table. Values set on
// this instance end here, while sid_ stays.
void VadInst::stop() {
  if (params_.get_bool(CFG_VAD::kIsDebugOn)) {
    if (FILE* f = std::fopen("vad_debug.txt", "a")) {
      std::string line = sid_ + "|vad:";
      for (std::int32_t v : segments_) line += std::to_string(v) + " ";
      line += "|energy:" + debug_text_ + "\n";
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  if (dump_ != nullptr) std::fclose(dump_);
  dump_ = nullptr;
  params_ = *CFG_VAD::get_inst();
  started_ = false;
}

void VadInst::push_wav(const std::int16_t* samples, int count) {
  for (int i = 0; i < count; ++i)
    ring_[static_cast<std::size_t>((samples_written_ + i) % kRingSamples)] = samples[i];
  samples_written_ += count;
  const bool debug = params_.get_bool(CFG_VAD::kIsDebugOn);
  // Only whole frames are measured; a remainder below 160 samples waits for the next push.
  for (; energy_cursor_ < samples_written_ / kFrame; ++energy_cursor_) {
    const std::int64_t k = energy_cursor_;
    std::int64_t sum = 0;
    for (int i = 0; i < kFrame; ++i) {
      const std::int32_t s = ring_[static_cast<std::size_t>((k * kFrame + i) % kRingSamples)];
      sum += s * s;
    }
    const float energy = static_cast<float>(sum) / 160.0f;
    // k + 39 is the entry of frame k - 1 modulo 40. For frame 0 it is entry 39, which start() has
    // zeroed.
    loud_count_[static_cast<std::size_t>(k % kCountRing)] =
        count_at(k + kCountRing - 1) + (energy > threshold_ ? 1u : 0u);
    if (debug) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f ", std::log(energy));
      debug_text_ += buf;
    }
  }
}

void VadInst::close_segment(std::int64_t t) {
  if (params_.get_bool(CFG_VAD::kIsDebugOn)) {
    segments_.push_back(static_cast<std::int32_t>(segment_start_));
    segments_.push_back(static_cast<std::int32_t>(t));
  }
  segment_start_ = -1;
}

// Returns 0 outside speech, 1 when a segment opens, 2 inside it and 3 when it closes. Differences
// of the running count tell how many frames in a window were loud.
int VadInst::parse_frame_status(std::int64_t t) {
  if (segment_start_ < 0) {
    if (count_at(t) - count_at(std::max<std::int64_t>(t - 10, 0)) <= 5u) return 0;
    // Opening at t = 20 sets the start to 5 and makes 15 frames pending. read_wav has moved the
    // cursor to 21 before they are copied, so frames 6 to 20 go out.
    segment_start_ = t >= kPreRoll ? t - kPreRoll : 0;
    pending_ = t >= kPreRoll ? kPreRoll : t;
    return 1;
  }
  pending_ = 1;
  // Equal counts mean that no frame in the last end_gap_ was loud. Without a flush, flush_frame_ -
  // 1 is -2 and matches no frame.
  if ((t > end_gap_ && count_at(t) == count_at(t - end_gap_)) || t == flush_frame_ - 1) {
    close_segment(t);
    return 3;
  }
  return 2;
}

void VadInst::read_delay(char* buffer, int size, int& length) {
  // The comparison is strict: one frame needs a buffer of at least 321 bytes. Frames that do not
  // fit stay pending for the next call.
  while (pending_ > 0 && length + kFrameBytes < size) {
    const std::int64_t frame = read_cursor_ - pending_;
    for (int i = 0; i < kFrame; ++i) {
      const std::int16_t s = ring_[static_cast<std::size_t>((frame * kFrame + i) % kRingSamples)];
      std::memcpy(buffer + length + 2 * i, &s, 2);
    }
    length += kFrameBytes;
    --pending_;
  }
}

void VadInst::read_wav(char* buffer, int size, int* written, VadReadStatus* status) {
  *status = {-1, 0};
  int length = 0;
  read_delay(buffer, size, length);
  if (length > 0) status->status = 2;
  // The room test also protects pending_: if read_delay ran out of space, the loop ends before
  // parse_frame_status can overwrite the rest.
  while (read_cursor_ < samples_written_ / kFrame && length + kFrameBytes < size) {
    const std::int64_t t = read_cursor_;
    const int d = parse_frame_status(t);
    // read_delay counts back from the cursor, so the cursor must already be past frame t.
    ++read_cursor_;
    const int before = length;
    read_delay(buffer, size, length);
    // The last frame handed out decides the status. A frame judged 0 hands out nothing and leaves
    // an earlier 3 in place.
    if (length > before) {
      status->status = d;
      status->frame = d == 1   ? static_cast<std::int32_t>(segment_start_)
                      : d == 3 ? static_cast<std::int32_t>(t)
                               : -1;
    }
  }
  *written = length;
  // Reached when flush comes after the last whole frame was read: an open segment is closed with
  // 3, and without one the status is 4.
  if (status->status == 0 && read_cursor_ == flush_frame_) {
    status->frame = static_cast<std::int32_t>(read_cursor_ - 1);
    if (segment_start_ >= 0) {
      close_segment(read_cursor_ - 1);
      status->status = 3;
    } else {
      status->status = 4;
    }
  }
  if (dump_ != nullptr && length > 0) std::fwrite(buffer, 1, static_cast<std::size_t>(length), dump_);
}

}  // namespace ZUV
