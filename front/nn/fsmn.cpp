// Memory block over the recent past: per channel, a learned weighted sum of the last T (rectified) input
// frames, plus the frame's own input as a skip connection, optionally plus the memory output of an earlier
// memory block. With a look-ahead delay D the skip and cross paths arrive D frames late.
//
// Output buffer: [R, C] outputs followed by [R, C] memory sums (the hidden second half, which a later
// memory block reads as its cross input).
#include <cstring>
#include <optional>
#include <vector>

#include "common/arith.h"
#include "front/nn/kernels.h"
#include "front/nn/operators.h"

namespace qel::nn {

namespace {

// Filters a sequence of frames with state that survives from one Forward call to the next.
// InitParam picks the arithmetic from the weight type and the kernel mode, brings the weights into
// tap order where needed and zeroes the state. Forward takes the rows as time steps with one row
// per stream; for each row Remember stores the frame in a ring and, once delay_ steps have passed,
// has MemorySum weigh the ring. Forward then adds the delayed skip and cross rows. The step
// counter t_ picks the slots in the ring and in both delay lines, so it must advance once per
// step, after the last stream.
constexpr std::size_t kDefaultTaps = 21;

class Fsmn final : public Operator<float> {
 public:
  int InitParam(ParamMap& params) override;
  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override;

 private:
  // The float cell serves float weights; of the 8-bit ones, kShift and kNormal follow the modes of
  // the same name and kTypical takes the remaining modes.
  enum class Cell { kFloat, kShift, kNormal, kTypical };
  // Puts frame x of stream s into the history; returns the memory sum in m (C floats).
  void Remember(const float* x, std::size_t s, float* m);
  void MemorySum(std::size_t s, float* m);

  Tensor<float> weight_;  // [T][C] once transposed (float, or 8-bit codes)
  float sx_ = 0, sw_ = 0, so_ = 0;
  std::size_t taps_ = 0, channels_ = 0, delay_ = 0, streams_ = 1;
  // Both histories are laid out [stream][taps_][C], each stream having its own ring of taps_
  // frames; InitParam sizes just the one that matches the weight type.
  std::vector<float> history_f_;
  std::vector<std::int8_t> history_q_;
  std::vector<float> line_in_, line_cross_;                // delay lines: past inputs and past cross inputs
  std::vector<const std::int8_t*> frame_rows_, tap_rows_;  // a memory sum's history frames and weight rows
  std::uint64_t t_ = 0;
  int sum_shift_ = 0, shift_ = 0;  // the memory sum's and the output's right shifts (shift cell)
  bool add_cross_ = true, add_offset_ = true, int8_ = false, relu_ = true, clip_relu_ = false;
  Cell cell_ = Cell::kNormal;
};

// Turns [C][T] into [T][C] through a temporary and writes it back over the shared weight. The
// packed flag records this, so a later sharer does not transpose it back.
void Transpose(Tensor<float>* w, std::size_t channels, std::size_t taps) {
  if (w->int8) {
    std::vector<std::int8_t> t(channels * taps);
    matrix_trans_int8(t.data(), w->i8(), channels, taps);
    std::memcpy(w->i8(), t.data(), t.size());
  } else {
    std::vector<float> t(channels * taps);
    matrix_trans_float(t.data(), w->data, channels, taps);
    std::memcpy(w->data, t.data(), t.size() * sizeof(float));
  }
  w->packed = true;
}

}  // namespace

int Fsmn::InitParam(ParamMap& params) {
  add_cross_ = BoolAttr("add_cross", true);
  add_offset_ = BoolAttr("add_offset", true);
  Tensor<float>* w = Param(params, name(), "weight");
  if (w == nullptr || w->shape.size() != 4 || w->element_size == 2) return -1;
  channels_ = w->shape[0];
  taps_ = w->shape[3];
  // Beyond channels and taps, the two middle dimensions must multiply to 1.
  if (channels_ == 0 || taps_ == 0 || w->count() != channels_ * taps_) return -1;
  if (const auto* fixed = ShapeAttr("delay_fixed"); fixed != nullptr && !fixed->empty()) {
    delay_ = (*fixed)[0];
  } else if (taps_ >= kDefaultTaps) {
    // 41 taps give a delay of (41 - 21) / 2 = 10 frames, and 21 taps give none.
    delay_ = (taps_ - kDefaultTaps) / 2;
  } else {
    return -1;  // no default look-ahead below 21 taps
  }
  if (delay_ > taps_) return -1;
  int8_ = w->int8;
  const std::string active = StringAttr("active");
  const KernelMode mode = ctx.mode;
  if (!int8_) {
    // In packed mode the stored order is used as it is; MemorySum reads one row of C weights per
    // tap in either case.
    if (!w->packed && mode != KernelMode::kPacked) Transpose(w, channels_, taps_);
    relu_ = active != "null";
    cell_ = Cell::kFloat;
  } else {
    const Tensor<float>* sx = Param(params, name(), "scale_x");
    const Tensor<float>* sw = Param(params, name(), "scale_w");
    if (sx == nullptr || sw == nullptr || sx->count() == 0 || sw->count() == 0) return -1;
    sx_ = sx->data[0];
    sw_ = sw->data[0];
    if (mode == KernelMode::kShift || mode == KernelMode::kNormal) {
      const Tensor<float>* so = Param(params, name(), "scale_o");
      if (so == nullptr || so->count() == 0) return -1;
      so_ = so->data[0];
      if (mode == KernelMode::kShift) {
        const Tensor<float>* sz = Param(params, name(), "scale_z");
        if (sz == nullptr || sz->count() == 0) return -1;
        const float z = sz->data[0];
        if (!IsScale(sx_) || !IsScale(sw_)) return -1;
        const std::optional<int> s1 = RightShift(z, sx_ * sw_), s2 = RightShift(so_, z);
        if (!s1 || !s2) return -1;  // both stages shift right only
        sum_shift_ = *s1;
        shift_ = *s2;
      }
      if (!w->packed) Transpose(w, channels_, taps_);
      cell_ = mode == KernelMode::kShift ? Cell::kShift : Cell::kNormal;
    } else {
      // The active attribute matters to this cell and to the float cell; the other two rectify
      // regardless of it.
      clip_relu_ = active == "clip_relu";
      cell_ = Cell::kTypical;
    }
  }
  weight_ = *w;
  streams_ = ctx.streams > 0 ? static_cast<std::size_t>(ctx.streams) : 1;
  if (int8_) {
    history_q_.assign(taps_ * channels_ * streams_, 0);
    frame_rows_.assign(taps_, nullptr);
    tap_rows_.assign(taps_, nullptr);
  } else {
    history_f_.assign(taps_ * channels_ * streams_, 0.0f);
  }
  line_in_.assign(delay_ * channels_ * streams_, 0.0f);
  line_cross_.assign(delay_ * channels_ * streams_, 0.0f);
  t_ = 0;
  return 0;
}

void Fsmn::MemorySum(std::size_t s, float* m) {
  const std::size_t c = channels_;
  // During the first steps fewer than taps_ frames exist; the limit also keeps t_ - k from
  // wrapping below zero.
  const std::size_t frames = t_ + 1 < taps_ ? static_cast<std::size_t>(t_ + 1) : taps_;
  if (int8_) {
    // The 32-bit sums are built in m itself and then turned into floats in place, as both types
    // take four bytes.
    auto* sums = reinterpret_cast<std::int32_t*>(m);
    const std::int8_t* hist = history_q_.data() + s * taps_ * c;
    for (std::size_t k = 0; k < frames; ++k) {
      // The newest frame meets the last weight row. With taps_ = 4 and t_ = 5, k = 0 to 3 reads
      // slots 1, 0, 3, 2 against weight rows 3, 2, 1, 0.
      frame_rows_[k] = hist + static_cast<std::size_t>((t_ - k) % taps_) * c;
      tap_rows_[k] = weight_.i8() + (taps_ - 1 - k) * c;
    }
    vec_mul_add_int8_rows(frame_rows_.data(), tap_rows_.data(), frames, sums, c);
    switch (cell_) {
      case Cell::kNormal:
        dequan_normal(sums, m, sx_ * sw_, so_, c);
        break;
      case Cell::kShift: {
        // With sum_shift_ = 2, a sum of 1000 becomes 250, while 200000 becomes 50000 and saturates
        // at 32767.
        for (std::size_t i = 0; i < c; ++i) sums[i] = Saturate<std::int16_t>(sums[i] >> sum_shift_);
        dequan(sums, m, shift_, so_, c);
        break;
      }
      default:
        Int32_To_Float32(m, sums, nullptr, c, 1.0f / (sx_ * sw_), false);
        break;
    }
  } else {
    const float* hist = history_f_.data() + s * taps_ * c;
    for (std::size_t k = 0; k < frames; ++k) {
      const std::size_t slot = static_cast<std::size_t>((t_ - k) % taps_);
      // Adds onto m tap by tap, so m must arrive zeroed, which Forward does for the whole buffer.
      vec_mul_add(hist + slot * c, weight_.data + (taps_ - 1 - k) * c, m, c);
    }
  }
}

void Fsmn::Remember(const float* x, std::size_t s, float* m) {
  const std::size_t c = channels_;
  const std::size_t slot = static_cast<std::size_t>(t_ % taps_);
  if (int8_) {
    // Rectifying happens on a copy, because Forward still adds the unrectified x as the skip path
    // and other nodes may read the same input.
    auto* rect = static_cast<float*>(pool().WorkSpace(c * sizeof(float)));
    std::memcpy(rect, x, c * sizeof(float));
    std::int8_t* dst = history_q_.data() + (s * taps_ + slot) * c;
    if (cell_ == Cell::kTypical) {
      if (clip_relu_) {
        clip_data(rect, c, 0.0f, 7.9375f);
      } else {
        relu_quan(rect, c);
      }
      Float32_To_Int8(dst, rect, c, sx_);
    } else {
      relu_quan(rect, c);
      float32_to_int8_normal(rect, dst, sx_, c);
    }
  } else {
    float* dst = history_f_.data() + (s * taps_ + slot) * c;
    std::memcpy(dst, x, c * sizeof(float));
    if (relu_) relu_quan(dst, c);
  }
  // Until delay_ steps have passed, m keeps its zeros. With a delay of 10, step 10 gives the first
  // sum, over frames up to 10, and it is paired with the input of frame 0.
  if (t_ >= delay_) MemorySum(s, m);
}

int Fsmn::Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) {
  if (in.empty() || in[0].shape.empty()) return -1;
  const std::size_t rows = in[0].shape[0];
  const std::size_t c = channels_;
  if (rows == 0 || rows % streams_ != 0 || in[0].count() != rows * c) return -1;
  const bool cross = in.size() == 2;
  // With add_offset_, the cross input is read from the hidden half of an earlier memory block.
  // That half lies beyond what count() covers, so memory_half has to vouch for it.
  const std::size_t offset = add_offset_ ? rows * c : 0;
  if (cross && (in[1].count() != rows * c || (offset != 0 && !in[1].memory_half))) return -1;

  auto* o = static_cast<float*>(pool().Malloc(2 * rows * c * sizeof(float)));
  // The shape describes the first half alone, so ordinary consumers do not see the memory sums.
  out.ReSet(o, {rows, c, 1, 1});
  out.packed = out.int8 = out.folded = false;
  out.memory_half = true;
  std::memset(o, 0, 2 * rows * c * sizeof(float));
  float* m_all = o + rows * c;
  const bool skip = int8_ || add_cross_;  // the 8-bit cells always add the layer's own input
  for (std::size_t f = 0; f < rows / streams_; ++f) {
    for (std::size_t s = 0; s < streams_; ++s) {
      const std::size_t row = f * streams_ + s;
      const float* x = in[0].data + row * c;
      float* y = o + row * c;
      float* m = m_all + row * c;
      Remember(x, s, m);
      const float* xc = cross ? in[1].data + row * c + offset : nullptr;
      if (delay_ > 0) {
        // This slot holds the row written delay_ steps ago, so it must be read before it is
        // overwritten. With delay_ = 3 and t_ = 7, slot 1 still holds step 4.
        const std::size_t j = (s * delay_ + static_cast<std::size_t>(t_ % delay_)) * c;
        if (skip) {
          vec_add(m, line_in_.data() + j, y, c);
          std::memcpy(line_in_.data() + j, x, c * sizeof(float));
        } else {
          std::memcpy(y, m, c * sizeof(float));
        }
        if (cross) {
          vec_add(y, line_cross_.data() + j, y, c);
          std::memcpy(line_cross_.data() + j, xc, c * sizeof(float));
        }
      } else {
        if (skip) {
          vec_add(m, x, y, c);
        } else {
          std::memcpy(y, m, c * sizeof(float));
        }
        if (cross) vec_add(y, xc, y, c);
      }
      // In the shift cell a later block gets the finished output as its cross input, not the bare
      // memory sum.
      if (cell_ == Cell::kShift) std::memcpy(m, y, c * sizeof(float));
    }
    ++t_;
  }
  return 0;
}

std::unique_ptr<Operator<float>> MakeFsmn() { return std::make_unique<Fsmn>(); }

}  // namespace qel::nn
