// Grouped fully connected layer: y = W x + b per group, in float or 8-bit arithmetic.
#include <cstring>

#include "front/nn/kernels.h"
#include "front/nn/operators.h"

namespace qel::nn {

namespace {

// Multiplies rows of inputs by grouped weights and adds the bias. InitParam fixes the geometry,
// scales and weight layout, and Forward checks the input against them, allocates the output and
// hands over to Fixed or Float. The batch paths first regroup the rows so that one group's inputs
// lie together, multiply group by group, and restore row order while adding the bias; GroupSums
// does the middle step for three of the 8-bit modes. The single-row mode and unpacked float
// weights go row by row instead. Transposing and flattening come last, on the finished output.
class FullyConnected final : public Operator<float> {
 public:
  int InitParam(ParamMap& params) override;
  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override;

 private:
  // The 32-bit sums of every group, [g][rows][N/g], of the grouped codes [g][rows][K/g].
  void GroupSums(const std::int8_t* codes, std::int32_t* sums, std::size_t rows) const;
  void Fixed(const float* x, float* y, std::size_t rows);
  void Float(const float* x, float* y, std::size_t rows);

  Tensor<float> weight_, bias_;
  float sx_ = 0, sw_ = 0, so_ = 0;
  std::size_t groups_ = 1, n_ = 0, k_ = 0;  // outputs, inputs (all groups)
  bool int8_ = false, packed_ = false, trans_ = false, flatten_ = false, has_bias_ = false;
  int shift1_ = 0, shift2_ = 0;
};

// Needs a non-empty tensor; InitParam checks count() before each call.
float First(const Tensor<float>* t) { return t->data[0]; }

}  // namespace

int FullyConnected::InitParam(ParamMap& params) {
  const auto* group = ShapeAttr("group");
  if (group == nullptr || group->empty() || (*group)[0] == 0) return -1;
  groups_ = (*group)[0];
  flatten_ = BoolAttr("flatten", false);
  trans_ = ShapeAttr("trans") != nullptr;
  const std::string shared = StringAttr("shared_w_layer");
  // A layer that shares weights takes the weight and its scales from the named layer, but its bias
  // still comes under its own name.
  const std::string prefix = shared.empty() ? name() : shared;

  Tensor<float>* bias = Param(params, name(), "bias");
  Tensor<float>* weight = Param(params, prefix, "weight");
  if (weight == nullptr || weight->shape.size() < 2) return -1;
  n_ = weight->shape[0];
  // Inputs per group; the guard avoids dividing by zero until n_ is checked below. A [16, 8]
  // weight with 2 groups means 16 inputs, with 8 outputs computed from 8 inputs in each group.
  const std::size_t kg = weight->count() / (n_ == 0 ? 1 : n_);
  k_ = kg * groups_;
  if (n_ == 0 || kg == 0 || n_ % groups_ != 0) return -1;
  int8_ = weight->int8;
  const KernelMode mode = ctx.mode;

  // Bias codes: int32 for the 8-bit modes 2 and 3, int16 for mode 1, floats otherwise.
  int bias_size = 4;
  if (int8_ && mode == KernelMode::kShift) bias_size = 2;
  if (bias != nullptr) {
    if (bias->element_size != bias_size || bias->count() < n_) return -1;
    bias_ = *bias;
    has_bias_ = true;
  }
  if (int8_) {
    Tensor<float>* sx = Param(params, prefix, "scale_x");
    Tensor<float>* sw = Param(params, prefix, "scale_w");
    Tensor<float>* so = Param(params, prefix, "scale_o");
    if (sx == nullptr || sw == nullptr || sx->count() == 0 || sw->count() == 0) return -1;
    sx_ = First(sx);
    sw_ = First(sw);
    // Packed mode turns the sums straight into floats through sx_ * sw_, so it alone can do
    // without scale_o.
    if (mode != KernelMode::kPacked) {
      if (so == nullptr || so->count() == 0) return -1;
      so_ = First(so);
    }
    if (mode == KernelMode::kShift) {
      Tensor<float>* sz = Param(params, prefix, "scale_z");
      if (sz == nullptr || sz->count() == 0) return -1;
      if (!IsScale(sx_) || !IsScale(sw_) || !IsScale(so_) || !IsScale(sz->data[0])) return -1;
      const float xw = sx_ * sw_;
      // Lowering scale_z keeps the first stage from needing a left shift: with xw = 1024, a
      // scale_z of 2048 becomes 1024 and the first shift is 0. It must happen before both shifts
      // are derived, since the second one starts from the same value.
      if (sz->data[0] > xw) sz->data[0] = xw;  // written back: every sharer sees the lowered value
      const std::optional<int> s1 = RightShift(sz->data[0], xw), s2 = RightShift(so_, sz->data[0]);
      if (!s1 || !s2) return -1;  // both stages shift right only
      shift1_ = *s1;
      shift2_ = *s2;
    } else if (mode != KernelMode::kPacked && mode != KernelMode::kNormal && mode != KernelMode::kSingle) {
      return -1;
    }
  }
  // Packing needs a multiple of 8 outputs per group: 48 outputs in 2 groups give 24 and qualify,
  // 20 in one group do not. Single-row mode reads the plain layout, so its weights stay unpacked.
  const bool packable = (n_ / groups_) % 8 == 0 && !(int8_ && mode == KernelMode::kSingle);
  if (packable && !weight->packed) {
    if (int8_) {
      weight->narrow = pack_data_int8_8N(weight->i8(), kg, n_, groups_);
    } else {
      pack_data_float32_8N(weight->data, kg, n_, groups_);
    }
    weight->packed = true;
  } else if (!packable && weight->packed) {
    return -1;  // packed by a layer of another geometry
  }
  // Copied last, so that weight_ has the narrow value set by packing.
  weight_ = *weight;
  packed_ = packable;
  return 0;
}

void FullyConnected::GroupSums(const std::int8_t* codes, std::int32_t* sums, std::size_t rows) const {
  const std::size_t ng = n_ / groups_;
  const std::size_t kg = k_ / groups_;
  for (std::size_t j = 0; j < groups_; ++j) {
    const std::int8_t* a = codes + j * rows * kg;
    // Packing keeps a group's weights within its own ng * kg values, so this offset holds for both
    // layouts.
    const std::int8_t* w = weight_.i8() + j * ng * kg;
    std::int32_t* c = sums + j * rows * ng;
    if (packed_) {
      linalg_gemm_w_packed(rows, ng, kg, a, w, c, weight_.narrow);
    } else {
      mat_mul(a, w, c, rows, ng, kg);
    }
  }
}

void FullyConnected::Fixed(const float* x, float* y, std::size_t rows) {
  // Rounds the code area up to a multiple of 64 so the 32-bit sums start aligned: 3 rows of 50
  // codes take 150 bytes and the sums start at 192.
  const std::size_t codes_bytes = (rows * k_ + 63) / 64 * 64;
  auto* ws = static_cast<std::uint8_t*>(pool().WorkSpace(codes_bytes + rows * n_ * sizeof(std::int32_t)));
  auto* codes = reinterpret_cast<std::int8_t*>(ws);
  auto* sums = reinterpret_cast<std::int32_t*>(ws + codes_bytes);
  // The biased sums are written into the output buffer as 32-bit integers and converted there in
  // place, both types being four bytes wide.
  auto* y32 = reinterpret_cast<std::int32_t*>(y);
  const std::size_t ng = n_ / groups_;
  switch (ctx.mode) {
    case KernelMode::kNormal:
      float32_to_int8_normal(x, codes, rows, k_, groups_, sx_);
      GroupSums(codes, sums, rows);
      int32_add_bias32(sums, y32, rows, ng, groups_, has_bias_ ? bias_.i32() : nullptr);
      // The bias step has put the values back in row order, so the conversion can run flat over
      // the whole buffer.
      dequan_normal(y32, y, sx_ * sw_, so_, rows * n_);
      break;
    case KernelMode::kPacked:
      Float32_To_Int8_M(codes, x, k_, groups_, rows, sx_);
      GroupSums(codes, sums, rows);
      Int32_To_Float32_M(y, sums, bias_.data, ng, groups_, rows, 1.0f / (sx_ * sw_), has_bias_);
      break;
    case KernelMode::kShift:
      float32_to_int8(x, codes, rows, k_, groups_, sx_);
      GroupSums(codes, sums, rows);
      int32_add_bias16(sums, y32, rows, ng, groups_, has_bias_ ? bias_.i16() : nullptr, shift1_);
      dequan(y32, y, shift2_, so_, rows * n_);
      break;
    case KernelMode::kSingle:
      // A single row already lies in group order, so no regrouping is needed, and the start of
      // codes is reused for each row.
      for (std::size_t r = 0; r < rows; ++r) {
        Float32_To_Int8_Clip(codes, x + r * k_, k_, sx_);
        group_cnn_8_8(codes, weight_.i8(), bias_.i32(), k_, n_, groups_, has_bias_, y + r * n_,
                      so_ / (sx_ * sw_), 1.0f / so_);
      }
      break;
  }
}

void FullyConnected::Float(const float* x, float* y, std::size_t rows) {
  const std::size_t ng = n_ / groups_;
  const std::size_t kg = k_ / groups_;
  if (packed_) {
    auto* grouped = static_cast<float*>(pool().WorkSpace((rows * k_ + rows * n_) * sizeof(float)));
    float* sums = grouped + rows * k_;
    // For 2 rows and 2 groups the order becomes row 0 group 0, row 1 group 0, row 0 group 1, row 1
    // group 1, which gives the product one contiguous block per group.
    Float32_To_Float32_M(grouped, x, k_, groups_, rows);
    for (std::size_t j = 0; j < groups_; ++j) {
      linalg_gemm_w_packed_float(rows, ng, kg, grouped + j * rows * kg, weight_.data + j * ng * kg,
                                 sums + j * rows * ng);
    }
    Float32_To_Float32_M1(y, sums, bias_.data, ng, groups_, rows, has_bias_);
    return;
  }
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < groups_; ++j) {
      // Unpacked weights are applied one row and one group at a time, straight into the row's
      // place in y.
      mat_mul(x + r * k_ + j * kg, weight_.data + j * ng * kg, y + r * n_ + j * ng, 1, ng, kg);
    }
    if (has_bias_) vec_add(y + r * n_, bias_.data, y + r * n_, n_);
  }
}

int FullyConnected::Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) {
  if (in.empty() || in[0].shape.empty()) return -1;
  const std::size_t rows = in[0].shape[0];
  if (rows == 0 || in[0].count() != rows * k_) return -1;
  auto* y = static_cast<float*>(pool().Malloc(rows * n_ * sizeof(float)));
  out.ReSet(y, {rows, 1, n_, 1});
  out.packed = out.int8 = out.folded = out.memory_half = false;
  if (int8_) {
    Fixed(in[0].data, y, rows);
  } else {
    Float(in[0].data, y, rows);
  }
  if (trans_) {
    // With a single row or a single output, the values are already in transposed order and just
    // the shape changes.
    if (rows != 1 && n_ != 1) {
      // The product no longer needs its workspace by now, so the space can be taken again; the
      // result is copied back because y is the block that out holds.
      auto* t = static_cast<float*>(pool().WorkSpace(rows * n_ * sizeof(float)));
      matrix_trans_float(t, y, rows, n_);
      std::memcpy(y, t, rows * n_ * sizeof(float));
    }
    out.ReSet(y, {1, n_, rows, 1});
  }
  if (flatten_) {
    // Folds the first dimension into the third: {3, 1, 5, 1} becomes {1, 1, 15, 1}, while a
    // transposed {1, 5, 3, 1} stays the same.
    const Shape s = out.shape;
    out.ReSet(y, {1, s[1], s[0] * s[2], s[3]});
  }
  return 0;
}

std::unique_ptr<Operator<float>> MakeFullyConnected() { return std::make_unique<FullyConnected>(); }

}  // namespace qel::nn
