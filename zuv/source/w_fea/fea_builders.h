// The three builders that make up one channel's feature front end, and the frames they pass on.
//
//   audio -> static builder (frames of 400 samples every 160: main and side filter-bank frames,
//            mean-normalised) -> delta builder (the frames the acoustic model gets)
//                             -> side builder  (float side frames for the voiceprint path)
//
// Frames are numbered from 0 since the static builder's last reset, in the order they were cut. All three
// run on the owning wake-up instance's thread and take no lock.
#pragma once

#include <cstdint>

namespace ZUV {

// Main frames: natural-log band energies in Q14 (or, with per-channel energy normalisation, the
// normalised energy in Q14). Side frames: band magnitude sums in Q10.
template <int N>
struct StaticFeatureBands {
  static constexpr int kBands = N;
  std::int32_t value[N];
  std::int32_t* data() { return value; }
  const std::int32_t* data() const { return value; }
};
struct StaticFeatureFB24 : StaticFeatureBands<24> {};
struct StaticFeatureFB40 : StaticFeatureBands<40> {};
struct StaticFeatureFB64 : StaticFeatureBands<64> {};
struct StaticFeatureKeloFB24 : StaticFeatureBands<24> {};
// A frame position that computes nothing: its values are always null.
struct StaticFeatureNULL {
  static constexpr int kBands = 0;
  std::int32_t* data() { return nullptr; }
  const std::int32_t* data() const { return nullptr; }
};

// Cuts 16 kHz audio into frames and keeps each main and side frame until its consumers release it.
class StaticFeatureBase {
 public:
  virtual ~StaticFeatureBase() = default;
  // Appends the samples and builds every frame they complete.
  virtual void push_wav(const std::int16_t* samples, int count) = 0;
  // Main frame n before and after mean normalisation: the same storage, since normalisation is in place.
  // A number past the newest frame gives the newest, a negative one the oldest held; a frame already
  // released must not be asked for. Null when there is no main output.
  virtual const std::int32_t* get_static_ftr_at(int frame) = 0;
  virtual const std::int32_t* get_static_LPCC_at(int frame) = 0;  // side frame n, same rules
  virtual const std::int32_t* get_cmn_ftr_at(int frame) = 0;
  // End of input: the mean normaliser finishes every pending frame. An incomplete frame is not built.
  virtual void flush() = 0;
  // Back to the state after construction; pending samples are discarded.
  virtual void reset() = 0;
  virtual void pop_frame() = 0;      // releases the oldest main frame held; one must be held
  virtual void pop_plp_frame() = 0;  // releases the oldest side frame held, if any
  // Frames that are final (normalised) since the last reset; consumers read only frames below it.
  virtual int get_frame_num() const = 0;
};

// Turns finished main frames into the frames the acoustic model gets.
class DeltaNNFeatureBase {
 public:
  virtual ~DeltaNNFeatureBase() = default;
  // Takes every main frame that became final since the last call, in order, releasing each.
  virtual void build_fea(StaticFeatureBase& frames, int last_block) = 0;
  // Writes the next output frame and returns 1, or returns 0 when none is ready. Without last_block the
  // frames still needed as right context are held back.
  virtual int read_front_fea(int* out, int last_block) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void reset() = 0;
};

// Turns side frames into float frames for the voiceprint path.
class KeloFbBase {
 public:
  virtual ~KeloFbBase() = default;
  // Takes every side frame below the static builder's get_frame_num not yet taken, releasing each.
  virtual void build_kelo_fb(StaticFeatureBase& frames, int last_block) = 0;
  // Points out at the next float side frame and returns non-zero, or sets it to null and returns 0.
  virtual int read_kelo_fb(float** out) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void reset() = 0;
};

}  // namespace ZUV
