#include "api/engine_binding.h"

#include <mutex>

#if QEL_HAVE_ZUV_ENGINE
#include "api/zuv70_proxy.h"
#endif
#if QEL_HAVE_CARRIED_MODELS
#include "front/nn/carried_models.h"
#endif
#if QEL_HAVE_ZUV_ENGINE
#include "api/carried_gender_age.h"
#endif

namespace qel::api {
namespace {

#if QEL_HAVE_FRONT_ENGINE
constexpr KobEngineTable kFrontEngine = {
    KOBCreate, KOBAddResource,   KOBAppendAudioData, KOBRunStep,       KOBSetParam,        KOBGetParam,
    KOBDel,    KOBGetAngle_Beam, KOBGetBeamPower,    KOBGetBeamStatus, KOBGetAngleByWakeUP};
#endif

std::mutex& BindingMutex() {
  static std::mutex mutex;
  return mutex;
}

EngineBinding& Binding() {
  static EngineBinding binding = BuiltInEngineBinding();
  return binding;
}

}  // namespace

#if QEL_HAVE_CARRIED_MODELS
static CarriedModels BuiltInModels() {
  return {{mlp_aes_resource, mlp_aes_resource_size}, {mlp_pt6_resource, mlp_pt6_resource_size}, true};
}
#endif

EngineBinding BuiltInEngineBinding() {
  EngineBinding binding;
#if QEL_HAVE_FRONT_ENGINE
  binding.front = &kFrontEngine;
#endif
#if QEL_HAVE_CARRIED_MODELS
  binding.models = BuiltInModels();
#endif
#if QEL_HAVE_ZUV_ENGINE
  binding.make_zuv = [] {
    return std::make_unique<Zuv70Proxy>(ZuvEngineEntry{wZuvInitialize, wZuvUninitialize});
  };
  binding.zuv_engine = {wZuvInitialize, wZuvUninitialize};
  binding.gender_models = {{out_zip_gender_shufflev2, out_zip_gender_shufflev2_size},
                           {out_zip_age_shufflev2, out_zip_age_shufflev2_size}};
#endif
  return binding;
}

EngineBinding CurrentEngineBinding() {
  std::lock_guard lock(BindingMutex());
  return Binding();
}

void SetEngineBinding(EngineBinding binding) {
  std::lock_guard lock(BindingMutex());
  Binding() = std::move(binding);
}

}  // namespace qel::api
