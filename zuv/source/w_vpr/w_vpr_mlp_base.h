// An age or gender classifier: a small float network over the spliced PLP frames of each wake-up
// segment. Its output is the running estimate over every frame of every flush since start: per frame the
// softmax of the class scores, summed, divided by the class priors and normalised to sum 1.
#pragma once

#include <vector>

#include "zuv/include/res_loader/dnn_res.h"
#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_vpr/w_vpr_lpcc.h"

namespace ZUV {

// out[f][o] = sum_j w[o][j] in[f][j] over 8 frames, one fused multiply-add per j from 0.
void matrix_mul_tmatrix_8frame(const float* in, const float* w, float* out, int in_dim, int out_dim);
void matrix_add_vec_8frame(const float* in, const float* bias, float* out, int frames, int dim);
void sigmoid_float_8frame(const float* in, float* out, int frames, int dim);

class wVprMlpBase {
 public:
  static constexpr int kBatch = 8;

  // One ZUV_AGE or ZUV_GENDER entry. 0; 90002 started, 90006 no entry, 90005 count other than 1, 90008 a
  // model whose layers, dimensions or priors do not fit together.
  int start(const ZUV_VPR_SET* entry, int count);
  // Adds the store's PLP frames to the estimate. 0; 90003 not started, 90004 no store.
  int flush(const VprLPCC* store);
  int stop();
  int reset();
  int get_out_dim() const { return classes_; }
  // The estimate; all 0 until a frame has been added.
  const float* get_out_fea() const { return output_.data(); }

 private:
  bool Fits(const DNNMemResZuv& m) const;
  void Forward();

  int classes_ = 0;
  int fea_dim_ = 0;
  std::vector<float> output_, sums_, a_, b_;
  const DNNMemResZuv* model_ = nullptr;
  float total_ = 0.0f;
  bool started_ = false;
  const float* scores_ = nullptr;  // the last layer's rows after Forward
};

}  // namespace ZUV
