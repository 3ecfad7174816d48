// The engines an instance is built on: the front engine's entry points and carried models, and the
// maker of the wake-up wrapper. The library binds the engines it was built with; tests bind fakes.
#pragma once

#include <functional>
#include <memory>

#include "api/gender_age_proxy.h"
#include "api/kob_front.h"
#include "api/zuv_adaptor.h"
#include "api/zuv_proxy.h"

namespace qel::api {

struct EngineBinding {
  const KobEngineTable* front = nullptr;  // null: no front engine in this build
  CarriedModels models;
  std::function<std::unique_ptr<ZuvProxy>()> make_zuv;  // empty: no wake-up engine in this build
  ZuvEngineEntry zuv_engine{
      nullptr, nullptr};  // the engine itself, for the keyword generator and the gender and age wrapper
  GenderAgeModels gender_models;  // the carried gender and age networks
};

// The binding that new instances use. Instances keep the binding they were created with.
EngineBinding CurrentEngineBinding();
// Replaces it (tests); the engines built into the library come back with BuiltInEngineBinding().
void SetEngineBinding(EngineBinding binding);
EngineBinding BuiltInEngineBinding();

}  // namespace qel::api
