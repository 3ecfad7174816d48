// The wake-up wrapper of one library instance: one wake-up engine instance per output beam, their
// resources (from packages or three separate files), the result parsing and the beam decision.
//
// Set-up, stop, start and resource requests run on the host's thread; writes, result callbacks and
// getSelectFrame on "qel_back" (or on the writing thread without front engine). Every engine call goes
// through the adaptor's mutex; the result callbacks run inside writeAudio under it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/res_package.h"
#include "api/zuv_adaptor.h"
#include "api/zuv_proxy.h"

namespace qel::api {

class Zuv70Proxy : public ZuvProxy {
 public:
  static constexpr int kMaxInstances = 3;
  static constexpr int kMaxResources = 10;

  explicit Zuv70Proxy(ZuvEngineEntry entry);
  ~Zuv70Proxy() override;

  int init(const ZuvSettings& settings) override;
  int uinit() override;
  void setHostCallbacks(const ZuvHostCallbacks& callbacks) override { host_ = callbacks; }
  int setZuvReslutCB(ZuvResultCallback fn, void* user) override;
  int writeAudio(const char* frame, int bytes, int samples) override;
  int getSelectFrame(WakeUpInfo& info, bool reset) override;
  bool decisionPending() const override { return decision_pending_; }
  // The latest accepted pre-wake-up, handed out once; 600134 when none is waiting.
  int getPreSelectFrame(WakeUpInfo& info);
  std::uint64_t lastWakeup() const override { return last_wakeup_; }
  void setLastWakeup(std::uint64_t ms) override { last_wakeup_ = ms; }
  int startInst() override;
  int stopInst() override;
  int restartInst() override;
  int loadKeyWordRes(const char* data, int length) override;
  int getKeywordInfo(std::string& out) override;
  void setRewakeUpStatus() override { select_inst_valid_ = false; }
  std::uint64_t elapsedFrames() const override { return time_base_frames_ + zuv_process_frames_; }
  void continueFrom(std::uint64_t frames) override { time_base_frames_ = frames; }

  std::string getZuvEngineVer();

  // The record that each registered engine callback hands back.
  struct ZuvUserData {
    int index = -1;
    void* user = nullptr;
    Zuv70Proxy* proxy = nullptr;
    ZuvResultCallback callback = nullptr;
    int inst_num = 0;
    bool is_pre_wakeup = false;
    bool is_wakeup = false;
  };
  int parseInstResult(ZuvUserData* ud, const char* text);

 private:
  void splitZuvRes(const std::string& res_path);
  int addResToZuv();
  int addSeparateResToZuv();
  int addEntry(int entry, std::span<std::uint8_t> bytes, const char* log);
  int setZuvEngineParam();
  int createZuvInst();
  int compareZuvVer();
  ZUV_RES_SET entrySet(int entry) const;

  // An instance's result text as a wake-up record; 0 with ncm < 0 for a result that counts for nothing.
  int readInstResult(const ZuvUserData& ud, const char* text, WakeUpInfo& record, int& ncm);
  int getMaxBeamAndPower(ZuvUserData* ud, WakeUpInfo& record);
  void scoreStep(WakeUpInfo& record);
  int getMaxScoreAndBeam(int res_index, int res_id);
  int getZuvScoreStr();
  void zuvDataPk(const WakeUpInfo& record);
  void outputWakeupRes(const WakeUpInfo& record);
  bool acceptDecision(const WakeUpInfo& out);

  Zuv70 zuv_;
  std::array<ZuvInstBase*, kMaxInstances> zuv_inst_{};
  std::vector<ZuvResMngr> res_mngr_;
  ZuvHostCallbacks host_;
  std::vector<std::string> res_paths_;
  ZuvSettings settings_;
  std::array<ZuvUserData, 2 * kMaxInstances> user_data_{};
  std::array<std::uint64_t, kMaxInstances> inst_frames_{};
  std::uint64_t zuv_process_frames_ = 0;
  std::uint64_t time_base_frames_ = 0;
  std::array<ZUV_RES_SET, kMaxResources> res_set_{};
  std::vector<std::vector<std::uint8_t>> separate_res_;  // file resources, kept while the engine holds them
  int res_num_ = 3;
  int first_loaded_ = 3;                     // the first entry of the keyword resources loaded after start-up
  std::array<bool, kMaxResources> added_{};  // entries the engine holds, released at uinit
  int res_id_base_ = 0;                      // resource ids of this wrapper: base + entry
  bool res_package_ = false;

  // Decision state.
  WakeUpInfo pre_wakeup_info_, max_score_info_, max_power_info_, select_info_;
  std::atomic<std::uint64_t> last_wakeup_{0};
  std::uint64_t last_pre_wakeup_ = 0;
  std::atomic<bool> pre_wakeup_ready_{false};
  std::atomic<bool> decision_pending_{false};
  int frame_wait_ = 0;
  int select_inst_ = 0;
  bool select_inst_valid_ = false;
  std::array<std::string, kMaxInstances> score_str_;
  std::array<int, kMaxInstances> inst_score_{};
  int max_score_ = 0, max_score_beam_ = -1;
  std::array<float, kMaxInstances> inst_power_{};
  std::array<int, kMaxInstances> inst_physical_{};
  float max_power_ = 0.0f;
  int max_power_beam_ = -1, max_power_physical_ = -1;
  int last_res_index_ = 0, last_res_id_ = 0;
};

// The repeat rule of the engine callbacks: keep when cur >= last and (no last or 600 ms or more later).
bool isAbandonWake(std::uint64_t cur, std::uint64_t last);

}  // namespace qel::api
