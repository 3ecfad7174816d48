// The engine's two networks behind small wrappers: each turns spectra into normalised band features,
// runs its model through the network runtime and turns the outputs back into per-bin values.
//   MlpPt   partition network: 2 x 768 features (64 log band powers of microphone 0 and of the six fixed
//           beams, 5 x 64 band phases of microphone 0 against the others) -> 7 outputs of 2 x 64 band masks.
//   MlpAES  echo-suppression network: 2 x 256 features (128 log band powers of an output channel and of
//           the echo estimate) -> 2 x 128 band gains per output channel. Every channel has its own network
//           memory: the channels are the independent streams of one graph instance, run together, so that
//           each layer's weights are read once for all of them.
// A wrapper holds one model: from the configured file when one is named (it wins over any blob), else
// from the blob given to AddResource (a later blob replaces an earlier one). A model that does not load,
// or lacks "mean" and "std" of the feature count, or whose outputs are not the expected ones, is refused
// and the wrapper keeps what it had. Spectra are 1024-point halves (513 bins), 16-bit scale.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "front/dsp/band_filter_bank.h"
#include "front/kob_config.h"
#include "front/nn/runtime.h"

namespace qel::front {

class MlpFsmn {
 public:
  explicit MlpFsmn(const MLP_Config* config) : config_(config) {}
  virtual ~MlpFsmn() = default;
  MlpFsmn(const MlpFsmn&) = delete;
  MlpFsmn& operator=(const MlpFsmn&) = delete;

  virtual int Initialize(int graphs) = 0;
  virtual int Uninitialize() = 0;
  virtual int Forward(int graph) = 0;
  virtual int SetEchoFlag(bool) { return 0; }
  virtual int Reset();
  virtual int SetOtherParam();
  // Loads a model blob (runtime format); 0 on success or when a configured model file is in use.
  virtual int AddResource(const char* data, unsigned int size);

  bool has_model() const { return !output_nodes_.empty(); }
  std::size_t graph_count() const { return graphs_.size(); }

 protected:
  // Sizes the shared state: graph instances, streams, features per half and stream, values per output node
  // (all streams), and the shape in which each half's features enter the network.
  void Prepare(int graphs, int streams, int features, std::vector<int> output_sizes,
               const nn::Shape& input_shape);
  // Loads the model file the configuration names, if any; it then stays for the wrapper's life.
  int LoadConfigured(const std::string& path);
  // Loads from a blob or a file; on success keeps it and checks the records and outputs.
  int Load(const char* data, unsigned long size, const char* path);
  int Run(int graph);
  // Runs one instance on the given inputs into out (the layout of the output buffer); -1 when the run fails
  // or an output has the wrong size.
  int Evaluate(const nn::Graph& graph, const std::vector<std::int32_t>& consumers,
               const std::vector<std::int32_t>& output_nodes, const std::vector<nn::Tensor<float>>& inputs,
               float* out);
  void Release();
  // (x - mean[i]) * std[i] for the features of one half.
  void Normalise(float* f, int first, int count) const;

  const MLP_Config* config_;
  bool from_file_ = false;
  int features_ = 0;               // per half and stream
  std::vector<int> output_sizes_;  // values per output node
  std::vector<float> feature_, output_;
  const nn::Tensor<float>* mean_ = nullptr;
  const nn::Tensor<float>* std_ = nullptr;
  nn::ParamMap params_;
  std::vector<nn::Graph> graphs_;
  std::vector<std::int32_t> consumers_, output_nodes_;
  nn::MemPool pool_;
  nn::MlpContext context_;
  std::vector<nn::Tensor<float>> inputs_, outputs_;
  std::vector<float> power_, scratch_a_, scratch_b_, scratch_c_, scratch_d_;
  MelFilterBank bank_;
};

class MlpPt : public MlpFsmn {
 public:
  static constexpr int kBands = 64;
  static constexpr int kFeatures = 768;
  static constexpr int kOutputs = 7;

  explicit MlpPt(const MLP_Config* config) : MlpFsmn(config) {}
  int Initialize(int graphs) override;
  int Uninitialize() override;
  // Features of half h from the six microphones' and six fixed beams' spectra (513 bins each).
  int Trans2Feature(const float* mic_re, const float* mic_im, const float* beam_re, const float* beam_im,
                    int half);
  int Forward(int graph) override;
  int GetOutPut(float*, float*, int) { return -1; }  // the engine reads output() instead

  // Output k of half h: 64 band values, valid after Forward.
  const float* output(int k, int half) const {
    return &output_[static_cast<std::size_t>(k) * 128 + half * 64];
  }
  const float* features(int half) const { return &feature_[static_cast<std::size_t>(half) * kFeatures]; }
  const MelFilterBank& bank() const { return bank_; }
};

class MlpAES : public MlpFsmn {
 public:
  static constexpr int kBands = 128;
  static constexpr int kFeatures = 256;

  explicit MlpAES(const MLP_Config* config) : MlpFsmn(config) {}
  // Sets up `channels` output channels (3 for -1).
  int Initialize(int channels) override;
  int Uninitialize() override;
  // Features of half h of output channel c and of the echo estimate.
  int Trans2Feature(int channel, const float* out_re, const float* out_im, const float* echo_re,
                    const float* echo_im, int half);
  // Runs the network once for every channel (graph instance 0 is the only one); each channel's gains
  // depend on its own features and memory alone.
  int Forward(int graph) override;
  // Multiplies bins 0 .. 511 of both halves (the second at +stride) by channel c's band gains mapped to bins.
  int GetOutPut(int channel, float* re, float* im, int stride);

  int channels() const { return channels_; }
  const float* gains(int channel, int half) const {
    return &output_[static_cast<std::size_t>(2 * channel + half) * kBands];
  }
  const float* features(int channel, int half) const {
    return &feature_[static_cast<std::size_t>(half * channels_ + channel) * kFeatures];
  }
  float* features(int channel, int half) {
    return &feature_[static_cast<std::size_t>(half * channels_ + channel) * kFeatures];
  }

 private:
  int channels_ = 0;
};

}  // namespace qel::front
