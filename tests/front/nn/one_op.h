// Runs small graphs built by a test: inputs, records and a list of operator nodes.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "front/nn/runtime.h"
#include "tests/front/nn/blob_builder.h"

namespace qel::nn::testing {

// A graph of `inputs` placeholders followed by the given nodes (JSON objects, comma-separated).
inline std::string GraphJson(int inputs, const std::string& nodes) {
  std::string json = R"({"nodes":[)";
  for (int i = 0; i < inputs; ++i)
    json += R"({"op":"null","name":"in)" + std::to_string(i) + R"(","inputs":[]},)";
  return json + nodes + "]}";
}

struct SmallNet {
  MemPool pool;
  MlpContext ctx;
  ParamMap params;
  std::vector<Graph> graphs;
  std::vector<std::int32_t> consumers;
  std::vector<std::int32_t> outputs;
  int status = -1;  // of the load
  int ran = -1;     // of the last run

  SmallNet(const BlobBuilder& blob, KernelMode mode = KernelMode::kNormal, int streams = 1,
           std::size_t instances = 1)
      : ctx{&pool, mode, streams, false}, graphs(instances) {
    const std::vector<char> bytes = blob.Build();
    status = LoadNNResourceCnn(bytes.data(), bytes.size(), params, graphs, consumers, &ctx);
    if (status == 0) outputs = OutputNodes(consumers, graphs[0]);
  }

  // Runs instance `which` once; the first output's values and shape.
  std::vector<float> Run(const std::vector<std::pair<std::vector<float>, Shape>>& in, Shape* shape = nullptr,
                         std::size_t which = 0, bool expect_ok = true) {
    std::vector<Tensor<float>> inputs;
    std::vector<std::vector<float>> copies;
    inputs.reserve(in.size());
    copies.reserve(in.size());
    for (const auto& [values, s] : in) copies.push_back(values);
    for (std::size_t i = 0; i < in.size(); ++i) inputs.emplace_back(copies[i].data(), in[i].second);
    std::vector<float> out(1 << 16);
    std::vector<Tensor<float>> outs = {Tensor<float>(out.data(), {out.size()})};
    ran = Exec(graphs[which], inputs, outs, consumers, {outputs.at(0)}, &pool);
    if (expect_ok) {
      EXPECT_EQ(ran, 0);
    }
    for (std::size_t i = 0; i < in.size(); ++i)
      EXPECT_EQ(copies[i], in[i].first) << "a graph input was written";
    if (shape) *shape = outs[0].shape;
    out.resize(outs[0].count());
    return out;
  }
};

inline std::vector<float> Uniform(std::mt19937& rng, std::size_t n, float lo = -1.0f, float hi = 1.0f) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

template <typename T>
std::vector<T> Codes(std::mt19937& rng, std::size_t n, int lo = -128, int hi = 127) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(d(rng));
  return v;
}

}  // namespace qel::nn::testing
