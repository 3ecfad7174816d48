// Grouped two-dimensional convolution (float, or 8-bit with a fake-quantised output) and grouped
// transposed convolution (float) over NCHW tensors.
#include <cstring>

#include "common/arith.h"
#include "front/nn/conv_kernels.h"
#include "front/nn/kernels.h"
#include "front/nn/operators.h"

namespace qel::nn {

namespace {

// Runs a grouped convolution whose path is chosen once in InitParam: float weights go straight to
// a float kernel, while 8-bit weights make Forward turn the input into codes, sum in 32 bits,
// shift and add the bias at an intermediate scale, and convert back to float. Forward relies on
// InitParam having returned 0.
class Convolution final : public Operator<float> {
 public:
  int InitParam(ParamMap& params) override {
    const auto* kernel = ShapeAttr("kernel");
    if (kernel == nullptr || kernel->size() < 4 || !ReadGeometry(shape_attrs, geo_)) return -1;
    Tensor<float>* w = Param(params, name(), "weight");
    if (w == nullptr || w->shape.size() != 4 || w->element_size == 2) return -1;
    for (int d = 0; d < 4; ++d) {
      if (w->shape[d] != (*kernel)[d]) return -1;  // the weight must have the declared kernel shape
    }
    // The weight is [output channels, input channels per group, height, width]; the kernels divide
    // the first by the group count and would lose the remainder.
    if (w->shape[0] % geo_.groups != 0 || geo_.stride_h == 0 || geo_.stride_w == 0) return -1;
    weight_ = *w;
    quantised_ = w->int8;
    if (Tensor<float>* b = Param(params, name(), "bias"); b != nullptr) {
      // The bias must match the path: 16-bit values beside 8-bit weights, 4-byte values beside
      // float ones, with at least one per output channel.
      if (b->count() < w->shape[0] || b->element_size != (quantised_ ? 2 : 4)) return -1;
      bias_ = *b;
      has_bias_ = true;
    }
    if (quantised_) {
      Tensor<float>* s[4];
      const char* names[4] = {"scale_x", "scale_w", "scale_o", "scale_z"};
      for (int i = 0; i < 4; ++i) {
        s[i] = Param(params, name(), names[i]);
        if (s[i] == nullptr || s[i]->count() == 0 || !IsScale(s[i]->data[0])) return -1;
      }
      sx_ = s[0]->data[0];
      so_ = s[2]->data[0];
      // Sums of products of input and weight codes carry the product of both scales.
      const float xw = sx_ * s[1]->data[0];
      // An intermediate scale above that product would need a left shift. With scale_x 16 and
      // scale_w 8 the product is 128, so a scale_z of 256 is lowered to 128. This has to happen
      // before z is read for the two shifts.
      if (s[3]->data[0] > xw) s[3]->data[0] = xw;  // written back: every sharer sees the lowered value
      const float z = s[3]->data[0];
      const std::optional<int> s1 = RightShift(z, xw), s2 = RightShift(so_, z);
      if (!s1 || !s2) return -1;  // both stages shift right only
      shift1_ = *s1;
      shift2_ = *s2;
    }
    // Dilation is not tested, since a single tap has no neighbour to be spaced from.
    one_by_one_ = w->shape[2] == 1 && w->shape[3] == 1 && geo_.pad_h == 0 && geo_.pad_w == 0 &&
                  geo_.stride_h == 1 && geo_.stride_w == 1;
    // The 5 x 5 kernel has its strides and dilation built in and reads the bias without a test, so
    // each of these conditions is required, and the bias must be loaded before this line.
    depthwise_ = quantised_ && has_bias_ && w->shape[0] == geo_.groups && w->shape[1] == 1 &&
                 w->shape[2] == 5 && w->shape[3] == 5 && geo_.stride_h == 1 && geo_.stride_w == 2 &&
                 geo_.dil_h == 1 && geo_.dil_w == 1;
    return 0;
  }

  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override {
    if (in.empty() || !Is4D(in[0])) return -1;
    const Tensor<float>& x = in[0];
    const std::size_t oc = weight_.shape[0];
    std::size_t oh = 0, ow = 0;
    // ConvOutputSize must succeed here, because the kernels call it again without looking at its
    // result.
    if (x.shape[1] != weight_.shape[1] * geo_.groups ||
        !ConvOutputSize(geo_, x.shape[2], x.shape[3], weight_.shape[2], weight_.shape[3], oh, ow)) {
      return -1;
    }
    if (!quantised_) {
      if (one_by_one_) {
        group_cnn_cpu_1x1<float, float>(x, weight_, out, geo_, pool());
      } else {
        group_cnn_cpu<float, float>(x, weight_, out, geo_, pool());
      }
      if (has_bias_) AddBias(out.data, bias_.data, x.shape[0], oc, oh * ow);
      return 0;
    }
    const std::size_t n = x.count();
    // Codes take one byte each, so the element count is also the byte count.
    auto* codes = static_cast<std::int8_t*>(pool().Malloc(n));
    float32_to_int8(x.data, codes, sx_, n);
    Tensor<std::int8_t> xq(codes, x.shape);
    Tensor<std::int8_t> wq(weight_.i8(), weight_.shape);
    Tensor<std::int32_t> acc;
    if (one_by_one_) {
      group_cnn_cpu_1x1<std::int8_t, std::int32_t>(xq, wq, acc, geo_, pool());
    } else if (depthwise_) {
      depthwise_cnn_cpu(xq, wq, acc, geo_, shift1_, bias_.i16(), pool());
    } else {
      group_cnn_cpu<std::int8_t, std::int32_t>(xq, wq, acc, geo_, pool());
    }
    const std::size_t m = acc.count();
    // The depthwise kernel has already shifted, saturated and added the bias; doing it again would
    // spoil its sums.
    if (!depthwise_) {
      const std::size_t plane = oh * ow;
      for (std::size_t i = 0; i < m; ++i) {
        const std::int32_t v = Saturate<std::int16_t>(acc.data[i] >> shift1_);
        // The channel is recovered from the flat index: with planes of 4 values and 3 channels, i
        // = 17 is in plane 4, which is channel 1 of the second batch item. An empty plane makes m
        // zero, so the division is not reached.
        acc.data[i] = has_bias_ ? v + bias_.i16()[(i / plane) % oc] : v;
      }
    }
    // The output takes over the block of 32-bit sums, whose elements are as wide as floats, and
    // dequan converts it in place. The block therefore must not be freed here, unlike the codes.
    out.ReSet(reinterpret_cast<float*>(acc.data), acc.shape);
    dequan(acc.data, out.data, shift2_, so_, m);
    pool().Free(codes);
    return 0;
  }

 private:
  static void AddBias(float* y, const float* bias, std::size_t n, std::size_t channels, std::size_t plane) {
    for (std::size_t b = 0; b < n; ++b) {
      for (std::size_t c = 0; c < channels; ++c) {
        float* p = y + (b * channels + c) * plane;
        for (std::size_t i = 0; i < plane; ++i) p[i] += bias[c];
      }
    }
  }

  ConvGeometry geo_;
  Tensor<float> weight_, bias_;
  float sx_ = 0, so_ = 0;
  // shift1_ brings the sums to the scale at which the bias is added, shift2_ goes from there to
  // the output scale.
  int shift1_ = 0, shift2_ = 0;
  bool quantised_ = false, one_by_one_ = false, depthwise_ = false, has_bias_ = false;
};

// Runs a float transposed convolution and then adds a mandatory bias. Its weight is laid out the
// other way round from a convolution's: input channels first, then output channels per group.
class Deconvolution final : public Operator<float> {
 public:
  int InitParam(ParamMap& params) override {
    const auto* kernel = ShapeAttr("kernel");
    if (kernel == nullptr || kernel->size() < 4 || !ReadGeometry(shape_attrs, geo_)) return -1;
    // An output padding of a whole stride would need input rows the column buffer does not have.
    if (geo_.stride_h == 0 || geo_.stride_w == 0 || geo_.opad_h >= geo_.stride_h ||
        geo_.opad_w >= geo_.stride_w) {
      return -1;
    }
    Tensor<float>* w = Param(params, name(), "weight");
    Tensor<float>* b = Param(params, name(), "bias");
    if (w == nullptr || b == nullptr || w->int8 || w->shape.size() != 4) return -1;
    for (int d = 0; d < 4; ++d) {
      if (w->shape[d] != (*kernel)[d]) return -1;
    }
    // Groups divide the input channels here, and the bias needs a value for each output channel
    // over all groups.
    if (w->shape[0] % geo_.groups != 0 || b->count() < w->shape[1] * geo_.groups) return -1;
    weight_ = *w;
    bias_ = *b;
    return 0;
  }

  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override {
    if (in.empty() || !Is4D(in[0]) || in[0].shape[1] != weight_.shape[0]) return -1;
    const std::size_t kh = weight_.shape[2], kw = weight_.shape[3], ocg = weight_.shape[1];
    const std::size_t ih = in[0].shape[2], iw = in[0].shape[3];
    // Refuses any size below 1 before the kernel computes it in unsigned arithmetic: one row,
    // kernel 2, stride 1 and pad 1 give 2 < 3, as the output would have 2 - 2 = 0 rows. The zero
    // tests come first so that ih - 1 cannot wrap.
    if (ih == 0 || iw == 0 ||
        geo_.stride_h * (ih - 1) + geo_.dil_h * (kh - 1) + geo_.opad_h + 1 < 2 * geo_.pad_h + 1 ||
        geo_.stride_w * (iw - 1) + geo_.dil_w * (kw - 1) + geo_.opad_w + 1 < 2 * geo_.pad_w + 1) {
      return -1;
    }
    group_deconv_cpu(in[0], out, weight_, geo_, ocg, kh, kw, false, pool());
    const Shape s = out.shape;
    const std::size_t plane = s[2] * s[3];
    for (std::size_t b = 0; b < s[0]; ++b) {
      for (std::size_t c = 0; c < s[1]; ++c) {
        float* p = out.data + (b * s[1] + c) * plane;
        for (std::size_t i = 0; i < plane; ++i) p[i] += bias_.data[c];
      }
    }
    // Only the shape changes: row r, column q sits at r * width + q in both layouts, so no value
    // moves. The bias loop above still needs the single-channel shape, which s keeps.
    if (s[1] == 1 && s[2] == 256) out.ReSet(out.data, {s[0], 256, 1, s[3]});  // one channel of 256 rows
    return 0;
  }

 private:
  DeconvGeometry geo_;
  Tensor<float> weight_, bias_;
};

}  // namespace

std::unique_ptr<Operator<float>> MakeConvolution() { return std::make_unique<Convolution>(); }
std::unique_ptr<Operator<float>> MakeDeconvolution() { return std::make_unique<Deconvolution>(); }

}  // namespace qel::nn
