// The default speaker-embedding network (type 6): an 8-bit ShuffleNet-V2 of 23 units over up to 256 frames
// of 40 integer bands. A speaker model of up to five keyword sub-networks gives the embedding; two heads of
// the same layout give age (child, middle, old) and gender (female, male) scores.
//
// start checks every bound model against the layout (layer count, channel chains, kernel shapes, shifts,
// class counts) and sizes the work buffers over all of them; a pass then allocates nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zuv/include/log/zuv_log.h"
#include "zuv/include/vpr/vpr_shuffle_res.h"
#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_vpr/ivector_base.h"
#include "zuv/source/w_vpr/w_vpr_lpcc.h"

namespace ZUV {

class Vpr_ShuffleV2_Fb40_iVector_fix : public IVectorBase {
 public:
  static constexpr int kLayers = 52;
  static constexpr int kMaxFrames = 256;
  static constexpr int kBands = 40;
  static constexpr int kAgeHead = 0;
  static constexpr int kGenderHead = 1;

  // padding_frames: positions the statistics pooling skips at each end of the last map.
  explicit Vpr_ShuffleV2_Fb40_iVector_fix(int padding_frames = 0) : padding_frames_(padding_frames) {
    PerfLogRpt trace("Vpr_ShuffleV2_Fb40_iVector_fix");
  }

  // Binds "ZUV_VPR_MLP" (speaker model), "ZUV_GENDER_MLP" and "ZUV_CNN_AGE" (heads); 0, or 90008 for a
  // null, damaged or mismatched model or when none is given. "ZUV_KEYWORD" entries (keyword nets) tell
  // which sub-networks a flush without a keyword runs.
  int start(const ZUV_VPR_SET* sets, int count) override;
  int stop() override;
  int push(const std::int16_t*) override { return 0; }
  int reset() override { return 0; }

  // Runs the heads, then the speaker sub-network named by the keyword, over frames [first, end); with no
  // keyword (empty or "undefine") every sub-network that a bound keyword line names runs in turn and the
  // index ends at the last one that computed (-1 when none did). 0, or 90013 when the segment holds no
  // frame or is too short to pool (the scores of that pass are 0).
  int flush(const VprLPCC* store, const char* keyword, int keyword_length, int first, int end, int* index,
            float* embedding) override;

  // The largest output size of the speaker model's sub-networks; 0 without one.
  int get_dim() const override;
  void get_keyword_info(int index, const char** name, float* threshold) const override;
  void get_plda_res(const PldaRes** plda, int index) const override;
  // Writes ",{"age":[...]}" and ",{"gender":[...]}" for the bound heads; 0.
  int get_age_gender_rlt(char* text, int capacity) const override;

  const float* age_scores() const { return age_; }
  const float* gender_scores() const { return gender_; }

  // One pass of a sub-network over frames [first, end) into out (its output size); 0 or 90013.
  int calculate_ivector(const CnnVectorShuffleFixRes_Short& net, const VprLPCC& store, int first, int end,
                        float* out);

 private:
  struct Shape {
    int channels;
    int frames;
    int bands;
    int positions() const { return frames * bands; }
    int size() const { return channels * frames * bands; }
  };

  struct Walk;
  bool Check(const CnnVectorShuffleFixRes_Short& net, int out_size, bool head, std::size_t* map_size,
             std::size_t* pad_size) const;
  void Reserve(std::size_t map_size, std::size_t pad_size);
  void MatchKeywordLines(const ZUV_VPR_SET* sets, int count);

  int UnitPureConv(const std::int8_t* in, std::int8_t* out, int& r, Shape& s);
  int UnitDouble(const std::int8_t* in, std::int8_t* out, int& r, Shape& s);
  int UnitSplit(const std::int8_t* in, std::int8_t* out, int& r, Shape& s);
  int UnitDeconv(const std::int8_t* in, std::int8_t* out, int& r, Shape& s);
  int UnitFullyConnect(const std::int8_t* in, int& r, const Shape& s, float* out);

  // Depthwise layer r over the padded map in pad_ (shape s), requantised to int8 planes in out.
  void Depthwise(int r, int in_bits, const Shape& s, std::int8_t* out);
  // Pointwise layer r over int8 planes in (shape s), requantised with ReLU into out.
  void Pointwise(int r, int in_bits, const std::int8_t* in, const Shape& s, std::int8_t* out);
  int InBits(int r) const { return r == 0 ? 5 : net_->QOut[r - 1]; }

  int padding_frames_;
  const ShuffleFixModel* speaker_ = nullptr;
  const CnnVectorShuffleFixRes_Short* net_ = nullptr;
  std::map<int, const ShuffleFixModel*> heads_;
  // Names of the sub-networks whose keyword some bound keyword line carries, one slot per match.
  std::vector<std::string> arc_names_;
  int pool_counter_ = 0;
  bool speaker_pass_ = false;
  float age_[3] = {0, 0, 0};
  float gender_[2] = {0, 0};

  std::vector<std::int8_t> map_[2];
  std::vector<std::int8_t> pad_;
  std::vector<std::int8_t> pos_;
  std::vector<std::int8_t> branch_[3];
  std::vector<std::int32_t> acc_;
  std::vector<std::int32_t> acc2_;
  std::vector<std::int16_t> acc16_;
};

}  // namespace ZUV
