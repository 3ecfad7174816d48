/*
 * Passes calls on to the wake-up engine and turns its nonzero results into this adaptor's own
 * codes; where the engine's number is kept at all, it is in the log. The calls form two groups.
 * Engine-wide ones go through engine_, so they need a successful initZuv first. The others go
 * straight to an instance pointer handed out by createInstance and test that pointer, not engine_.
 * Instances therefore have to go back through destroyInstance while the engine is still held,
 * before uninitZuv.
 */
#include "api/zuv_adaptor.h"

#include "api/log.h"

namespace qel::api {
namespace {

constexpr int kAdaptorVersion = 317170;
// 600105 covers more than a missing engine: a null instance and a null callback function return it
// too. 600106 stands for both a failed create and a failed destroy.
constexpr int kErrInit = 600104, kErrNoEngine = 600105, kErrInstance = 600106, kErrSetParam = 600107,
              kErrGetParam = 600108, kErrAddRes = 600109, kErrDeleteRes = 600111, kErrResParam = 600114,
              kErrInstSet = 600115, kErrInstGet = 600116, kErrCallback = 600118, kErrStart = 600120,
              kErrStop = 600121, kErrWrite = 600122;
constexpr int kParamBuffer = 1024, kResParamBuffer = 10240;

// Adds to `out` without clearing it, so several reads can collect in one string. Copying stops at
// the first zero in `buffer`: a value "0.5" makes `out` grow by 4 bytes, three characters and the
// zero.
void AppendText(std::string& out, const char* buffer) {
  out.append(buffer);
  out.push_back('\0');  // the caller's text counts each read's terminating zero
}

}  // namespace

int Zuv70::initZuv(const char* cfg) {
  std::lock_guard lock(mutex_);
  // A repeated init gives back the reference held so far before taking a new one. If the new
  // initialize then fails, the adaptor is left without an engine.
  if (engine_ != nullptr) {
    entry_.uninitialize(engine_);
    engine_ = nullptr;
  }
  if (const int ret = entry_.initialize(&engine_, cfg); ret != 0) {
    // The engine writes through &engine_, and the other methods judge readiness by null alone, so
    // a failed start must not leave a value here.
    engine_ = nullptr;
    QEL_FAIL(kErrInit, "wZuvInitialize failed. ret=%d", ret);
  }
  QEL_LOG(kLogInfo, "ZUV_VER=%d", kAdaptorVersion);
  engine_->wZuvSetParam("wmlp_param_mlp_type", "8");
  return 0;
}

// Returns 0 even when no engine is held, so a second call does no harm.
int Zuv70::uninitZuv() {
  std::lock_guard lock(mutex_);
  if (engine_ != nullptr) entry_.uninitialize(engine_);
  engine_ = nullptr;
  return 0;
}

int Zuv70::createInstance(ZuvInstBase** out) {
  std::lock_guard lock(mutex_);
  if (engine_ == nullptr) QEL_FAIL(kErrNoEngine, "zuv engine ptr is null.");
  if (engine_->wZuvCreate(out) != 0) QEL_FAIL(kErrInstance, "create zuv instance failed.");
  return 0;
}

int Zuv70::destroyInstance(ZuvInstBase* instance) {
  std::lock_guard lock(mutex_);
  // Returns without a log line, and leaves the instance untouched once the engine is gone.
  if (engine_ == nullptr || instance == nullptr) return kErrNoEngine;
  if (engine_->wZuvDestroy(instance) != 0) QEL_FAIL(kErrInstance, "destroy zuv instance failed.");
  return 0;
}

int Zuv70::setZuvEngineParam(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  if (engine_ == nullptr) QEL_FAIL(kErrNoEngine, "zuv engine ptr is null.");
  if (name.empty() || value.empty()) QEL_FAIL(kErrSetParam, "set engine param failed. name or value empty.");
  if (const int ret = engine_->wZuvSetParam(name.c_str(), value.c_str()); ret != 0)
    QEL_FAIL(kErrSetParam, "set engine param failed. ret=%d", ret);
  return 0;
}

int Zuv70::getZuvEngineParam(const std::string& name, std::string& out) {
  std::lock_guard lock(mutex_);
  if (engine_ == nullptr) QEL_FAIL(kErrNoEngine, "zuv engine ptr is null.");
  if (name.empty()) QEL_FAIL(kErrGetParam, "get zuv engine parameter faile. param name empty.");
  char buffer[kParamBuffer] = {};
  // The engine is told 1023 of the 1024 zeroed bytes, which keeps the last one zero for
  // AppendText.
  if (const int ret = engine_->wZuvGetParam(name.c_str(), buffer, kParamBuffer - 1); ret != 0)
    QEL_FAIL(kErrGetParam, "get zuv engine parameter faile. ret=%d", ret);
  AppendText(out, buffer);
  return 0;
}

int Zuv70::addZuvRes(const ZUV_RES_SET& set, const char* uri, ZUV_RES_LOCATION location, unsigned length) {
  // `uri` is logged as an address because for a memory resource it points to the data itself. The
  // precision in %.16s stops the print after 16 characters of the type.
  QEL_LOG(kLogInfo, "will call wZuvResourceAdd(%p, %u)  res_set.id=%d, res_set.type=%.16s",
          static_cast<const void*>(uri), length, set.id, set.type);
  std::lock_guard lock(mutex_);
  if (engine_ == nullptr) QEL_FAIL(kErrNoEngine, "zuv engine ptr is null.");
  // The last three arguments name no other resource set that this one depends on.
  if (const int ret = engine_->wZuvResourceAdd(set, uri, location, length, nullptr, 0, 0); ret != 0)
    QEL_FAIL(kErrAddRes, "addZuvRes failed. ret=%d", ret);
  return 0;
}

int Zuv70::deleteZuvRes(const ZUV_RES_SET& set) {
  std::lock_guard lock(mutex_);
  // Here a missing engine gives 600111, the same code as a refused delete, and nothing is logged.
  if (engine_ == nullptr) return kErrDeleteRes;
  if (const int ret = engine_->wZuvResourceDelete(set); ret != 0)
    QEL_FAIL(kErrDeleteRes, "wZuvResourceDelete faile, ret=%d", ret);
  return 0;
}

int Zuv70::getZuvResParam(const ZUV_RES_SET& set, const std::string& name, std::string& out) {
  std::lock_guard lock(mutex_);
  if (engine_ == nullptr) QEL_FAIL(kErrNoEngine, "zuv engine ptr is null.");
  if (name.empty()) QEL_FAIL(kErrResParam, "get zuv resource parameter faile. param_name empty.");
  std::string buffer(kResParamBuffer, '\0');
  if (const int ret =
          engine_->wZuvResourceGetParameter(set, name.c_str(), buffer.data(), kResParamBuffer - 1);
      ret != 0)
    QEL_FAIL(kErrResParam, "wZuvResourceGetParameter failed. ret=%d", ret);
  // Goes through c_str() so that only the text is added, not all 10240 bytes of the buffer.
  AppendText(out, buffer.c_str());
  return 0;
}

int Zuv70::setZuvInstParam(ZuvInstBase* instance, const std::string& name, const std::string& value) {
  if (instance == nullptr) QEL_FAIL(kErrNoEngine, "zuv engine ptr is null.");
  if (name.empty() || value.empty())
    QEL_FAIL(kErrInstSet, "set instance param failed. param_name or param_val empty.");
  std::lock_guard lock(mutex_);
  if (const int ret = instance->wZuvSetParameter(name.c_str(), value.c_str()); ret != 0)
    QEL_FAIL(kErrInstSet, "instance setZuvSetParameter failed, ret=%d", ret);
  return 0;
}

int Zuv70::getZuvInstParam(ZuvInstBase* instance, const std::string& name, std::string& out) {
  if (instance == nullptr) QEL_FAIL(kErrNoEngine, "zuv engine ptr is null.");
  if (name.empty()) QEL_FAIL(kErrInstGet, "get instance parameter failed. para_name empty.");
  std::lock_guard lock(mutex_);
  char buffer[kParamBuffer] = {};
  if (const int ret = instance->wZuvGetParameter(name.c_str(), buffer, kParamBuffer - 1); ret != 0)
    QEL_FAIL(kErrInstGet, "instance wZuvGetParameter failed. ret=%d", ret);
  AppendText(out, buffer);
  return 0;
}

int Zuv70::regZuvCallBack(ZuvInstBase* instance, const std::string& type, ZuvCallBackFunc fn, void* user) {
  // A null `fn` is refused, so this call cannot be used to clear a callback.
  if (instance == nullptr || fn == nullptr) QEL_FAIL(kErrNoEngine, "zuv engine ptr is null.");
  if (type.empty()) QEL_FAIL(kErrCallback, "instance regZuvCallBack failed, func_type empty.");
  std::lock_guard lock(mutex_);
  if (const int ret = instance->wZuvRegisterCallBacks(type.c_str(), fn, user); ret != 0)
    QEL_FAIL(kErrCallback, "instance regZuvCallBack failed, ret=%d", ret);
  return 0;
}

int Zuv70::startZuvInst(ZuvInstBase* instance, const ZUV_RES_SET* sets, int count) {
  if (instance == nullptr) QEL_FAIL(kErrNoEngine, "zuv engine ptr is null.");
  std::lock_guard lock(mutex_);
  if (const int ret = instance->wZuvStart(sets, count); ret != 0)
    QEL_FAIL(kErrStart, "instance start failed, ret=%d", ret);
  return 0;
}

int Zuv70::stopZuvInst(ZuvInstBase* instance) {
  if (instance == nullptr) QEL_FAIL(kErrNoEngine, "zuv engine ptr is null.");
  std::lock_guard lock(mutex_);
  if (const int ret = instance->wZuvStop(); ret != 0) QEL_FAIL(kErrStop, "instance stop failed. ret=%d", ret);
  return 0;
}

int Zuv70::writeZuvAudio(ZuvInstBase* instance, const char* data, int bytes, int status) {
  if (instance == nullptr) QEL_FAIL(kErrNoEngine, "zuv engine ptr is null.");
  // An empty write is refused with 600122, so a `status` reaches the engine only together with at
  // least one byte of audio.
  if (data == nullptr || bytes <= 0)
    QEL_FAIL(kErrWrite, "instance write data failed. input parameter error.");
  std::lock_guard lock(mutex_);
  if (const int ret = instance->wZuvWrite(data, bytes, status); ret != 0)
    QEL_FAIL(kErrWrite, "instance write data failed. ret=%d", ret);
  return 0;
}

}  // namespace qel::api
