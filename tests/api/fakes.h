// Fake engines for the orchestration tests: a front engine whose output channel c is input channel c
// rounded to 16 bits, and a wake-up wrapper that records what it is given.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "api/engine_binding.h"

namespace qel::api::testing {

struct FakeFrontStats {
  std::atomic<int> creates{0}, deletes{0}, steps{0};
  std::atomic<int> create_result{0};
  std::atomic<int> refuse_kind{-1};  // KOBAddResource fails for this kind
  std::atomic<int> output_length{512};
  std::atomic<int> chief_beam{-100};
  std::vector<int> added_kinds;  // guarded by mutex
  std::mutex mutex;
  void Reset();
};
FakeFrontStats& FrontStats();
const KobEngineTable& FakeFrontTable();
CarriedModels FakeModels();

class FakeZuv : public ZuvProxy {
 public:
  struct Shared {
    std::atomic<int> inits{0}, uinits{0}, frames{0}, live{0};
    std::atomic<int> init_result{0};
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = false;  // writeAudio waits while set
  };
  explicit FakeZuv(Shared& shared) : shared_(shared) { ++shared_.live; }
  ~FakeZuv() override { --shared_.live; }
  int init(const ZuvSettings& settings) override;
  int uinit() override;
  void setHostCallbacks(const ZuvHostCallbacks&) override {}
  int setZuvReslutCB(ZuvResultCallback fn, void* user) override;
  int writeAudio(const char* frame, int bytes, int samples) override;
  int getSelectFrame(WakeUpInfo& info, bool reset) override;
  std::uint64_t lastWakeup() const override { return last_; }
  void setLastWakeup(std::uint64_t ms) override { last_ = ms; }
  int startInst() override { return 0; }
  int stopInst() override { return 0; }
  int restartInst() override { return 0; }
  int loadKeyWordRes(const char*, int) override { return 0; }
  int getKeywordInfo(std::string& out) override;
  void setRewakeUpStatus() override {}

  ZuvSettings settings;
  std::deque<WakeUpInfo> decisions;  // handed out one per frame once queued
  ZuvResultCallback result_cb = nullptr;
  void* result_user = nullptr;

 private:
  Shared& shared_;
  std::uint64_t last_ = 0;
};

// Binds the fakes for new instances; the destructor binds the built-in engines again.
class FakeBinding {
 public:
  explicit FakeBinding(bool with_zuv = false);
  ~FakeBinding();
  FakeZuv::Shared zuv;
  FakeZuv* last_zuv = nullptr;
};

// A product configuration as INI text with the given extra lines per section.
std::string Config(const std::string& kob = "", const std::string& zuv = "", const std::string& engine = "");

}  // namespace qel::api::testing
