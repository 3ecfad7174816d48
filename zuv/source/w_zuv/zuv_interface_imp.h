// The manager of the wake-up engine (ZuvInterface): creates instances, routes process-wide parameters
// and forwards resource requests to the resource manager.
#pragma once

#include <mutex>

#include "zuv/include/zuv_interface.h"
#include "zuv/include/zuv_modules.h"

namespace ZUV {

class ZuvInterfaceImp final : public ZuvInterface {
 public:
  ZuvInterfaceImp();
  ~ZuvInterfaceImp() override;

  int wZuvCreate(ZuvInstBase** out) override;
  int wZuvDestroy(ZuvInstBase* instance) override;
  int wZuvSetParam(const char* key, const char* value) override;
  int wZuvGetParam(const char* key, char* buffer, int length) override;
  int wZuvResourceAdd(const ZUV_RES_SET& set, const char* uri, ZUV_RES_LOCATION location, unsigned length,
                      const ZUV_RES_SET* dependencies, unsigned dependency_count, unsigned reserved) override;
  int wZuvResourceUpdate(const ZUV_RES_SET& set, const char* data, unsigned length,
                         const ZUV_RES_SET* dependencies, unsigned dependency_count) override;
  int wZuvResourceSave(const ZUV_RES_SET& set, char* buffer, unsigned max_length,
                       unsigned& written_length) override;
  int wZuvResourceDelete(const ZUV_RES_SET& set) override;
  int wZuvResourceSetParameter(const ZUV_RES_SET& set, const char* key, const char* value) override;
  int wZuvResourceGetParameter(const ZUV_RES_SET& set, const char* key, char* buffer, int length) override;

  static int increase_refcount();
  static int decrease_refcount();
  static int DefaultWakeUpCallBack(void* user, const char* text);
  static int DefaultDoNothingCallBack(void* user, const char* text);

 private:
  static std::recursive_mutex mutex_;
  static int nref_count_;
};

// Serialises the engine's initialisation and release, rollback included.
std::recursive_mutex& init_mutex();

}  // namespace ZUV
