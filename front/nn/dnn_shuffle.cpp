// A dense layer between two channel shuffles: each row, read as r0 rows of r1, is transposed; its leading
// Kd values go through the product; the row is transposed again.
#include <cstring>

#include "front/nn/kernels.h"
#include "front/nn/operators.h"

namespace qel::nn {

namespace {

// Feeds the first kd_ values of a shuffled row through a square weight matrix and leaves the rest
// of that row as it was. InitParam checks the geometry, packs the weights and reads the scales;
// Forward relies on those results and accepts a different row count on each call. Forward gathers
// the shuffled heads of the rows into one dense block, multiplies that block in a single call, in
// float or 8-bit arithmetic, then scatters the results back before the second transpose.
class DnnShuffle final : public Operator<float> {
 public:
  int InitParam(ParamMap& params) override {
    const auto* group = ShapeAttr("group");
    const auto* reshape = ShapeAttr("reshape");
    if (group == nullptr || group->empty() || reshape == nullptr || reshape->size() < 2) return -1;
    // The product writes N values per row where the row keeps Kd: only N = Kd in one group is consistent.
    if ((*group)[0] != 1) return -1;
    r0_ = (*reshape)[0];
    r1_ = (*reshape)[1];
    if (r0_ == 0 || r1_ == 0 || r0_ > kMaxSide || r1_ > kMaxSide) return -1;
    Tensor<float>* w = Param(params, name(), "weight");
    if (w == nullptr || w->shape.size() < 2 || w->element_size == 2) return -1;
    n_ = w->shape[0];
    kd_ = w->count() / (n_ == 0 ? 1 : n_);
    if (n_ == 0 || n_ != kd_ || kd_ > r0_ * r1_) return -1;
    if (Tensor<float>* b = Param(params, name(), "bias"); b != nullptr) {
      if (b->int8 || b->element_size != 4 || b->count() < n_) return -1;
      bias_ = *b;
      has_bias_ = true;
    }
    int8_ = w->int8;
    if (int8_) {
      const Tensor<float>* sx = Param(params, name(), "scale_x");
      const Tensor<float>* sw = Param(params, name(), "scale_w");
      if (sx == nullptr || sw == nullptr || sx->count() == 0 || sw->count() == 0) return -1;
      sx_ = sx->data[0];
      sw_ = sw->data[0];
    }
    // Packing rewrites the weights in place and graph instances share the parameter map, so the
    // flag lets the first one pack and the others skip it; packing twice would scramble the
    // values.
    if (!w->packed) {
      if (int8_) {
        w->narrow = pack_data_int8_8N(w->i8(), kd_, n_, 1);
      } else {
        pack_data_float32_8N(w->data, kd_, n_, 1);
      }
      w->packed = true;
    }
    // Taken after packing, so that weight_ carries the narrow value Forward hands to the product.
    weight_ = *w;
    return 0;
  }

  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override {
    if (in.empty() || in[0].shape.empty()) return -1;
    const std::size_t rows = in[0].shape[0];
    const std::size_t len = r0_ * r1_;
    if (rows == 0 || in[0].count() != rows * len) return -1;
    auto* y = static_cast<float*>(pool().Malloc(rows * len * sizeof(float)));
    out.ReSet(y, {rows, 1, len, 1});
    auto* shuffled = static_cast<float*>(pool().Malloc(rows * len * sizeof(float)));
    auto* dense = static_cast<float*>(pool().Malloc(rows * kd_ * sizeof(float)));
    for (std::size_t r = 0; r < rows; ++r) {
      // With r0_ = 2, r1_ = 3 and kd_ = 4, a row a b c d e f becomes a d b e c f; a d b e goes
      // into the product, while c f waits in shuffled for the second transpose.
      matrix_trans_float(shuffled + r * len, in[0].data + r * len, r0_, r1_);
      std::memcpy(dense + r * kd_, shuffled + r * len, kd_ * sizeof(float));
    }
    if (int8_) {
      // One byte per code and four per sum, plus slack to start the sums on a multiple of 64: 3
      // rows of 40 give 120 codes, so the sums start at byte 128.
      auto* ws = static_cast<std::uint8_t*>(pool().WorkSpace(rows * kd_ * 5 + 64));
      auto* codes = reinterpret_cast<std::int8_t*>(ws);
      auto* sums = reinterpret_cast<std::int32_t*>(ws + (rows * kd_ + 63) / 64 * 64);
      Float32_To_Int8_M(codes, dense, kd_, 1, rows, sx_);
      linalg_gemm_w_packed(rows, n_, kd_, codes, weight_.i8(), sums, weight_.narrow);
      // The results overwrite the inputs in dense, which fits because n_ equals kd_.
      Int32_To_Float32_M(dense, sums, bias_.data, n_, 1, rows, 1.0f / (sx_ * sw_), has_bias_);
    } else {
      auto* sums = static_cast<float*>(pool().WorkSpace(rows * n_ * sizeof(float)));
      linalg_gemm_w_packed_float(rows, n_, kd_, dense, weight_.data, sums);
      Float32_To_Float32_M1(dense, sums, bias_.data, n_, 1, rows, has_bias_);
    }
    for (std::size_t r = 0; r < rows; ++r) {
      std::memcpy(shuffled + r * len, dense + r * kd_, kd_ * sizeof(float));
      matrix_trans_float(y + r * len, shuffled + r * len, r0_, r1_);
    }
    pool().Free(shuffled);
    pool().Free(dense);
    return 0;
  }

 private:
  // Bounds r0_ * r1_ by 2^40, so the product cannot wrap a 64-bit size.
  static constexpr std::size_t kMaxSide = 1 << 20;
  Tensor<float> weight_, bias_;
  std::size_t r0_ = 0, r1_ = 0, n_ = 0, kd_ = 0;
  float sx_ = 0, sw_ = 0;
  bool int8_ = false, has_bias_ = false;
};

}  // namespace

std::unique_ptr<Operator<float>> MakeDnnShuffle() { return std::make_unique<DnnShuffle>(); }

}  // namespace qel::nn
