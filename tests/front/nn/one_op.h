// Runs small graphs built by a test: inputs, records and a list of operator nodes.
#pragma once

#include <gtest/gtest.h>

#include <limits>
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

// Scales {x, w, o, z} of an 8-bit layer that requantises by right shifts (the 8-bit convolution, the fully
// connected layer in kernel mode 1), none of which a right shift of its 32-bit sums can serve.
struct ShiftScales {
  float x, w, o, z;
  const char* why;
};
inline std::vector<ShiftScales> DamagedShiftScales() {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  return {
      {16, 64, -8, -32, "negative o and z: z / xw < 0"},
      {-16, -64, 8, 32, "negative x and w: xw > 0 but both codes flip"},
      {-16, 64, -8, 32, "negative x and o: z lowered to xw < 0"},
      {16, -64, 8, -32, "negative w and z"},
      {16, 64, 8, -32, "negative z alone"},
      {16, 64, 0, 32, "zero o: the output times 1 / 0"},
      {16, 64, 8, 0, "zero z: o / z infinite"},
      {0, 64, 8, 32, "zero x: z lowered to 0, 0 / 0"},
      {16, 64, 64, 32, "o / z = 2: a left shift by one"},
      {16, 64, 8, 1e-9f, "o / z of 2^32 and more: a left shift by 32"},
      {1e-30f, 1e-30f, 8, 32, "xw underflows to 0"},
      {1e30f, 1e30f, 8, 32, "xw overflows to infinity"},
      {inf, 64, 8, 32, "infinite x"},
      {16, 64, nan, 32, "NaN o"},
      {16, 64, 8, nan, "NaN z"},
  };
}

}  // namespace qel::nn::testing
