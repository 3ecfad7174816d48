// The voiceprint feature store: the last 512 front-end frames of a voiceprint instance, by absolute frame
// number. The speaker networks read their frames from it.
#pragma once

#include <cstdint>
#include <vector>

namespace ZUV {

class VprLPCC {
 public:
  static constexpr int kKeptFrames = 512;

  explicit VprLPCC(int dim) : dim_(dim), ring_(static_cast<std::size_t>(kKeptFrames) * dim) {}

  int dim() const { return dim_; }
  // Keeps one frame of dim() values; the oldest falls out past 512.
  void push(const std::int32_t* frame);
  // Absolute numbers of the oldest kept frame and one past the newest.
  int get_fb_begin() const { return end_ > kKeptFrames ? end_ - kKeptFrames : 0; }
  int get_fb_end() const { return end_; }
  // Frame n; a number at or past the end reads the newest frame, one before the begin the oldest. Null
  // when the store is empty.
  const std::int32_t* get_fb_frame(int n) const;
  // Integer mean removal over every kept frame, in place, for the first `columns` values (types 3 and 6):
  // the column's sum divided by the frame count, truncating. 0, or 90004 with no kept frame.
  int remove_int_mean(int columns);
  // The PLP frames of the last prepared segment (39 values each), by absolute number.
  static constexpr int kPlpSize = 39;
  void push_plp(const float* frame);
  int get_plp_begin() const { return plp_end_ > kKeptFrames ? plp_end_ - kKeptFrames : 0; }
  int get_plp_end() const { return plp_end_; }
  // PLP frame n, clamped to the kept ones; null when there is none.
  const float* get_plp_at(int n) const;
  // Forgets the PLP frames.
  void reset() { plp_end_ = 0; }
  // Forgets every frame.
  void stop() {
    end_ = 0;
    plp_end_ = 0;
  }

 private:
  int dim_;
  int end_ = 0;
  std::vector<std::int32_t> ring_;
  int plp_end_ = 0;
  std::vector<float> plp_ = std::vector<float>(static_cast<std::size_t>(kKeptFrames) * kPlpSize);
};

}  // namespace ZUV
