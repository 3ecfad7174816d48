/*
 * Turns spectra into normalised band features, runs them through a loaded network and hands back
 * band values or applies them as gains. Initialize sizes the shared buffers through Prepare and
 * then loads the configured model, if one is named. Trans2Feature has to fill both halves of
 * feature_ before Forward, because the input tensors point straight into that buffer; the results
 * land in output_ and are read from there. Load builds and tries a new model beside the old one
 * and swaps it in once the checks have passed.
 */
#include "front/mlp_fsmn.h"

#include <cmath>
#include <cstring>

#include "common/simd.h"
#include "front/beam/gevd.h"
#include "front/dsp/fast_math.h"

namespace qel::front {
namespace {
constexpr int kBins = 512;  // bins 0 .. 511 of a 513-bin half enter the filter banks
}  // namespace

// feature_ holds all streams of half 0, then all of half 1: three MlpAES channels of 256 features
// make 768 values per half and 1536 in all. Load takes its number of graph instances from the
// count set here, so this has to run first.
void MlpFsmn::Prepare(int graphs, int streams, int features, std::vector<int> output_sizes,
                      const nn::Shape& input_shape) {
  features_ = features;
  output_sizes_ = std::move(output_sizes);
  int total = 0;
  for (int s : output_sizes_) total += s;
  const std::size_t half = static_cast<std::size_t>(streams) * features;
  feature_.assign(2 * half, 0.0f);
  output_.assign(total, 0.0f);
  graphs_.clear();
  graphs_.resize(graphs);
  context_.pool = &pool_;
  context_.mode = nn::KernelMode::kNormal;
  context_.streams = streams;
  // These tensors point into feature_, so that vector must not be resized without rebuilding them.
  inputs_ = {nn::Tensor<float>(&feature_[0], input_shape), nn::Tensor<float>(&feature_[half], input_shape)};
  outputs_.resize(output_sizes_.size());
  for (auto* a : {&power_, &scratch_a_, &scratch_b_, &scratch_c_, &scratch_d_}) a->assign(kBins, 0.0f);
}

// Returns -1 and leaves output_ untouched when no model is loaded or the index is out of range.
int MlpFsmn::Run(int graph) {
  if (!has_model() || graph < 0 || graph >= static_cast<int>(graphs_.size())) return -1;
  return Evaluate(graphs_[graph], consumers_, output_nodes_, inputs_, output_.data());
}

// Binds the output tensors to slices of out on every call, because the trial in Load and the
// normal run write to different buffers. The slices follow one another: with sizes of 128, output
// 3 starts at 384, which is where MlpPt::output looks for it.
int MlpFsmn::Evaluate(const nn::Graph& graph, const std::vector<std::int32_t>& consumers,
                      const std::vector<std::int32_t>& output_nodes,
                      const std::vector<nn::Tensor<float>>& inputs, float* out) {
  std::size_t offset = 0;
  for (std::size_t j = 0; j < outputs_.size(); ++j) {
    outputs_[j] = nn::Tensor<float>(out + offset, nn::Shape{static_cast<std::size_t>(output_sizes_[j])});
    offset += output_sizes_[j];
  }
  const int r = nn::Exec(graph, inputs, outputs_, consumers, output_nodes, &pool_, 0);
  for (std::size_t j = 0; j < outputs_.size(); ++j)
    if (outputs_[j].count() != static_cast<std::size_t>(output_sizes_[j])) return -1;
  return r == 0 ? 0 : -1;
}

int MlpFsmn::Load(const char* data, unsigned long size, const char* path) {
  if (graphs_.empty()) return 1;  // not initialised
  nn::ParamMap params;
  // One instance more than kept: it serves the trial run below alone, so that the kept instances' memories
  // start empty.
  std::vector<nn::Graph> graphs(graphs_.size() + 1);
  std::vector<std::int32_t> consumers;
  const int r = path != nullptr ? nn::LoadNNResourceCnn(path, params, graphs, consumers, &context_)
                                : nn::LoadNNResourceCnn(data, size, params, graphs, consumers, &context_);
  if (r != 0) return 1;
  // Refusals after a successful read go through here, so the rejected parameters and graphs are
  // unloaded and the model in use stays.
  auto refuse = [&] {
    nn::UnloadNNResourceCnn(params, graphs);
    return 1;
  };
  const nn::Tensor<float>* mean = params.Find("mean");
  const nn::Tensor<float>* sd = params.Find("std");
  const auto want = static_cast<std::size_t>(features_);
  // Normalise reads these tables as floats, one entry per feature, so int8 data or another length
  // is refused.
  if (mean == nullptr || sd == nullptr || mean->int8 || sd->int8 || mean->count() != want ||
      sd->count() != want)
    return refuse();
  std::vector<std::int32_t> outputs = nn::OutputNodes(consumers, graphs[0]);
  if (outputs.size() != output_sizes_.size()) return refuse();
  // The trial on zero features checks the output sizes before the model replaces the one in use.
  std::vector<float> zeros(feature_.size(), 0.0f), trial_out(output_.size());
  const std::vector<nn::Tensor<float>> trial_in = {
      nn::Tensor<float>(zeros.data(), inputs_[0].shape),
      nn::Tensor<float>(zeros.data() + zeros.size() / 2, inputs_[1].shape)};
  if (Evaluate(graphs.back(), consumers, outputs, trial_in, trial_out.data()) != 0) return refuse();
  graphs.back().clear();
  graphs.pop_back();
  // Has to precede the moves: it unloads the old model through params_ and graphs_, which are
  // overwritten next.
  Release();
  params_ = std::move(params);
  graphs_ = std::move(graphs);
  consumers_ = std::move(consumers);
  output_nodes_ = std::move(outputs);
  // Release cleared the table pointers; they are looked up again now that params_ holds the new
  // records.
  SetOtherParam();
  // Keeps the old model's results from being read before the next run.
  std::fill(output_.begin(), output_.end(), 0.0f);
  return 0;
}

void MlpFsmn::Release() {
  nn::UnloadNNResourceCnn(params_, graphs_);
  for (auto& g : graphs_) g.clear();
  consumers_.clear();
  // An empty list here is what makes has_model() false.
  output_nodes_.clear();
  mean_ = std_ = nullptr;
}

int MlpFsmn::LoadConfigured(const std::string& path) {
  if (path.empty()) return 0;
  if (Load(nullptr, 0, path.c_str()) != 0) return 1;
  // Set on success alone, so after a configured file fails to load a blob can still be added.
  from_file_ = true;
  return 0;
}

int MlpFsmn::AddResource(const char* data, unsigned int size) {
  if (from_file_) return 0;  // the configured model stays
  return Load(data, size, nullptr);
}

int MlpFsmn::SetOtherParam() {
  mean_ = params_.Find("mean");
  std_ = params_.Find("std");
  return 0;
}

int MlpFsmn::Reset() {
  for (auto& g : graphs_)
    for (auto& op : g)
      if (op) op->Reset();
  return 0;
}

// The "std" record is a factor, not a divisor: 5 with mean 3 and std 0.5 becomes 1. f points at
// the part being treated, while first locates that part in the tables. Without a model the values
// stay as they are.
void MlpFsmn::Normalise(float* f, int first, int count) const {
  if (mean_ == nullptr || std_ == nullptr) return;
  for (int i = 0; i < count; ++i) f[i] = (f[i] - mean_->data[first + i]) * std_->data[first + i];
}

int MlpPt::Initialize(int /*graphs*/) {
  if (bank_.Initialize(16000, kBins, kBands) != 0) return -1;
  // Comes before LoadConfigured, because Load checks a model against the sizes set here.
  Prepare(1, 1, kFeatures, std::vector<int>(kOutputs, 2 * kBands), nn::Shape{1, kFeatures, 1, 1});
  return config_ != nullptr ? LoadConfigured(config_->partition_model) : 0;
}

int MlpPt::Uninitialize() {
  Release();
  // With no graphs left, Load refuses any model until Initialize has run again.
  graphs_.clear();
  bank_.Uninitialize();
  return 0;
}

int MlpPt::Forward(int graph) { return Run(graph); }

// Within a half, features 0 to 63 belong to microphone 0, 64 to 447 to the six beams and 448 to
// 767 to the five phases.
int MlpPt::Trans2Feature(const float* mic_re, const float* mic_im, const float* beam_re, const float* beam_im,
                         int half) {
  float* f = &feature_[static_cast<std::size_t>(half) * kFeatures];
  constexpr int B = 513;
  PowerSpectrum(mic_re, mic_im, power_.data(), kBins);
  bank_.Freq2Bark(power_.data(), f);
  for (int b = 0; b < 6; ++b) {
    PowerSpectrum(beam_re + b * B, beam_im + b * B, power_.data(), kBins);
    bank_.Freq2Bark(power_.data(), f + kBands * (b + 1));
  }
  // Adding 1 makes an empty band give 0 instead of minus infinity.
  for (int i = 0; i < 7 * kBands; ++i) f[i] = std::log(f[i] + 1.0f);
  // Phase of microphone 0 against microphone m in each band, from band sums of the parts.
  float* r0 = scratch_a_.data();
  float* i0 = scratch_b_.data();
  bank_.Freq2Bark(mic_re, r0);
  bank_.Freq2Bark(mic_im, i0);
  for (int m = 1; m < 6; ++m) {
    float* rm = scratch_c_.data();
    float* im = scratch_d_.data();
    bank_.Freq2Bark(mic_re + m * B, rm);
    bank_.Freq2Bark(mic_im + m * B, im);
    float* phase = f + 7 * kBands + kBands * (m - 1);
    // The arguments are the imaginary and real parts of microphone 0 times the conjugate of
    // microphone m: band values i and 1 give about pi / 2. The tiny constant keeps the real part
    // from being zero in a silent band.
    for (int j = 0; j < kBands; ++j)
      phase[j] = atan2LUT(i0[j] * rm[j] - r0[j] * im[j], r0[j] * rm[j] + i0[j] * im[j] + 2.2204e-16f);
  }
  const int count = mean_ != nullptr ? static_cast<int>(mean_->count()) : 0;
  Normalise(f, 0, std::min(count, kFeatures));
  return 0;
}

int MlpAES::Initialize(int channels) {
  channels_ = channels == -1 ? 3 : channels;
  if (channels_ < 1) return -1;
  const int dim = config_ != nullptr ? config_->aes_freq_dim : kBins;
  const int r = bank_.Initialize(16000, dim, kBands);
  if (r != 0) return r;
  const auto rows = static_cast<std::size_t>(channels_);
  // Channels are rows of the first axis. Features are ordered by half first, gains by channel
  // first: with three channels, channel 2 of half 1 starts at 1280 in feature_ but at 640 in
  // output_.
  Prepare(1, channels_, kFeatures, {2 * kBands * channels_}, nn::Shape{rows, 1, kFeatures, 1});
  return config_ != nullptr ? LoadConfigured(config_->aes_model) : 0;
}

int MlpAES::Uninitialize() {
  Release();
  graphs_.clear();
  return bank_.Uninitialize();
}

int MlpAES::Forward(int graph) { return Run(graph); }

int MlpAES::Trans2Feature(int channel, const float* out_re, const float* out_im, const float* echo_re,
                          const float* echo_im, int half) {
  if (channel < 0 || channel >= channels_) return -1;
  float* g = features(channel, half);
  // Part 0 is the output channel and part 1 the echo estimate, which is normalised with table
  // entries 128 to 255.
  for (int part = 0; part < 2; ++part) {
    PowerSpectrum(part == 0 ? out_re : echo_re, part == 0 ? out_im : echo_im, power_.data(), kBins);
    float* bands = g + part * kBands;
    bank_.Freq2Bark(power_.data(), bands);
    for (int i = 0; i < kBands; ++i) bands[i] = Keloln(bands[i] + 1.0f);
    Normalise(bands, part * kBands, kBands);
  }
  return 0;
}

// Scaling the real and imaginary parts by the same gain changes the magnitude and keeps the phase.
// Bin 512 is left as it was.
int MlpAES::GetOutPut(int channel, float* re, float* im, int stride) {
  using namespace qel::simd;
  if (channel < 0 || channel >= channels_) return -1;
  float* gain = scratch_a_.data();
  for (int h = 0; h < 2; ++h) {
    bank_.Bark2Freq(gains(channel, h), gain);
    float* r = re + static_cast<std::ptrdiff_t>(h) * stride;
    float* i = im + static_cast<std::ptrdiff_t>(h) * stride;
    for (int k = 0; k < kBins; k += kFloatLanes) {
      // Load needs its simd:: prefix here, since the plain name would find the member
      // MlpFsmn::Load.
      const F32 g = simd::Load(gain + k);
      Store(r + k, Mul(simd::Load(r + k), g));
      Store(i + k, Mul(simd::Load(i + k), g));
    }
  }
  return 0;
}

}  // namespace qel::front
