// The energy voice-activity detector of one stream: frames of 160 samples (10 ms at 16 kHz) are loud
// when their mean square exceeds a threshold; a segment opens when more than 5 of the last 10 frames were
// loud and is handed out with up to 15 frames of pre-roll, and it closes after nEndGap frames without a
// loud frame, or at the flush point. Fixed memory: the last 400 ms of samples and a 40-entry count ring.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_vad/cfg_vad.h"

namespace ZUV {

class VadInst {
 public:
  static constexpr int kFrame = 160;  // samples a frame
  static constexpr int kFrameBytes = 2 * kFrame;
  static constexpr int kRingSamples = 6400;  // 40 frames
  static constexpr int kCountRing = 40;
  static constexpr int kPreRoll = 15;

  VadInst();
  ~VadInst();

  void start();
  void stop();
  void push_wav(const std::int16_t* samples, int count);
  // Hands out pending speech frames into buffer (whole frames, fewer bytes than size) and the status.
  void read_wav(char* buffer, int size, int* written, VadReadStatus* status);
  void flush() { flush_frame_ = samples_written_ / kFrame; }
  bool started() const { return started_; }

  CFG_VAD& params() { return params_; }
  std::string& sid() { return sid_; }

 private:
  int parse_frame_status(std::int64_t t);
  void read_delay(char* buffer, int size, int& length);
  void close_segment(std::int64_t t);
  std::uint32_t count_at(std::int64_t k) const {
    return loud_count_[static_cast<std::size_t>(k % kCountRing)];
  }

  CFG_VAD params_;
  std::string sid_;
  bool started_ = false;
  int end_gap_ = 30;  // nEndGap bounded to what the count ring can tell apart
  float threshold_ = 22026.0f;
  std::int64_t flush_frame_ = -1;
  std::array<std::int16_t, kRingSamples> ring_{};
  std::array<std::uint32_t, kCountRing> loud_count_{};  // loud frames over frames 0..k, at k mod 40
  std::int64_t samples_written_ = 0;
  std::int64_t segment_start_ = -1;
  std::int64_t read_cursor_ = 0;
  std::int64_t pending_ = 0;
  std::int64_t energy_cursor_ = 0;
  FILE* dump_ = nullptr;
  std::string debug_text_;
  std::vector<std::int32_t> segments_;
};

}  // namespace ZUV
