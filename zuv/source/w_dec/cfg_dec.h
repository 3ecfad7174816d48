// The decoder's parameter table: section "dec" of the engine configuration file. One process-wide table
// holds the defaults of every decoder instance; each instance works on its own copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ZUV {

struct CFG_DEC {
  std::int32_t normal_none = 0;
  std::int32_t nCmThreshold = 425;  // confidence threshold of a line without its own
  std::int32_t nLMPenalty = -1;     // per-frame penalty of the filler loop; -1: the filler net's weight
  bool bWarmup = false;
  bool bFillerDec = false;  // filler only: no keyword search, the filler keeps its best-state list
  bool bRegularCM = false;
  bool bOpenAnalysis = false;
  float nLogCM = 0.8f;  // share of the threshold that a log-audio segment needs
  std::int32_t nLogContinueResetFrame = 50;
  std::int32_t nPreWakeupThresh = 671;
  std::int32_t nPreWakeupAdvanceScale = 2;
  std::int32_t nContinueFrame = 0;
  std::int32_t nMaxDelayFrame = 0;
  std::int32_t nMinDelayFrame = 0;
  std::int32_t nDelayFrame = 50;
  std::int32_t nMinIntervalFrame = 100;
  std::int32_t nMaxIntervalFrame = 1000;
  std::int32_t nLThreshContinueFrame = 50;
  std::int32_t speech_door = 800;
  std::int32_t reset_frame_num = 720000;  // frames after which the searches restart
  bool bDumpDecStateMeanMaxScore = false;
  std::int32_t decConfidenceType = 0;
  std::int32_t BeamThreshold = 150;
  std::int32_t HistogramThreshold = 6000;
  float keyword_weight = 2.5f;
  std::int32_t nPredictScoreDelta = 5;
  std::string filler_decoder_type = "0grame";
  std::int32_t nDecModeType = 0;  // 1: forced alignment
  std::int32_t normal_count = 0;

  static CFG_DEC& get_inst();

  // Reads section "dec" of the file (null: "./zuv_g.cfg") over the current values.
  void init(const char* path);
  // "key:value," for every entry in table order.
  std::string dump() const;
  // The value text of entries 1 to 27 into buf (with its terminator); false when refused or too small.
  bool get_para_value(const char* name, char* buf, int len) const;
  // Converts and stores one of entries 1 to 27; false (value kept) for other names or a text that does
  // not convert.
  bool set_para_value(const char* name, const char* value);
};

// Index of a name among the table's 29 keys, or nothing.
std::optional<int> DecParamIndex(std::string_view name);

}  // namespace ZUV
