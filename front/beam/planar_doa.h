// Direction of arrival from a planar microphone array. Microphone pairs are grouped by direction; each
// group's time difference of arrival comes from a phase-transform cross-correlation on a fixed grid of
// 61 delays; a plane wave is fitted to the groups' normalised delays by weighted least squares; up to
// three talker directions are tracked and one is reported. Called once per 512-point frame (257 bins).
#pragma once

#include <array>
#include <vector>

#include "front/beam/vad_by_omlsa.h"

namespace qel::front {

class PlanarArrayDoaEst {
 public:
  static constexpr int kHistory = 220;
  static constexpr int kLags = 61;
  static constexpr int kMaxGroups = 4;
  static constexpr int kMaxClasses = 4;
  static constexpr int kMaxMembers = 8;
  static constexpr int kFirstBin = 8;

  // mics microphones at coords (x, y, z per microphone, metres), frame length N (B = N/2 + 1 bins).
  void Initialization(int mics, int frame_length, const float* coords);
  void Uninitialization();

  // One frame: spectra microphone-major (microphone m at m * B), the owner's per-bin speech mask.
  void UpdateDoaEst(const float* re, const float* im, const float* mask);
  // The reported azimuth, truncated toward zero, -180 .. 180.
  int GetDoaEstResult() const { return static_cast<int>(reported_); }
  // Histogram-smoothed azimuth over `window` past frames ending `offset` frames back, limited to the
  // 60-degree sector around 60 * sector degrees; also sets smoothed_elevation().
  int GetDoaEstResult(int window, int offset, int sector);

  int smoothed_azimuth() const { return smoothed_azimuth_; }
  int smoothed_elevation() const { return smoothed_elevation_; }
  // Newest history entries (azimuth and elevation in whole degrees, confidence 0 .. 1).
  int last_azimuth() const { return azimuth_history_.back(); }
  int last_elevation() const { return elevation_history_.back(); }
  float last_confidence() const { return confidence_history_.back(); }
  int group_count() const { return static_cast<int>(groups_.size()); }
  int class_count() const { return static_cast<int>(class_ratio_.size()); }
  int group_lag_start(int g) const { return groups_[g].lag_start; }
  float group_delay(int g) const { return groups_[g].delay; }      // seconds
  float group_tau_max(int g) const { return groups_[g].tau_max; }  // seconds
  const float* group_direction(int g) const { return groups_[g].direction; }
  const float* gcc(int g) const { return groups_[g].gcc.data(); }

 private:
  struct Member {
    int first, second, length_class;
  };
  struct Group {
    float direction[2];
    std::vector<Member> members;
    float base = 0, longest = 0, total_length = 0, tau_max = 0;
    int lag_start = 0;
    float delay = 0, normalised = 0, weight = 0;
    std::array<float, kLags> gcc{};
  };
  void SetUpGroups(const float* coords);
  void TdoaEstimation(Group& g, const float* re, const float* im);
  void DoaEstimation();
  void Track(float azimuth, float confidence);

  int mics_ = 0, bins_ = 0;
  std::vector<Group> groups_;
  std::vector<float> class_ratio_;
  std::vector<std::vector<float>> cos_table_, nsin_table_;  // per class: 30 rows of B
  std::vector<std::vector<float>> cross_re_, cross_im_;     // per class
  std::array<float, kLags> grid_{};
  std::vector<float> mask_, padded_;
  std::vector<int> azimuth_history_, elevation_history_;
  std::vector<float> confidence_history_;
  std::array<float, 3> source_azimuth_{}, source_strength_{};
  int selected_ = 1;
  bool active_ = false;
  float reported_ = 0.0f;
  int smoothed_azimuth_ = 0, smoothed_elevation_ = 0;
  VadByOmlsa vad_;
};

}  // namespace qel::front
