// Additions: of two activations, and of a constant bias table.
#include <cstring>

#include "front/nn/kernels.h"
#include "front/nn/operators.h"

namespace qel::nn {

namespace {

// Adds two activations element by element and gives the result the second one's shape. The first
// may hold more values, and the surplus is then ignored, but not fewer.
class Add final : public Operator<float> {
 public:
  int InitParam(ParamMap&) override { return 0; }
  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override {
    if (in.size() < 2 || !Is4D(in[0]) || !Is4D(in[1])) return -1;
    const Tensor<float>& a = in[0];
    const Tensor<float>& b = in[1];
    const std::size_t n = b.count();
    if (a.count() < n) return -1;
    const float* av = a.data;
    const std::size_t d1 = a.shape[1];
    const std::size_t d2 = a.shape[2];
    // If either dimension is 1, a transpose would not change the element order, so the data is
    // read directly. Otherwise a 2 x 3 block stored as 0 1 2 3 4 5 is read as 0 3 1 4 2 5.
    if (d1 != 1 && d2 != 1) {
      // A's leading d1 x d2 block is read transposed; A itself is left as it is for its other readers.
      auto* t = static_cast<float*>(pool().WorkSpace(a.count() * sizeof(float)));
      matrix_trans_float(t, a.data, d1, d2);
      std::memcpy(t + d1 * d2, a.data + d1 * d2, (a.count() - d1 * d2) * sizeof(float));
      av = t;
    }
    auto* y = static_cast<float*>(pool().Malloc(n * sizeof(float)));
    out.ReSet(y, b.shape);
    vec_add(av, b.data, y, n);
    return 0;
  }
};

class AddConst final : public Operator<float> {
 public:
  int InitParam(ParamMap& params) override {
    names_[0] = StringAttr("bias_name_0");
    names_[1] = StringAttr("bias_name_1");
    fixed_ = StringAttr("bias_fixed");
    for (int i = 0; i < 2; ++i) {
      // An unnamed table stays without data, and Forward copies the input through when it is
      // chosen.
      if (names_[i].empty()) continue;
      const Tensor<float>* t = Param(params, "Other", names_[i]);
      if (t == nullptr || t->int8) return -1;
      tables_[i] = *t;
    }
    return 0;
  }
  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override {
    if (in.empty() || !Is4D(in[0])) return -1;
    const Tensor<float>& x = in[0];
    const std::size_t n = x.count();
    auto* y = static_cast<float*>(pool().Malloc(n * sizeof(float)));
    out.ReSet(y, x.shape);
    // ctx.flag picks table 0 when set and table 1 when clear. A non-empty bias_fixed overrides it:
    // "0" means table 0, any other text table 1.
    int which = ctx.flag ? 0 : 1;
    if (!fixed_.empty()) which = fixed_ == "0" ? 0 : 1;
    const Tensor<float>& table = tables_[which];
    const std::size_t row = x.shape[1] * x.shape[2] * x.shape[3];
    if (table.data == nullptr) {
      std::memcpy(y, x.data, n * sizeof(float));  // no table chosen: nothing to add
      return 0;
    }
    // The table has to cover one item of the first axis. For shape {3, 1, 256, 1} that is 256
    // values, and the same ones are added to all three items.
    if (table.count() < row) return -1;
    for (std::size_t i = 0; i < x.shape[0]; ++i) vec_add(x.data + i * row, table.data, y + i * row, row);
    return 0;
  }

 private:
  std::string names_[2];
  std::string fixed_;
  Tensor<float> tables_[2];
};

}  // namespace

std::unique_ptr<Operator<float>> MakeAdd() { return std::make_unique<Add>(); }
std::unique_ptr<Operator<float>> MakeAddConst() { return std::make_unique<AddConst>(); }

}  // namespace qel::nn
