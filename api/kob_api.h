// Inside view of the exports: the handle record and the periodic rebuild's settings (tests adjust them).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/kob_proxy.h"

namespace qel::api {

// After `write_limit` writes (14 days of 32 ms blocks) every `check_every`-th write checks whether a
// minute has passed since the last wake-up and the local hour is 2..5; then the engine is rebuilt.
struct RebuildPolicy {
  std::uint64_t write_limit = 37'800'000;
  int check_every = 1001;
  std::function<int()> local_hour;  // empty: the wall clock's local hour
};
void SetRebuildPolicy(RebuildPolicy policy);

// One handle: the engine and what is needed to build it again.
struct KOBWrapper {
  int wakeup_count = 0;  // wake-ups seen by the legacy wake-up adapter
  std::unique_ptr<KobProxy> engine;
  qel_common_cb_t common_cb = nullptr;
  qel_audio_cb_t zuv_audio_cb = nullptr;
  qel_audio_cb_t output_audio_cb = nullptr;
  qel_wakeup_cb_t wakeup_cb = nullptr;
  void* user = nullptr;
  std::uint64_t writes_at_wakeup = 0;
  std::uint64_t writes = 0;
  int check_counter = 0;
  std::string cfg;
  std::string param;
  bool modern = false;
};

}  // namespace qel::api
