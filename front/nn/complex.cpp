// Streaming operators over complex spectra (real channels first, imaginary after them), one frame per
// call along the height axis: complex convolution and transposed convolution, each followed by batch
// normalisation and a leaky rectifier, and a memory block of 20 past frames with a residual, batch
// normalisation and a clip. Each keeps the frames it needs in a history of its own. They serve one item
// (N = 1).
#include <cstring>
#include <vector>

#include "front/nn/conv_kernels.h"
#include "front/nn/kernels.h"
#include "front/nn/operators.h"

namespace qel::nn {

namespace {

// Real grouped convolution plus bias into a pool block; false when the shapes do not fit.
bool Conv2d(const Tensor<float>& x, Tensor<float>& y, const Tensor<float>& w, const Tensor<float>& bias,
            const ConvGeometry& g, MemPool& pool) {
  std::size_t oh = 0, ow = 0;
  if (x.shape[1] != w.shape[1] * g.groups || w.shape[0] % g.groups != 0 ||
      !ConvOutputSize(g, x.shape[2], x.shape[3], w.shape[2], w.shape[3], oh, ow)) {
    return false;
  }
  const bool one = w.shape[2] == 1 && w.shape[3] == 1 && g.pad_h == 0 && g.pad_w == 0 && g.stride_h == 1 &&
                   g.stride_w == 1;
  if (one) {
    group_cnn_cpu_1x1<float, float>(x, w, y, g, pool);
  } else {
    group_cnn_cpu<float, float>(x, w, y, g, pool);
  }
  if (bias.data != nullptr) {
    const std::size_t oc = y.shape[1], plane = y.shape[2] * y.shape[3];
    for (std::size_t c = 0; c < oc; ++c) {
      for (std::size_t i = 0; i < plane; ++i) y.data[c * plane + i] += bias.data[c];
    }
  }
  return true;
}

// History of the previous call's last row followed by the current rows, per plane.
class RowHistory {
 public:
  // The history as [1, C, H + rows_back, W]; null when the shape differs from the first call's.
  float* Update(const Tensor<float>& x, std::size_t rows_back) {
    const Shape& s = x.shape;
    const std::size_t planes = s[0] * s[1], h = s[2], w = s[3];
    if (buffer_.empty()) {
      buffer_.assign(planes * (h + rows_back) * w, 0.0f);
      shape_ = s;
    } else if (!(shape_ == s)) {
      return nullptr;
    }
    mem::memmove_f(buffer_.data(), buffer_.data() + h * w, buffer_.size() - h * w);
    for (std::size_t p = 0; p < planes; ++p) {
      std::memcpy(buffer_.data() + (p * (h + rows_back) + rows_back) * w, x.data + p * h * w,
                  h * w * sizeof(float));
    }
    return buffer_.data();
  }

 private:
  std::vector<float> buffer_;
  Shape shape_;
};

// What the complex convolution and transposed convolution share: weights, batch norm, slope, history.
class ComplexBase : public Operator<float> {
 protected:
  int InitCommon(ParamMap& params) {
    Tensor<float>* wr = Param(params, name(), "0.real_conv.weight");
    Tensor<float>* wi = Param(params, name(), "0.imag_conv.weight");
    if (wr == nullptr || wi == nullptr || wr->int8 || wi->int8 || wr->shape.size() != 4 ||
        !(wr->shape == wi->shape)) {
      return -1;
    }
    wr_ = wr;
    wi_ = wi;
    for (auto [what, out] : {std::pair{"0.real_conv.bias", &br_}, std::pair{"0.imag_conv.bias", &bi_}}) {
      if (Tensor<float>* b = Param(params, name(), what); b != nullptr) {
        if (b->int8 || b->count() < OutChannels()) return -1;
        *out = *b;
      }
    }
    bn_.string_attrs["name"] = name() + ".1";
    bn_.ctx = ctx;
    if (bn_.InitParam(params) != 0) return -1;
    const Tensor<float>* slope = Param(params, name(), "2.weight");
    if (slope == nullptr || slope->count() == 0) return -1;
    relu_.float_attrs["scale"] = slope->data[0];
    return relu_.InitParam(params);
  }
  virtual std::size_t OutChannels() const = 0;
  virtual bool Product(const Tensor<float>& x, Tensor<float>& y, const Tensor<float>& w,
                       const Tensor<float>& b) = 0;

  // The four real products, combined into [A - D, B + C], normalised and rectified into out.
  int Combine(const Tensor<float>& in, Tensor<float>& out) {
    const Shape& s = in.shape;
    if (s[0] != 1 || s[1] % 2 != 0) return -1;
    float* hist = history_.Update(in, 1);
    if (hist == nullptr) return -1;
    const Shape half{1, s[1] / 2, s[2] + 1, s[3]};
    const Tensor<float> re(hist, half), im(hist + half.count(), half);
    Tensor<float> a, b, c, d;
    if (!Product(re, a, *wr_, br_) || !Product(re, b, *wi_, bi_) || !Product(im, c, *wr_, br_) ||
        !Product(im, d, *wi_, bi_)) {
      for (Tensor<float>* t : {&a, &b, &c, &d}) pool().Free(t->data);
      return -1;
    }
    const std::size_t count = a.count();
    auto* z = static_cast<float*>(pool().Malloc(2 * count * sizeof(float)));
    for (std::size_t i = 0; i < count; ++i) z[i] = a.data[i] - d.data[i];
    vec_add(b.data, c.data, z + count, count);
    const Tensor<float> complex(z, {1, 2 * a.shape[1], a.shape[2], a.shape[3]});
    int status = bn_.Forward({complex}, out);
    if (status == 0) relu_.Apply(out.data, out.count());
    pool().Free(z);
    for (Tensor<float>* t : {&a, &b, &c, &d}) pool().Free(t->data);
    return status;
  }

  Tensor<float>* wr_ = nullptr;
  Tensor<float>* wi_ = nullptr;
  Tensor<float> br_, bi_;
  BatchNorm bn_;
  LeakyRelu relu_;
  RowHistory history_;
};

class ComplexConv final : public ComplexBase {
 public:
  int InitParam(ParamMap& params) override {
    if (!ReadGeometry(shape_attrs, geo_)) return -1;
    return InitCommon(params);
  }
  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override {
    if (in.empty() || !Is4D(in[0])) return -1;
    return Combine(in[0], out);
  }

 private:
  std::size_t OutChannels() const override { return wr_->shape[0]; }
  bool Product(const Tensor<float>& x, Tensor<float>& y, const Tensor<float>& w,
               const Tensor<float>& b) override {
    return Conv2d(x, y, w, b, geo_, pool());
  }
  ConvGeometry geo_;
};

class ComplexDeconv final : public ComplexBase {
 public:
  int InitParam(ParamMap& params) override {
    if (!ReadGeometry(shape_attrs, geo_)) return -1;
    // Grouped transposed weights have no defined layout; an output padding of a whole stride no rows.
    if (geo_.groups != 1 || geo_.opad_h >= geo_.stride_h || geo_.opad_w >= geo_.stride_w) return -1;
    if (InitCommon(params) != 0) return -1;
    for (Tensor<float>* w : {wr_, wi_}) {
      if (w->packed) continue;  // shared weights are rearranged once
      const std::size_t rows = w->shape[0], cols = w->count() / rows;
      std::vector<float> t(w->count());
      matrix_trans_float(t.data(), w->data, rows, cols);
      std::memcpy(w->data, t.data(), t.size() * sizeof(float));
      w->packed = true;
    }
    return 0;
  }
  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override {
    if (in.empty() || !Is4D(in[0]) || in[0].shape[1] / 2 != wr_->shape[0]) return -1;
    Tensor<float> full;
    if (Combine(in[0], full) != 0) return -1;
    const Shape& s = full.shape;
    if (s[2] != 3) {  // the row of the current frame is row 1 of three
      pool().Free(full.data);
      return -1;
    }
    auto* y = static_cast<float*>(pool().Malloc(s[0] * s[1] * s[3] * sizeof(float)));
    for (std::size_t p = 0; p < s[0] * s[1]; ++p)
      std::memcpy(y + p * s[3], full.data + (p * 3 + 1) * s[3], s[3] * 4);
    out.ReSet(y, {s[0], s[1], 1, s[3]});
    pool().Free(full.data);
    return 0;
  }

 private:
  std::size_t OutChannels() const override { return wr_->shape[1]; }
  bool Product(const Tensor<float>& x, Tensor<float>& y, const Tensor<float>& w,
               const Tensor<float>& b) override {
    const std::size_t ih = x.shape[2], iw = x.shape[3], kh = w.shape[2], kw = w.shape[3];
    if (x.shape[1] != w.shape[0] || ih == 0 || iw == 0 ||
        geo_.stride_h * (ih - 1) + geo_.dil_h * (kh - 1) + geo_.opad_h + 1 < 2 * geo_.pad_h + 1 ||
        geo_.stride_w * (iw - 1) + geo_.dil_w * (kw - 1) + geo_.opad_w + 1 < 2 * geo_.pad_w + 1) {
      return false;
    }
    group_deconv_cpu(x, y, w, geo_, w.shape[1], kh, kw, true, pool());
    if (b.data != nullptr) {
      const std::size_t plane = y.shape[2] * y.shape[3];
      for (std::size_t c = 0; c < y.shape[1]; ++c) {
        for (std::size_t i = 0; i < plane; ++i) y.data[c * plane + i] += b.data[c];
      }
    }
    return true;
  }
  DeconvGeometry geo_;
};

class ComplexFsmn final : public Operator<float> {
 public:
  static constexpr std::size_t kPast = 20;
  static constexpr float kLow = -8.0f, kHigh = 7.9375f;  // an 8-bit number with 4 fraction bits

  int InitParam(ParamMap& params) override {
    if (!ReadGeometry(shape_attrs, geo_)) return -1;
    Tensor<float>* w = Param(params, name(), "fsmn.weight");
    if (w == nullptr || w->int8 || w->shape.size() != 4) return -1;
    weight_ = *w;
    if (Tensor<float>* b = Param(params, name(), "fsmn.bias"); b != nullptr) {
      if (b->int8 || b->count() < w->shape[0]) return -1;
      bias_ = *b;
    }
    bn_.string_attrs["name"] = name() + ".BN";
    bn_.ctx = ctx;
    if (bn_.InitParam(params) != 0) return -1;
    clip_.float_attrs["min"] = kLow;
    clip_.float_attrs["max"] = kHigh;
    return clip_.InitParam(params);
  }

  // One frame per call: the input [1, C, 1, W] holds C * W memory channels of one value each.
  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override {
    if (in.empty() || !Is4D(in[0])) return -1;
    const Shape& s = in[0].shape;
    if (s[0] != 1 || s[2] != 1) return -1;
    const std::size_t channels = s[1] * s[3];
    const Tensor<float> frame(in[0].data, {1, channels, 1, 1});
    float* hist = history_.Update(frame, kPast);
    if (hist == nullptr) return -1;
    Tensor<float> t;
    if (!Conv2d(Tensor<float>(hist, {1, channels, 1 + kPast, 1}), t, weight_, bias_, geo_, pool())) return -1;
    if (t.count() != in[0].count()) {
      pool().Free(t.data);
      return -1;
    }
    vec_add(t.data, in[0].data, t.data, t.count());
    const int status = bn_.Forward({t}, out);
    pool().Free(t.data);
    if (status != 0) return status;
    clip_data(out.data, out.count(), clip_.lower, clip_.upper);
    out.ReSet(out.data, s);
    return 0;
  }

 private:
  ConvGeometry geo_;
  Tensor<float> weight_, bias_;
  BatchNorm bn_;
  Clip clip_;
  RowHistory history_;
};

}  // namespace

std::unique_ptr<Operator<float>> MakeComplexConv() { return std::make_unique<ComplexConv>(); }
std::unique_ptr<Operator<float>> MakeComplexDeconv() { return std::make_unique<ComplexDeconv>(); }
std::unique_ptr<Operator<float>> MakeComplexFsmn() { return std::make_unique<ComplexFsmn>(); }

}  // namespace qel::nn
