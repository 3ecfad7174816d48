// The voiceprint feature store: the last 512 front-end frames of a voiceprint instance, by absolute frame
// number, and the prepared features of the last segment. The speaker networks read their frames from it.
//
// Network types 0, 1, 2 and 4 keep float frames (type 0 as the front end wrote them, the others as the
// integer bands times 2^-14); types 3, 5 and 6 keep the integer bands.
#pragma once

#include <cstdint>
#include <vector>

namespace ZUV {

class VprLPCC {
 public:
  static constexpr int kKeptFrames = 512;
  static constexpr int kPlpSize = 39;
  static constexpr int kPlpBands = 24;
  static constexpr int kLpcOrder = 12;

  // dim values a frame, for network type `type` (which fixes the kind of the frames and the preparation).
  explicit VprLPCC(int dim, int type = 6);

  int dim() const { return dim_; }
  int type() const { return type_; }
  // Keeps one frame of dim() 32-bit values; the oldest falls out past 512.
  void push(const std::int32_t* frame);
  // Absolute numbers of the oldest kept frame and one past the newest.
  int get_fb_begin() const { return end_ > kKeptFrames ? end_ - kKeptFrames : 0; }
  int get_fb_end() const { return end_; }
  // Frame n; a number at or past the end reads the newest frame, one before the begin the oldest. Null
  // when the store is empty or holds frames of the other kind.
  const std::int32_t* get_fb_frame(int n) const;
  const float* get_fb_float(int n) const;

  // Prepares the segment [begin, end) for the network type: PLP frames of the segment for type 0 (and any
  // type outside 1..6), else a normalisation of every kept frame in place (mean removal for 1, 2, 3 and 6
  // over the first 40 values; mean and variance for 4 and 5 over the first 64). 0, or 90004 when a
  // normalisation has no kept frame.
  int build_plp(int begin, int end);
  // Integer mean removal over every kept frame for the first `columns` values: the column's sum divided
  // by the frame count, truncating. 0, or 90004 with no kept frame.
  int remove_int_mean(int columns);

  // The PLP frames of the last prepared segment (39 values each), numbered from 0.
  void push_plp(const float* frame);
  int get_plp_begin() const { return plp_end_ > kKeptFrames ? plp_end_ - kKeptFrames : 0; }
  int get_plp_end() const { return plp_end_; }
  // PLP frame n, clamped to the kept ones; null when there is none.
  const float* get_plp_at(int n) const;
  // Removes from the first `columns` values of every kept PLP frame their mean over those frames (float
  // sums). 0, or 90004 when there is no PLP frame.
  int remove_plp_mean(int columns);
  // Forgets the PLP frames.
  void reset() { plp_end_ = 0; }
  // Forgets every frame.
  void stop() {
    end_ = 0;
    plp_end_ = 0;
  }

 private:
  float* plp_slot(int n) { return plp_.data() + static_cast<std::ptrdiff_t>(n % kKeptFrames) * kPlpSize; }
  float* fb_float_slot(int n) { return fring_.data() + static_cast<std::ptrdiff_t>(n % kKeptFrames) * dim_; }
  std::int32_t* fb_int_slot(int n) {
    return ring_.data() + static_cast<std::ptrdiff_t>(n % kKeptFrames) * dim_;
  }
  int refuse_empty(const char* what) const;
  void remove_float_mean(int columns);
  void normalise_float(int columns);
  void normalise_int(int columns);
  void build_static_plp(int n);
  void build_dynamic_plp();

  int dim_;
  int type_;
  bool float_;
  int end_ = 0;
  std::vector<std::int32_t> ring_;
  std::vector<float> fring_;
  int plp_end_ = 0;
  std::vector<float> plp_ = std::vector<float>(static_cast<std::size_t>(kKeptFrames) * kPlpSize);
};

// The PLP steps of one frame, exposed for testing: the 24 bands (raised to the floor of 1.0 in place) give
// 13 values, c1..c12 liftered and the log prediction error; false when the error is not positive (the 13
// values are then 0).
bool PlpStatic(float* bands, float* out);

}  // namespace ZUV
