// The two carried graphs end to end: against a plain evaluation, across graph instances, for allocations
// and for time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <new>
#include <random>
#include <vector>

#include "front/nn/carried_models.h"
#include "front/nn/runtime.h"
#include "tests/fixtures/alloc_counter.h"
#include "tests/front/nn/blob_builder.h"
#include "tests/front/nn/front_nets.h"
#include "tests/front/nn/naive_net.h"

namespace qel::nn {
namespace {

using testing::BlobBuilder;
using testing::FrontNets;
using testing::NaiveNet;

// One carried model: its blob, the number of values in one input of a period, and that input's
// shape. The data pointer refers to the resource array and owns nothing; each run takes two such
// inputs.
struct Model {
  const unsigned char* data;
  std::size_t size;
  std::size_t features;
  Shape input_shape;
};
const Model kAes{mlp_aes_resource, mlp_aes_resource_size, 256, {1, 1, 256, 1}};
const Model kPt{mlp_pt6_resource, mlp_pt6_resource_size, 768, {1, 768, 1, 1}};

using Net = testing::CarriedNet;

// The carried graph with seeded weights that keep most 8-bit codes off their limits.
std::vector<char> SeededBlob(const Model& m, unsigned seed) {
  std::vector<char> carried = testing::CopyBytes(m.data, m.size);
  std::uint32_t n;
  // The blob opens with the 4-byte length of its JSON, which is reused as it stands; only the
  // records after it are made anew.
  std::memcpy(&n, carried.data(), 4);
  BlobBuilder b(std::string(carried.data() + 4, n));
  // Loaded only for the names, shapes and types of the parameters; its weights go unused.
  Net shapes(reinterpret_cast<const char*>(m.data), m.size, 1);
  std::mt19937 rng(seed);
  auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
  for (const std::string& name : shapes.params.names()) {
    const Tensor<float>& t = *shapes.params.Find(name);
    std::vector<std::int32_t> dims(t.shape.begin(), t.shape.end());
    // A name without a dot is kept whole, since npos + 1 wraps to 0.
    const std::string part = name.substr(name.find('.') + 1);
    if (t.int8) {
      const std::size_t fan_in = dims[3] > 1 ? dims[3] : dims[1];
      // A sum of n random weights grows with the square root of n, so the range shrinks to match:
      // a fan-in of 256 gives codes from -4 to 4, and 768 gives -2 to 2. From 4097 up the quotient
      // truncates to 0, and max keeps the range at 1.
      const int a = std::max(1, static_cast<int>(64.0 / std::sqrt(double(fan_in))));
      std::vector<std::int8_t> w(t.count());
      for (auto& v : w) v = static_cast<std::int8_t>(std::uniform_int_distribution<int>(-a, a)(rng));
      b.Record(name, dims, w);
    } else if (part == "bias" && dims.size() == 1 && name.find("_bn") == std::string::npos) {
      // These biases are 32-bit integers. A record states its element size but not its type, and
      // the size is 4 for float as well, so nothing in the blob would reveal a wrong type here.
      std::vector<std::int32_t> codes(t.count());
      for (auto& v : codes) v = static_cast<std::int32_t>(uniform(-512, 512));
      b.Record(name, dims, codes);
    } else if (part.rfind("scale_", 0) == 0) {
      b.Scalar(name, part == "scale_w" ? 64.0f : 16.0f);
    } else {
      std::vector<float> v(t.count());
      for (auto& x : v) {
        // A variance has to stay above zero, as batch normalisation divides by its square root.
        x = part == "running_var" ? uniform(0.5f, 2.0f)
            : part == "weight"    ? uniform(0.5f, 1.5f)
                                  : uniform(-0.5f, 0.5f);
      }
      b.Record(name, dims, v);
    }
  }
  return b.Build();
}

// Draws n values evenly from -2 to 2; the caller's generator moves on, so successive calls give
// fresh features.
std::vector<float> Features(std::mt19937& rng, std::size_t n) {
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

const int kPeriods = 200;

TEST(CarriedGraphs, SeededWeightsGiveTheCodesOfAPlainEvaluation) {
  for (const Model* m : {&kAes, &kPt}) {
    const std::vector<char> blob = SeededBlob(*m, 11);
    Net net(blob.data(), blob.size(), 1);
    ASSERT_TRUE(net.loaded);
    NaiveNet naive(blob);
    // Every node is read back, so every layer's codes are compared, not only the outputs.
    std::vector<std::int32_t> nodes;
    // Nodes 0 and 1 are the two inputs, so reading starts at 2.
    for (std::size_t i = 2; i < net.graphs[0].size(); ++i) nodes.push_back(static_cast<std::int32_t>(i));
    std::vector<std::vector<float>> got(nodes.size(), std::vector<float>(4096));
    std::mt19937 rng(5);
    long limit = 0, total = 0;
    for (int period = 0; period < kPeriods; ++period) {
      auto a = Features(rng, m->features), b = Features(rng, m->features);
      // Built anew every period, because Exec puts each node's real shape into these tensors; they
      // start out as the full 4096 values of their buffer.
      std::vector<Tensor<float>> outs;
      outs.reserve(got.size());
      for (auto& g : got) outs.emplace_back(g.data(), Shape{g.size()});
      ASSERT_EQ(Exec(net.graphs[0],
                     {Tensor<float>(a.data(), m->input_shape), Tensor<float>(b.data(), m->input_shape)}, outs,
                     net.consumers, nodes, &net.pool),
                0);
      // Step runs once per period on the same inputs, which keeps its memories level with those of
      // the network.
      const auto& want = naive.Step(a, b);
      for (std::size_t j = 0; j < nodes.size(); ++j) {
        const auto& w = want[nodes[j]];
        ASSERT_EQ(outs[j].count(), w.size()) << "node " << nodes[j];
        for (std::size_t k = 0; k < w.size(); ++k) {
          ASSERT_EQ(got[j][k], w[k]) << "node " << nodes[j] << " value " << k << " period " << period;
        }
        const auto& node = *net.graphs[0][nodes[j]];
        if (node.string_attrs.at("name").find("dnn") != std::string::npos ||
            node.string_attrs.at("name").find("cross") != std::string::npos) {
          // At 16 codes per unit, 7.9375 is code 127. Codes stuck at a limit agree even when the
          // sums behind them differ, so they prove little.
          for (float v : w) limit += std::fabs(v * 16.0f) >= 127.0f;
          total += static_cast<long>(w.size());
        }
      }
    }
    EXPECT_LT(limit, total / 5) << "too many codes at their limits for a meaningful comparison";
  }
}

// Four streams through one graph, each layer's product taking all four rows at once, give each stream
// what a graph of its own gives it, memories included.
TEST(CarriedGraphs, StreamsEqualSeparateLoads) {
  constexpr int kStreams = 4;
  const std::vector<char> blob = SeededBlob(kAes, 3);
  Net shared(blob.data(), blob.size(), kStreams);
  std::vector<std::unique_ptr<Net>> apart;
  for (int i = 0; i < kStreams; ++i) apart.push_back(std::make_unique<Net>(blob.data(), blob.size(), 1));
  std::mt19937 rng(9);
  // Stream i has row i, values 256 * i to 256 * i + 255, in both inputs and in the output.
  const Shape rows{kStreams, 1, 256, 1};
  for (int period = 0; period < 50; ++period) {
    auto a = Features(rng, kStreams * 256), b = Features(rng, kStreams * 256);
    std::vector<float> y(kStreams * 256);
    std::vector<Tensor<float>> o = {Tensor<float>(y.data(), {kStreams, 256})};
    // The shared graph and the separate ones each run once a period, so their memories advance
    // together and a leak between streams would show as a difference.
    ASSERT_EQ(Exec(shared.graphs[0], {Tensor<float>(a.data(), rows), Tensor<float>(b.data(), rows)}, o,
                   shared.consumers, shared.outputs, &shared.pool),
              0);
    for (int i = 0; i < kStreams; ++i) {
      std::vector<Tensor<float>> in = {Tensor<float>(a.data() + 256 * i, kAes.input_shape),
                                       Tensor<float>(b.data() + 256 * i, kAes.input_shape)};
      std::vector<float> alone(256);
      std::vector<Tensor<float>> o1 = {Tensor<float>(alone.data(), {2, 128})};
      ASSERT_EQ(Exec(apart[i]->graphs[0], in, o1, apart[i]->consumers, apart[i]->outputs, &apart[i]->pool),
                0);
      ASSERT_EQ(std::vector<float>(y.begin() + 256 * i, y.begin() + 256 * (i + 1)), alone)
          << "stream " << i << " period " << period;
    }
  }
}

// The carried models are trained: their masks and gains follow the features, where a pass-through model
// would give sigmoid(7.9375) everywhere whatever it is fed.
TEST(CarriedGraphs, TrainedModelsAnswerTheirInputs) {
  FrontNets nets;
  std::mt19937 rng(5);
  auto spread = [](const std::vector<float>& a, const std::vector<float>& b) {
    float most = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(a[i] - b[i]));
    return most;
  };
  ASSERT_TRUE(nets.Period());
  // Copies are needed, as the next Period overwrites the outputs.
  const std::vector<float> pt_first = nets.pt_out, aes_first = nets.aes_out;
  for (int i = 0; i < 5; ++i) {
    // In place: the input tensors point into these buffers.
    const std::vector<float> pt = Features(rng, nets.pt_in.size()), aes = Features(rng, nets.aes_in.size());
    std::copy(pt.begin(), pt.end(), nets.pt_in.begin());
    std::copy(aes.begin(), aes.end(), nets.aes_in.begin());
    ASSERT_TRUE(nets.Period());
  }
  // A model that ignored its inputs would give a spread of 0 here.
  EXPECT_GT(spread(pt_first, nets.pt_out), 0.1f);
  EXPECT_GT(spread(aes_first, nets.aes_out), 0.1f);
}

TEST(CarriedGraphs, WarmNetworksAllocateNothing) {
  FrontNets nets;
  // These three periods let buffers that are made on first use come into being; only what the next
  // 20 allocate is counted.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(nets.Period());
  const long before = qel::test::Allocations();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(nets.Period());
  EXPECT_EQ(qel::test::Allocations() - before, 0);
}

}  // namespace
}  // namespace qel::nn
