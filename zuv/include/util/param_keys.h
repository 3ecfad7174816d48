// The keys and defaults of every wake-up module's parameters, each written once. CFG_ZUV, the engine's
// master table, holds all normal keys in one list (zuv_param_str); the modules' own tables are slices of
// the same lists.
#pragma once

#include <array>
#include <cstddef>

#include "zuv/include/util/param_table.h"

namespace spZuv::keys {

template <std::size_t... N>
constexpr auto Concat(const std::array<ParamSpec, N>&... parts) {
  std::array<ParamSpec, (N + ...)> out{};
  std::size_t at = 0;
  ((std::copy(parts.begin(), parts.end(), out.begin() + at), at += N), ...);
  return out;
}
template <std::size_t N, std::size_t S>
constexpr std::array<const char*, N + S> Names(const std::array<ParamSpec, N>& fields,
                                               const std::array<const char*, S>& special) {
  std::array<const char*, N + S> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = fields[i].key;
  for (std::size_t i = 0; i < S; ++i) out[N + i] = special[i];
  return out;
}

// The engine's own keys (owner: the engine instance).
inline constexpr std::array<ParamSpec, 23> kZuvOwn = {
    IntParam("wzuv_param_normal_none", 0),
    IntParam("wzuv_param_sampleRate", 16000),
    BoolParam("wzuv_param_bDebugOn", false),
    BoolParam("wzuv_param_bVadOn", false),
    IntParam("wzuv_param_vad_flush_max_frame", 0),
    BoolParam("wzuv_param_bMd5On", false),
    BoolParam("wzuv_param_bCompare", false),
    IntParam("wzuv_param_mode", 0),
    BoolParam("wzuv_param_bUseRegisSimulation", false),
    BoolParam("wzuv_param_bUseAgc", false),
    BoolParam("wzuv_param_bDumpMlpOut", false),
    BoolParam("wzuv_param_bDumpBinMlpOut", false),
    BoolParam("wzuv_param_bDumpFtrHtkOut", false),
    IntParam("wzuv_param_mlpDim", 3004),
    IntParam("wzuv_param_nChannel", 1),
    IntParam("wzuv_param_nDecModeType", 0),
    IntParam("wzuv_param_nInputDataType", 0),
    BoolParam("wzuv_param_bUseSecondConfirm", false),
    BoolParam("wzuv_param_bResetMlpWhenWake", false),
    IntParam("wzuv_param_nSecondResetFrm", 1000),
    IntParam("wzuv_param_nMultitaskExpireLimit", 1000),
    BoolParam("wzuv_param_bUseMultitask", false),
    TextParam("wzuv_param_version", "3.17.7.0"),
};

// The acoustic-model keys (owner: the acoustic-model module).
inline constexpr std::array<ParamSpec, 8> kMlp = {
    IntParam("wmlp_param_normal_none", 0),      IntParam("wmlp_param_mlp_type", 8),
    BoolParam("wmlp_param_do_softmax", true),   IntParam("wmlp_param_nframe_stride", 1),
    IntParam("wmlp_param_nChannel", 1),         BoolParam("wmlp_param_bUseSnpe", false),
    BoolParam("wmlp_param_nSnpeDevice", false), IntParam("wmlp_param_normal_count", 0),
};
inline constexpr std::array<const char*, 3> kMlpSpecial = {"wmlp_param_special_none", "wmlp_param_sid",
                                                           "wmlp_param_special_count"};

// The feature keys, with the acoustic-model keys inside them (owner: the feature module).
inline constexpr std::array<ParamSpec, 13> kFeaOwn = {
    IntParam("wfea_param_normal_none", 0),        BoolParam("wfea_param_isFtrJump", true),
    IntParam("wfea_param_FtrJumpCnt", 2),         IntParam("wfea_param_feaType", 4),
    BoolParam("wfea_param_isPitch", false),       BoolParam("wfea_param_isPCEN", false),
    BoolParam("wfea_param_isCMNRecursion", true), BoolParam("wfea_param_isNoCMN", true),
    BoolParam("wfea_param_isLogFb", false),       BoolParam("wfea_param_isDumpFtr", false),
    IntParam("wfea_param_nChannel", 1),           BoolParam("wfea_param_bStoreHistory", false),
    IntParam("wfea_param_nInputDataType", 0),
};
inline constexpr std::array<ParamSpec, 1> kFeaCount = {IntParam("wfea_param_normal_count", 0)};
inline constexpr auto kFea = Concat(kFeaOwn, kMlp, kFeaCount);
inline constexpr std::array<const char*, 6> kFeaSpecial = {
    "wfea_param_special_none", "wfea_param_sid",           "wmlp_param_special_none",
    "wmlp_param_sid",          "wmlp_param_special_count", "wfea_param_special_count"};

// The voice-activity keys (owner: the voice-activity module).
inline constexpr std::array<ParamSpec, 8> kVad = {
    IntParam("wvad_param_normal_none", 0),
    IntParam("wvad_param_sampleRate", 16000),
    FloatParam("wvad_param_nEnergyThreshold", 22026.0),
    IntParam("wvad_param_nEndGap", 30),
    BoolParam("wvad_param_isDebugOn", false),
    BoolParam("wvad_param_isLogVadFileOut", false),
    BoolParam("wvad_param_isLogVadFileIn", false),
    IntParam("wvad_param_normal_count", 0),
};
inline constexpr std::array<const char*, 3> kVadSpecial = {"wvad_param_special_none", "wvad_param_sid",
                                                           "wvad_param_special_count"};

// The decoder keys (owner: the decoder module).
inline constexpr std::array<ParamSpec, 29> kDec = {
    IntParam("wdec_param_normal_none", 0),
    IntParam("wdec_param_nCmThreshold", 425),
    IntParam("wdec_param_nLMPenalty", -1),
    BoolParam("wdec_param_bWarmup", false),
    BoolParam("wdec_param_bFillerDec", false),
    BoolParam("wdec_param_bRegularCM", false),
    BoolParam("wdec_param_bOpenAnalysis", false),
    FloatParam("wdec_param_nLogCM", 0.8),
    IntParam("wdec_param_nLogContinueResetFrame", 50),
    IntParam("wdec_param_nPreWakeupThresh", 671),
    IntParam("wdec_param_nPreWakeupAdvanceScale", 2),
    IntParam("wdec_param_nContinueFrame", 0),
    IntParam("wdec_param_nMaxDelayFrame", 0),
    IntParam("wdec_param_nMinDelayFrame", 0),
    IntParam("wdec_param_nDelayFrame", 50),
    IntParam("wdec_param_nMinIntervalFrame", 100),
    IntParam("wdec_param_nMaxIntervalFrame", 1000),
    IntParam("wdec_param_nLThreshContinueFrame", 50),
    IntParam("wdec_param_speech_door", 800),
    IntParam("wdec_param_reset_frame_num", 720000),
    BoolParam("wdec_param_bDumpDecStateMeanMaxScore", false),
    IntParam("wdec_param_decConfidenceType", 0),
    IntParam("wdec_param_BeamThreshold", 150),
    IntParam("wdec_param_HistogramThreshold", 6000),
    FloatParam("wdec_param_keyword_weight", 2.5),
    IntParam("wdec_param_nPredictScoreDelta", 5),
    TextParam("wdec_param_filler_decoder_type", "0grame"),
    IntParam("wdec_param_nDecModeType", 0),
    IntParam("wdec_param_normal_count", 0),
};

// The resource keys (owner: the resource manager).
inline constexpr std::array<ParamSpec, 14> kRes = {
    IntParam("wres_param_normal_none", 0),
    BoolParam("wres_param_is_calc_md5", true),
    BoolParam("wres_param_normal_alphabetic", false),
    BoolParam("wres_param_input_chinese", true),
    IntParam("wres_param_convert_wav_num", 0),
    IntParam("wres_param_register_ivector_way", 0),
    IntParam("wres_param_register_ivector_maxnum", 5),
    IntParam("wres_param_kernel_size", 3),
    IntParam("wres_param_pad_size", 1),
    IntParam("wres_param_nDelState", 0),
    IntParam("wres_param_nLanguageType", 0),
    FloatParam("wres_param_bRegisterThreshold", 0.0),
    BoolParam("wres_param_bUseSnpe", false),
    IntParam("wres_param_normal_count", 0),
};

// The voiceprint keys (owner: the voiceprint module).
inline constexpr std::array<ParamSpec, 9> kVpr = {
    IntParam("wvpr_param_normal_none", 0),  FloatParam("wvpr_param_vid_threshold", 0.2),
    BoolParam("wvpr_param_bLogFea", false), BoolParam("wvpr_param_plda", false),
    BoolParam("wvpr_param_cmn", false),     IntParam("wvpr_param_nIvectorType", 6),
    IntParam("wvpr_param_nCalThread", 1),   IntParam("wvpr_param_nPaddingFrame", 0),
    IntParam("wvpr_param_normal_count", 0),
};

inline constexpr std::array<ParamSpec, 1> kZuvCount = {IntParam("wzuv_param_normal_count", 0)};
// CFG_ZUV's 106 fields: every normal key of the engine, module by module, then the count marker.
inline constexpr auto kZuv = Concat(kZuvOwn, kFea, kVad, kDec, kRes, kVpr, kZuvCount);
// The instance-only keys, entries 106..127 of zuv_param_str.
inline constexpr std::array<const char*, 22> kZuvSpecial = {
    "wzuv_param_special_none",  "wzuv_param_sid",           "wzuv_param_soundlocation",
    "wfea_param_special_none",  "wfea_param_sid",           "wmlp_param_special_none",
    "wmlp_param_sid",           "wmlp_param_special_count", "wfea_param_special_count",
    "wvad_param_special_none",  "wvad_param_sid",           "wvad_param_special_count",
    "wdec_param_special_none",  "wdec_param_sid",           "wdec_param_keyword_score",
    "wdec_param_special_count", "wres_param_special_none",  "wres_param_special_count",
    "wvpr_param_special_none",  "wvpr_param_sid",           "wvpr_param_special_count",
    "wzuv_param_special_count"};
inline constexpr auto zuv_param_str = Names(kZuv, kZuvSpecial);
static_assert(zuv_param_str.size() == 128);

}  // namespace spZuv::keys
