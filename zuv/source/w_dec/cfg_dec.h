// The decoder's parameter table: section "dec" of the engine configuration file. One process-wide table
// holds the defaults of every decoder instance; each instance works on its own copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zuv/include/util/param_table.h"

namespace ZUV {

// Typed view of the table's fields (keys and defaults in zuv/include/util/param_keys.h), read by the
// decoders on every frame; the texts, the file reading and the dump go through the shared parameter table.
struct CFG_DEC {
  CFG_DEC();

  std::int32_t normal_none;
  std::int32_t nCmThreshold;  // confidence threshold of a line without its own
  std::int32_t nLMPenalty;    // per-frame penalty of the filler loop; -1: the filler net's weight
  bool bWarmup;
  bool bFillerDec;  // filler only: no keyword search, the filler keeps its best-state list
  bool bRegularCM;
  bool bOpenAnalysis;
  float nLogCM;  // share of the threshold that a log-audio segment needs
  std::int32_t nLogContinueResetFrame;
  std::int32_t nPreWakeupThresh;
  std::int32_t nPreWakeupAdvanceScale;
  std::int32_t nContinueFrame;
  std::int32_t nMaxDelayFrame;
  std::int32_t nMinDelayFrame;
  std::int32_t nDelayFrame;
  std::int32_t nMinIntervalFrame;
  std::int32_t nMaxIntervalFrame;
  std::int32_t nLThreshContinueFrame;
  std::int32_t speech_door;
  std::int32_t reset_frame_num;  // frames after which the searches restart
  bool bDumpDecStateMeanMaxScore;
  std::int32_t decConfidenceType;
  std::int32_t BeamThreshold;
  std::int32_t HistogramThreshold;
  float keyword_weight;
  std::int32_t nPredictScoreDelta;
  std::string filler_decoder_type;
  std::int32_t nDecModeType;  // 1: forced alignment
  std::int32_t normal_count;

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

// The layout of the decoder's table: its 29 fields, then the instance-only keys.
const spZuv::ParamLayout& DecParamLayout();

// Index of a name among the table's 29 keys, or nothing.
std::optional<int> DecParamIndex(std::string_view name);

}  // namespace ZUV
