// The requests that a started proxy serves on the host's thread.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "api/kob_proxy.h"
#include "api/log.h"
#include "api/result_codes.h"

namespace qel::api {
namespace {

// Holds the back thread between two frames while a request stops, starts or resets the wake-up
// instances that it writes into; the front thread waits before queuing its next frame meanwhile.
class BackThreadPause {
 public:
  explicit BackThreadPause(WorkThread* work) : work_(work) {
    if (work_ == nullptr) return;
    work_->notifyStartReload();
    work_->waitZuvIdle();
  }
  ~BackThreadPause() {
    if (work_ != nullptr) work_->notifyEndReload();
  }
  BackThreadPause(const BackThreadPause&) = delete;
  BackThreadPause& operator=(const BackThreadPause&) = delete;

 private:
  WorkThread* work_;
};

// One decimal number of the host's texts: an optional sign and digits, blanks around them allowed,
// nothing else, within [low, high]. False for anything else.
bool ReadDecimal(std::string_view text, std::int64_t low, std::int64_t high, std::int64_t& value) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && rest == text.data() + text.size() && value >= low &&
         value <= high;
}

// The front engine reads a payload of fixed size for most of its ids; the host gives a text. The text is
// read into that payload, as decimal numbers separated by ",", so that the engine never reads past what
// the host gave. The debug folder and ids the engine does not know take the text itself. False: the text
// is not the id's numbers.
bool FrontPayload(unsigned id, const char* text, std::vector<char>& payload) {
  std::size_t count = 1, width = sizeof(std::int32_t);
  std::int64_t low = INT32_MIN, high = INT32_MAX;
  switch (id) {
    case KOB_PARAM_CHIEF_BEAM:
    case KOB_PARAM_STORED_9:
      break;
    case KOB_PARAM_PRE_WK_INFO:
    case KOB_PARAM_STORED_1:
      count = 3;
      break;
    case KOB_PARAM_STORED_3:
      width = 1, low = 0, high = UINT8_MAX;
      break;
    case KOB_PARAM_BEAM_POWER_PACKET:  // accepted without effect; its packets are binary
      payload.assign(2048, 0);
      std::memcpy(payload.data(), text, strnlen(text, payload.size()));
      return true;
    default:
      payload.assign(text, text + std::strlen(text) + 1);
      return true;
  }
  payload.assign(count * width, 0);
  const std::string_view all(text);
  std::size_t at = 0, n = 0;
  for (; n < count && at <= all.size(); ++n) {
    std::size_t end = all.find(',', at);
    if (end == std::string_view::npos) end = all.size();
    std::int64_t value = 0;
    if (!ReadDecimal(all.substr(at, end - at), low, high, value)) return false;
    if (width == 1) {
      payload[n] = static_cast<char>(value);
    } else {
      const auto v = static_cast<std::int32_t>(value);
      std::memcpy(payload.data() + n * width, &v, width);
    }
    at = end + 1;
  }
  return n == count && at == all.size() + 1;
}

// Copies the bytes into the block buffer and calls `full` each time it fills; a partial block stays
// for the next write.
template <typename Full>
void Gather(std::vector<char>& block, std::size_t& fill, const char* bytes, std::size_t length, Full full) {
  while (length > 0) {
    const std::size_t n = std::min(length, block.size() - fill);
    std::memcpy(block.data() + fill, bytes, n);
    fill += n;
    bytes += n;
    length -= n;
    if (fill == block.size()) {
      full();
      fill = 0;
    }
  }
}

template <typename T>
bool Put(void* buffer, unsigned length, T value) {
  if (length < sizeof(T)) return false;
  std::memcpy(buffer, &value, sizeof(T));
  return true;
}

}  // namespace

int KobProxy::writeAudioData(const void* data, unsigned length) {
  if (!running_) return QEL_ERR_NOT_RUNNING;
  if (data == nullptr || length == 0) QEL_FAIL(QEL_ERR_WRITE_ARGS, "pdata is NULL or read len is error.");
  const auto* bytes = static_cast<const char*>(data);
  if (!kob_enable_) {
    // No front engine: the bytes go straight to the voiceprint and the gender and age wrappers, and to
    // the wake-up wrapper gathered into its frames (one 16-bit block for each instance).
    if (vpr_enable_) {
      vpr_.startInst();
      vpr_.writeData(bytes, static_cast<int>(length));
    }
    if (gender_) {
      if (!gender_->started()) gender_->startInst();
      gender_->writeData(bytes, static_cast<int>(length));
    }
    if (!zuv_enable_ || !zuv_ || reloading_) return 0;
    int failed = 0;
    Gather(block_, block_fill_, bytes, length, [&] {
      keepBlock();
      const int ret = zuv_->writeAudio(block_.data(), static_cast<int>(block_.size()), kSamplesPerBlock);
      ++blocks_handed_over_;
      if (ret != 0) {
        failed = failed != 0 ? failed : ret;
        return;
      }
      // Nobody else closes the decision window here: without this only the first wake-up would report.
      WakeUpInfo decided;
      zuv_->getSelectFrame(decided, false);
    });
    if (failed != 0) QEL_FAIL(failed, "write audio to zuv engine failed. ret=%d", failed);
    return 0;
  }
  Gather(block_, block_fill_, bytes, length, [&] {
    keepBlock();
    work_->addFrameData(block_.data(), static_cast<int>(block_.size()));
    ++blocks_handed_over_;
  });
  return 0;
}

// Both roads gather into the block buffer: eight channels of input, or one 16-bit slice for each
// wake-up instance without front engine.
std::size_t KobProxy::blockBytes() const { return block_.size(); }

std::vector<char> KobProxy::takeHeldAudio() {
  std::vector<char> held(block_.begin(), block_.begin() + static_cast<std::ptrdiff_t>(block_fill_));
  block_fill_ = 0;
  return held;
}

void KobProxy::keepRecentBlocks(std::size_t blocks) {
  if (blocks == recent_most_) return;
  recent_.assign(blocks * block_.size(), 0);
  recent_most_ = blocks;
  recent_count_ = recent_end_ = 0;
}

void KobProxy::keepBlock() {
  if (recent_most_ == 0) return;
  std::memcpy(recent_.data() + recent_end_ * block_.size(), block_.data(), block_.size());
  recent_end_ = (recent_end_ + 1) % recent_most_;
  recent_count_ = std::min(recent_count_ + 1, recent_most_);
}

std::vector<char> KobProxy::recentBlocks(std::size_t most) const {
  const std::size_t count = std::min(most, recent_count_), size = block_.size();
  std::vector<char> out(count * size);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t slot = (recent_end_ + recent_most_ - count + i) % recent_most_;
    std::memcpy(out.data() + i * size, recent_.data() + slot * size, size);
  }
  return out;
}

int KobProxy::writeHeardAudio(const std::vector<char>& blocks) {
  if (blocks.empty()) return 0;
  if (kob_enable_ && work_) work_->muteBlocks(static_cast<int>(blocks.size() / block_.size()));
  return writeAudioData(blocks.data(), static_cast<unsigned>(blocks.size()));
}

int KobProxy::setRealBeam(int beam) {
  QEL_LOG(kLogInfo, "KOBProxyBase::setRealBeam beam = %d", beam);
  if (beam < kBeamLow || beam > kBeamHigh)
    QEL_FAIL(QEL_ERR_BEAM, "KOBProxy::setRealBeam beam out of range.[%d--%d]", kBeamLow, kBeamHigh);
  if (!front_ || !work_) {
    if (beam == kChiefBeamLow) return 0;  // without a front engine there is no chief beam: none holds
    QEL_FAIL(QEL_ERR_BEAM, "KOBProxy::setRealBeam no front engine (kob_enable 0).");
  }
  if (beam >= kChiefBeamLow && front_->setKOBParam(KOB_PARAM_CHIEF_BEAM, &beam) != 0)
    QEL_FAIL(QEL_ERR_BEAM, "set kob engine chief beam failed. beam:%d", beam);
  work_->setOlmarBeam(beam);
  return 0;
}

int KobProxy::setParameter(unsigned id, const void* value) {
  const bool immediate = id == QEL_SET_OUTPUT_FREE_OFF || id == QEL_SET_OUTPUT_FREE_ON ||
                         id == QEL_SET_ZUV_FEED_ON || id == QEL_SET_ZUV_FEED_OFF;
  if (!immediate && value == nullptr)
    QEL_FAIL(QEL_ERR_SET_PARAM, "KOBProxy::setParameter param value is null.");
  // The library's own numbers: a text that is not one, or lies outside the id's range, changes nothing.
  std::int64_t number = 0;
  const auto refused = [&](std::int64_t low, std::int64_t high) {
    if (ReadDecimal(static_cast<const char*>(value), low, high, number)) return false;
    QEL_LOG(kLogErr,
            "KOBProxy::setParameter value [%.32s] of paramid:%x is not a decimal number in %lld..%lld.",
            static_cast<const char*>(value), id, static_cast<long long>(low), static_cast<long long>(high));
    return true;
  };
  switch (id) {
    case QEL_SET_OUTPUT_FREE_OFF:
      work_->setOutputFree(false);
      return 0;
    case QEL_SET_OUTPUT_FREE_ON:
      work_->setOutputFree(true);
      return 0;
    case QEL_SET_ZUV_FEED_ON:
      work_->setWriteAudioToZuvEengine(true);
      return 0;
    case QEL_SET_ZUV_FEED_OFF:
      work_->setWriteAudioToZuvEengine(false);
      return 0;
    case QEL_SET_PRE_FREE_TIME:
      if (refused(0, kPreFreeMsHigh)) return QEL_ERR_SET_PARAM;
      work_->setPreFreeTime(static_cast<int>(number));
      return 0;
    case QEL_SET_FRONT_NICE:
      if (refused(kNiceLow, kNiceHigh)) return QEL_ERR_SET_PARAM;
      work_->setFrontNiceNum(static_cast<int>(number));
      return 0;
    case QEL_SET_BACK_NICE:
      if (refused(kNiceLow, kNiceHigh)) return QEL_ERR_SET_PARAM;
      work_->setBackNiceNum(static_cast<int>(number));
      return 0;
    default:
      break;
  }
  if (!front_)
    QEL_FAIL(QEL_ERR_SET_PARAM, "KOBProxy::setParameter no front engine (kob_enable 0). paramid:%x", id);
  std::vector<char> payload;
  if (!FrontPayload(id, static_cast<const char*>(value), payload))
    QEL_FAIL(QEL_ERR_SET_PARAM, "KOBProxy::setParameter value is not the numbers of paramid:%x", id);
  if (front_->setKOBParam(id, payload.data()) != 0)
    QEL_FAIL(QEL_ERR_SET_PARAM, "KOBProxy::setParameter failed. paramid:%x", id);
  return 0;
}

int KobProxy::getParameter(unsigned id, void* buffer, unsigned length) {
  if (buffer != nullptr) {
    bool done = false;
    switch (id) {
      case QEL_GET_REF_NUM:
        done = Put<std::int32_t>(buffer, length, references_);
        break;
      case QEL_GET_INPUT_AUDIO_UNIT:
        done = Put<std::int32_t>(buffer, length, sample_width_);
        break;
      case QEL_GET_MIC_NUM:
        done = Put<std::int32_t>(buffer, length, kMicrophones);
        break;
      case QEL_GET_BLOCK_SAMPLES:
        done = Put<std::int32_t>(buffer, length, kSamplesPerBlock);
        break;
      case QEL_GET_TEST_CPU:
        done = Put<std::uint8_t>(buffer, length, test_cpu_);
        break;
      case QEL_GET_INSERT_WAKEUP_FRAME:
        done = Put<std::uint8_t>(buffer, length, insert_wakeup_frame_);
        break;
      case QEL_GET_DEMO_INPUT_FILE:
        if (length >= demo_input_audio_file_.size()) {
          std::memcpy(buffer, demo_input_audio_file_.data(), demo_input_audio_file_.size());
          done = true;
        }
        break;
      case QEL_GET_AEC_OUT_ON:
        done = Put<std::uint8_t>(buffer, length, aec_out_on_);
        break;
      case QEL_GET_SAVE_WAKEUP_AUDIO:
        done = Put<std::uint8_t>(buffer, length, save_wakeup_audio_);
        break;
      case QEL_GET_REMOTE_FREE_ZUV:
        done = Put<std::uint8_t>(buffer, length, remote_free_zuv_);
        break;
      case QEL_GET_LOG_LEVEL:
        done = Put<std::int32_t>(buffer, length, log_level_);
        break;
      case QEL_GET_ONESHOT_ENABLE:
        done = Put<std::uint8_t>(buffer, length, oneshot_enable_);
        break;
      case QEL_GET_KEYWORD_INFO: {
        if (!zuv_) QEL_FAIL(QEL_ERR_GET_PARAM, "KOBProxy::getParameter no wake-up engine (zuv_enable 0).");
        std::string info;
        zuv_->getKeywordInfo(info);
        std::memcpy(buffer, info.data(), std::min<std::size_t>(info.size(), length));
        return 0;
      }
      default:
        break;
    }
    if (done) return 0;
  }
  if (!front_)
    QEL_FAIL(QEL_ERR_GET_PARAM, "KOBProxy::getParameter no front engine (kob_enable 0). paramid:%x", id);
  return front_->getKOBParam(id, buffer, length) != 0 ? QEL_ERR_GET_PARAM : 0;
}

int KobProxy::getKobBuffFrameSize() { return work_ ? work_->bufferedBlocks() : 0; }

int KobProxy::restartKob() {
  if (work_) work_->resetHistories();
  if (!zuv_) QEL_FAIL(QEL_ERR_SWITCH, "KOBProxy::restartKob no wake-up engine (zuv_enable 0).");
  const BackThreadPause pause(work_.get());
  return zuv_->restartInst();
}

int KobProxy::setRewakeUpStatus() {
  if (!zuv_) QEL_FAIL(QEL_ERR_SWITCH, "KOBProxy::setRewakeUpStatus no wake-up engine (zuv_enable 0).");
  const BackThreadPause pause(work_.get());
  zuv_->setRewakeUpStatus();
  return 0;
}

int KobProxy::reloadZuvRes(const char* path) {
  if (!zuv_ || !binding_.make_zuv || path == nullptr)
    QEL_FAIL(QEL_ERR_SWITCH, "KOBProxy::reloadZuvRes no wake-up engine or no path.");
  reloading_ = true;
  // Without front engine the work object never starts: the writing thread feeds the wrapper itself,
  // and a result callback into that work object would fail every wake-up.
  WorkThread* work = kob_enable_ ? work_.get() : nullptr;
  if (work) {
    work->notifyStartReload();
    work->waitZuvIdle();
  }
  std::unique_ptr<ZuvProxy> fresh = binding_.make_zuv();
  QEL_LOG(kLogInfo, "reloadZuvRes new addr = %x", LogAddress(fresh.get()));
  fresh->setHostCallbacks(zuv_callbacks_);
  ZuvSettings settings;
  settings.res_path = path;
  settings.zuv_num = zuv_num_;
  int ret = fresh->init(settings);
  if (ret != 0) {
    fresh->uinit();
    QEL_LOG(kLogErr, "[KobProxy::reloadZuvRes] reload zuv resource failed.");
  } else {
    fresh->continueFrom(zuv_->elapsedFrames());  // wake-up times go on from the old wrapper's
    if (work && (ret = work->resetZuvEnger(fresh.get())) != 0)
      QEL_LOG(kLogErr, "[KobProxy::reloadZuvRes] use new zuv engine failed.");
    zuv_->uinit();
    zuv_ = std::move(fresh);
  }
  if (work) work->notifyEndReload();
  QEL_LOG(kLogInfo, "reloadZuvRes new addr111 = %x", LogAddress(zuv_.get()));
  reloading_ = false;
  return ret;
}

int KobProxy::reloadVprRes(const char* path) {
  if (work_) work_->setVprReloading(true);
  while (vpr_.started()) {
    QEL_LOG(kLogErr, "[KOB2Proxy::reloadVprRes] wait for  vpr_inst_status false.");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  VprProxy fresh;
  std::string resources = path != nullptr ? path : "";
  int ret = fresh.init(vpr_base_, resources);
  if (ret != 0) {
    fresh.uinit();
    QEL_LOG(kLogErr, "[KobProxy::reloadVprRes] reload vpr resource failed.");
  } else {
    vpr_.uinit();
    vpr_ = fresh;
    has_vpr_ = true;
    if (work_) ret = work_->resetVprEnger(&vpr_);
  }
  if (work_) work_->setVprReloading(false);
  return ret;
}

int KobProxy::getVprResult(char* buffer, int length, int* out_length) {
  *out_length = 0;
  if (length <= 0) QEL_FAIL(QEL_ERR_RESULT, "getVprResult buffer length %d.", length);
  if (!has_vpr_) return 0;  // no voiceprint wrapper: nothing written
  if (const int ret = vpr_.stopInst(); ret != 0)
    QEL_FAIL(QEL_ERR_RESULT, "getVprResult stopInst failed. ret:%d", ret);
  std::string text;
  if (const int ret = vpr_.getVprResult(text); ret != 0)
    QEL_FAIL(QEL_ERR_RESULT, "getVprResult getVprResult failed. ret:%d", ret);
  *out_length = static_cast<int>(text.size());
  std::memset(buffer, 0, static_cast<std::size_t>(length));
  text.copy(buffer, std::min<std::size_t>(text.size(), static_cast<std::size_t>(length) - 1));
  return 0;
}

int KobProxy::getGenderResult(char* buffer, int length, int* out_length) {
  *out_length = 0;
  if (length <= 0) QEL_FAIL(QEL_ERR_RESULT, "getGenderResult buffer length %d.", length);
  if (!gender_)
    QEL_FAIL(QEL_ERR_RESULT, "getGenderResult failed. ret:%d (gender_enable is off)", QEL_ERR_RESULT);
  if (const int ret = gender_->stopInst(); ret != 0)
    QEL_FAIL(QEL_ERR_RESULT, "getGenderResult stopInst failed. ret:%d", ret);
  std::string text;
  if (const int ret = gender_->getVprResult(text); ret != 0)
    QEL_FAIL(QEL_ERR_RESULT, "getGenderResult failed. ret:%d", ret);
  *out_length = static_cast<int>(text.size());
  std::memset(buffer, 0, static_cast<std::size_t>(length));
  text.copy(buffer, std::min<std::size_t>(text.size(), static_cast<std::size_t>(length) - 1));
  return 0;
}

int KobProxy::StartVprTrain(const char* path, qel_vpr_train_cb_t callback, void* user) {
  if (!vpr_train_) QEL_FAIL(kErrVprNotInit, "VPR TRAIN IS NOT INIT.");
  // Enrolment takes the wake-ups only once it has started: a refused start leaves them reported.
  const int ret = vpr_train_->StartVprTrain(path, callback, user);
  if (ret == 0 && work_) work_->setEnrolling(true);
  return ret;
}

int KobProxy::GetVprStatus(int* status, int* recordings, int* most_recordings) {
  if (!vpr_train_) QEL_FAIL(kErrVprNotInit, "VPR TRAIN IS NOT INIT.");
  int s = 0, r = 0, m = 0;
  const int ret = vpr_train_->GetVprStatus(s, r, m);
  *status = s, *recordings = r, *most_recordings = m;
  return ret;
}

int KobProxy::StopVprTrain() {
  if (work_) work_->setEnrolling(false);
  if (!vpr_train_) QEL_FAIL(kErrVprNotInit, "VPR TRAIN IS NOT INIT.");
  return vpr_train_->StopVprTrain();
}

int KobProxy::gengerKeyword(const char* text, int length, char* out, int* out_length) {
  if (!gener_word_) {
    QEL_FAIL(QEL_ERR_NO_KEYWORD_GENERATOR,
             "KOBProxyBase::gengerKeyword gener_keyword_enable is off! ret = %d",
             QEL_ERR_NO_KEYWORD_GENERATOR);
  }
  if (text == nullptr)
    QEL_FAIL(QEL_ERR_KEYWORD_TEXT, "KOBProxyBase::gengerKeyword text is null, ret = %d",
             QEL_ERR_KEYWORD_TEXT);
  // The text ends at its terminator, never past the length the host gave, and is read no further than
  // one byte beyond the longest text a request takes, so that a longer one is refused unread.
  const std::size_t most = ZuvGrnerWord::kMaxText + 1;
  const std::string keywords(text, strnlen(text, length > 0 ? std::min<std::size_t>(length, most) : most));
  const int ret = gener_word_->createKeywordRes(keywords, out, out_length);
  if (ret != 0) QEL_LOG(kLogErr, "KOBProxyBase::gengerKeyword fail, ret = %d", ret);
  return ret;
}

int KobProxy::addKeywordResource(const char* resource, int length) {
  if (!zuv_enable_ || resource == nullptr || length <= 0 || !zuv_) {
    QEL_FAIL(QEL_ERR_SWITCH,
             "KOBProxyBase::addKeywordResource enable_zuv switch is off or keyword is NULL! ret = %d",
             QEL_ERR_SWITCH);
  }
  const BackThreadPause pause(work_.get());
  if (const int ret = zuv_->stopInst(); ret != 0)
    QEL_FAIL(ret, "KOBProxyBase::addKeywordResource stopInst fail, ret = %d", ret);
  const int loaded = zuv_->loadKeyWordRes(resource, length);
  if (loaded != 0) QEL_LOG(kLogErr, "KOBProxyBase::addKeywordResource loadKeyWordRes fail, ret = %d", loaded);
  // Started again in either case, so that a refused resource leaves the old keywords listening.
  const int ret = zuv_->startInst();
  if (ret != 0) QEL_LOG(kLogErr, "KOBProxyBase::addKeywordResource startInst fail, ret = %d", ret);
  return loaded != 0 ? loaded : ret;
}

}  // namespace qel::api
