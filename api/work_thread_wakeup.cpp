// The back thread's side of a wake-up: writing frames into the wake-up wrapper, completing a decided
// wake-up with the front engine's beam, power and angle, the host's JSON and the audio around it.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "api/log.h"
#include "api/result_codes.h"
#include "api/work_thread.h"

namespace qel::api {
namespace {

// Handling of repeats in handleWakeUp: the wrapper's last wake-up time moves on only when the new
// start lies more than this many milliseconds after it. With 5000 stored, a start at 5600 leaves
// it alone and 5601 replaces it.
constexpr std::uint64_t kRepeatMs = 600;
constexpr int kLongestWakeWordMs = 20000;
constexpr int kLongWakeWordStandIn = 2000;

// The format has to match the type passed, since the value goes through C varargs unconverted.
// Text beyond 62 characters would be cut by snprintf.
std::string Format(const char* format, auto value) {
  char text[63];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

// The wrapper hands back the registered pointer as void, so it must be the WorkThread itself for
// the cast to hold.
int outputZuvResult(WakeUpInfo& info, void* user) {
  if (user == nullptr) {
    QEL_LOG(kLogErr, "instance call callback outputZuvResult func error, user_param is null.");
    return kErrZuvResultUser;
  }
  return static_cast<WorkThread*>(user)->processZuvResult(info);
}

// Turns a wake word's times into the two figures that the front engine is asked with: how long the
// word lasted and how long ago it ended. With 100 front blocks done and a word from 2200 to 3000
// ms, the length is 800 and the kick-off 3200 - 3000 = 200.
void WorkThread::wakeWordWindow(const WakeUpInfo& info, int& length_ms, int& kick_off_ms) const {
  const std::uint64_t length = info.end_ms - info.start_ms;
  length_ms = length <= static_cast<std::uint64_t>(kLongestWakeWordMs) ? static_cast<int>(length)
                                                                       : kLongWakeWordStandIn;
  kick_off_ms = static_cast<int>(front_blocks_.load() * kBlockMs - info.end_ms);
}

int WorkThread::processZuvResult(WakeUpInfo& info) {
  KobFront* front = front_;
  if (front == nullptr) return kFrontMissing;  // detached at teardown: the front engine is gone
  int length_ms = 0, kick_off_ms = 0;
  wakeWordWindow(info, length_ms, kick_off_ms);
  KOBBeamChoice choice{0, 0.0f, info.beam, 0, kick_off_ms};
  // The engine gets the choice and the length as one block of memory and answers inside it. The
  // results are therefore read from `query`; the local `choice` keeps its starting values.
  struct {
    KOBBeamChoice choice;
    int length_ms;
  } query{choice, length_ms};
  if (const int ret = front->getKOBParam(KOB_PARAM_BEAM_CHOICE, &query, sizeof query); ret != 0) {
    QEL_LOG(kLogErr, "kob6_handle_->getBeamInfo failed. ret=%d", ret);
    return ret;
  }
  QEL_LOG(kLogDebug, "beam[%d]:%d", info.beam, query.choice.beam);
  info.physical = query.choice.beam;
  info.power = query.choice.energy;
  return 0;
}

// Runs one wake-up frame through the engine and then asks for a decided wake-up. Each way out
// calls clearBlockInFlight, because in the lock-step strategy a writer waits for the block to have
// gone all the way through; a new return without it would leave that writer waiting.
int WorkThread::processZuvAudio(const char* frame, int bytes, int samples) {
  ZuvProxy* zuv = zuv_;
  if (feed_zuv_) {
    if (const int ret = zuv->writeAudio(frame, bytes, samples); ret != 0) {
      QEL_LOG(kLogErr, "write audio to zuv engine failed. ret=%d", ret);
      clearBlockInFlight();
      return ret;
    }
    // Counted only after a successful write. While feeding is off this counter stands still as the
    // front one can go on, and that gap is what handleWakeUp's time correction measures.
    ++back_frames_;
  }
  WakeUpInfo info;
  // Asked even when nothing was fed. A non-zero code ends the frame here with no wake-up handled.
  if (const int ret = zuv->getSelectFrame(info, false); ret != 0) {
    clearBlockInFlight();
    return ret;
  }
  const int ret = handleWakeUp(info, *zuv);
  clearBlockInFlight();
  return ret;
}

// Gender and age, and the voiceprint step, over the wake word's audio, fed to both block by block: the
// wrappers' result texts. A wrapper that does not start ends the wake-up with its code (the other one
// stopped again); one that gives no result leaves its text empty. A voiceprint reload, polled at every
// use, holds the voiceprint step back from that moment on. A word of which no audio is kept is fed to
// neither: over no audio the networks give all-zero scores, which are no result.
int WorkThread::recogniseSpeaker(const std::vector<char>& audio, GenderAageProxy* gender, VprProxy* vpr,
                                 std::string& gender_text, std::string& vpr_text) {
  if (audio.empty()) return 0;
  if (gender != nullptr) {
    if (const int ret = gender->startInst(); ret != 0) QEL_FAIL(ret, "gen_age_handle_->startInst failed.");
  }
  // The reload flag is read again at each use instead of once, since another thread can set it
  // between two blocks.
  if (vpr != nullptr && !vpr_reloading_) {
    if (const int ret = vpr->startInst(); ret != 0) {
      // The gender step is already running at this point and has to be stopped, or it would stay
      // started after the early return.
      if (gender != nullptr) gender->stopInst();
      QEL_FAIL(ret, "vpr_proxy_handle_->startInst failed.");
    }
  }
  for (std::size_t at = 0; at < audio.size(); at += kChannelBytes) {
    const auto n = static_cast<int>(std::min<std::size_t>(kChannelBytes, audio.size() - at));
    if (gender != nullptr) gender->writeData(audio.data() + at, n);
    if (vpr != nullptr && !vpr_reloading_) vpr->writeData(audio.data() + at, n);
  }
  if (gender != nullptr) {
    if (gender->stopInst() != 0)
      QEL_LOG(kLogErr, "gen_age_handle_->stopInst failed.");
    else if (const int ret = gender->getVprResult(gender_text); ret != 0)
      QEL_LOG(kLogErr, "get gendera and age result failed, ret=%d.", ret);
  }
  // Asks the wrapper whether it was started, not the reload flag: a reload that begins halfway
  // must still see the running step stopped. Only the fetching of its result is then skipped.
  if (vpr != nullptr && vpr->started()) {
    if (vpr->stopInst() != 0)
      QEL_LOG(kLogErr, "vpr_proxy_handle_->stopInst failed.");
    else if (const int ret = vpr_reloading_ ? 0 : vpr->getVprResult(vpr_text); ret != 0)
      QEL_LOG(kLogErr, "get vpr result faile. ret=%d", ret);
  }
  return 0;
}

// Completes one decided wake-up: corrects its times, counts it, steers the front engine to its
// beam, then either enrols it or reports it. The order matters, as the angle, the audio ranges and
// the JSON all use the corrected times, while the repeat check needs the engine's own.
int WorkThread::handleWakeUp(WakeUpInfo& info, ZuvProxy& zuv) {
  QEL_LOG(kLogInfo, "origin wakeup start_ms=%llu, end_ms=%llu",
          static_cast<unsigned long long>(info.start_ms), static_cast<unsigned long long>(info.end_ms));
  const std::uint64_t engine_start = info.start_ms;
  if (time_correction_) {
    const std::uint64_t front = front_blocks_, back = back_frames_;
    // A block is 512 samples at 16 per millisecond, so each block the front is ahead adds 32 ms:
    // 110 front blocks against 100 back frames give 10 * 512 / 16 = 320 ms. A back count that is
    // ahead gives 0 instead of wrapping.
    const std::uint64_t shift = (front > back ? front - back : 0) * kSamplesPerBlock / 16;
    info.start_ms += shift;
    info.end_ms += shift;
    QEL_LOG(kLogInfo,
            "getRealWakeUpTime front_frames=%llu, back_frames=%llu, diff_time=%llu, wakeup start_ms=%llu, "
            "end_ms=%llu",
            static_cast<unsigned long long>(front), static_cast<unsigned long long>(back),
            static_cast<unsigned long long>(shift), static_cast<unsigned long long>(info.start_ms),
            static_cast<unsigned long long>(info.end_ms));
  }
  // Counted before the early return below, so a wake-up held back from the host counts too.
  // outRemoteZuvAudio later uses the count to choose its history.
  ++wakeup_count_;
  if (!output_free_ && remote_free_zuv_) {
    QEL_LOG(kLogDebug, "output RemoteFreeAudio if off.");
    return 0;
  }
  QEL_LOG(kLogDebug, "wake up beam:[%d], physical_beam:[%d], key word:[%s]", info.beam, info.physical,
          info.keyword.c_str());
  getWakeUpAngle(info);
  // setZuvChiefBeam takes its beam from this field, so it has to be set first.
  chief_beam_ = info.physical;
  setZuvChiefBeam();
  if (engine_start > zuv.lastWakeup() + kRepeatMs) zuv.setLastWakeup(engine_start);

  // Enrolment takes the wake-up over completely: neither the JSON nor any audio goes to the host
  // from here. Saved and failed both end it; any other answer leaves it on for the next wake-up.
  if (VprTrain* train = vpr_train_; enrolling_ && train != nullptr) {
    const std::vector<char> recording =
        recognitionAudio(info, VprTrain::kMaxRecordingBytes / static_cast<std::size_t>(kChannelBytes));
    const int ret = train->SaveWakeupAudio(recording.data(), static_cast<int>(recording.size()));
    if (ret == VprTrain::kSaved || ret == VprTrain::kFailed) enrolling_ = false;
    return 0;
  }
  std::string gender_text, vpr_text;
  // Each pointer is read once, so the steps that run and the sections put into the JSON agree even
  // if the host changes the engines meanwhile.
  GenderAageProxy* gender = gender_;
  VprProxy* vpr = vpr_;
  if (gender != nullptr || vpr != nullptr) {
    const std::vector<char> heard = recognitionAudio(info, kHistoryLimit);
    // A wrapper that does not start costs the host the whole report, since the return comes before
    // the JSON is built.
    if (const int ret = recogniseSpeaker(heard, gender, vpr, gender_text, vpr_text); ret != 0)
      QEL_FAIL(ret, "processVprAuido failed. ret=%d", ret);
  }
  std::vector<char> audio = outWakeupZuvAudio(info);
  // A null text means that the step is off and is passed over silently, whereas an empty text is
  // logged as a failed parse. A pending voiceprint reload is treated as off.
  const std::string json = parseZuvEngineResult(info, gender != nullptr ? &gender_text : nullptr,
                                                vpr != nullptr && !vpr_reloading_ ? &vpr_text : nullptr);
  QEL_LOG(kLogDebug, "wake up:%s", json.c_str());
  if (callbacks_.common != nullptr || callbacks_.wakeup != nullptr)
    throwCallBackEvent(QEL_CB_WAKEUP_RESULT, const_cast<char*>(json.c_str()), static_cast<int>(json.size()),
                       audio.empty() ? nullptr : audio.data(), static_cast<int>(audio.size()));
  // The audio around the word follows the wake-up result, so the host knows of the wake-up before
  // its blocks arrive.
  if (remote_free_zuv_ && (callbacks_.output_audio != nullptr || callbacks_.common != nullptr))
    return outRemoteZuvAudio(info.start_ms, info.end_ms, info.beam);
  return 0;
}

int WorkThread::getWakeUpAngle(WakeUpInfo& info) {
  int length_ms = 0, kick_off_ms = 0;
  wakeWordWindow(info, length_ms, kick_off_ms);
  // The first three entries are the question and the fourth is where the angle is read back. It
  // starts at 0, so with no front engine the angle reported is 0.
  int window[42] = {length_ms, kick_off_ms, info.physical};  // 168 bytes, the rest reserved
  if (KobFront* front = front_) front->getKOBParam(KOB_PARAM_DOA_WINDOW, window, sizeof window);
  info.kick_off_ms = kick_off_ms;
  info.wakeup_len_ms = length_ms;
  info.front_ms = static_cast<int>(front_blocks_.load() * kBlockMs);
  info.angle = window[3];
  return 0;
}

int WorkThread::setZuvChiefBeam() {
  // With a fixed beam, wake-ups leave the steering alone.
  if (fix_beam_) return 0;
  QEL_LOG(kLogInfo, "WorkThreadBase::setZuvChiefBeam beam = %d", chief_beam_);
  setOlmarBeam(chief_beam_);
  KobFront* front = front_;
  const int ret = front != nullptr ? front->setKOBParam(KOB_PARAM_CHIEF_BEAM, &chief_beam_) : kFrontMissing;
  if (ret != 0) QEL_LOG(kLogErr, "WorkThreadBase::processZuvAudio setbeam fail");
  return ret;
}

namespace {

// `keys` refers to its list without owning it, so a ScoreArray must be used within the expression
// that writes the list out. Keeping one for later would leave it dangling.
struct ScoreArray {
  const char* name;
  std::initializer_list<const char*> keys;
};

// The strings of `keys` that the first object of each named array holds, over the elements of "rlt",
// in the order first found (a later value replaces an earlier one in place). A text that does not
// parse logs `what` and gives nothing.
std::vector<std::pair<std::string, std::string>> ResultScores(const std::string& text, const char* what,
                                                              std::initializer_list<ScoreArray> arrays) {
  std::vector<std::pair<std::string, std::string>> out;
  rapidjson::Document doc;
  if (text.empty() || doc.Parse(text.c_str(), text.size()).HasParseError() || !doc.IsObject()) {
    QEL_LOG(kLogErr, "parse %s result failed.[%s]", what, text.c_str());
    return out;
  }
  auto take = [&](const rapidjson::Value& element, const ScoreArray& array) {
    const auto it = element.FindMember(array.name);
    // Elements without the named array, or with an empty one, are passed over, so the arrays may
    // be spread over several elements of "rlt". Entries after the first in an array are not read.
    if (it == element.MemberEnd() || !it->value.IsArray() || it->value.Empty() || !it->value[0].IsObject())
      return;
    for (const char* k : array.keys) {
      const auto m = it->value[0].FindMember(k);
      // Only string values are taken; a score given as a JSON number is skipped.
      if (m == it->value[0].MemberEnd() || !m->value.IsString()) continue;
      auto same = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == k; });
      if (same != out.end())
        same->second = m->value.GetString();
      else
        out.emplace_back(k, m->value.GetString());
    }
  };
  const rapidjson::Value& root = doc;
  const auto rlt = root.FindMember("rlt");
  if (rlt == root.MemberEnd() || !rlt->value.IsArray()) return out;
  for (const auto& element : rlt->value.GetArray()) {
    if (!element.IsObject()) continue;
    for (const ScoreArray& array : arrays) take(element, array);
  }
  return out;
}

}  // namespace

// Writes the numbers as JSON strings, with "event_type" as the one real integer. In the early form
// the beam, physical beam and angle are "-1", the power is "-1.00", and both score sections are
// left out even if texts are given.
std::string parseZuvEngineResult(const WakeUpInfo& info, const std::string* gender_text,
                                 const std::string* vpr_text) {
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> out(text);
  auto member = [&](const char* name, const std::string& value) {
    out.Key(name);
    out.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
  };
  out.StartObject();
  out.Key("zuv");
  out.StartObject();
  member("start_ms", Format("%llu", static_cast<unsigned long long>(info.start_ms)));
  member("end_ms", Format("%llu", static_cast<unsigned long long>(info.end_ms)));
  member("score", Format("%.2f", static_cast<double>(info.score)));
  member("keyword", info.keyword);
  member("beam", info.no_beam ? "-1" : Format("%d", info.beam));
  member("physical", info.no_beam ? "-1" : Format("%d", info.physical));
  member("power", Format("%.2f", info.no_beam ? -1.0 : static_cast<double>(info.power)));
  member("angle", info.no_beam ? "-1" : Format("%d", info.angle));
  out.Key("event_type");
  out.Int(info.no_beam ? 1 : 0);
  member("wakeup_type", info.no_beam ? "0" : "1");
  out.EndObject();
  auto scores = [&](const char* name, const std::vector<std::pair<std::string, std::string>>& values) {
    // Returning before the key is written leaves the section out altogether instead of giving an
    // empty object.
    if (values.empty()) return;
    out.Key(name);
    out.StartObject();
    for (const auto& [k, v] : values) member(k.c_str(), v);
    out.EndObject();
  };
  if (!info.no_beam && gender_text != nullptr)
    scores("gender_age", ResultScores(*gender_text, "gender",
                                      {{"age", {"child", "middle", "old"}}, {"gender", {"female", "male"}}}));
  if (!info.no_beam && vpr_text != nullptr)
    scores("vpr",
           ResultScores(*vpr_text, "vpr", {{"vid", {"keyword", "ivectorId", "score", "suggest_threshold"}}}));
  out.EndObject();
  return {text.GetString(), text.GetSize()};
}

// Converts times to positions in a history whose oldest blocks have been dropped. With 250 blocks
// output and 157 kept, a word from 6400 to 7424 ms gives first = 200 + 157 - 250 = 107 and 32
// blocks. The caller holds history_mutex_, as the size and output_blocks_ must belong together.
bool WorkThread::locateRange(std::uint64_t start_ms, std::uint64_t end_ms, std::size_t size, long& first,
                             long& blocks, const char* position_log) const {
  first =
      static_cast<long>(start_ms / kBlockMs) + static_cast<long>(size) - static_cast<long>(output_blocks_);
  blocks = static_cast<long>((end_ms - start_ms) / kBlockMs);
  if (first < 0 || first + blocks > static_cast<long>(size)) {
    QEL_LOG(kLogErr, "%s star position error! cache_start_frame=%ld, wakeup_frame_total_num=%ld",
            position_log, first, blocks);
    // A range that is partly or wholly outside is replaced by the newest blocks of the same count:
    // 32 blocks out of 157 then start at 125. It fails only when the range is longer than the
    // history.
    first = static_cast<long>(size) - blocks;
    if (first < 0) {
      QEL_LOG(kLogErr, "error!!! wakeup_frame_total_num > cache_len!!!");
      return false;
    }
  }
  return true;
}

// Returns a reference into the histories, so the caller has to hold history_mutex_ for as long as
// it reads from it. Channel 0 stands in whenever the wanted channel is empty or the beam has none
// of its own.
const std::deque<WorkThread::Channel>& WorkThread::historyForBeam(int beam, bool chief) const {
  if (chief) return histories_[3].empty() ? histories_[0] : histories_[3];
  if ((beam == 1 || beam == 2) && !histories_[beam].empty()) return histories_[beam];
  return histories_[0];
}

std::vector<char> WorkThread::outWakeupZuvAudio(const WakeUpInfo& info) {
  // Checked first because the unsigned difference in locateRange would wrap. A range under 32 ms
  // passes but gives 0 blocks and so empty audio.
  if (info.start_ms >= info.end_ms) {
    QEL_LOG(kLogErr, "outWakeupZuvAudio zuv parameter error.");
    return {};
  }
  std::lock_guard lock(history_mutex_);
  long first = 0, blocks = 0;
  if (!locateRange(info.start_ms, info.end_ms, histories_[0].size(), first, blocks, "zuv")) return {};
  const auto& history = historyForBeam(info.beam, false);
  // The range is located by the size of history 0 while the blocks may come from another channel.
  // Zero filling keeps the full length, with silence for blocks which that channel lacks.
  std::vector<char> audio(static_cast<std::size_t>(blocks) * kChannelBytes, 0);
  for (long i = 0; i < blocks && first + i < static_cast<long>(history.size()); ++i)
    std::memcpy(audio.data() + i * kChannelBytes, history[static_cast<std::size_t>(first + i)]->data(),
                kChannelBytes);
  return audio;
}

std::vector<char> WorkThread::recognitionAudio(const WakeUpInfo& info, std::size_t most) {
  // Signed arithmetic lets an end before the start come out negative and fall under the short-word
  // case.
  const auto length_ms = static_cast<std::int64_t>(info.end_ms) - static_cast<std::int64_t>(info.start_ms);
  std::int64_t blocks = length_ms / kBlockMs;
  if (blocks < 1) blocks = kHistoryLimit;
  std::lock_guard lock(history_mutex_);
  const auto& history = historyForBeam(info.beam, false);
  const auto size = static_cast<std::int64_t>(history.size());
  auto first = static_cast<std::int64_t>(info.start_ms / kBlockMs);
  // Up to 157 blocks nothing has been dropped and the block number is the index itself. After that
  // the dropped count comes off: with 250 output and 157 kept, block 200 becomes 200 - 93 = 107.
  if (output_blocks_ > static_cast<std::uint64_t>(kHistoryLimit))
    first -= static_cast<std::int64_t>(output_blocks_) - size;
  if (first < 0 || first > size) first = 0;
  // A start exactly at the history's end leaves nothing, and the empty result makes
  // recogniseSpeaker skip its steps.
  const std::int64_t count = std::min({blocks, size - first, static_cast<std::int64_t>(most)});
  std::vector<char> audio(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)) * kChannelBytes);
  for (std::int64_t i = 0; i < count; ++i)
    std::memcpy(audio.data() + i * kChannelBytes, history[static_cast<std::size_t>(first + i)]->data(),
                kChannelBytes);
  return audio;
}

int WorkThread::outRemoteZuvAudio(std::uint64_t start_ms, std::uint64_t end_ms, int beam) {
  // After a wake-up the middleware beam holds the physical beam, 0..5.
  const int middleware = middleware_beam_;
  if (start_ms >= end_ms || pre_free_ms_ < 0 || middleware < 0 || middleware > 5) {
    QEL_LOG(kLogErr, "Remote free zuv parameter error.");
    return kErrRemoteArgs;
  }
  // Held to the end of the function, since the callbacks are given pointers straight into the kept
  // blocks and the loop walks the deque itself.
  std::lock_guard lock(history_mutex_);
  long first = 0, blocks = 0;
  if (!locateRange(start_ms, end_ms, histories_[0].size(), first, blocks, "free zuv")) return kErrRemoteRange;
  long before = pre_free_ms_ / kBlockMs;
  // Too little audio before the word: the lead-in is cut to what is kept and sending starts at
  // index 0. At 1500 ms the wish is 46 blocks, so a word at index 20 gets 20.
  if (first - before < 1) {
    QEL_LOG(kLogErr, "error!!!, pre_cache_start_frame = %ld error!!!", first - before);
    before = first;
  }
  // The first wake-up takes its own beam's history; from the second on the chief channel is used.
  const auto& history = historyForBeam(beam, wakeup_count_ > 1);
  const long size = static_cast<long>(history.size());
  long index = first - before;
  // `index` is shared by the three calls, so each kind goes on where the last one stopped, without
  // gap or overlap. With 157 kept, the word at 107 for 32 blocks and 46 before it, the kinds cover
  // 61 to 106, 107 to 138 and 139 to 155.
  auto send = [&](qel_common_callback_type_e kind, long count) {
    for (long i = 0; i < count && index < size; ++i, ++index)
      throwCallBackEvent(kind, const_cast<char*>(history[static_cast<std::size_t>(index)]->data()),
                         kChannelBytes, nullptr, 0);
  };
  send(QEL_CB_PRE_WAKEUP_AUDIO, before);
  send(QEL_CB_WAKEUP_AUDIO, blocks);
  // When the word reaches the newest block the count is -1 and the loop sends nothing.
  send(QEL_CB_POST_WAKEUP_AUDIO, size - 1 - index);  // every later block but the newest
  return 0;
}

}  // namespace qel::api
