// The front chain's two carried networks as the front engine runs them each 64 ms period: the partition
// network once and the echo suppression once for four output channels together (four streams).
#pragma once

#include <vector>

#include "front/nn/carried_models.h"
#include "front/nn/runtime.h"

namespace qel::nn::testing {

struct CarriedNet {
  MemPool pool;
  MlpContext ctx;
  ParamMap params;
  std::vector<Graph> graphs;
  std::vector<std::int32_t> consumers;
  std::vector<std::int32_t> outputs;
  CarriedNet(const char* data, std::size_t size, std::int32_t streams)
      : ctx{&pool, KernelMode::kNormal, streams, false}, graphs(1) {
    loaded = LoadNNResourceCnn(data, size, params, graphs, consumers, &ctx) == 0;
    outputs = OutputNodes(consumers, graphs[0]);
  }
  bool loaded = false;
};

struct FrontNets {
  CarriedNet pt{reinterpret_cast<const char*>(mlp_pt6_resource), mlp_pt6_resource_size, 1};
  CarriedNet aes{reinterpret_cast<const char*>(mlp_aes_resource), mlp_aes_resource_size, 4};
  std::vector<float> pt_in = std::vector<float>(2 * 768, 0.25f),
                     aes_in = std::vector<float>(2 * 4 * 256, -0.5f);
  std::vector<float> pt_out = std::vector<float>(7 * 128), aes_out = std::vector<float>(4 * 256);
  std::vector<Tensor<float>> pt_inputs, aes_inputs, pt_outputs, aes_outputs;

  FrontNets() {
    pt_inputs = {Tensor<float>(pt_in.data(), Shape{1, 768, 1, 1}),
                 Tensor<float>(pt_in.data() + 768, Shape{1, 768, 1, 1})};
    aes_inputs = {Tensor<float>(aes_in.data(), Shape{4, 1, 256, 1}),
                  Tensor<float>(aes_in.data() + 4 * 256, Shape{4, 1, 256, 1})};
    for (int i = 0; i < 7; ++i) pt_outputs.emplace_back(pt_out.data() + 128 * i, Shape{2, 64});
    aes_outputs = {Tensor<float>(aes_out.data(), Shape{4, 256})};
  }
  // One 64 ms period of the front chain: the partition network once, the echo suppression of four channels.
  bool Period() {
    return Exec(pt.graphs[0], pt_inputs, pt_outputs, pt.consumers, pt.outputs, &pt.pool) == 0 &&
           Exec(aes.graphs[0], aes_inputs, aes_outputs, aes.consumers, aes.outputs, &aes.pool) == 0;
  }
};

}  // namespace qel::nn::testing
