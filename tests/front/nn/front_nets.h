// The front chain's two carried networks as the front engine runs them each 64 ms period: the partition
// network once and the echo suppression once for each of four output channels.
#pragma once

#include <vector>

#include "front/nn/carried_models.h"
#include "front/nn/runtime.h"

namespace qel::nn::testing {

struct CarriedNet {
  MemPool pool;
  MlpContext ctx{&pool, KernelMode::kNormal, 1, false};
  ParamMap params;
  std::vector<Graph> graphs;
  std::vector<std::int32_t> consumers;
  std::vector<std::int32_t> outputs;
  CarriedNet(const char* data, std::size_t size, std::size_t instances) : graphs(instances) {
    loaded = LoadNNResourceCnn(data, size, params, graphs, consumers, &ctx) == 0;
    outputs = OutputNodes(consumers, graphs[0]);
  }
  bool loaded = false;
};

struct FrontNets {
  CarriedNet pt{reinterpret_cast<const char*>(mlp_pt6_resource), mlp_pt6_resource_size, 1};
  CarriedNet aes{reinterpret_cast<const char*>(mlp_aes_resource), mlp_aes_resource_size, 4};
  std::vector<float> pt_in = std::vector<float>(2 * 768, 0.25f), aes_in = std::vector<float>(2 * 256, -0.5f);
  std::vector<float> pt_out = std::vector<float>(7 * 128), aes_out = std::vector<float>(4 * 256);
  std::vector<Tensor<float>> pt_inputs, aes_inputs, pt_outputs;
  std::vector<std::vector<Tensor<float>>> aes_outputs;

  FrontNets() {
    pt_inputs = {Tensor<float>(pt_in.data(), Shape{1, 768, 1, 1}),
                 Tensor<float>(pt_in.data() + 768, Shape{1, 768, 1, 1})};
    aes_inputs = {Tensor<float>(aes_in.data(), Shape{1, 1, 256, 1}),
                  Tensor<float>(aes_in.data() + 256, Shape{1, 1, 256, 1})};
    for (int i = 0; i < 7; ++i) pt_outputs.emplace_back(pt_out.data() + 128 * i, Shape{2, 64});
    for (int i = 0; i < 4; ++i) aes_outputs.push_back({Tensor<float>(aes_out.data() + 256 * i, {2, 128})});
  }
  // One 64 ms period of the front chain: the partition network once, the echo suppression per channel.
  bool Period() {
    bool ok = Exec(pt.graphs[0], pt_inputs, pt_outputs, pt.consumers, pt.outputs, &pt.pool) == 0;
    for (int i = 0; i < 4; ++i) {
      ok = ok && Exec(aes.graphs[i], aes_inputs, aes_outputs[i], aes.consumers, aes.outputs, &aes.pool) == 0;
    }
    return ok;
  }
};

}  // namespace qel::nn::testing
