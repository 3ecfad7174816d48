// Activations and normalisations that work in place on their first input.
#include <cmath>

#include "front/nn/kernels.h"
#include "front/nn/operators.h"

namespace qel::nn {

namespace {
// Takes over the first input's buffer and shape; the executor made it private to this node.
float* TakeInput(const std::vector<Tensor<float>>& in, Tensor<float>& out) {
  // An unchanged pointer tells Exec that the block lives on under the new node, so Exec does not
  // release it as a spent input. Where Exec had to make a private copy, in[0] already holds that
  // copy here.
  out.ReSet(in[0].data, in[0].shape);
  return out.data;
}
}  // namespace

int Relu::InitParam(ParamMap&) { return 0; }

int Relu::Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) {
  if (in.empty()) return -1;
  relu_quan(TakeInput(in, out), in[0].count());
  return 0;
}

int LeakyRelu::InitParam(ParamMap&) {
  // StoreAttribute skips integers, so a slope written as 1 instead of 1.0 counts as absent and the
  // load fails.
  const float* s = FloatAttr("scale");
  if (s == nullptr) return -1;
  slope = *s;
  return 0;
}

void LeakyRelu::Apply(float* v, std::size_t n) const {
  // With slope 0.1, -2 becomes -0.2 and 3 stays 3; a NaN fails the comparison and passes through.
  for (std::size_t i = 0; i < n; ++i) v[i] = v[i] < 0.0f ? slope * v[i] : v[i];
}

int LeakyRelu::Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) {
  if (in.empty()) return -1;
  Apply(TakeInput(in, out), in[0].count());
  return 0;
}

int Clip::InitParam(ParamMap&) {
  // An absent bound (or one written as an integer, which is not stored) reads as 0.
  lower = float_attrs["min"];
  // A node that gives just min = -1.0 therefore ends up with the bounds -1 and 0.
  upper = float_attrs["max"];
  return 0;
}

int Clip::Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) {
  if (in.empty()) return -1;
  clip_data(TakeInput(in, out), in[0].count(), lower, upper);
  return 0;
}

int Sigmoid::InitParam(ParamMap& params) {
  fixed_ = BoolAttr("is_fix", false);
  if (!fixed_) return 0;
  const Tensor<float>* sx = Param(params, name(), "scale_x");
  const Tensor<float>* sz = Param(params, name(), "scale_z");
  // Forward reads element 0 of both scales without checking, so empty ones must be refused here.
  if (sx == nullptr || sz == nullptr || sx->count() == 0 || sz->count() == 0) return -1;
  scale_x_ = *sx;
  scale_z_ = *sz;
  return 0;
}

int Sigmoid::Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) {
  if (in.empty()) return -1;
  float* v = TakeInput(in, out);
  if (fixed_) {
    sigmoid_fix(v, scale_x_.data[0], scale_z_.data[0], in[0].count());
  } else {
    vec_sigmoid(v, in[0].count());
  }
  return 0;
}

int BatchNorm::InitParam(ParamMap& params) {
  Tensor<float>* w = Param(params, name(), "weight");
  Tensor<float>* b = Param(params, name(), "bias");
  if (w == nullptr || b == nullptr || w->int8 || b->int8 || b->count() < w->count()) return -1;
  weight_ = *w;
  bias_ = *b;
  Tensor<float>* mean = Param(params, name(), "running_mean");
  // Without statistics, weight and bias serve as they stand, as a plain factor and offset.
  if (mean == nullptr) return 0;
  Tensor<float>* var = Param(params, name(), "running_var");
  if (var == nullptr || mean->count() < w->count() || var->count() < w->count()) return -1;
  mean_ = *mean;
  var_ = *var;
  if (!w->folded) {
    // Fold the statistics once per shared parameter set: every node and instance sees folded values.
    for (std::size_t i = 0; i < w->count(); ++i) {
      // The small constant keeps a zero variance from causing a division by zero. Folding turns w
      // * (x - mean) / sqrt(v) + b into scale * x + b2: w = 2, v = 4, mean = 3 and b = 1 give
      // scale = 1 and b2 = -2, so x = 5 yields 3 either way.
      const float v = static_cast<float>(static_cast<double>(var->data[i]) + 0.00001);
      const float scale = w->data[i] / std::sqrt(v);
      w->data[i] = scale;
      b->data[i] = std::fma(-mean->data[i], scale, b->data[i]);
    }
    w->folded = true;
  }
  // weight_ was copied before the shared flag was set, so its own flag has to be set by hand.
  weight_.folded = true;
  return 0;
}

void BatchNorm::Apply(const float* x, float* y, std::size_t items, std::size_t channels,
                      std::size_t plane) const {
  const std::size_t per_item = channels * plane;
  const float* w = weight_.data;
  const float* b = bias_.data;
  for (std::size_t n = 0; n < items; ++n) {
    const float* xn = x + n * per_item;
    float* yn = y + n * per_item;
    // A weight as long as a whole item holds one factor per element, otherwise one per channel:
    // for items of 4 channels by 10 values, 40 weights select the first form and 4 the second.
    if (per_item == weight_.count()) {
      for (std::size_t k = 0; k < per_item; ++k) yn[k] = std::fma(w[k], xn[k], b[k]);
    } else {
      for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t p = 0; p < plane; ++p) yn[c * plane + p] = std::fma(w[c], xn[c * plane + p], b[c]);
      }
    }
  }
}

int BatchNorm::Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) {
  if (in.empty() || in[0].shape.size() < 2) return -1;
  const Shape& s = in[0].shape;
  const std::size_t items = s[0];
  const std::size_t channels = s[1];
  const std::size_t plane = items * channels == 0 ? 0 : in[0].count() / (items * channels);
  if (channels * plane != weight_.count() && channels > weight_.count()) return -1;
  // A fresh buffer leaves the input untouched for its other readers.
  auto* y = static_cast<float*>(pool().Malloc(in[0].count() * sizeof(float)));
  out.ReSet(y, s);
  Apply(in[0].data, y, items, channels, plane);
  return 0;
}

int InstanceNorm::InitParam(ParamMap&) { return 0; }

int InstanceNorm::Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) {
  if (in.empty() || !Is4D(in[0])) return -1;
  const Shape& s = in[0].shape;
  const std::size_t planes = s[0] * s[1];
  const std::size_t p = s[2] * s[3];
  float* v = TakeInput(in, out);
  // out already has its shape, so empty planes can end here, before the divisions by p.
  if (p == 0) return 0;
  for (std::size_t i = 0; i < planes; ++i) {
    float* x = v + i * p;
    float sum = 0.0f;
    for (std::size_t k = 0; k < p; ++k) sum += x[k];
    const float m = sum / static_cast<float>(p);
    float sq = 0.0f;
    for (std::size_t k = 0; k < p; ++k) sq = std::fma(x[k] - m, x[k] - m, sq);
    // A plane of 1 and 3 has mean 2 and variance 1 and comes out as about -1 and 1. For a constant
    // plane sq is about 0, and the added constant keeps inv finite.
    const float inv = 1.0f / std::sqrt(sq / static_cast<float>(p) + 0.00001f);
    for (std::size_t k = 0; k < p; ++k) x[k] = (x[k] - m) * inv;
  }
  return 0;
}

}  // namespace qel::nn
