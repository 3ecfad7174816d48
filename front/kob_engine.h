// The front engine behind the C interface: the abstract KOBEngine with its parameter ids and input copy,
// and the six-microphone engine KOBEngine_6Mic, whose per-block pipeline reads as the signal chain:
//   delay alignment (when delay_on) -> echo canceller -> dereverberation -> speech presence and direction
//   (per 16 ms)
//   -> 1024-point halves -> fixed beams -> partition features; every second block, the period:
//   partition masks -> eigenvector beams -> beam energies and choice -> echo suppression -> inverse
//   transform -> gain control -> 16-bit samples.
// One caller at a time; every buffer is allocated by EngineInit and nothing per block.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "front/beam/agc.h"
#include "front/beam/fix_beam.h"
#include "front/beam/gevd.h"
#include "front/beam/planar_doa.h"
#include "front/beam/vad_by_omlsa.h"
#include "front/dsp/mc_stft.h"
#include "front/echo/delay_est.h"
#include "front/echo/ux_aec.h"
#include "front/kob_config.h"
#include "front/mlp_fsmn.h"

namespace qel::front {

class UxDer;

inline constexpr char kBaseVersion[] = "kob3.0.common.1001";
inline constexpr char kVivaraVersion[] = "se_vivara.1004.3( Apr 15 2024 08:41:23 )";

class KOBEngine {
 public:
  KOBEngine();
  virtual ~KOBEngine();
  KOBEngine(const KOBEngine&) = delete;
  KOBEngine& operator=(const KOBEngine&) = delete;

  virtual int EngineInit(const char* config) = 0;
  virtual int EngineUninit() = 0;
  virtual int EngineStart() { return 0; }
  virtual int EngineRunStep(short** out, short* lengths, short* channels) = 0;
  virtual int EngineFlush(short**, short*, short*) { return -1; }
  virtual int EngineRunStep_Thread1(void*) { return -1; }
  virtual int EngineRunStep_Thread2(void*, short**, short*, short*) { return -1; }
  // Returns 0, or 2 for an unknown id or a value out of range or missing.
  virtual int EngineSetParam(unsigned int id, const void* value);
  virtual int EngineGetParam(unsigned int id, void* buffer, unsigned int length);
  // Copies one block of input words (float32 on the 16-bit scale); 2 for more than 512 frames.
  virtual int EngineAppendAudio(const void* data, short frames);

  KOBConfig config;
  // The input block as copied by EngineAppendAudio: 512 frames of microphones and of references.
  const std::vector<float>& mic_input() const { return mic_in_; }
  const std::vector<float>& ref_input() const { return ref_in_; }

 protected:
  std::string version_ = kBaseVersion;
  std::array<std::int32_t, 4> audio_format_{16000, 0, 512, 0};
  std::vector<float> mic_in_, ref_in_;  // 512 frames, interleaved
  std::int32_t chief_beam_ = -1;
  std::int32_t beam_count_ = 6;
  MC_STFT stft_;
  // Parameters that are stored and read by nothing.
  struct Stored {
    std::array<std::int32_t, 3> pre_wake{};
    bool pre_wake_present = false;
    std::array<std::int32_t, 3> id1{};
    bool id1_present = false;
    std::uint8_t id3 = 0;
    bool flag4 = false, flag5 = false;
    std::int32_t id9 = 0;
  } stored_;
};

class KOBEngine_6Mic : public KOBEngine {
 public:
  KOBEngine_6Mic();
  ~KOBEngine_6Mic() override;

  int EngineInit(const char* config) override;
  int EngineUninit() override;
  int EngineRunStep(short** out, short* lengths, short* channels) override;
  int EngineGetParam(unsigned int id, void* buffer, unsigned int length) override;

  MlpAES* aes() { return aes_.get(); }
  MlpPt* partition() { return pt_.get(); }
  bool initialised() const { return initialised_; }
  int latest_direction() const { return direction_; }
  const float* beam_energies() const { return energy_.data(); }
  // Ring entry of output channel c written `back` periods before the newest (0 = newest).
  int beam_choice(int c, int back) const;
  // The eigenvector tracker of fixed beam b (0 .. 5), for tests and measurements.
  const Gevd_V1& gevd(int b) const { return *gevd_[static_cast<std::size_t>(b)]; }

 private:
  static constexpr int kMics = 6, kBeams = 6, kBins = 257, kHalfBins = 513, kBlock = 512, kRing = 64;
  static constexpr int kHalfSpan = kMics * kHalfBins;  // one half of six channels

  struct Ring {  // two-slot ring of the partition delay
    int current = 0, previous = 0;
  };
  float* DerHalf(int slot, int half, bool imag) {
    return (imag ? der1024_im_ : der1024_re_).data() + (slot * 2 + half) * kHalfSpan;
  }
  float* EchoHalf(int slot, int half, bool imag) {
    return (imag ? echo1024_im_ : echo1024_re_).data() + (slot * 2 + half) * kHalfBins;
  }
  float* FixHalf(int slot, int half, bool imag) {
    return (imag ? fix_im_ : fix_re_).data() + (slot * 2 + half) * kHalfSpan;
  }
  void AllocateBlockBuffers(int channels, int refs);
  void InitBeams();
  void ProcessPeriod();
  void EigenvectorBeams(int slot);
  void ChooseBeams(std::array<int, 7>& chosen);
  void SuppressEcho();
  void WriteSamples(const std::array<int, 7>& chosen);

  bool initialised_ = false;
  int outputs_ = 0;  // selected outputs; nOutNum + 1 channels come back
  std::int32_t calls_ = 0;
  int direction_ = 0;

  tagDelayEstEngine delay_;
  std::unique_ptr<UxAEC> aec_;
  std::unique_ptr<UxDer> der_;
  VadByOmlsa vad_;
  FixBeam fix_;
  std::vector<AGC> agc_;
  std::vector<std::unique_ptr<Gevd_V1>> gevd_;
  PlanarArrayDoaEst doa_;
  std::unique_ptr<MlpAES> aes_;
  std::unique_ptr<MlpPt> pt_;
  Ring der_ring_, echo_ring_, fix_ring_;
  bool ref_present_ = false;

  std::vector<float> aec_re_, aec_im_, echo_re_, echo_im_;  // 2 sub-frames x 6 x 257
  std::vector<float> mask_;                                 // 14 rows of 513
  std::vector<float> der1024_re_, der1024_im_;              // 2 slots x 2 halves x 6 x 513
  std::vector<float> echo1024_re_, echo1024_im_;            // 2 slots x 2 halves x 513
  std::vector<float> fix_re_, fix_im_;                      // 2 slots x 2 halves x 6 x 513
  std::vector<float> gev_re_, gev_im_;                      // 2 halves x 6 x 513
  std::vector<float> out_re_, out_im_;                      // 2 halves x (outputs + 1) x 513
  std::vector<float> time_out_;                             // (outputs + 1) x 512
  std::vector<std::int16_t> out16_;                         // 2 halves x (outputs + 1) x 512
  std::vector<float> vad_mask_;
  std::vector<float> covariance_;  // packed covariance of one half, shared by the six trackers
  std::array<float, kBeams> energy_{};
  std::array<int, 12> speech_{};
  std::vector<std::array<std::int32_t, kRing>> rings_;
  int ring_position_ = 0;
};

}  // namespace qel::front
