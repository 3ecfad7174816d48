/*
 * Scores the stored PLP frames with a small sigmoid network and keeps a running class estimate.
 * start checks the model and sizes the buffers; flush splices neighbouring frames into rows of a_,
 * lets Forward run them eight at a time and folds the softmax results into sums_ and total_. Those
 * two carry over from one flush to the next, while output_ is rebuilt in each. start must precede
 * flush, and the store's PLP frames must already be built.
 */
#include "zuv/source/w_vpr/w_vpr_mlp_base.h"

#include <algorithm>
#include <cmath>

#include "zuv/include/log/zuv_log.h"
#include "zuv/source/w_vpr/vpr_codes.h"

namespace ZUV {

// Rows are stored without padding, in_dim values apart on input and out_dim on output. in and out
// must not overlap, since inputs are read again for each output.
void matrix_mul_tmatrix_8frame(const float* in, const float* w, float* out, int in_dim, int out_dim) {
  for (int o = 0; o < out_dim; ++o) {
    const float* row = w + static_cast<std::size_t>(o) * in_dim;
    for (int f = 0; f < wVprMlpBase::kBatch; ++f) {
      float acc = 0.0f;
      for (int j = 0; j < in_dim; ++j) acc = std::fmaf(row[j], in[f * in_dim + j], acc);
      out[f * out_dim + o] = acc;
    }
  }
}

void matrix_add_vec_8frame(const float* in, const float* bias, float* out, int frames, int dim) {
  for (int f = 0; f < frames; ++f) {
    for (int k = 0; k < dim; ++k) out[f * dim + k] = in[f * dim + k] + bias[k];
  }
}

void sigmoid_float_8frame(const float* in, float* out, int frames, int dim) {
  for (int i = 0; i < frames * dim; ++i) out[i] = 1.0f / (std::exp(-in[i]) + 1.0f);
}

bool wVprMlpBase::Fits(const DNNMemResZuv& m) const {
  const int L = m.nlayers;
  if (L < 1 || L > kDnnFloatMaxLayers || m.fea_dim < 1 || m.outdim < 1 || m.in_dim[0] < m.fea_dim ||
      m.out_dim[L - 1] < m.outdim || m.mean.size() < static_cast<std::size_t>(m.fea_dim) ||
      m.var.size() < static_cast<std::size_t>(m.fea_dim) ||
      m.pri.size() < static_cast<std::size_t>(m.outdim)) {
    return false;
  }
  for (int c = 0; c < m.outdim; ++c) {
    // Written as a negated comparison so that a NaN prior is refused too; flush divides by these.
    if (!(m.pri[c] > 0.0f)) return false;
  }
  for (int i = 0; i < L; ++i) {
    if (m.in_dim[i] < 1 || m.out_dim[i] < 1 || (i + 1 < L && m.in_dim[i + 1] != m.out_dim[i]) ||
        m.weights[i].size() < static_cast<std::size_t>(m.in_dim[i]) * m.out_dim[i] ||
        m.bias[i].size() < static_cast<std::size_t>(m.out_dim[i])) {
      return false;
    }
  }
  return true;
}

int wVprMlpBase::start(const ZUV_VPR_SET* entry, int count) {
  if (started_) {
    return ZUV_NULL_ARG("!bStart_", WVPR_ERROR_ALREADY_START);
  }
  if (entry == nullptr) {
    return ZUV_NULL_ARG("pResSet", WVPR_ERROR_NULL_HANDLE);
  }
  if (count != 1) {
    return ZUV_NULL_ARG("nRes==1", WVPR_ERROR_INVALID_PARA_VALUE);
  }
  const auto* model = static_cast<const DNNMemResZuv*>(entry->res);
  if (model == nullptr || !Fits(*model)) {
    ZLOG(ERROR) << "start"
                << " | model does not fit a classifier"
                << " ERROR: ret = " << WVPR_ERROR_START_FAIL;
    return WVPR_ERROR_START_FAIL;
  }
  // The model is borrowed, not copied, so it must outlive its use until stop. It is set only after
  // Fits, so a refused model leaves the object not started.
  model_ = model;
  fea_dim_ = model->get_fea_dim();
  int capacity = 0;
  for (int i = 0; i < model->nlayers; ++i)
    capacity = std::max({capacity, model->in_dim[i], model->out_dim[i]});
  // Both buffers must hold eight rows of the widest layer, as they swap roles. Widths of 429, 256
  // and 2 need 8 * 429 = 3432 floats.
  const auto size = static_cast<std::size_t>(kBatch) * capacity;
  if (a_.size() < size) {
    a_.assign(size, 0.0f);
    b_.assign(size, 0.0f);
  }
  classes_ = std::max(classes_, model->get_outdim());
  output_.assign(classes_, 0.0f);
  sums_.assign(classes_, 0.0f);
  total_ = 0.0f;
  started_ = true;
  return WVPR_SUCCESS;
}

// The two buffers alternate as input and output; bias and sigmoid work in place. The last layer
// stays linear because flush applies the softmax. After the final swap the result is in b_ for an
// odd layer count and a_ for an even one, hence scores_.
void wVprMlpBase::Forward() {
  float* in = a_.data();
  float* out = b_.data();
  const int L = model_->nlayers;
  for (int i = 0; i < L; ++i) {
    matrix_mul_tmatrix_8frame(in, model_->weights[i].data(), out, model_->in_dim[i], model_->out_dim[i]);
    matrix_add_vec_8frame(out, model_->bias[i].data(), out, kBatch, model_->out_dim[i]);
    if (i + 1 < L) sigmoid_float_8frame(out, out, kBatch, model_->out_dim[i]);
    std::swap(in, out);
  }
  scores_ = in;
}

int wVprMlpBase::flush(const VprLPCC* store) {
  if (!started_) {
    return ZUV_NULL_ARG("bStart_", WVPR_ERROR_NOT_START);
  }
  if (store == nullptr) {
    return ZUV_NULL_ARG("pPlpBuild", WVPR_ERROR_INVALID_PARA);
  }
  const int begin = store->get_plp_begin();
  const int end = store->get_plp_end();
  const int in0 = model_->in_dim[0];
  const int width = model_->out_dim[model_->nlayers - 1];
  const int dim = std::min(fea_dim_, VprLPCC::kPlpSize);
  // Frames of context on each side: 429 inputs of 39 values are 11 frames, so h = 5. With 390
  // inputs h is also 5, and the at < in0 test drops the eleventh frame.
  const int h = in0 / fea_dim_ / 2;
  const int classes = model_->get_outdim();
  std::fill(output_.begin(), output_.end(), 0.0f);
  for (int t0 = begin; t0 < end; t0 += kBatch) {
    const int n = std::min(kBatch, end - t0);
    for (int k = 0; k < n; ++k) {
      float* row = a_.data() + static_cast<std::size_t>(k) * in0;
      int at = 0;
      for (int o = -h; o <= h; ++o) {
        const float* x = store->get_plp_at(std::clamp(t0 + k + o, begin, end - 1));
        for (int m = 0; m < fea_dim_ && at < in0; ++m) {
          const float v = m < dim ? x[m] : 0.0f;
          row[at++] = (v - model_->mean[m]) * model_->var[m];
        }
      }
      std::fill(row + at, row + in0, 0.0f);
    }
    // Eight rows are always computed. In a short last batch the rows from n on hold leftovers,
    // which do not affect the others and are not read.
    Forward();
    for (int k = 0; k < n; ++k) {
      const float* s = scores_ + static_cast<std::size_t>(k) * width;
      // The largest score is taken out before exp, which keeps every term finite.
      const float top = *std::max_element(s, s + classes);
      float z = 0.0f;
      for (int c = 0; c < classes; ++c) z += std::exp(s[c] - top);
      for (int c = 0; c < classes; ++c) output_[c] += std::exp(s[c] - top) / z;
    }
  }
  // Here output_ holds this flush's softmax sums. Dividing by the prior lifts rare classes: one
  // frame of 0.8 and 0.2 with priors 0.8 and 0.2 adds 1 to each sum, giving an estimate of 0.5
  // each.
  for (int c = 0; c < classes; ++c) {
    const float v = output_[c] / model_->pri[c];
    total_ += v;
    sums_[c] += v;
  }
  for (int c = 0; c < classes; ++c) output_[c] = total_ > 0.0f ? sums_[c] / total_ : 0.0f;
  return WVPR_SUCCESS;
}

int wVprMlpBase::stop() {
  if (!started_) {
    return ZUV_NULL_ARG("bStart_", WVPR_ERROR_NOT_START);
  }
  total_ = 0.0f;
  model_ = nullptr;
  started_ = false;
  std::fill(output_.begin(), output_.end(), 0.0f);
  std::fill(sums_.begin(), sums_.end(), 0.0f);
  return WVPR_SUCCESS;
}

// Unlike stop, this also drops the buffers and the class count, so start is needed before the next
// flush and earlier get_out_fea pointers are dead.
int wVprMlpBase::reset() {
  if (!started_) {
    return ZUV_NULL_ARG("bStart_", WVPR_ERROR_NOT_START);
  }
  *this = wVprMlpBase();
  return WVPR_SUCCESS;
}

}  // namespace ZUV
