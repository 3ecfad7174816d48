// The work-thread object of one instance: carries whole input blocks from the host's writes through the
// front engine ("qel_front") and the wake-up frames on to the wake-up engine ("qel_back").
//
// Waiting is on condition variables with the limits of the block road: a writer is held while more
// than `input_limit` blocks wait, and after queuing while more than 5 wait (until 2 or fewer do); the
// front thread is held while more than 3 wake-up frames wait (0 in the lock-step strategy 2, where a
// writer also waits until the previous block has gone all the way through).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/gender_age_proxy.h"
#include "api/ini_file.h"
#include "api/kob_front.h"
#include "api/vpr_train.h"
#include "api/zuv_proxy.h"
#include "include/qel/qel_vuv6_vivara.h"

namespace qel::api {

// A buffer shared between threads: an input block or a wake-up frame.
using SharedBytes = std::shared_ptr<char[]>;

struct HostCallbacks {
  qel_wakeup_cb_t wakeup = nullptr;
  qel_audio_cb_t zuv_audio = nullptr;
  qel_audio_cb_t output_audio = nullptr;
  qel_common_cb_t common = nullptr;
  void* user = nullptr;
};

class WorkThread {
 public:
  static constexpr int kSamplesPerBlock = 512;
  static constexpr int kBlockMs = 32;
  static constexpr int kOutputChannels = 4;
  static constexpr int kChannelBytes = kSamplesPerBlock * 2;  // one output channel of a block, 16-bit
  static constexpr int kHistoryLimit = 157;                   // blocks kept per output channel (5 s)
  static constexpr int kDebugFiles = 5;

  WorkThread();
  ~WorkThread();
  WorkThread(const WorkThread&) = delete;
  WorkThread& operator=(const WorkThread&) = delete;

  void setCallbacks(const HostCallbacks& callbacks) { callbacks_ = callbacks; }
  // 0, or 600025 for a null front engine or a refused result callback.
  int init(int sample_width, int input_limit, int microphones, int references, KobFront* front, ZuvProxy* zuv,
           CIniFile& ini);
  // Opens the raw debug recordings in `directory` when "save_audio" is on.
  void createMidAudioFileIfNeed(std::string directory);
  // Ends both loops once the queued audio has gone through; closes the debug files after the joins.
  void uinit();
  void closeDebugFiles();
  // After the loops have ended and the wake-up wrapper has reported what its engine still held (its
  // teardown ends the engine's stream): the decision still open is made and its wake-up completed, with
  // the front engine still in place. Host thread.
  void finishWakeUps();
  // The front engine is about to be released: later result callbacks no longer reach it.
  void detachFront();

  // Host thread: one whole block. 0, or -1 for a bad block.
  int addFrameData(const char* block, int length);
  // The next `blocks` blocks are audio that the host has heard already (a rebuilt engine hears it again):
  // their output audio and wake-up frames do not reach the host; their wake-ups do.
  void muteBlocks(int blocks);
  void kobWorkthread();
  void zuvWorkthread();

  // Requests of the host.
  void setOutputFree(bool on) { output_free_ = on; }
  void setPreFreeTime(int ms) { pre_free_ms_ = ms; }
  int setOlmarBeam(int beam);
  void setFrontNiceNum(int value);
  void setBackNiceNum(int value);
  void setWriteAudioToZuvEengine(bool on);
  void notifyStartReload();
  void notifyEndReload();
  // Waits until the wake-up queue is empty and "qel_back" is not inside a frame (reload).
  void waitZuvIdle();
  int resetZuvEnger(ZuvProxy* zuv);
  // Gender and age of each wake word, when recognition is on (null: off).
  void setGenderEngine(GenderAageProxy* gender) { gender_ = gender; }
  // The voiceprint step of each wake word, when it is on (null: off).
  void setVprProxy(VprProxy* vpr) { vpr_ = vpr; }
  // A voiceprint reload: while it is pending no wake-up reaches the voiceprint step; the new wrapper
  // (never null) takes the old one's place.
  void setVprReloading(bool on) { vpr_reloading_ = on; }
  int resetVprEnger(VprProxy* vpr);
  // Voiceprint enrolment: while active, each wake-up's audio goes to the enrolment object instead of
  // being reported, until it says that enrolment has ended.
  void setVprTrain(VprTrain* train) { vpr_train_ = train; }
  void setEnrolling(bool on) { enrolling_ = on; }
  // KOBRestart: the output block counter and the kept audio start again.
  void resetHistories();
  // Audio waiting inside the object, in 32 ms blocks.
  int bufferedBlocks();

  int wakeup_count() const { return wakeup_count_.load(); }

  // Result callback of the wake-up wrapper ("qel_back"): physical beam and power of a candidate.
  int processZuvResult(WakeUpInfo& info);

  // Audio of the wake word from history 0..2 by beam; empty when the range is not kept.
  std::vector<char> outWakeupZuvAudio(const WakeUpInfo& info);
  // The audio that gender and age, the voiceprint step and enrolment take, at most `most` blocks: from
  // the wake word's first kept block (the oldest when it is gone) as many blocks as the word lasts, or
  // the history limit for a word shorter than one block, cut at the history's end.
  std::vector<char> recognitionAudio(const WakeUpInfo& info, std::size_t most);
  // Kinds 400, 401, 402 around the wake word. 0, 600300 or 600301.
  int outRemoteZuvAudio(std::uint64_t start_ms, std::uint64_t end_ms, int beam);

 private:
  using Channel = std::shared_ptr<const std::array<char, kChannelBytes>>;

  void processData(const SharedBytes& block, bool muted);
  // True when the block completed a wake-up frame and queued it.
  bool splitZuvFrame(const short* output, const short* lengths);
  void queueFrame();
  void throwAudioAndSave(const short* output, const short* lengths, bool muted);
  int processZuvAudio(const char* frame, int bytes, int samples);
  int handleWakeUp(WakeUpInfo& info, ZuvProxy& zuv);
  int recogniseSpeaker(const std::vector<char>& audio, GenderAageProxy* gender, VprProxy* vpr,
                       std::string& gender_text, std::string& vpr_text);
  int getWakeUpAngle(WakeUpInfo& info);
  int setZuvChiefBeam();
  void wakeWordWindow(const WakeUpInfo& info, int& length_ms, int& kick_off_ms) const;
  void throwCallBackEvent(qel_common_callback_type_e kind, void* data, int length, void* extra,
                          int extra_length);
  void clearBlockInFlight();
  static void applyNice(std::atomic<bool>& pending, int value, const char* thread);
  // Index of the first block of [start, end) in a history of `size` blocks, and its block count.
  bool locateRange(std::uint64_t start_ms, std::uint64_t end_ms, std::size_t size, long& first, long& blocks,
                   const char* position_log) const;
  const std::deque<Channel>& historyForBeam(int beam, bool chief) const;

  std::atomic<KobFront*> front_{nullptr};
  std::atomic<ZuvProxy*> zuv_{nullptr};
  std::atomic<GenderAageProxy*> gender_{nullptr};
  std::atomic<VprProxy*> vpr_{nullptr};
  std::atomic<VprTrain*> vpr_train_{nullptr};
  std::atomic<bool> enrolling_{false};
  std::atomic<bool> vpr_reloading_{false};
  HostCallbacks callbacks_;
  bool zuv_enable_ = false;
  bool remote_free_zuv_ = false;
  bool fix_beam_ = false;
  bool save_audio_ = false;

  int sample_width_ = 0;
  int input_limit_ = 30;
  int references_ = 0;
  int channels_ = 0;
  int block_bytes_ = 0;
  int strategy_ = 1;
  int backlog_limit_ = 3;  // wake-up frames that may wait before "qel_front" is held
  int zuv_num_ = 0;
  int output_audio_kind_ = 0;
  std::vector<float> float_block_;

  std::atomic<bool> running_{true};
  // Input queue and the strategy-2 hand-over, under input_mutex_.
  std::mutex input_mutex_;
  std::condition_variable input_cv_;
  std::deque<SharedBytes> input_queue_;
  std::atomic<int> input_count_{0};
  bool block_in_flight_ = false;

  // Wake-up queue, reload hold and loop ends, under zuv_mutex_.
  std::mutex zuv_mutex_;
  std::condition_variable zuv_cv_;
  std::deque<SharedBytes> zuv_queue_;
  bool reload_pending_ = false;
  bool back_busy_ = false;
  bool front_done_ = false;
  std::vector<char> staging_;
  int staging_fill_ = 0;

  std::atomic<int> muted_blocks_{0}, muted_frames_{0};
  std::atomic<std::uint64_t> front_blocks_{0};
  std::atomic<std::uint64_t> back_frames_{0};

  // Histories of the four output channels, oldest first, and the number of the newest block.
  mutable std::mutex history_mutex_;
  std::array<std::deque<Channel>, kOutputChannels> histories_;
  std::uint64_t output_blocks_ = 0;

  std::mutex callback_mutex_;
  std::atomic<int> wakeup_count_{0};
  std::atomic<int> middleware_beam_{-1};
  int chief_beam_ = 0;
  std::atomic<bool> output_free_{true};
  std::atomic<int> pre_free_ms_{1500};
  std::atomic<bool> feed_zuv_{true};
  std::atomic<bool> time_correction_{false};
  std::atomic<bool> front_nice_pending_{false}, back_nice_pending_{false};
  std::atomic<int> front_nice_{0}, back_nice_{0};

  // Raw recordings: the input as written, then output channels 0..3.
  std::array<std::ofstream, kDebugFiles> debug_files_;
};

// Registered on the wake-up wrapper with the work object as user.
int outputZuvResult(WakeUpInfo& info, void* user);

// The host's wake-up JSON: the "zuv" object, full form or (no_beam) the early event's form. With a
// gender text (the step is on), its age and gender scores under "gender_age"; with a voiceprint text,
// its values under "vpr". A text that is empty or does not parse is logged and adds nothing.
std::string parseZuvEngineResult(const WakeUpInfo& info, const std::string* gender_text = nullptr,
                                 const std::string* vpr_text = nullptr);

}  // namespace qel::api
