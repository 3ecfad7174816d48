// Speaker-embedding network type 0: a classic i-vector of the keyword segment, with the wake-up engine's
// acoustic model standing in for the background model. Each distinct state of the keyword line is one
// component; the acoustic scores of every pushed frame, turned into posteriors over the bound keyword
// states, give the occupations, and the segment's PLP frames the features.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "zuv/include/res_loader/state_arc_net.h"
#include "zuv/include/vpr/vid_res.h"
#include "zuv/source/w_vpr/ivector_base.h"

namespace ZUV {

class DNN_iVector : public IVectorBase {
 public:
  static constexpr int kRing = 512;

  // Binds "ZUV_MLP" (the acoustic model's priors), "ZUV_VID" and the "ZUV_KEYWORD" lines whose keyword a
  // VID model carries. 0, 90008 (a resource missing, null or damaged, or no line matches) or 90010 (a
  // line's distinct states differ from its model's component count).
  int start(const ZUV_VPR_SET* sets, int count) override;
  int stop() override;
  // One frame of acoustic scores (one per state of the acoustic model); 90005 for null.
  int push(const std::int16_t* scores) override;
  // 0, 90005, 90010, 90012 (the precision matrix is singular) or 90013 (no frame was pushed, or no PLP
  // frame was prepared). The pushed frames are dropped on every exit.
  int flush(const VprLPCC* store, const char* keyword, int keyword_length, int first, int end, int* index,
            float* embedding) override;
  int get_dim() const override { return vid_ ? vid_->ivec_dim : 0; }
  void get_plda_res(const PldaRes** plda, int index) const override;
  int reset() override;
  void get_keyword_info(int index, const char** name, float* threshold) const override;
  int get_age_gender_rlt(char*, int) const override { return 0; }

  // The i-vector of model k over components (its arc's distinct states, ascending) and frames [first,
  // end); 0, 90010, 90012 or 90013.
  int calculate_ivector(int k, const KeyWord_Arc& arc, const VprLPCC& store, int first, int end, float* out);

 private:
  bool bind_arcs(const ZUV_VPR_SET* sets, int count, std::set<std::int16_t>& all);
  void clear_frames();
  const float* frame_at(int n) const;

  const VidResZuv* vid_ = nullptr;
  std::vector<std::int16_t> prior_;  // one per acoustic state
  std::vector<KeyWord_Arc> arcs_;    // one bound line per VID model at most
  std::vector<int> arc_model_;       // the VID model of each bound line
  std::map<std::int16_t, int> column_;
  int states_ = 0;  // S
  std::vector<float> ring_;
  int oldest_ = 0, next_ = 0;
  std::vector<float> n_, f_, l_, linv_, b_;
};

// Inverse of the symmetric positive-definite n x n matrix a (destroyed) into out by its Cholesky factor;
// 0, 1 (not positive definite) or 2 (a zero pivot).
int invert_matrix(float* a, float* out, int n);

}  // namespace ZUV
