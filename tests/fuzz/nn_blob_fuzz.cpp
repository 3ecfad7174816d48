// Front-engine network models: a blob (length-prefixed graph text and named parameter records, mode
// byte even) is refused or loads into four instances that then run on the inputs the engine gives; the
// older layer-record format (odd) is refused or read within bounds.
#include <cstdint>
#include <vector>

#include "front/nn/layer_records.h"
#include "front/nn/runtime.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using namespace qel::nn;

void Blob(const qel::fuzz::Bytes& bytes) {
  MemPool pool;
  MlpContext ctx{&pool, KernelMode::kNormal, 1, false};
  ParamMap params;
  std::vector<Graph> graphs(4);
  std::vector<std::int32_t> consumers;
  if (LoadNNResourceCnn(reinterpret_cast<const char*>(bytes.data()), bytes.size(), params, graphs, consumers,
                        &ctx) != 0)
    return;
  std::vector<float> a(256, 0.5f), b(256, -0.5f), y(4096);
  const std::vector<std::int32_t> outputs = OutputNodes(consumers, graphs[0]);
  for (int period = 0; period < 2; ++period) {
    std::vector<Tensor<float>> outs = {Tensor<float>(y.data(), {y.size()})};
    Exec(graphs[0], {Tensor<float>(a.data(), {1, 1, 256, 1}), Tensor<float>(b.data(), {1, 1, 256, 1})}, outs,
         consumers, outputs, &pool);
  }
  UnloadNNResourceCnn(params, graphs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [mode, payload] = qel::fuzz::Split(data, size);
  if (mode % 2 == 0) {
    Blob(payload);
  } else {
    NNResInfo info;
    LoadNNResource(payload.data(), payload.size(), &info, true);
  }
  return 0;
}
