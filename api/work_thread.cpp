/*
 * Moves audio from the host through two worker loops and back out through callbacks. addFrameData
 * queues a copied block; kobWorkthread runs the front engine on it, cuts the result into wake-up
 * frames for zuvWorkthread, and keeps the output as history and gives it to the host. input_mutex_
 * with input_cv_ guards the first queue, zuv_mutex_ with zuv_cv_ the second, and a full queue
 * holds up the stage before it. init must come before the loops; uinit ends them, the back one
 * only after the front has finished.
 */
#include "api/work_thread.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "api/guard.h"
#include "api/log.h"
#include "api/result_codes.h"

namespace qel::api {
namespace {

constexpr int kFrameBytes = WorkThread::kChannelBytes;  // one wake-up instance's slice of a frame
constexpr std::size_t kQueueWarning = 10;
constexpr const char* kDebugNames[WorkThread::kDebugFiles] = {"origin", "engine_zuv0", "engine_zuv1",
                                                              "engine_zuv2", "engine_dov"};

// Counts down one of the blocks or frames to leave out; only the thread that takes them counts down.
bool TakeOne(std::atomic<int>& count) {
  if (count.load() <= 0) return false;
  --count;
  return true;
}

}  // namespace

WorkThread::WorkThread() = default;

WorkThread::~WorkThread() { closeDebugFiles(); }

int WorkThread::init(int sample_width, int input_limit, int microphones, int references, KobFront* front,
                     ZuvProxy* zuv, CIniFile& ini) {
  if (front == nullptr) {
    QEL_LOG(kLogErr, " WorkThreadBase::init  kob engine ptr is null.");
    return QEL_ERR_WORK_INIT;
  }
  front_ = front;
  zuv_ = zuv;
  if (zuv != nullptr && zuv->setZuvReslutCB(outputZuvResult, this) != 0) {
    QEL_LOG(kLogErr, " WorkThreadBase::init  setZuvReslutCB failed.");
    return QEL_ERR_WORK_INIT;
  }
  sample_width_ = sample_width;
  input_limit_ = input_limit;
  references_ = references;

  zuv_enable_ = ini.ReadBool("zuv", "zuv_enable", 0) != 0;
  remote_free_zuv_ = ini.ReadBool("zuv", "remote_free_zuv", 0) != 0;
  if (zuv_num_ == 0) zuv_num_ = ini.ReadInt("zuv", "zuv_num", 3);
  fix_beam_ = ini.ReadBool("kob", "fix_beam", 0) != 0;
  strategy_ = ini.ReadInt("kob", "process_data_strategy", 1);
  output_audio_kind_ = std::min(ini.ReadInt("kob", "output_audio_type", 0), 0);
  save_audio_ = ini.ReadBool("kob", "save_audio", 0) != 0;
  QEL_LOG(kLogInfo, "WorkThreadBase: aec_out_on_=%d, gevd_on=%d", ini.ReadBool("kobEngine", "aec_out_on", 0),
          ini.ReadInt("kobEngine", "gevd_on", 1));
  // Strategy 2 runs in lockstep: a backlog limit of 0 makes the front wait for the back to take
  // each frame. With wake-up disabled no frame is queued, so it falls back to 1.
  if (strategy_ == 2) {
    if (zuv_enable_) {
      backlog_limit_ = 0;
      QEL_LOG(kLogDebug, "Please check now front and back precess is synchronous!!");
    } else {
      strategy_ = 1;
    }
  }
  channels_ = microphones + references;
  // For 6 microphones, 2 references and 2-byte samples a block is kSamplesPerBlock x 8 x 2 bytes;
  // addFrameData accepts exactly this length.
  block_bytes_ = kSamplesPerBlock * channels_ * sample_width;
  float_block_.assign(static_cast<std::size_t>(kSamplesPerBlock) * channels_, 0.0f);
  staging_.assign(static_cast<std::size_t>(kFrameBytes) * std::max(zuv_num_, 0), 0);
  return 0;
}

void WorkThread::createMidAudioFileIfNeed(std::string directory) {
  if (!save_audio_) return;
  if (!directory.empty() && directory.back() != '/') directory += '/';
  for (int i = 0; i < kDebugFiles; ++i)
    debug_files_[i].open(directory + kDebugNames[i] + ".pcm", std::ios::binary | std::ios::trunc);
}

void WorkThread::uinit() {
  {
    std::lock_guard lock(input_mutex_);
    // Changed under the lock, so that a front thread between testing its condition and sleeping
    // cannot miss the notification.
    running_ = false;
  }
  input_cv_.notify_all();
  { std::lock_guard lock(zuv_mutex_); }
  // The empty locked section above does the same for the back thread: it has either seen running_
  // false or is already waiting when this arrives.
  zuv_cv_.notify_all();
}

void WorkThread::closeDebugFiles() {
  for (auto& file : debug_files_)
    if (file.is_open()) file.close();
}

void WorkThread::finishWakeUps() {
  ZuvProxy* zuv = zuv_;
  if (zuv == nullptr || front_.load() == nullptr) return;
  // Strategy 0 decides at the fourth call after its window opened, the others at the first.
  constexpr int kMostCalls = 8;
  for (int call = 0; call < kMostCalls && zuv->decisionPending(); ++call) {
    WakeUpInfo info;
    if (zuv->getSelectFrame(info, false) == 0) handleWakeUp(info, *zuv);
  }
}

// processData uses front_ without testing it, so the front thread must be done first;
// finishWakeUps returns at once afterwards.
void WorkThread::detachFront() { front_ = nullptr; }

void WorkThread::muteBlocks(int blocks) {
  // One count for each thread: the front leaves out the host's output audio of so many blocks, the
  // back the wake-up audio of so many frames. The engines still process them.
  muted_blocks_ = blocks;
  muted_frames_ = blocks;
}

int WorkThread::addFrameData(const char* block, int length) {
  if (block == nullptr || length != block_bytes_) {
    QEL_LOG(kLogErr, "WorkThreadBase::addFrameData failed. buf addr:%X, len\uff1a%d", LogAddress(block),
            length);
    return -1;
  }
  if (save_audio_ && debug_files_[0].is_open()) debug_files_[0].write(block, length);
  std::unique_lock lock(input_mutex_);
  // First brake: no block is added while more than input_limit_ wait. kobWorkthread lowers the
  // count, so it must be running.
  input_cv_.wait(lock, [&] { return input_count_ <= input_limit_; });
  if (strategy_ == 2) input_cv_.wait(lock, [&] { return !block_in_flight_; });
  auto copy = std::make_shared<char[]>(static_cast<std::size_t>(length));
  std::memcpy(copy.get(), block, static_cast<std::size_t>(length));
  block_in_flight_ = true;
  input_queue_.push_back(std::move(copy));
  ++input_count_;
  input_cv_.notify_all();
  // Second brake, with a gap between its limits: the sixth waiting block holds its writer until
  // four have been taken and 2 remain, instead of waking it for each one.
  if (input_count_ > 5) input_cv_.wait(lock, [&] { return input_count_ <= 2; });
  return 0;
}

// nice() adds to the current value and on Linux acts on the calling thread, so each loop calls
// this for itself. Setting 5 twice, starting from 0, gives 10. Because -1 is also a valid result,
// only errno tells a failure.
void WorkThread::applyNice(std::atomic<bool>& pending, int value, const char* thread) {
  errno = 0;
  const int ret = nice(value);
  if (ret == -1 && errno != 0)
    QEL_LOG(kLogDebug, "%s nice set fail! %s_nice_num = %d,  ret = %d", thread, thread, value, ret);
  else
    QEL_LOG(kLogDebug, "%s nice set success! %s_nice_num = %d, ret = %d", thread, thread, value, ret);
  pending = false;
}

void WorkThread::kobWorkthread() {
  while (true) {
    if (front_nice_pending_) applyNice(front_nice_pending_, front_nice_, "front");
    SharedBytes block;
    {
      std::unique_lock lock(input_mutex_);
      input_cv_.wait(lock, [&] { return !input_queue_.empty() || !running_ || front_nice_pending_; });
      // An empty queue here means a stop or a pending nice value. The queue is looked at before
      // running_, so blocks accepted before a stop are still processed.
      if (input_queue_.empty()) {
        if (!running_) break;
        continue;
      }
      block = std::move(input_queue_.front());
      input_queue_.pop_front();
      --input_count_;
    }
    input_cv_.notify_all();
    const bool muted = TakeOne(muted_blocks_);
    // A block that fails (memory running out inside an engine) is dropped and its writer released.
    if (!RunGuarded("kobWorkthread", [&] { processData(block, muted); })) clearBlockInFlight();
    ++front_blocks_;
  }
  {
    std::lock_guard lock(zuv_mutex_);
    // Set only after the last processData, so the back thread cannot leave while a frame may still
    // come.
    front_done_ = true;
  }
  zuv_cv_.notify_all();
}

void WorkThread::zuvWorkthread() {
  const int bytes = kFrameBytes * zuv_num_;
  while (true) {
    if (back_nice_pending_) applyNice(back_nice_pending_, back_nice_, "back");
    SharedBytes frame;
    {
      std::unique_lock lock(zuv_mutex_);
      zuv_cv_.wait(lock,
                   [&] { return !zuv_queue_.empty() || (!running_ && front_done_) || back_nice_pending_; });
      if (zuv_queue_.empty()) {
        if (!running_ && front_done_) break;  // the front has handed over its last frame
        continue;
      }
      frame = std::move(zuv_queue_.front());
      zuv_queue_.pop_front();
      if (zuv_queue_.size() > kQueueWarning)
        QEL_LOG(kLogDebug, "WARING !!! WorkThreadBase::zuvWorkthread zuv_data_queue_ = %zu",
                zuv_queue_.size());
      // Set in the same locked section as the pop; otherwise waitZuvIdle could see an empty queue
      // while this frame is still to be processed.
      back_busy_ = true;
    }
    zuv_cv_.notify_all();
    const bool done = RunGuarded("zuvWorkthread", [&] {
      processZuvAudio(frame.get(), bytes, kSamplesPerBlock);
      // Counted after processing: a muted frame still reaches the wake-up step and is only kept
      // from the host.
      const bool muted = TakeOne(muted_frames_);
      if (!muted && (callbacks_.common != nullptr || callbacks_.wakeup != nullptr ||
                     callbacks_.zuv_audio != nullptr || callbacks_.output_audio != nullptr))
        throwCallBackEvent(QEL_CB_ZUV_AUDIO, frame.get(), bytes, nullptr, 0);
    });
    if (!done) clearBlockInFlight();
    {
      std::lock_guard lock(zuv_mutex_);
      back_busy_ = false;
    }
    zuv_cv_.notify_all();
  }
}

void WorkThread::clearBlockInFlight() {
  {
    std::lock_guard lock(input_mutex_);
    block_in_flight_ = false;
  }
  input_cv_.notify_all();
}

void WorkThread::processData(const SharedBytes& block, bool muted) {
  if (!block) {
    QEL_LOG(kLogErr, "KOBProxy::processData ptr is null.");
    return;
  }
  std::fill(float_block_.begin(), float_block_.end(), 0.0f);
  const std::size_t samples = float_block_.size();
  if (sample_width_ == 4) {
    for (std::size_t i = 0; i < samples; ++i) {
      std::int32_t v;
      std::memcpy(&v, block.get() + 4 * i, 4);
      // Brings 32-bit samples to the 16-bit scale: 6553600 becomes 100.
      float_block_[i] = static_cast<float>(v) * (1.0f / 65536.0f);
    }
  } else if (sample_width_ == 2) {
    for (std::size_t i = 0; i < samples; ++i) {
      std::int16_t v;
      std::memcpy(&v, block.get() + 2 * i, 2);
      float_block_[i] = static_cast<float>(v);
    }
  }
  KobFront* front = front_;
  if (front->appendAudioData(float_block_.data(), kSamplesPerBlock) != 0) {
    QEL_LOG(kLogErr, "KOBProxy::procAudioData appendAudioData failed.");
    // A block that will not reach the back thread must release the writer here, or with strategy 2
    // the next addFrameData would go on waiting.
    clearBlockInFlight();
    return;
  }
  short* output = nullptr;
  short lengths[16] = {};
  short channels = 0;
  front->procStepAudioData(&output, lengths, &channels);
  // Four channels are read below; fewer would read past the engine's buffer.
  if (output == nullptr || channels < kOutputChannels || lengths[0] < 0) {
    if (output != nullptr && channels > 0)
      QEL_LOG(kLogErr, "front engine returned %d output channels, %d expected", channels, kOutputChannels);
    clearBlockInFlight();
    return;
  }
  bool queued = false;
  if (zuv_.load() != nullptr && zuv_enable_) queued = splitZuvFrame(output, lengths);
  {
    // Holds the front while more than backlog_limit_ frames wait. It comes after the frame is
    // queued, so with a limit of 0 the back thread has taken it before the host gets the output.
    std::unique_lock lock(zuv_mutex_);
    zuv_cv_.wait(lock, [&] { return zuv_queue_.size() <= static_cast<std::size_t>(backlog_limit_); });
  }
  throwAudioAndSave(output, lengths, muted);
  // Only a queued frame is released by the back thread; any other block releases the writer here.
  if (!queued) clearBlockInFlight();
}

// Regroups the engine's output into frames of fixed size. What does not fill a frame stays in
// staging_ for the next call: an output of one and a half frames queues one, and the next half
// completes the second. Returns true if at least one was queued.
bool WorkThread::splitZuvFrame(const short* output, const short* lengths) {
  int bytes = lengths[0] * 2;
  if (bytes != kFrameBytes)
    QEL_LOG(kLogInfo, "after kob output zuv audio explosion ! sample = %d, equal to %d packages", lengths[0],
            lengths[0] / kSamplesPerBlock);
  bool queued = false;
  int offset = 0;
  while (bytes > 0) {
    const int n = std::min(bytes, kFrameBytes - staging_fill_);
    for (int i = 0; i < zuv_num_; ++i) {
      // Channel i starts lengths[i] x i samples in, which fits the layout as long as the channels
      // are equally long; lengths[0] sets the amount taken from each.
      const char* channel = reinterpret_cast<const char*>(output + lengths[i] * i);
      std::memcpy(staging_.data() + i * kFrameBytes + staging_fill_, channel + offset,
                  static_cast<std::size_t>(n));
    }
    staging_fill_ += n;
    offset += n;
    bytes -= n;
    if (staging_fill_ == kFrameBytes) {
      queueFrame();
      staging_fill_ = 0;
      queued = true;
    }
  }
  return queued;
}

void WorkThread::queueFrame() {
  auto frame = std::make_shared<char[]>(staging_.size());
  std::memcpy(frame.get(), staging_.data(), staging_.size());
  {
    std::unique_lock lock(zuv_mutex_);
    zuv_cv_.wait(lock, [&] { return !reload_pending_; });  // held while the wake-up wrapper is replaced
    zuv_queue_.push_back(std::move(frame));
  }
  zuv_cv_.notify_all();
}

void WorkThread::throwAudioAndSave(const short* output, const short* lengths, bool muted) {
  // Channel c starts lengths[0] x c samples into the output; a short channel is padded with zeros.
  const int samples = std::min<int>(lengths[0], kSamplesPerBlock);
  std::array<Channel, kOutputChannels> copies;
  for (int c = 0; c < kOutputChannels; ++c) {
    // Shared between the history and the callback below: it stays alive for the host even if the
    // history drops it meanwhile.
    auto copy = std::make_shared<std::array<char, kChannelBytes>>();
    copy->fill(0);
    std::memcpy(copy->data(), output + lengths[0] * c, static_cast<std::size_t>(samples) * 2);
    if (save_audio_ && debug_files_[c + 1].is_open()) debug_files_[c + 1].write(copy->data(), kChannelBytes);
    copies[c] = std::move(copy);
  }
  {
    std::lock_guard lock(history_mutex_);
    for (int c = 0; c < kOutputChannels; ++c) {
      // Each channel gives up its oldest block when full, so the histories keep the same length.
      // The oldest kept block has the number output_blocks_ minus that length: after 1000 blocks
      // with 300 kept it is 700, counting from 0.
      if (histories_[c].size() >= kHistoryLimit) histories_[c].pop_front();
      histories_[c].push_back(copies[c]);
    }
    ++output_blocks_;
  }
  if (muted) return;
  const int host_channel = wakeup_count_ == 0 ? 1 : 3;
  throwCallBackEvent(QEL_CB_OUTPUT_AUDIO, const_cast<char*>(copies[host_channel]->data()), kChannelBytes,
                     nullptr, 0);
}

void WorkThread::throwCallBackEvent(qel_common_callback_type_e kind, void* data, int length, void* extra,
                                    int extra_length) {
  // Held during the host's function, so the two threads' events reach it one at a time.
  std::lock_guard lock(callback_mutex_);
  const HostCallbacks& cb = callbacks_;
  if (cb.common != nullptr) {
    cb.common(kind, data, length, extra, extra_length, cb.user);
    return;
  }
  const auto bytes = static_cast<unsigned>(length);
  switch (kind) {
    case QEL_CB_WAKEUP_RESULT:
      if (cb.wakeup != nullptr) cb.wakeup(static_cast<const char*>(data), length, cb.user);
      break;
    case QEL_CB_ZUV_AUDIO:
      if (cb.zuv_audio != nullptr) cb.zuv_audio(data, bytes, QEL_AUDIO_KIND_ZUV, nullptr, cb.user);
      break;
    case QEL_CB_RESERVED_300:
      if (cb.zuv_audio != nullptr) cb.zuv_audio(data, bytes, QEL_AUDIO_KIND_300, nullptr, cb.user);
      break;
    case QEL_CB_OUTPUT_AUDIO:
      if (cb.output_audio != nullptr) cb.output_audio(data, bytes, output_audio_kind_, nullptr, cb.user);
      break;
    case QEL_CB_RESERVED_204:
      if (cb.output_audio != nullptr) cb.output_audio(data, bytes, QEL_AUDIO_KIND_204, nullptr, cb.user);
      break;
    case QEL_CB_PRE_WAKEUP_AUDIO:
    case QEL_CB_WAKEUP_AUDIO:
    case QEL_CB_POST_WAKEUP_AUDIO:
      // The distance within the event kinds is carried over to the audio kinds, so both
      // enumerations must list the three kinds in the same order without gaps.
      if (cb.output_audio != nullptr)
        cb.output_audio(data, bytes, QEL_AUDIO_KIND_PRE_WAKEUP + (kind - QEL_CB_PRE_WAKEUP_AUDIO), nullptr,
                        cb.user);
      break;
  }
}

int WorkThread::setOlmarBeam(int beam) {
  middleware_beam_ = beam;
  QEL_LOG(kLogDebug, "set middleware beam:%d", beam);
  return 0;
}

// Only stores the value, since the front thread has to apply it to itself. If two values arrive
// before it wakes, the last one counts.
void WorkThread::setFrontNiceNum(int value) {
  {
    std::lock_guard lock(input_mutex_);
    front_nice_ = value;
    front_nice_pending_ = true;
  }
  input_cv_.notify_all();
  QEL_LOG(kLogInfo, "WorkThreadBase::setFrontNiceNum , nice_num = %d", value);
}

void WorkThread::setBackNiceNum(int value) {
  {
    std::lock_guard lock(zuv_mutex_);
    back_nice_ = value;
    back_nice_pending_ = true;
  }
  zuv_cv_.notify_all();
  QEL_LOG(kLogInfo, "WorkThreadBase::setBackNiceNum , nice_num = %d", value);
}

void WorkThread::setWriteAudioToZuvEengine(bool on) {
  feed_zuv_ = on;
  QEL_LOG(kLogDebug, on ? "setWriteAudioToZuvEengine, start write audio to zuv engine!"
                        : "setWriteAudioToZuvEengine , stop write audio to zuv engine!");
  time_correction_ = true;
}

// A reload calls this first, then waitZuvIdle, resetZuvEnger and notifyEndReload. With the flag
// set queueFrame blocks, so the queue can only drain; without it new frames could keep waitZuvIdle
// from ending.
void WorkThread::notifyStartReload() {
  std::lock_guard lock(zuv_mutex_);
  reload_pending_ = true;
}

void WorkThread::notifyEndReload() {
  {
    std::lock_guard lock(zuv_mutex_);
    reload_pending_ = false;
  }
  zuv_cv_.notify_all();
}

void WorkThread::waitZuvIdle() {
  std::unique_lock lock(zuv_mutex_);
  zuv_cv_.wait(lock, [&] { return zuv_queue_.empty() && !back_busy_; });
}

int WorkThread::resetZuvEnger(ZuvProxy* zuv) {
  if (zuv == nullptr) {
    QEL_LOG(kLogErr, "[WorkThreadBase::resetZuvEnger] ptr is null.");
    return kErrNoZuvProxy;
  }
  zuv_ = zuv;
  // The callback is registered on the wrapper, so a new wrapper needs it again.
  if (zuv->setZuvReslutCB(outputZuvResult, this) != 0) {
    QEL_LOG(kLogErr, " WorkThreadBase::init  setZuvReslutCB failed.");
    return QEL_ERR_WORK_INIT;
  }
  return 0;
}

int WorkThread::resetVprEnger(VprProxy* vpr) {
  if (vpr == nullptr) {
    QEL_LOG(kLogErr, "[WorkThreadBase::resetVprEnger] ptr is null.");
    return kErrNoVprProxy;
  }
  vpr_ = vpr;
  QEL_LOG(kLogDebug, "WorkThreadBase vpr_proxy_handle_ = %p\n", static_cast<void*>(vpr));
  return 0;
}

void WorkThread::resetHistories() {
  // The wake-up engine counts from 0 again: the kept audio must start again with it.
  std::lock_guard lock(history_mutex_);
  // Counter and histories go back together; otherwise output_blocks_ would no longer give the
  // number of the oldest kept block.
  output_blocks_ = 0;
  for (auto& history : histories_) history.clear();
}

int WorkThread::bufferedBlocks() {
  std::size_t frames;
  {
    std::lock_guard lock(zuv_mutex_);
    frames = zuv_queue_.size();
  }
  // 3 queued frames and 2 waiting blocks give 5. The two counts are read one after the other, and
  // what a thread has already taken is not included, so the sum is only a snapshot.
  return static_cast<int>(frames) * kBlockMs / kBlockMs + input_count_.load() * kBlockMs / kBlockMs;
}

}  // namespace qel::api
