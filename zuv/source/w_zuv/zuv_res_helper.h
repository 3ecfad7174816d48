// Resource data learned from enrolment audio: "ZUV_IVECTOR" (a speaker's embeddings) and "ZUV_SPEECH"
// (decoder states). The builder runs the audio through a temporary engine instance started on the
// resource being updated and its dependencies, and collects the instance's result of the type's kind.
// For voiceprints, with "wzuv_param_bUseRegisSimulation" on, a slowed and a sped-up copy of the audio
// are run as well and their embeddings appended, so that one enrolment holds three renderings.
//
// Audio is 16-bit little-endian mono at the process-wide "wzuv_param_sampleRate"; lengths are in bytes.
// The builder, its instance and its buffer live for one update, on the caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zuv/include/zuv_interface.h"

namespace ZUV {

// Tempo changes of the voiceprint copies, in percent, in the order they are run.
inline constexpr int convertSpeedArr[2] = {-50, +50};

class ZuvResHelperMgr {
 public:
  static constexpr int kBufferSize = 4096;  // all results of one update

  // result_kind: the instance result to collect ("rlt_vpr_ivec", "rlt_dec_state").
  explicit ZuvResHelperMgr(const char* result_kind);

  // Builds the resource data of `set` from `length` bytes of audio. On 0, result points at the builder's
  // buffer and result_length is the number of bytes collected; the instance is gone either way.
  int process(ZuvInterface* manager, const std::map<std::string, std::string>& params, const ZUV_RES_SET& set,
              const char* data, unsigned long length, char*& result, int& result_length,
              const ZUV_RES_SET* dependencies, int dependency_count);
  // Runs one piece of audio through the instance (sid "register_wav", start, writes, end of audio) and
  // appends its result when it fits; result_length gets the result's length. 10013 when none came.
  int processAudio(ZuvInstBase* instance, const ZUV_RES_SET& set, const char* audio, unsigned long length,
                   int& result_length, const ZUV_RES_SET* dependencies, int dependency_count);

  const char* result_kind() const { return kind_.c_str(); }

 private:
  std::string kind_;
  std::vector<char> buffer_;
  int filled_ = 0;
};

// The samples played at 100 + tempo_percent percent of their speed, pitch kept; at most twice as many
// samples as given come back.
std::vector<std::int16_t> ConvertTempo(const std::int16_t* samples, std::size_t count, int sample_rate,
                                       int tempo_percent);

// The update's data extraction: the builder of the type, run on the manager. 0 with `data` holding the
// resource data, 10006 for a type that is not built from audio, or the builder's code.
int ExtractResource(ZuvInterface* manager, const ZUV_RES_SET& set, const char* audio, unsigned long length,
                    const ZUV_RES_SET* dependencies, int dependency_count, std::vector<char>* data);

}  // namespace ZUV
