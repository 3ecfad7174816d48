// The engine proxy behind one handle: reads the product configuration, owns the front engine wrapper,
// the wake-up wrapper and the work object, starts the worker threads, and serves the host's requests.
// Created, used and destroyed on the host's thread; one request at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/engine_binding.h"
#include "api/ini_file.h"
#include "api/kob_front.h"
#include "api/work_thread.h"
#include "api/zuv_gener_word.h"
#include "api/zuv_proxy.h"

namespace qel::api {

struct CreateArgs {
  const char* sn = nullptr;  // kept, never read
  HostCallbacks callbacks;   // legacy three or the common one
  const char* qel_cfg = nullptr;
};

class KobProxy {
 public:
  static constexpr int kMicrophones = 6;
  static constexpr int kSamplesPerBlock = WorkThread::kSamplesPerBlock;
  static constexpr int kBeamLow = -2, kChiefBeamLow = -1, kBeamHigh = 2;  // -2: the host's own beam
  // Nice increments: between the lowest and the highest nice value (-20, 19) lie 39 steps, and the
  // system clamps any larger step to them.
  static constexpr int kNiceLow = -39, kNiceHigh = 39;
  static constexpr int kPreFreeMsHigh = INT32_MAX;  // past the kept audio it starts at the oldest block
  static constexpr const char* kVersion = "2.0.4.bdb249c4.dev.20240726T09:22:56(6mic.vivara.std.31770)";

  explicit KobProxy(EngineBinding binding = CurrentEngineBinding()) : binding_(std::move(binding)) {}
  ~KobProxy();
  KobProxy(const KobProxy&) = delete;
  KobProxy& operator=(const KobProxy&) = delete;

  // 0 or a code; on failure the caller runs destroyKob, which releases whatever was built.
  int createKOB(const CreateArgs& args);
  // Ends the loops after the queued audio, joins the threads and releases the engines. Always 0.
  int destroyKob();

  int writeAudioData(const void* data, unsigned length);
  // Bytes of one 32 ms block of the input, and the bytes written towards the next one (handed out and
  // forgotten, so that a rebuilt engine can take them).
  std::size_t blockBytes() const;
  std::vector<char> takeHeldAudio();
  // From now on the last `blocks` whole blocks written are kept (0: none), so that a rebuilt engine can
  // hear again what this one heard last.
  void keepRecentBlocks(std::size_t blocks);
  // The newest `most` of the kept blocks, oldest first.
  std::vector<char> recentBlocks(std::size_t most) const;
  // Whole blocks that the host has heard from an earlier engine: written like any audio, but their output
  // audio and wake-up frames are not sent again.
  int writeHeardAudio(const std::vector<char>& blocks);
  int setRealBeam(int beam);
  int setParameter(unsigned id, const void* value);
  int getParameter(unsigned id, void* buffer, unsigned length);
  int getKobBuffFrameSize();
  int restartKob();
  int reloadZuvRes(const char* path);
  int reloadVprRes(const char* path);
  int getVprResult(char* buffer, int length, int* out_length);
  int getGenderResult(char* buffer, int length, int* out_length);
  int StartVprTrain(const char* path, qel_vpr_train_cb_t callback, void* user);
  int GetVprStatus(int* status, int* recordings, int* most_recordings);
  int StopVprTrain();
  int setRewakeUpStatus();
  int gengerKeyword(const char* text, int length, char* out, int* out_length);
  int addKeywordResource(const char* resource, int length);

 private:
  int createSteps(const CreateArgs& args, CIniFile& ini);
  int initZuvEngine(CIniFile& ini, const HostCallbacks& callbacks);
  int initFront(CIniFile& ini);
  int initGenerWordEngine(CIniFile& ini);
  int initGenderEngine(CIniFile& ini);
  int startThreads(bool zuv);

  EngineBinding binding_;
  std::atomic<bool> running_{true};
  std::unique_ptr<KobFront> front_;
  std::unique_ptr<ZuvProxy> zuv_;
  std::unique_ptr<ZuvGrnerWord> gener_word_;
  std::unique_ptr<GenderAageProxy> gender_;
  VprProxy vpr_;
  std::unique_ptr<VprTrain> vpr_train_;
  std::unique_ptr<WorkThread> work_;
  std::thread threads_[2];  // front loop, back loop

  int references_ = 2;
  int sample_width_ = 4;
  std::vector<char> block_;
  std::size_t block_fill_ = 0;
  int blocks_handed_over_ = 0;
  // The last whole blocks, a ring of up to `recent_most_` blocks; `recent_count_` held, the newest ending
  // at `recent_end_`.
  std::vector<char> recent_;
  std::size_t recent_most_ = 0, recent_count_ = 0, recent_end_ = 0;
  void keepBlock();

  bool kob_enable_ = false;
  bool zuv_enable_ = false;
  bool gender_enable_ = false;
  bool vpr_enable_ = false;
  // The voiceprint wrapper is in use: "vpr_enable", or a reload put it in place.
  std::atomic<bool> has_vpr_{false};
  std::string vpr_base_;  // "deps_res_path"
  bool remote_free_zuv_ = false;
  int zuv_num_ = 0;
  ZuvHostCallbacks zuv_callbacks_;
  std::atomic<bool> reloading_{false};

  // Stored for the parameter requests.
  bool test_cpu_ = false, insert_wakeup_frame_ = false, aec_out_on_ = false, save_wakeup_audio_ = false,
       oneshot_enable_ = false;
  std::string demo_input_audio_file_;
  int log_level_ = 2;
};

}  // namespace qel::api
