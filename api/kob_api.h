// Inside view of the exports: the handle record and the periodic rebuild's settings (tests adjust them).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/engine_binding.h"
#include "api/kob_proxy.h"

namespace qel::api {

// After `block_limit` blocks of audio (14 days of 32 ms blocks) every `check_every`-th block checks
// whether more than `quiet_ms` of audio has passed since the last wake-up and the local hour is 2..5;
// then the engine is rebuilt.
struct RebuildPolicy {
  std::uint64_t block_limit = 37'800'000;
  std::uint64_t check_every = 1001;
  std::function<int()> local_hour;  // empty: the wall clock's local hour
  double quiet_ms = 60000.0;
};
void SetRebuildPolicy(RebuildPolicy policy);

// A request of the host that changed the engine's state; a rebuilt engine is given them again, in order.
struct HostSetting {
  enum Kind { kBeam, kParameter, kWakeupResource, kKeyword, kVoiceprintResource };
  Kind kind;
  int id = 0;              // the beam, or the parameter id
  bool has_value = false;  // a parameter's value may be null
  std::string value;       // parameter text, resource path or keyword resource bytes
};

// One handle: the engine and what is needed to build it again.
struct KOBWrapper {
  // Wake-ups seen by the adapters (both forms); written on "qel_back", read by the writer.
  std::atomic<int> wakeup_count{0};
  std::unique_ptr<KobProxy> engine;
  qel_common_cb_t common_cb = nullptr;
  qel_audio_cb_t zuv_audio_cb = nullptr;
  qel_audio_cb_t output_audio_cb = nullptr;
  qel_wakeup_cb_t wakeup_cb = nullptr;
  void* user = nullptr;
  // 32 ms blocks of audio written since creation or the last rebuild, and their count at the last
  // wake-up: the writer counts, the adapters note the wake-ups.
  std::atomic<std::uint64_t> blocks_at_wakeup{0};
  std::atomic<std::uint64_t> blocks{0};
  std::uint64_t check_counter = 0;
  std::size_t block_bytes = 0;  // bytes of one block of the engine's input; 0 before any engine
  std::size_t block_fill = 0;   // bytes written towards the next block
  std::string cfg;
  std::string param;
  bool modern = false;
  bool with_engine = false;  // created with a callback; a handle without engine is never rebuilt
  std::vector<HostSetting> settings;
  EngineBinding binding = CurrentEngineBinding();  // the engines it was created on, a rebuild's too
};

}  // namespace qel::api
