// The front engine's network inputs, as the engine itself computes them, for the front-end trainers
// (loaded with ctypes). A handle is one engine with the carried models loaded; each call of
// qel_front_features runs whole periods (1024 frames of six microphones and two references, interleaved)
// and copies, per period, the partition network's two halves of 768 inputs and the echo-suppression
// network's two halves of 256 inputs of the last output channel (the chief beam when one is configured),
// and one output channel's samples (the last unless another is selected).
// With the carried placeholders loaded the stored inputs are the raw features ("mean" 0, "std" 1).
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "front/beam_choice.h"
#include "front/dsp/band_filter_bank.h"
#include "front/kob_engine.h"
#include "front/nn/carried_models.h"

namespace {

constexpr int kChannels = 8;
constexpr int kBlock = 512;
constexpr int kPeriod = 2 * kBlock;

struct Harness {
  qel::front::KOBEngine_6Mic engine;
  int channel = -1;  // output channel copied out, -1 for the last
};

}  // namespace

extern "C" {

// An engine from INI text with the carried models loaded, or null when either step fails.
void* qel_front_features_open(const char* ini) {
  auto h = std::make_unique<Harness>();
  if (h->engine.EngineInit(ini) != 0) return nullptr;
  if (h->engine.partition()->AddResource(reinterpret_cast<const char*>(mlp_pt6_resource),
                                         static_cast<unsigned int>(mlp_pt6_resource_size)) != 0 ||
      h->engine.aes()->AddResource(reinterpret_cast<const char*>(mlp_aes_resource),
                                   static_cast<unsigned int>(mlp_aes_resource_size)) != 0)
    return nullptr;
  return h.release();
}

void qel_front_features_close(void* handle) { delete static_cast<Harness*>(handle); }

// Runs `periods` periods of `input` (periods x 1024 frames x 8 floats on the 16-bit scale). pt receives
// periods x 2 x 768 values, aes periods x 2 x 256 (NaN for a period in which the echo-suppression network
// did not run: no reference signal), out periods x 1024 samples of the last output channel (may be null).
// Returns the number of periods run, or -1.
int qel_front_features(void* handle, const float* input, int periods, float* pt, float* aes, float* out) {
  auto* h = static_cast<Harness*>(handle);
  if (h == nullptr || input == nullptr || pt == nullptr || aes == nullptr || periods < 0) return -1;
  auto& e = h->engine;
  constexpr int kPt = qel::front::MlpPt::kFeatures, kAes = qel::front::MlpAES::kFeatures;
  // The echo network's inputs of the last output channel are marked before each period, so that a period
  // it skips is visible.
  const int last = e.aes()->channels() - 1;
  for (int p = 0; p < periods; ++p) {
    for (int half = 0; half < 2; ++half) {
      float* f = e.aes()->features(last, half);
      std::fill(f, f + kAes, std::numeric_limits<float>::quiet_NaN());
    }
    for (int b = 0; b < 2; ++b) {
      const float* block = input + (static_cast<std::ptrdiff_t>(p) * kPeriod + b * kBlock) * kChannels;
      if (e.EngineAppendAudio(block, kBlock) != 0) return -1;
      short* samples = nullptr;
      short lengths[8] = {};
      short channels = 0;
      if (e.EngineRunStep(&samples, lengths, &channels) != 0 || samples == nullptr) return -1;
      if (out != nullptr) {
        const int c = h->channel >= 0 && h->channel < channels ? h->channel : channels - 1;
        const short* last = samples + static_cast<std::ptrdiff_t>(c) * kBlock;
        float* dst = out + static_cast<std::ptrdiff_t>(p) * kPeriod + b * kBlock;
        for (int i = 0; i < kBlock; ++i) dst[i] = last[i];
      }
    }
    std::memcpy(pt + static_cast<std::ptrdiff_t>(p) * 2 * kPt, e.partition()->features(0),
                sizeof(float) * 2 * kPt);
    for (int half = 0; half < 2; ++half)
      std::memcpy(aes + (static_cast<std::ptrdiff_t>(p) * 2 + half) * kAes, e.aes()->features(last, half),
                  sizeof(float) * kAes);
  }
  return periods;
}

// Which output channel qel_front_features copies out: c, or the last one for -1. Returns 0, or -1.
int qel_front_features_select(void* handle, int channel) {
  auto* h = static_cast<Harness*>(handle);
  if (h == nullptr || channel < -1 || channel > 6) return -1;
  h->channel = channel;
  return 0;
}

// The partition network's seven outputs (7 x 128 values, half 0 first) of the latest period.
int qel_front_features_partition_output(void* handle, float* out) {
  auto* h = static_cast<Harness*>(handle);
  if (h == nullptr || out == nullptr || !h->engine.partition()->has_model()) return -1;
  for (int k = 0; k < qel::front::MlpPt::kOutputs; ++k)
    std::memcpy(out + k * 128, h->engine.partition()->output(k, 0), sizeof(float) * 128);
  return 0;
}

// What the latest period decided, as kInfo values: the six smoothed beam energies, the beam of each
// selected output channel (-1 past nOutNum), and the twelve speech flags (beam b, half h at 2 b + h) that
// the masks give.
int qel_front_features_period_info(void* handle, float* info) {
  auto* h = static_cast<Harness*>(handle);
  if (h == nullptr || info == nullptr) return -1;
  auto& e = h->engine;
  for (int b = 0; b < 6; ++b) info[b] = e.beam_energies()[b];
  for (int c = 0; c < 6; ++c)
    info[6 + c] = c < e.config.nOutNum ? static_cast<float>(e.beam_choice(c, 0)) : -1.0f;
  std::vector<float> row(513);
  for (int b = 0; b < 6; ++b) {
    for (int half = 0; half < 2; ++half) {
      bool flag = false;
      if (e.partition()->has_model()) {
        e.partition()->bank().Bark2Freq(e.partition()->output(b + 1, half), row.data());
        flag = qel::front::MaskSpeech(row.data());
      }
      info[12 + 2 * b + half] = flag ? 1.0f : 0.0f;
    }
  }
  return 0;
}

// The echo-suppression network's gains (2 x 128 values, half 0 first) of the last output channel in the
// latest period, or -1 when the network did not run in it.
int qel_front_features_aes_gains(void* handle, float* out) {
  auto* h = static_cast<Harness*>(handle);
  if (h == nullptr || out == nullptr || !h->engine.aes()->has_model()) return -1;
  const int last = h->engine.aes()->channels() - 1;
  if (std::isnan(h->engine.aes()->features(last, 0)[0])) return -1;
  for (int half = 0; half < 2; ++half)
    std::memcpy(out + half * qel::front::MlpAES::kBands, h->engine.aes()->gains(last, half),
                sizeof(float) * qel::front::MlpAES::kBands);
  return 0;
}

// The eigenvector tracker of beam b after the latest period: state[0] 1 once its weights are ready,
// state[1] its completed sweeps, state[2] and state[3] the noise and speech frames it has taken in; and,
// when weights is not null, its weights (real parts of microphones 0 .. 5, 513 bins each, then the
// imaginary parts). Returns 0, or -1 for a bad handle or beam.
int qel_front_features_gevd(void* handle, int beam, float* state, float* weights) {
  auto* h = static_cast<Harness*>(handle);
  if (h == nullptr || state == nullptr || beam < 0 || beam > 5 || !h->engine.initialised()) return -1;
  const qel::front::Gevd_V1& g = h->engine.gevd(beam);
  state[0] = g.ready() ? 1.0f : 0.0f;
  state[1] = static_cast<float>(g.sweeps());
  state[2] = static_cast<float>(g.noise_frames());
  state[3] = static_cast<float>(g.speech_frames());
  if (weights != nullptr) {
    const auto& w = g.weights();
    std::memcpy(weights, w.re.data(), sizeof(float) * w.n);
    std::memcpy(weights + w.n, w.im.data(), sizeof(float) * w.n);
  }
  return 0;
}

// The weights of fixed beam b (0 .. 5): real parts of microphones 0 .. 5, 513 bins each, then the
// imaginary parts, applied as y = sum_m conj(W_m) X_m. Returns 0, or -1 for a bad beam.
int qel_front_fixed_weights(int beam, float* weights) {
  if (weights == nullptr || beam < 0 || beam >= qel::front::kVivaraBeams) return -1;
  constexpr int kSpan = qel::front::kVivaraMics * qel::front::kVivaraBins;
  std::memcpy(weights, qel::front::WeightR_Vivara6() + beam * kSpan, sizeof(float) * kSpan);
  std::memcpy(weights + kSpan, qel::front::WeightI_Vivara6() + beam * kSpan, sizeof(float) * kSpan);
  return 0;
}

// How the networks' band values spread over the 512 bins of a half spectrum: out[j * bands + k] is the
// weight of band k in bin j (bands 64 or 128). Returns 0, or -1 for another band count.
int qel_front_band_map(int bands, float* out) {
  if (out == nullptr || (bands != 64 && bands != 128)) return -1;
  qel::front::MelFilterBank bank;
  if (bank.Initialize(16000, 512, bands) != 0) return -1;
  std::vector<float> unit(static_cast<std::size_t>(bands)), row(512);
  for (int k = 0; k < bands; ++k) {
    std::fill(unit.begin(), unit.end(), 0.0f);
    unit[static_cast<std::size_t>(k)] = 1.0f;
    bank.Bark2Freq(unit.data(), row.data());
    for (int j = 0; j < 512; ++j) out[j * bands + k] = row[static_cast<std::size_t>(j)];
  }
  return 0;
}

}  // extern "C"
