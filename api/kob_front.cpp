#include "api/kob_front.h"

#include "api/log.h"
#include "api/result_codes.h"
#include "common/embed.h"

namespace qel::api {

int KobFront::init(const std::string& front_text) {
  if (front_text.empty()) {
    QEL_LOG(kLogErr, "KobMic::init engine config empty");
    return kErrFrontInit;
  }
  if (table_ == nullptr) {
    QEL_LOG(kLogErr, "KobMic::init the front engine is not built into this library");
    return kErrFrontInit;
  }
  std::lock_guard lock(mutex_);
  if (const int ret = table_->create(&handle_, front_text.c_str()); ret != 0) {
    QEL_LOG(kLogErr, "KOBCreate error..., ret:%d", ret);
    return kErrFrontInit;
  }
  if (const int ret = loadKOBRes(); ret != 0) {
    QEL_LOG(kLogErr, "KOBCreate loadKOBRes error, ret:%d", ret);
    return kErrFrontInit;
  }
  char version[100] = {};
  const int ret = table_->get_param(handle_, KOB_PARAM_VERSION, version, sizeof version);
  QEL_LOG(kLogDebug, "front version:%s", version);
  return ret;
}

// Runs inside init, under the mutex.
int KobFront::loadKOBRes() {
  auto add = [&](ResType kind, std::span<const std::uint8_t> blob, const char* name) {
    if (blob.empty()) {
      writeLog("loadKOBRes", __LINE__, kLogErr, "carried model %s is not built into this library", name);
      return 1;
    }
    const int ret = table_->add_resource(handle_, kind, reinterpret_cast<const char*>(blob.data()),
                                         static_cast<unsigned>(blob.size()));
    if (ret != 0) writeLog("loadKOBRes", __LINE__, kLogErr, "addKOBRes error:%d", ret);
    // The engine keeps its own working copy of the network, so the embedded bytes need not stay resident.
    if (ret == 0 && models_.embedded) ReleaseEmbedded(blob.data(), blob.size());
    return ret;
  };
  if (add(KOB_RES_MLP_AES, models_.aes, "mlp_aes_resource") != 0 ||
      add(KOB_RES_MLP_PARTITION, models_.pt6, "mlp_pt6_resource") != 0)
    return kErrCarriedModels;
  return 0;
}

int KobFront::deleteKOBIns() {
  if (handle_ == nullptr) {
    QEL_LOG(kLogErr, "KobMic::deleteKOBIns kob_handle_ null;");
    return kFrontMissing;
  }
  std::lock_guard lock(mutex_);
  const int ret = table_->del(handle_);
  if (ret != 0) QEL_LOG(kLogErr, "deleteKOBIns error:%d", ret);
  return ret;
}

int KobFront::appendAudioData(const float* block, short frames) {
  if (handle_ == nullptr) {
    QEL_LOG(kLogErr, "KobMic::appendAudioData kob_handle_ null;");
    return kFrontMissing;
  }
  if (block == nullptr || frames <= 0) {
    QEL_LOG(kLogErr, "appendAudioData  parameter error. pAudioData");
    return kFrontMissing;
  }
  std::lock_guard lock(mutex_);
  const int ret = table_->append_audio(handle_, block, frames);
  if (ret != 0) QEL_LOG(kLogErr, "appendAudioData error:%d", ret);
  return ret;
}

int KobFront::procStepAudioData(short** output, short* lengths, short* channels) {
  if (handle_ == nullptr || output == nullptr || channels == nullptr) {
    QEL_LOG(kLogErr, "KobMic::procStepAudioData kob_handle_  or ppOutData or pnChanels  null");
    return kFrontMissing;
  }
  std::lock_guard lock(mutex_);
  return table_->run_step(handle_, output, lengths, channels);
}

int KobFront::setKOBParam(unsigned id, const void* value) {
  if (handle_ == nullptr || value == nullptr) {
    QEL_LOG(kLogErr, "KobMic::setKOBParam kob_handle_ or pParamValue is null");
    return kFrontMissing;
  }
  std::lock_guard lock(mutex_);
  const int ret = table_->set_param(handle_, id, value);
  if (ret != 0) QEL_LOG(kLogErr, "setKOBParam error:%d", ret);
  return ret;
}

int KobFront::getKOBParam(unsigned id, void* buffer, unsigned length) {
  if (handle_ == nullptr) {
    QEL_LOG(kLogErr, "KobMic::getKOBParam kob_handle_ null");
    return kFrontMissing;
  }
  std::lock_guard lock(mutex_);
  const int ret = table_->get_param(handle_, id, buffer, length);
  if (ret != 0) QEL_LOG(kLogErr, "KOBGetParam error:%d", ret);
  return ret;
}

int KobFront::addKOBRes(ResType kind, const char* data, unsigned size) {
  if (handle_ == nullptr) {
    QEL_LOG(kLogErr, "KobMic::addKOBRes kob_handle_ null");
    return kFrontMissing;
  }
  std::lock_guard lock(mutex_);
  const int ret = table_->add_resource(handle_, kind, data, size);
  if (ret != 0) QEL_LOG(kLogErr, "addKOBRes error:%d", ret);
  return ret;
}

template <class Entry, class... Args>
int KobFront::query(const char* name, bool pointers_ok, Entry entry, Args... args) {
  if (handle_ == nullptr || !pointers_ok || entry == nullptr) {
    QEL_LOG(kLogErr, "KobMic::%s kob_handle_ or parameter null", name);
    return kFrontMissing;
  }
  std::lock_guard lock(mutex_);
  return entry(handle_, args...);
}

int KobFront::getAngleBeam(int* angle, int* beam) {
  return query("getAngleBeam", angle != nullptr && beam != nullptr, table_->angle_beam, angle, beam);
}

int KobFront::getBeamPower(int beam, float* sum, float* last) {
  return query("getBeamPower", sum != nullptr && last != nullptr, table_->beam_power, beam, sum, last);
}

int KobFront::getBeamInfo(tagBeamInfor* info, int beam) {
  return query("getBeamInfo", info != nullptr, table_->beam_status, info, beam);
}

int KobFront::getAngleByWakeUp(tagKOBInforDOA* info) {
  return query("getAngleByWakeUp", info != nullptr, table_->angle_by_wakeup, info);
}

}  // namespace qel::api
