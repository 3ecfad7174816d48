/*
 * Runs a voiceprint enrolment as a small state machine. init prepares the engine, StartVprTrain
 * opens a round, each SaveWakeupAudio adds a recording, and the one that reaches most_ runs
 * execVprTrain, which feeds the engine and writes the file. status_ holds the phase, and Report
 * calls the host's callback on the caller's thread. Until init has succeeded, the start, status,
 * save and stop calls are refused.
 */
#include "api/vpr_train.h"

#include <cstdio>

#include "api/log.h"

namespace qel::api {
namespace {

constexpr UXPR_RES_SET kMlp{6, "UXPR_VPR_MLP"};
constexpr UXPR_RES_SET kIvector{6, "UXPR_IVECTOR"};
constexpr unsigned kSaveCapacity = 10240;

}  // namespace

void VprTrain::Report(int status, int recordings) const {
  if (callback_ != nullptr) callback_(status, recordings, 0, user_);
}

int VprTrain::init(const std::string& /*path*/, int most_recordings) {
  if (engine_.initZuv(nullptr) != 0) QEL_FAIL(kErrVprEngineInit, "init zuv engine fail.");
  if (const int ret = loadVprRes({}); ret != 0) QEL_FAIL(ret, "load vector res to zuv engine fail.");
  most_ = most_recordings;
  // Set last: a failed step above leaves the other calls refusing.
  initialised_ = true;
  return 0;
}

int VprTrain::loadVprRes(const std::string&) {
  if (engine_.addZuvRes(kMlp, base_resource_.data(), 1, unsigned(base_resource_.size()), nullptr, 0, 0) != 0)
    QEL_FAIL(kErrVprResource, "add vpr train res fail.");
  // Added after kMlp because it names kMlp as its dependency; it is given no data of its own here.
  if (engine_.addZuvRes(kIvector, nullptr, 1, 0, &kMlp, 1, 0) != 0)
    QEL_FAIL(kErrVprResource, "set vpr train dependents fail.");
  return 0;
}

int VprTrain::StartVprTrain(const char* save_path, qel_vpr_train_cb_t callback, void* user) {
  if (!initialised_) QEL_FAIL(kErrVprTrainNotInit, "VPR TRAIN IS NOT INIT.");
  status_ = kEnrolling;
  if (save_path == nullptr) QEL_FAIL(kErrVprSavePath, "vpr result save path is null.");
  save_path_ = save_path;
  user_ = user;
  callback_ = callback;
  // Recordings left from an earlier round must not count towards this one.
  recordings_.clear();
  Report(kEnrolling, 0);
  return 0;
}

int VprTrain::GetVprStatus(int& status, int& recordings, int& most) const {
  if (!initialised_) QEL_FAIL(kErrVprTrainNotInit, "VPR TRAIN IS NOT INIT.");
  status = status_;
  recordings = int(recordings_.size());
  most = most_;
  return 0;
}

int VprTrain::SaveWakeupAudio(const char* audio, int length) {
  if (!initialised_) QEL_FAIL(kErrVprTrainNotInit, "VPR TRAIN IS NOT INIT.");
  // The unsigned comparison also catches negative lengths: -1 becomes 4294967295, far above
  // 102400.
  if (audio == nullptr || unsigned(length) > unsigned(kMaxRecordingBytes))
    QEL_FAIL(kErrVprRecording, "wakeup audio parameter error.");
  if (int(recordings_.size()) >= most_)
    QEL_FAIL(kErrVprTooMany, "valid wakeup audio recs over limits %d", most_);
  recordings_.emplace_back(audio, audio + length);
  // With most_ at 5, the first four recordings report progress and return 0; the fifth returns 2
  // or 3 from execVprTrain.
  if (int(recordings_.size()) >= most_) return execVprTrain();  // which reports the end
  Report(status_, int(recordings_.size()));
  return 0;
}

int VprTrain::execVprTrain() {
  for (int slot = 0; slot < most_ && slot < int(recordings_.size()); ++slot) {
    // Moving frees each recording after its update, yet the emptied slots keep recordings_.size()
    // right for the final Report.
    std::vector<char> audio = std::move(recordings_[std::size_t(slot)]);
    if (const int code = engine_.updateZuvRes(kIvector, audio.data(), unsigned(audio.size()), &kMlp, 1);
        code != 0) {
      QEL_LOG(kLogErr, "wZuvResourceUpdate %d wakeup audio fail. engine code:%d", slot, code);
      // A refused recording ends the feeding only; the save below still runs.
      break;
    }
  }
  std::vector<char> buffer(kSaveCapacity, 0);
  unsigned length = 0;
  if (engine_.saveZuvRes(kIvector, buffer.data(), kSaveCapacity, length) != 0) {
    QEL_LOG(kLogErr, "wZuvResourceSave fail.");
    status_ = kFailed;
  } else if (std::FILE* f = std::fopen(save_path_.c_str(), "wb"); f == nullptr) {
    QEL_LOG(kLogErr, "create file:%s fail.", save_path_.c_str());
    status_ = kFailed;
  } else {
    const bool written = std::fwrite(buffer.data(), 1, length, f) == length;
    // fclose comes first in the condition, so the file is closed even after a short write, and a
    // failed flush counts as a failure too.
    status_ = std::fclose(f) == 0 && written ? kSaved : kFailed;
    if (status_ == kFailed) QEL_LOG(kLogErr, "write file:%s fail.", save_path_.c_str());
  }
  Report(status_, int(recordings_.size()));
  recordings_.clear();
  return status_;
}

int VprTrain::StopVprTrain() {
  if (!initialised_) QEL_FAIL(kErrVprTrainNotInit, "VPR TRAIN IS NOT INIT.");
  recordings_.clear();
  status_ = kStopped;
  Report(kStopped, 0);
  return 0;
}

int VprTrain::uinit() {
  if (!initialised_) return 0;
  if (const int ret = engine_.deleteZuvRes(kMlp); ret != 0)
    QEL_LOG(kLogErr, "delete res:%s fail. %d", kMlp.type, ret);
  base_resource_.clear();
  return engine_.uninitZuv();
}

}  // namespace qel::api
