// The front engine's configuration: every key the engine reads, with its default, grouped by INI section,
// and the records handed to the processing blocks (which keep pointers to them).
#pragma once

#include <cstdint>
#include <string>

#include "front/dereverb/der_config.h"
#include "front/echo/aec_config.h"

namespace qel::front {

struct AGC_Config {
  bool agc_on = false;  // gain control of the output channels
  bool agc_debug = false;
  bool agc_delay_on = true;
};

// Section "MLP". Only the switches, the dump switch, the band count and the model paths are read by the
// engine; the other keys are accepted and ignored.
struct MLP_Config {
  bool aes_on = true;               // echo-suppression network
  bool partition_delay_on = true;   // spectra of a period meet the masks of the next one
  bool aes_debug = false;           // dumps "aes_wk" and "aes_pre"
  std::int32_t aes_freq_dim = 256;  // forced to 512: the echo-suppression filter bank's bins
  std::string aes_model;            // model file; empty: the model comes through KOBAddResource
  std::string partition_model;      // likewise for the partition network
};

// Section "KOB" and the records of the other sections.
struct KOBConfig {
  std::int32_t nMicNum = 2;      // forced to 6
  std::int32_t nRefNum = 2;      // loudspeaker reference channels in the input, 0 or more
  std::int32_t nOutNum = 3;      // selected beam outputs, 0 .. 6; the engine returns nOutNum + 1 channels
  std::int32_t nChiefBeam = -1;  // -1 none, else the beam 0 .. 5 copied to the last channel
  float nMicDist = 0.035f;       // radius of the ring in metres
  std::int32_t nDerType = 1;     // dereverberation variant 1 .. 3
  std::int32_t n6mic_flag = 0;   // input frame layout (see EngineAppendAudio)
  bool kob_debug = false;        // dumps of the fixed and eigenvector beams

  AEC_Config aec;
  DER_Config der;
  MLP_Config mlp;
  DELAY_Config delay;
  AGC_Config agc;

  // Reads every section from INI text or the path of an INI file; absent keys keep their values. True
  // when the source opened at least one of the sections read.
  bool Read(const char* source);
  // Why the configuration cannot run, or null when it can.
  const char* Problem() const;
};

}  // namespace qel::front
