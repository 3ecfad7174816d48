// The feature pipeline of one audio channel: a static builder, a delta builder and a side builder,
// chosen once by the feature type ("wfea_param_feaType") of the instance's settings.
//
//   type  main frames          side frames       model frames                    float side frames
//   1     24 bands             -                 11-frame delta windows          -
//   2     24 bands             24 magnitudes     11-frame delta windows          yes
//   4     40 bands (default)   -                 40 values, 4 frames late        -
//   5     40 bands             24 magnitudes     40 values, 4 frames late        yes
//   7     -                    24 magnitudes     none                            yes
//   8     64 bands             -                 64 values, 4 frames late        -
//
// Any other type gives an empty front end, on which every operation does nothing (types other than 3
// and 6 are logged). The settings must outlive the front end. One thread, no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "zuv/source/w_fea/cfg_fea.h"
#include "zuv/source/w_fea/fea_builders.h"

namespace ZUV {

class FeaFront {
 public:
  explicit FeaFront(const CFG_FEA* config);
  ~FeaFront();
  FeaFront(const FeaFront&) = delete;
  FeaFront& operator=(const FeaFront&) = delete;

  bool empty() const { return !static_; }
  // False when the settings ask for what these frames cannot have (recursive mean normalisation over 64
  // bands, which is logged): the owner must refuse to start.
  bool usable() const { return usable_; }

  void start();
  void stop();
  void reset();
  // 16-bit PCM as bytes (an odd last byte is dropped, not kept). Large writes are cut into slices so that
  // no ring holds more than a few unread frames; with last_block the normaliser finishes every frame and
  // the hold-backs are released to read_front_fea(..., 1).
  void push_wav_build_fea(const void* bytes, int count, int last_block);
  // The next frame for the acoustic model: 1 when written, 0 when none is ready.
  int read_front_fea(int* out, int last_block);
  // The next float side frame (valid until the next push), or null and 0.
  int read_kelo_fb(float** out);

 private:
  template <typename Static, typename Delta, typename Side>
  void register_ftr_type(const CFG_FEA* config);

  std::unique_ptr<DeltaNNFeatureBase> delta_;
  std::unique_ptr<StaticFeatureBase> static_;
  std::unique_ptr<KeloFbBase> side_;
  bool usable_ = true;
};

}  // namespace ZUV
