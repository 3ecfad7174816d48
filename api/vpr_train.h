// Voiceprint enrolment: between VprStartTrain and the end of enrolment every wake-up's audio is kept
// here instead of being reported, and once enough recordings are there they are turned into a voiceprint
// resource that is saved to the host's file. The voiceprint engine behind it (Uxpr70) is an empty shell
// in this library: every operation succeeds and does nothing, so enrolment runs its whole protocol,
// saves an empty file and identifies nobody.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/qel/qel_vuv6_vivara.h"

namespace qel::api {

inline constexpr int kErrVprResource = 600127;
inline constexpr int kErrVprSavePath = 600500;
inline constexpr int kErrVprEngineInit = 600502;
inline constexpr int kErrVprRecording = 600517;
inline constexpr int kErrVprTooMany = 600519;
inline constexpr int kErrVprTrainNotInit = 600521;

// A resource of the voiceprint engine: id and a 20-character type.
struct UXPR_RES_SET {
  std::int32_t id;
  char type[20];
};

// The voiceprint engine: no state, every operation 0, out-parameters untouched.
struct Uxpr70 {
  int initZuv(const char*) { return 0; }
  int uninitZuv() { return 0; }
  int addZuvRes(const UXPR_RES_SET&, const char*, int, unsigned, const UXPR_RES_SET*, unsigned, unsigned) {
    return 0;
  }
  int updateZuvRes(const UXPR_RES_SET&, const char*, unsigned, const UXPR_RES_SET*, unsigned) { return 0; }
  int saveZuvRes(const UXPR_RES_SET&, char*, unsigned, unsigned&) { return 0; }
  int deleteZuvRes(const UXPR_RES_SET&) { return 0; }
};

// The voiceprint step after a wake-up: never started, reports nothing.
struct VprProxy {
  int init(const std::string&, std::string&) { return 0; }
  int startInst() { return 0; }
  int writeData(const char*, int) { return 0; }
  int stopInst() { return 0; }
  int getVprResult(std::string&) { return 0; }
  int uinit() { return 0; }
  bool started() const { return false; }
};

class VprTrain {
 public:
  enum Status { kEnrolling = 1, kSaved = 2, kFailed = 3, kStopped = 4 };
  static constexpr int kMaxRecordingBytes = 102400;  // 100 blocks

  int init(const std::string& path, int most_recordings);
  int loadVprRes(const std::string& path);
  int StartVprTrain(const char* save_path, qel_vpr_train_cb_t callback, void* user);
  int GetVprStatus(int& status, int& recordings, int& most) const;
  int StopVprTrain();
  // One recording (16-bit mono, 16 kHz); 0 while more are wanted, else the end status (2 or 3).
  int SaveWakeupAudio(const char* audio, int length);
  int execVprTrain();
  int uinit();

 private:
  void Report(int status, int recordings) const;

  bool initialised_ = false;
  int most_ = 5;
  Uxpr70 engine_;
  int status_ = kStopped;
  std::string save_path_;
  void* user_ = nullptr;
  qel_vpr_train_cb_t callback_ = nullptr;
  std::vector<std::vector<char>> recordings_;
  std::vector<char> base_resource_;  // the enrolment base resource; the empty engine needs none
};

}  // namespace qel::api
