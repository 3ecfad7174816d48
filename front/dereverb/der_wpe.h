// Online weighted-prediction-error dereverberation, the core of the three variants. For every bin, the
// late reverberation of each microphone is predicted from a few earlier sub-frames of some microphones and
// subtracted; the prediction coefficients adapt by recursive least squares.
//  - bins 0-255 (or 1-256) fall into three band groups with their own number of delayed sub-frames;
//  - each prediction vector holds a chosen list of (sub-frame, microphone) positions;
//  - the inverse correlation P is stored as a set of upper-triangle entries: 2 x 2 blocks along the
//    diagonal or the whole matrix, and is updated every fourth sub-frame (rescaled every twentieth);
//  - a bin whose statistics leave their range, or turn out not finite, starts again from P = delta I, G = 0.
// All per-bin loops run over eight adjacent bins (every group is a multiple of eight bins wide).
#pragma once

#include <vector>

#include "common/simd.h"
#include "front/beam/vad_by_omlsa.h"
#include "front/dereverb/der_base.h"
#include "front/dereverb/der_config.h"

namespace qel::front {

class DerWpe : public DerBase {
 public:
  void Initialization(DerByAwpe_IO* io) override;
  void UnInitialization(DerByAwpe_IO* io) override;
  void SetParamater(DerByAwpeParsSet set) override;
  void GetParamater(DerByAwpeParsSet* set) override;
  void UpdateDerSpeech(DerByAwpe_IO io) override;
  void Update_White_Noise_Nor(const float* time, float* noise) override;
  using DerBase::SetParamater;

  // Read-outs for tests and dumps.
  int sub_frames() const { return counter_; }
  int max_filter_len() const { return max_len_; }
  int positions(int group) const { return static_cast<int>(groups_[group].index.size()); }

 protected:
  // What a variant fixes.
  struct Traits {
    int first_bin = 0;              // 0: bins 0-255, 1: bins 1-256
    float delta = 0.0f;             // diagonal of a fresh P
    float rescale = 1.0f;           // factor of every twentieth update
    bool noise_weight = false;      // weight floor 10000 with the noise term (else 99856)
    bool full_matrix = false;       // whole P per bin (else 2 x 2 blocks)
    bool check_after_gain = false;  // divergence test also right after the gain numerator
  };
  // One band group's positions: row offsets into a delay line written `stride` rows per sub-frame.
  struct Layout {
    int rows = 0, stride = 0;
    std::vector<int> index;  // delay-line offset of each position
  };
  // Set up by the variant's Initialization before it calls Build.
  virtual Traits GetTraits() const = 0;
  void Build(const Layout layouts[3], const std::vector<int>& further, DerByAwpe_IO* io);
  // Positions of CalcRefLocation: taps sub-frames, microphone 0 at every delay, and the further
  // microphones in `columns` except the one in column (h mod 3) + 1 at delay h.
  static Layout CalcRefLocation(int taps, int columns, bool round_even);

  DerByAwpeParsSet pars_;
  bool have_pars_ = false;
  int bins_ = 257;
  const DER_Config* config_ = nullptr;

 private:
  struct Group {
    int first_bin = 0, bins = 0, rows = 0, stride = 0, head = 0;
    std::vector<int> index;
    std::vector<int> entry_r, entry_s;      // stored entries of P, s >= r
    std::vector<std::uint8_t> entry_first;  // per entry: 1 if it adds first to row r of u, 2 to row s
    std::vector<float> delay_re, delay_im, x_re, x_im, xt_re, u_re, u_im, p_re, p_im, g_re, g_im;
    std::vector<float> s0_re, s0_im, lambda, q, inv_den, inv_sqrt, gmax;
    std::vector<std::uint8_t> reset;  // bins to reset in the divergence test
  };
  void ResetBins(Group& g);
  void GroupPredict(Group& g, const float* re, const float* im, const float* noise, float rho, float* out_re,
                    float* out_im);
  void Regressors(Group& g, const float* re, const float* im, const float* noise);
  void PredictionError(const Group& g, const float* re, const float* im, int m, int k, simd::F32x8& sr,
                       simd::F32x8& si);
  void Weights(Group& g, const float* re, const float* im);
  void Denominators(Group& g);
  void CoefficientsAndOutput(Group& g, const float* re, const float* im, float rho, float* out_re,
                             float* out_im);
  void GainNumerator(Group& g);
  void UpdateInverse(Group& g, bool rescale);
  bool MarkDivergent(Group& g);

  Traits traits_;
  Group groups_[3];
  std::vector<int> further_;
  std::vector<float> out_re_, out_im_;
  VadByOmlsa vad_;
  int counter_ = 0, max_len_ = 0, channels_ = 1;
};

}  // namespace qel::front
