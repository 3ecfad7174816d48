// The operators of the runtime, by graph "op" name. Element-wise operators are declared here because the
// complex operators hold them as members; every other operator is reached through its factory.
#pragma once

#include <memory>
#include <string_view>

#include "front/nn/runtime.h"

namespace qel::nn {

// The operator for a graph "op" name, or null when the name is not an operator (a graph input).
std::unique_ptr<Operator<float>> MakeOperator(std::string_view op);

// Factories of the operators without a public class.
std::unique_ptr<Operator<float>> MakeAdd();
std::unique_ptr<Operator<float>> MakeAddConst();
std::unique_ptr<Operator<float>> MakeConcat();
std::unique_ptr<Operator<float>> MakePad();
std::unique_ptr<Operator<float>> MakeTranspose();
std::unique_ptr<Operator<float>> MakeMatrixTrans();
std::unique_ptr<Operator<float>> MakeRepeat();
std::unique_ptr<Operator<float>> MakeFullyConnected();
std::unique_ptr<Operator<float>> MakeFsmn();
std::unique_ptr<Operator<float>> MakeLstm();
std::unique_ptr<Operator<float>> MakeGru();
std::unique_ptr<Operator<float>> MakeDnnShuffle();
std::unique_ptr<Operator<float>> MakeConvolution();
std::unique_ptr<Operator<float>> MakeDeconvolution();
std::unique_ptr<Operator<float>> MakeComplexConv();
std::unique_ptr<Operator<float>> MakeComplexDeconv();
std::unique_ptr<Operator<float>> MakeComplexFsmn();

inline bool Is4D(const Tensor<float>& t) { return t.shape.size() == 4; }

class Relu final : public Operator<float> {
 public:
  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override;
  int InitParam(ParamMap& params) override;
  bool InPlace() const override { return true; }
};

class LeakyRelu final : public Operator<float> {
 public:
  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override;
  int InitParam(ParamMap& params) override;
  bool InPlace() const override { return true; }
  // In place over n values.
  void Apply(float* v, std::size_t n) const;
  float slope = 0.0f;
};

class Clip final : public Operator<float> {
 public:
  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override;
  int InitParam(ParamMap& params) override;
  bool InPlace() const override { return true; }
  float lower = 0.0f;
  float upper = 0.0f;
};

class Sigmoid final : public Operator<float> {
 public:
  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override;
  int InitParam(ParamMap& params) override;
  bool InPlace() const override { return true; }

 private:
  bool fixed_ = false;
  Tensor<float> scale_x_, scale_z_;
};

class BatchNorm final : public Operator<float> {
 public:
  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override;
  int InitParam(ParamMap& params) override;
  // y = weight * x + bias over one item of `per_item` values laid out as channels of `plane` values.
  void Apply(const float* x, float* y, std::size_t items, std::size_t channels, std::size_t plane) const;
  std::size_t weight_count() const { return weight_.count(); }

 private:
  Tensor<float> weight_, bias_, mean_, var_;
};

class InstanceNorm final : public Operator<float> {
 public:
  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override;
  int InitParam(ParamMap& params) override;
  bool InPlace() const override { return true; }
};

}  // namespace qel::nn
