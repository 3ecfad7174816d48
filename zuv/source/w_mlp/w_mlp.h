// The acoustic-model module: it turns the feature frames of one wake-up instance into frames of 16-bit
// scores, one per acoustic state, for the keyword search. The entry functions (declared with the module
// tables in zuv/include/zuv_modules.h) reach an MlpInst, which owns one network evaluator.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_mlp/cfg_mlp.h"
#include "zuv/source/w_mlp/decoder_base.h"

inline constexpr int WMLP_ERROR_INVALID_PARA = 50002;        // unknown name, unsupported network type
inline constexpr int WMLP_ERROR_INVALID_PARA_VALUE = 50003;  // missing value or resources, unusable model
inline constexpr int WMLP_ERROR_INVALID_HANDLE = 50004;      // missing handle or out-pointer
inline constexpr int WMLP_ERROR_BUFFER_TOO_SMALL = 50005;

// The process-wide getter: answers nothing (0) after checking its arguments.
int wZuvMLPParamGet(const char* name, char* buffer);

namespace ZUV {

// One acoustic-model instance, driven by its feature instance on one thread.
class MlpInst {
 public:
  MlpInst();
  // An instance over a given network (the network need not be the one of the configured type).
  explicit MlpInst(std::unique_ptr<DecoderBase> network);
  ~MlpInst();

  // Builds the network of the copy's type: 0, or WMLP_ERROR_INVALID_PARA for a type without one.
  int init();
  // 0, or WMLP_ERROR_INVALID_PARA_VALUE when the first resource is not a model this network runs.
  int start(const MLP_RES_SET& first);
  void stop();
  void reset();
  void flush();
  void decode(const MLPTASK& task);
  int read_mlp_fea(const std::int16_t** out, int n);
  // The frames of the tasks the network has not consumed yet, oldest first: up to n, and their count.
  int held_frames(const std::int32_t** out, int n) const;
  void multiTaskSwitch(int state);
  int set_param(const char* name, const char* value);
  int get_parrm(const char* name, char* buffer, int length);

  std::int32_t next_index() { return frame_index_++; }
  bool started() const { return started_ != 0; }

 private:
  CFG_MLP cfg_;
  std::string sid_ = "undefined";
  std::int32_t frame_index_ = 0;
  std::int32_t started_ = 0;
  std::unique_ptr<DecoderBase> decoder_;
};

}  // namespace ZUV
