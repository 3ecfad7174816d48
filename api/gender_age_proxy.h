// Gender and age of the speaker of a wake word: a wake-up engine instance of its own in the mode that
// feeds front features to the voiceprint module only, started on the two carried networks. Each wake-up
// is one start, the buffered audio, a stop (which computes the scores over all audio since the start)
// and a read of the result text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "api/zuv_adaptor.h"

namespace qel::api {

inline constexpr int kErrGenderAudio = 600122;
inline constexpr int kErrGenderParam = 600135;
inline constexpr int kErrGenderModel = 600136;
inline constexpr int kErrAgeModel = 600137;
inline constexpr int kErrGenderStart = 600138;
inline constexpr int kErrGenderStop = 600139;

struct GenderAgeModels {
  std::span<const std::uint8_t> gender;  // "ZUV_GENDER_MLP"
  std::span<const std::uint8_t> age;     // "ZUV_CNN_AGE"
};

class GenderAageProxy {
 public:
  GenderAageProxy(ZuvEngineEntry entry, GenderAgeModels models);
  ~GenderAageProxy();
  GenderAageProxy(const GenderAageProxy&) = delete;
  GenderAageProxy& operator=(const GenderAageProxy&) = delete;

  int init();
  int setEngineParam();
  int startInst();
  int stopInst();
  // 16-bit mono samples at 16 kHz, written as they come: no padding between writes.
  int writeData(const char* audio, int length);
  int getVprResult(std::string& text);
  int uinit();

  bool started() const { return started_; }

 private:
  Zuv70 zuv_;
  GenderAgeModels models_;
  ZuvInstBase* inst_ = nullptr;
  bool started_ = false;
  bool engine_ = false;
  ZUV_RES_SET sets_[2] = {};  // this wrapper's own ids, so that handles never share the models
  int added_ = 0;             // how many of the two models the engine holds
};

}  // namespace qel::api
