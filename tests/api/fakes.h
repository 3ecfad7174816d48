// Fake engines for the orchestration tests: a front engine whose output channel c is input channel c
// rounded to 16 bits, and a wake-up wrapper that records what it is given.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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
  std::atomic<int> throw_at_step{-1};  // KOBRunStep of that step (counted from 0) throws bad_alloc
  std::atomic<bool> throw_at_create{false};
  std::atomic<int> log_level_at_create{0};  // the log threshold that KOBCreate saw
  std::function<void()> on_create;          // runs inside KOBCreate; set only while no creation runs
  std::vector<int> added_kinds;             // guarded by mutex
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
    bool hold = false;        // writeAudio waits while set
    bool keep_bytes = false;  // every frame written is appended to `bytes`
    std::string bytes;
  };
  explicit FakeZuv(Shared& shared) : shared_(shared) { ++shared_.live; }
  ~FakeZuv() override { --shared_.live; }
  int init(const ZuvSettings& settings) override;
  int uinit() override;
  void setHostCallbacks(const ZuvHostCallbacks&) override {}
  int setZuvReslutCB(ZuvResultCallback fn, void* user) override;
  int writeAudio(const char* frame, int bytes, int samples) override;
  int getSelectFrame(WakeUpInfo& info, bool reset) override;
  bool decisionPending() const override { return ready_; }
  std::uint64_t lastWakeup() const override { return last_; }
  void setLastWakeup(std::uint64_t ms) override { last_ = ms; }
  int startInst() override { return 0; }
  int stopInst() override { return 0; }
  int restartInst() override { return 0; }
  int loadKeyWordRes(const char* data, int length) override {
    keywords.emplace_back(data, static_cast<std::size_t>(length));
    return 0;
  }
  int getKeywordInfo(std::string& out) override;
  void setRewakeUpStatus() override {}
  std::uint64_t elapsedFrames() const override { return static_cast<std::uint64_t>(written_); }
  void continueFrom(std::uint64_t) override {}

  ZuvSettings settings;
  // A wake-up decided at frame `decide_at` (counted from 1): the result callback fills it, then
  // getSelectFrame hands it out.
  int decide_at = 0;
  // With decide_every set, a wake-up every that many frames, ending two frames before the deciding one.
  int decide_every = 0;
  // The wake-up is decided when the wrapper goes, as an engine does with a word it heard whole before
  // its stream ended.
  bool decide_at_end = false;
  WakeUpInfo decision;
  ZuvResultCallback result_cb = nullptr;
  void* result_user = nullptr;
  std::vector<std::string> keywords;  // the keyword resources added, in order

 private:
  Shared& shared_;
  std::uint64_t last_ = 0;
  int written_ = 0;
  bool ready_ = false;
};

// Binds the fakes for new instances; the destructor binds the built-in engines again.
class FakeBinding {
 public:
  explicit FakeBinding(bool with_zuv = false);
  ~FakeBinding();
  FakeZuv::Shared zuv;
  std::atomic<FakeZuv*> last_zuv{nullptr};  // wrappers may be made on several threads at once
  int decide_at = 0;                        // given to every wrapper made
  int decide_every = 0;
  bool decide_at_end = false;
  WakeUpInfo decision;
};

constexpr int kFrames = 512, kChannels = 8;

// Interleaved 16-bit samples of `blocks` blocks, seeded.
std::vector<std::int16_t> Samples(int blocks, unsigned seed);
// One channel of interleaved samples, as 16-bit bytes.
std::vector<char> Channel(const std::vector<std::int16_t>& samples, int channel);
// The samples as 16-bit bytes, or shifted into the upper half of 32-bit samples.
std::vector<char> Encode(const std::vector<std::int16_t>& samples, int width);

// A product configuration as INI text with the given extra lines per section.
std::string Config(const std::string& kob = "", const std::string& zuv = "", const std::string& engine = "");

}  // namespace qel::api::testing
