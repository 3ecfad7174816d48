// The adaptor through which the orchestration reaches the wake-up engine: one engine reference, one
// mutex held for every engine call (also while an instance's callbacks run inside writeZuvAudio, so a
// callback must not call back into the same adaptor), and the engine's codes mapped to 600104..600122.
#pragma once

#include <mutex>
#include <string>

#include "zuv/include/zuv_interface.h"

namespace qel::api {

// The engine's process-wide entry points (fakes in tests).
struct ZuvEngineEntry {
  int (*initialize)(ZuvInterface** out, const char* config_path);
  int (*uninitialize)(ZuvInterface* manager);
};

class Zuv70 {
 public:
  explicit Zuv70(ZuvEngineEntry entry) : entry_(entry) {}
  Zuv70(const Zuv70&) = delete;
  Zuv70& operator=(const Zuv70&) = delete;

  int initZuv(const char* cfg);
  int uninitZuv();
  int createInstance(ZuvInstBase** out);
  int destroyInstance(ZuvInstBase* instance);
  int setZuvEngineParam(const std::string& name, const std::string& value);
  // Read operations append the text and its terminating zero to `out`.
  int getZuvEngineParam(const std::string& name, std::string& out);
  int addZuvRes(const ZUV_RES_SET& set, const char* uri, ZUV_RES_LOCATION location, unsigned length);
  int deleteZuvRes(const ZUV_RES_SET& set);
  int getZuvResParam(const ZUV_RES_SET& set, const std::string& name, std::string& out);
  int setZuvInstParam(ZuvInstBase* instance, const std::string& name, const std::string& value);
  int getZuvInstParam(ZuvInstBase* instance, const std::string& name, std::string& out);
  int regZuvCallBack(ZuvInstBase* instance, const std::string& type, ZuvCallBackFunc fn, void* user);
  int startZuvInst(ZuvInstBase* instance, const ZUV_RES_SET* sets, int count);
  int stopZuvInst(ZuvInstBase* instance);
  int writeZuvAudio(ZuvInstBase* instance, const char* data, int bytes, int status);

 private:
  ZuvEngineEntry entry_;
  ZuvInterface* engine_ = nullptr;
  std::mutex mutex_;
};

}  // namespace qel::api
