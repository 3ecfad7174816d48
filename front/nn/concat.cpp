// Joins its inputs along an axis; an input may be delayed by whole runs. On axis 1 every input is read
// at the smallest width among them (wider rows are cut).
#include <cstring>
#include <vector>

#include "front/nn/kernels.h"
#include "front/nn/operators.h"

namespace qel::nn {

namespace {

class Concat final : public Operator<float> {
 public:
  int InitParam(ParamMap&) override {
    const auto* axis = ShapeAttr("axis");
    if (axis == nullptr || axis->empty()) return -1;
    axis_ = (*axis)[0];
    if (const auto* delay = ShapeAttr("delay"); delay != nullptr) {
      if (delay->size() < inputs.size()) return -1;
      delay_ = *delay;
    } else {
      delay_.assign(inputs.size(), 0);
    }
    for (std::size_t d : delay_) {
      if (d > kMaxDelay) return -1;
    }
    rings_.assign(delay_.size(), Ring{});
    return 0;
  }

  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override {
    if (in.empty() || in.size() > delay_.size()) return -1;
    const Shape& first = in[0].shape;
    if (axis_ >= first.size()) return -1;
    const bool narrow = axis_ == 1 && first.size() == 4;
    std::size_t width = narrow ? first[3] : 0;
    for (const auto& t : in) {
      if (t.shape.size() != first.size()) return -1;
      if (narrow) width = std::min(width, t.shape[3]);
      for (std::size_t d = 0; d < first.size(); ++d) {
        if (d != axis_ && !(narrow && d == 3) && t.shape[d] != first[d]) return -1;
      }
    }
    for (auto& r : rings_) r.advanced = false;
    std::size_t outer = 1;
    for (std::size_t d = 0; d < axis_; ++d) outer *= first[d];
    Shape shape = first;
    if (narrow) shape[3] = width;
    shape[axis_] = 0;
    std::size_t total = 0;
    for (const auto& t : in) {
      shape[axis_] += t.shape[axis_];
      total += Block(t, width, narrow);
    }
    auto* y = static_cast<float*>(pool().Malloc(outer * total * sizeof(float)));
    out.ReSet(y, shape);
    float* dst = y;
    for (std::size_t n = 0; n < outer; ++n) {
      for (std::size_t i = 0; i < in.size(); ++i) {
        const float* src = Delayed(i, in[i]);
        if (src == nullptr) return -1;
        const std::size_t b = Block(in[i], width, narrow);
        if (narrow && in[i].shape[3] != width) {
          const std::size_t rows = b / width;
          const std::size_t w = in[i].shape[3];
          for (std::size_t r = 0; r < rows; ++r)
            std::memcpy(dst + r * width, src + (n * rows + r) * w, width * 4);
        } else {
          std::memcpy(dst, src + n * b, b * sizeof(float));
        }
        dst += b;
      }
    }
    return 0;
  }

 private:
  static constexpr std::size_t kMaxDelay = 4096;
  struct Ring {
    std::vector<float> frames;
    std::size_t read = 0, write = 0, length = 0, frame = 0;
    bool advanced = false;
  };

  // Values of one outer row of t from the axis on.
  std::size_t Block(const Tensor<float>& t, std::size_t width, bool narrow) const {
    std::size_t b = 1;
    for (std::size_t d = axis_; d < t.shape.size(); ++d) b *= (narrow && d == 3) ? width : t.shape[d];
    return b;
  }

  // The data input i contributes this run: its own, or the frame of delay runs ago (zeros at first).
  const float* Delayed(std::size_t i, const Tensor<float>& t) {
    const std::size_t d = delay_[i];
    if (d == 0) return t.data;
    Ring& r = rings_[i];
    const std::size_t n = t.count();
    if (r.length == 0) {
      r.frames.assign(n * (d + 1), 0.0f);
      r.length = d + 1;
      r.frame = n;
    }
    if (r.frame != n) return nullptr;  // the frame size is fixed by the first run
    if (!r.advanced) {
      r.read = (r.read + 1) % r.length;
      r.write = (r.read + r.length - 1) % r.length;
      std::memcpy(r.frames.data() + r.write * n, t.data, n * sizeof(float));
      r.advanced = true;
    }
    return r.frames.data() + r.read * n;
  }

  std::size_t axis_ = 1;
  std::vector<std::size_t> delay_;
  std::vector<Ring> rings_;
};

}  // namespace

std::unique_ptr<Operator<float>> MakeConcat() { return std::make_unique<Concat>(); }

}  // namespace qel::nn
