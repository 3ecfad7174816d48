// Element-wise, normalisation and shape operators, and the executor's handling of shared buffers.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/front/nn/one_op.h"

namespace qel::nn {
namespace {

using testing::BlobBuilder;
using testing::GraphJson;
using testing::SmallNet;
using testing::Uniform;

// Loads the records into a net with one instance, runs it once on a single input and returns the
// first output. The net dies on return, so no operator state carries over between calls; cases
// that depend on earlier runs keep their own SmallNet. After a failed load the output list stays
// empty and outputs.at(0) in Run throws.
std::vector<float> RunOne(BlobBuilder&& records, const std::vector<float>& x, const Shape& shape,
                          Shape* out_shape = nullptr) {
  SmallNet net(records);
  EXPECT_EQ(net.status, 0);
  return net.Run({{x, shape}}, out_shape);
}

TEST(Activations, ClampRectifySlopeAndSquash) {
  const std::vector<float> x = {-3.0f, -2.0f, -0.5f, 0.0f, 0.5f, 2.0f, 9.0f};
  struct Case {
    const char* node;
    float (*want)(float);
  };
  // Pairs each node with a scalar reference applied to every input value. The inputs pass both
  // ends of the clip: -3 must give 0 and 9 must give 7.9375.
  const Case cases[] = {
      {R"({"op":"Clip","name":"clip","attrs":{"min":0,"max":7.9375},"inputs":[0]})",
       [](float v) { return std::min(std::max(v, 0.0f), 7.9375f); }},
      {R"({"op":"Relu","name":"relu","inputs":[0]})", [](float v) { return std::max(v, 0.0f); }},
      {R"({"op":"LeakyRelu","name":"lr","attrs":{"scale":0.1},"inputs":[0]})",
       [](float v) { return v < 0 ? 0.1f * v : v; }},
      {R"({"op":"Sigmoid","name":"s","inputs":[0]})", [](float v) { return 1.0f / (std::exp(-v) + 1.0f); }},
  };
  for (const Case& c : cases) {
    const auto y = RunOne(BlobBuilder(GraphJson(1, c.node)), x, {1, 7, 1, 1});
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_FLOAT_EQ(y[i], c.want(x[i])) << c.node << " " << x[i];
  }
  // With is_fix the result tops out at 255 / 256: an input of 100, for which the float formula
  // rounds to 1, gives 255 / 256, while 0 still gives 0.5, which is 128 / 256.
  BlobBuilder fixed(GraphJson(1, R"({"op":"Sigmoid","name":"s","attrs":{"is_fix":true},"inputs":[0]})"));
  fixed.Scalar("s.scale_x", 16).Scalar("s.scale_z", 256);
  EXPECT_EQ(RunOne(std::move(fixed), {100.0f, 0.0f}, {1, 2, 1, 1}), (std::vector<float>{255.0f / 256, 0.5f}));
  // The slope has no default: without the scale attribute the load itself fails.
  SmallNet missing(BlobBuilder(GraphJson(1, R"({"op":"LeakyRelu","name":"lr","inputs":[0]})")));
  EXPECT_EQ(missing.status, -1);
}

TEST(BatchNorm, FoldsOnceAndScalesPerChannelOrPerElement) {
  BlobBuilder b(GraphJson(1, R"({"op":"BatchNorm","name":"bn","inputs":[0]})"));
  // Loading folds the running statistics into weight and bias. Channel 0 becomes 2 / sqrt(0.24999
  // + 0.00001) = 4 and 1 - 3 * 4 = -11; channel 1 becomes 1 and 0.
  b.Record<float>("bn.weight", {2}, {2, 1}).Record<float>("bn.bias", {2}, {1, 0});
  b.Record<float>("bn.running_mean", {2}, {3, 0}).Record<float>("bn.running_var", {2}, {0.24999f, 0.99999f});
  // Both instances share one ParamMap, so the fold must happen once for the two of them; a second
  // pass would divide 4 by 0.5 again and leave 8.
  SmallNet net(b, KernelMode::kNormal, 1, 2);
  ASSERT_EQ(net.status, 0);
  const Tensor<float>* w = net.params.Find("bn.weight");
  EXPECT_FLOAT_EQ(w->data[0], 4.0f);
  EXPECT_FLOAT_EQ(net.params.Find("bn.bias")->data[0], -11.0f);
  EXPECT_TRUE(w->folded);
  // Per channel over planes of 3; the second instance sees the same folded values.
  const std::vector<float> x = {1, 2, 3, 4, 5, 6};
  const auto y = net.Run({{x, {1, 2, 3, 1}}}, nullptr, 1);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(y[i], 4.0f * x[i] - 11.0f);
  for (int i = 3; i < 6; ++i) EXPECT_FLOAT_EQ(y[i], x[i]);
  BlobBuilder e(GraphJson(1, R"({"op":"BatchNorm","name":"bn","inputs":[0]})"));
  // Four weights against two channels of two values: here every element has its own weight and
  // bias, the last giving 1 * 4 + 1 = 5. There are no running statistics, so the weights apply as
  // given.
  e.Record<float>("bn.weight", {4}, {1, 2, 3, 4}).Record<float>("bn.bias", {4}, {0, 0, 0, 1});
  EXPECT_EQ(RunOne(std::move(e), {1, 1, 1, 1}, {1, 2, 2, 1}), (std::vector<float>{1, 2, 3, 5}));
}

TEST(InstanceNorm, EachPlaneToZeroMeanUnitVariance) {
  std::mt19937 rng(1);
  const auto x = Uniform(rng, 2 * 5 * 3, -4, 4);
  const auto y =
      RunOne(BlobBuilder(GraphJson(1, R"({"op":"InstanceNorm","name":"in","inputs":[0]})")), x, {1, 2, 5, 3});
  for (int p = 0; p < 2; ++p) {
    // The variance divides by 15, the size of a plane, not by 14, and 1e-5 is added under the
    // root, which also keeps a constant plane from dividing by zero.
    double m = 0, v = 0;
    for (int i = 0; i < 15; ++i) m += x[p * 15 + i] / 15.0;
    for (int i = 0; i < 15; ++i) v += (x[p * 15 + i] - m) * (x[p * 15 + i] - m) / 15.0;
    for (int i = 0; i < 15; ++i) EXPECT_NEAR(y[p * 15 + i], (x[p * 15 + i] - m) / std::sqrt(v + 1e-5), 1e-4);
  }
}

TEST(Add, TransposesAWhenItIsAMatrixAndAddsTables) {
  // A is 1 x 4 x 3 x 1: its 12 values are read as 4 rows of 3, transposed.
  std::vector<float> a(12), b(12, 100.0f);
  for (int i = 0; i < 12; ++i) a[i] = float(i);
  SmallNet net(BlobBuilder(GraphJson(2, R"({"op":"Add","name":"add","inputs":[0,1]})")));
  ASSERT_EQ(net.status, 0);
  const auto y = net.Run({{a, {1, 4, 3, 1}}, {b, {1, 12, 1, 1}}});
  for (int r = 0; r < 3; ++r) {
    // The output is 3 rows of 4. y[1] takes a[3] and must be 103; without the transpose it would
    // be 101.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(y[r * 4 + c], 100.0f + a[c * 3 + r]);
  }
  // Either a bias_fixed of "0" or a set flag selects table t0, which adds 1; with neither, t1 adds
  // 2.
  for (const auto& [fixed, flag, want] : {std::tuple{R"(,"bias_fixed":"0")", false, 1.0f},
                                          std::tuple{"", true, 1.0f}, std::tuple{"", false, 2.0f}}) {
    BlobBuilder t(GraphJson(
        1, std::string(R"({"op":"AddConst","name":"ac","attrs":{"bias_name_0":"t0","bias_name_1":"t1")") +
               fixed + R"(},"inputs":[0]})"));
    t.Record<float>("Other.t0", {2}, {1, 1}).Record<float>("Other.t1", {2}, {2, 2});
    SmallNet c(t);
    // The flag changes after the load and still decides the table, so the choice is made when the
    // graph runs. It is set in the operators' ctx as well as in the net's.
    c.ctx.flag = flag;
    for (auto& op : c.graphs[0]) {
      if (op) op->ctx.flag = flag;
    }
    EXPECT_EQ(c.Run({{{0, 0, 5, 5}, {2, 2, 1, 1}}}), (std::vector<float>{want, want, 5 + want, 5 + want}));
  }
}

TEST(Concat, JoinsNarrowsAndDelays) {
  SmallNet net(
      BlobBuilder(GraphJson(2, R"({"op":"Concat","name":"c","attrs":{"axis":[1]},"inputs":[0,1]})")));
  Shape shape;
  // The inputs are 3 and 2 wide. The output takes the smaller width, so 3 and 6, the last value of
  // each row of the first input, are dropped.
  const auto y = net.Run({{{1, 2, 3, 4, 5, 6}, {1, 2, 1, 3}}, {{7, 8, 9, 10}, {1, 2, 1, 2}}}, &shape);
  EXPECT_EQ(shape, (Shape{1, 4, 1, 2}));
  EXPECT_EQ(y, (std::vector<float>{1, 2, 4, 5, 7, 8, 9, 10}));
  SmallNet delayed(BlobBuilder(
      GraphJson(2, R"({"op":"Concat","name":"c","attrs":{"axis":[1],"delay":[2,0]},"inputs":[0,1]})")));
  // The first input arrives two runs late, with zeros until then: run 3 yields the 1 of run 1. The
  // second has delay 0 and passes straight through. All four runs must use the same net, which
  // holds the delayed values.
  for (int run = 1; run <= 4; ++run) {
    const auto z = delayed.Run({{{float(run)}, {1, 1, 1, 1}}, {{-float(run)}, {1, 1, 1, 1}}});
    EXPECT_EQ(z, (std::vector<float>{run > 2 ? float(run - 2) : 0.0f, -float(run)})) << run;
  }
}

TEST(ShapeOperators, PadTransposeMatrixTransRepeat) {
  SmallNet pad(
      BlobBuilder(GraphJson(1, R"({"op":"Pad","name":"p","attrs":{"pad":[0,0,2,0]},"inputs":[0]})")));
  Shape s;
  EXPECT_EQ(pad.Run({{{1, 2, 3, 4}, {1, 1, 1, 4}}}, &s),
            (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(s, (Shape{1, 1, 3, 4}));
  // The two padded rows are history, not constant zeros: the second run finds the first run's 1 2
  // 3 4 just ahead of its own row.
  EXPECT_EQ(pad.Run({{{5, 6, 7, 8}, {1, 1, 1, 4}}}),
            (std::vector<float>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  // A non-zero first pad entry is refused at load.
  SmallNet wide(
      BlobBuilder(GraphJson(1, R"({"op":"Pad","name":"p","attrs":{"pad":[1,0,2,0]},"inputs":[0]})")));
  EXPECT_EQ(wide.status, -1);

  const auto t = RunOne(BlobBuilder(GraphJson(1, R"({"op":"Transpose","name":"t","inputs":[0]})")),
                        {1, 2, 3, 4, 5, 6}, {1, 3, 1, 2}, &s);
  EXPECT_EQ(s, (Shape{1, 2, 3, 1}));
  EXPECT_EQ(t, (std::vector<float>{1, 3, 5, 2, 4, 6}));
  const auto m = RunOne(
      BlobBuilder(GraphJson(1, R"({"op":"MatrixTrans","name":"m","attrs":{"reshape":[2,3]},"inputs":[0]})")),
      {1, 2, 3, 4, 5, 6}, {1, 6, 1, 1}, &s);
  // Reads the six values as 2 rows of 3 and writes them as 3 rows of 2.
  EXPECT_EQ(m, (std::vector<float>{1, 4, 2, 5, 3, 6}));
  const auto r =
      RunOne(BlobBuilder(GraphJson(1, R"({"op":"Repeat","name":"r","attrs":{"repeat":[3]},"inputs":[0]})")),
             {1, 2}, {1, 2, 1, 1}, &s);
  EXPECT_EQ(s, (Shape{1, 6, 1, 1}));
  // The whole channel sequence repeats, rather than each channel in turn, which would give 1 1 1 2
  // 2 2.
  EXPECT_EQ(r, (std::vector<float>{1, 2, 1, 2, 1, 2}));
}

TEST(Exec, InPlaceOperatorsCopyABufferThatAnotherNodeStillReads) {
  // fc feeds both the in-place rectifier and the addition: relu(f) + f, with f intact for the addition.
  BlobBuilder b(GraphJson(1, R"({"op":"FC","name":"fc","attrs":{"group":[1]},"inputs":[0]},
                                {"op":"Relu","name":"relu","inputs":[1]},
                                {"op":"Add","name":"add","inputs":[2,1]})"));
  b.Record<float>("fc.weight", {3, 1, 1, 1}, {1, -1, 2});
  SmallNet net(b);
  ASSERT_EQ(net.status, 0);
  // fc yields 2 -2 4 and the rectifier 2 0 4. Had the rectifier overwritten fc's buffer, the
  // middle sum would be 0 instead of -2.
  EXPECT_EQ(net.Run({{{2}, {1, 1, 1, 1}}}), (std::vector<float>{4, -2, 8}));
  // Every pool block taken during the run must have been given back.
  EXPECT_TRUE(net.pool.in_use().empty());
}

}  // namespace
}  // namespace qel::nn
