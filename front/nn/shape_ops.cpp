// Operators that only move values: the streaming context pad, the two transposes and the tiling repeat.
#include <cstring>
#include <vector>

#include "front/nn/kernels.h"
#include "front/nn/operators.h"

namespace qel::nn {

namespace {

// Prepends the rows of earlier runs: each output plane holds the last (H + p2 + p3) rows seen.
class Pad final : public Operator<float> {
 public:
  int InitParam(ParamMap&) override {
    const auto* pad = ShapeAttr("pad");
    if (pad == nullptr || pad->size() < 4) return -1;
    if ((*pad)[0] != 0 || (*pad)[1] != 0) return -1;  // rows are streamed; a width pad is not defined
    if ((*pad)[2] > kMaxRows || (*pad)[3] > kMaxRows) return -1;
    extra_rows_ = (*pad)[2] + (*pad)[3];
    return 0;
  }
  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override {
    if (in.empty() || !Is4D(in[0])) return -1;
    const Shape& s = in[0].shape;
    const std::size_t h = s[2], w = s[3], planes = s[0] * s[1];
    const std::size_t a = h + extra_rows_;
    if (history_.empty()) {
      history_.assign(planes * a * w, 0.0f);
      shape_ = s;
    } else if (!(shape_ == s)) {
      return -1;
    }
    auto* y = static_cast<float*>(pool().Malloc(history_.size() * sizeof(float)));
    out.ReSet(y, {s[0], s[1], a, w});
    for (std::size_t p = 0; p < planes; ++p) {
      float* dst = y + p * a * w;
      std::memcpy(dst, history_.data() + p * a * w + h * w, (a - h) * w * sizeof(float));
      std::memcpy(dst + (a - h) * w, in[0].data + p * h * w, h * w * sizeof(float));
    }
    std::memcpy(history_.data(), y, history_.size() * sizeof(float));
    return 0;
  }

 private:
  static constexpr std::size_t kMaxRows = 4096;
  std::size_t extra_rows_ = 0;
  std::vector<float> history_;
  Shape shape_;
};

// N x C x H x W with H or W equal to 1: each item's C rows of K values become K rows of C.
class Transpose final : public Operator<float> {
 public:
  int InitParam(ParamMap&) override { return 0; }
  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override {
    if (in.empty() || !Is4D(in[0])) return -1;
    const Shape& s = in[0].shape;
    if (s[2] != 1 && s[3] != 1) return -1;
    const std::size_t k = s[3] == 1 ? s[2] : s[3];
    const std::size_t c = s[1], item = c * k;
    auto* y = static_cast<float*>(pool().Malloc(in[0].count() * sizeof(float)));
    out.ReSet(y, {s[0], k, c, 1});
    for (std::size_t n = 0; n < s[0]; ++n) matrix_trans_float(y + n * item, in[0].data + n * item, c, k);
    return 0;
  }
};

// Each item's R x S values become S x R; the shape is kept.
class MatrixTrans final : public Operator<float> {
 public:
  int InitParam(ParamMap&) override {
    const auto* r = ShapeAttr("reshape");
    if (r == nullptr || r->size() < 2) return -1;
    rows_ = (*r)[0];
    cols_ = (*r)[1];
    return rows_ == 0 || cols_ == 0 || rows_ > kMaxSide || cols_ > kMaxSide ? -1 : 0;
  }
  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override {
    if (in.empty() || in[0].shape.empty()) return -1;
    const std::size_t items = in[0].shape[0];
    const std::size_t item = rows_ * cols_;
    if (item == 0 || in[0].count() != items * item) return -1;
    auto* y = static_cast<float*>(pool().Malloc(in[0].count() * sizeof(float)));
    out.ReSet(y, in[0].shape);
    for (std::size_t n = 0; n < items; ++n)
      matrix_trans_float(y + n * item, in[0].data + n * item, rows_, cols_);
    return 0;
  }

 private:
  static constexpr std::size_t kMaxSide = 1 << 20;
  std::size_t rows_ = 0, cols_ = 0;
};

// k copies of the whole input, one after another, as N x kC x H x W.
class Repeat final : public Operator<float> {
 public:
  int InitParam(ParamMap&) override {
    const auto* r = ShapeAttr("repeat");
    if (r == nullptr || r->empty() || (*r)[0] > kMaxRepeat) return -1;
    times_ = (*r)[0];
    return 0;
  }
  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override {
    if (in.empty() || !Is4D(in[0])) return -1;
    const Shape& s = in[0].shape;
    const std::size_t n = in[0].count();
    auto* y = static_cast<float*>(pool().Malloc(n * times_ * sizeof(float)));
    out.ReSet(y, {s[0], times_ * s[1], s[2], s[3]});
    for (std::size_t i = 0; i < times_; ++i) std::memcpy(y + i * n, in[0].data, n * sizeof(float));
    return 0;
  }

 private:
  static constexpr std::size_t kMaxRepeat = 65536;
  std::size_t times_ = 1;
};

}  // namespace

std::unique_ptr<Operator<float>> MakePad() { return std::make_unique<Pad>(); }
std::unique_ptr<Operator<float>> MakeTranspose() { return std::make_unique<Transpose>(); }
std::unique_ptr<Operator<float>> MakeMatrixTrans() { return std::make_unique<MatrixTrans>(); }
std::unique_ptr<Operator<float>> MakeRepeat() { return std::make_unique<Repeat>(); }

}  // namespace qel::nn
