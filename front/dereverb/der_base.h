// The dereverberation variant interface and the two records that cross it. A variant removes the late
// reverberation of every microphone's spectrum (frame 512, hop 256, 257 bins, 16-bit scale) by predicting
// it from earlier sub-frames; it is called once per sub-frame from the engine's processing thread.
#pragma once

#include <cstdint>

namespace qel::front {

// One call's inputs and outputs. The front object owns the record and the noise array; the variant owns
// the two output arrays (allocated by Initialization, freed by UnInitialization).
struct DerByAwpe_IO {
  float* pSpecRe1 = nullptr;  // pairs 1 and 2: the sub-frame's spectra, read by no variant
  float* pSpecIm1 = nullptr;
  float* pSpecRe2 = nullptr;
  float* pSpecIm2 = nullptr;
  float* pSpecRe3 = nullptr;  // the reference microphone 0: its first 257 values
  float* pSpecIm3 = nullptr;
  float* pSpecRe4 = nullptr;  // every microphone, m at m * 257
  float* pSpecIm4 = nullptr;
  float* pNoise = nullptr;  // nMaxFilterLen noise values of the sub-frame
  float* pOutRe = nullptr;  // nChannels * 257 dereverberated values, microphone by microphone
  float* pOutIm = nullptr;
  int nLambdaRow = 0;     // error row used for the weight; the front object sets 0
  int nMaxFilterLen = 0;  // longest prediction vector, written by Initialization
};

struct DerByAwpeParsSet {
  std::int32_t nFftSize = 512;
  std::int32_t nExtraChans = 1;    // further microphones beside microphone 0 in the prediction vector
  std::int32_t nChannels = 1;      // microphones in the spectra, all dereverberated
  std::int32_t nRefTapMode = 1;    // 1: microphone 0 at every delay
  std::int32_t nChanMaskMode = 2;  // pattern of further microphones per delay
  float fForget = 0.9995f;         // held and reported; the variants use fixed rescaling factors
  std::int32_t nTapsLow = 7;       // delayed sub-frames of the low, middle and high band groups
  std::int32_t nTapsMid = 5;
  std::int32_t nTapsHigh = 4;
};

class DerBase {
 public:
  virtual ~DerBase() = default;
  virtual void Initialization(DerByAwpe_IO* io) = 0;
  virtual void UnInitialization(DerByAwpe_IO* io) = 0;
  // The variant's defaults.
  virtual void SetParamater() = 0;
  virtual void SetParamater(DerByAwpeParsSet set) = 0;
  // Loads the defaults first when no set was given.
  virtual void GetParamater(DerByAwpeParsSet* set) = 0;
  // One sub-frame of all microphones into the record's output arrays.
  virtual void UpdateDerSpeech(DerByAwpe_IO io) = 0;
  // A two-sub-frame form that nothing calls.
  virtual void UpdateDerSpeech_Banch(DerByAwpe_IO) {}
  // Noise values of the sub-frame from its first time samples: (trunc(x) mod 4) * 1000.
  virtual void Update_White_Noise_Nor(const float* time, float* noise) = 0;
};

}  // namespace qel::front
