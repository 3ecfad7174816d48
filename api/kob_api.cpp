// The exported C functions: argument checks, the instance registry and the periodic rebuild.
#include "api/kob_api.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/guard.h"
#include "api/log.h"
#include "api/result_codes.h"
#include "include/qel/qel_vuv6_vivara.h"

using qel::api::KobProxy;
using qel::api::KOBWrapper;
using qel::api::LogAddress;
using namespace qel::api;  // log levels and codes

namespace qel::api {
namespace {

constexpr double kBlockMs = 32.0;
// The audio that a rebuilt engine hears again: longer than a wake word and the time its decision takes,
// so that a word the old engine was hearing when it went is heard whole by the new one (2 s).
constexpr std::size_t kHeardBlocks = 63;
constexpr std::size_t kLargestFrontPayload = 2048;  // KOB_PARAM_BEAM_POWER_PACKET

// Live proxies by address; only the exports touch it.
std::mutex g_registry_mutex;
std::map<unsigned long, KobProxy*> g_kob_handle_map;

std::mutex g_policy_mutex;
RebuildPolicy g_policy;

RebuildPolicy Policy() {
  std::lock_guard lock(g_policy_mutex);
  return g_policy;
}

int LocalHour(const RebuildPolicy& policy) {
  if (policy.local_hour) return policy.local_hour();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_hour;
}

void Register(KobProxy* proxy) {
  std::lock_guard lock(g_registry_mutex);
  g_kob_handle_map[reinterpret_cast<unsigned long>(proxy)] = proxy;
}

bool Unregister(KobProxy* proxy) {
  std::lock_guard lock(g_registry_mutex);
  return g_kob_handle_map.erase(reinterpret_cast<unsigned long>(proxy)) != 0;
}

void NoteWakeup(KOBWrapper& record) {
  record.wakeup_count.fetch_add(1, std::memory_order_relaxed);
  record.blocks_at_wakeup.store(record.blocks.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// The adapters: the proxy of a handle calls these with the record as user, so that both forms note
// their wake-ups for the rebuild.
void WakeupAdapter(const char* json, int length, void* user) {
  auto* record = static_cast<KOBWrapper*>(user);
  NoteWakeup(*record);
  if (record->wakeup_cb != nullptr) record->wakeup_cb(json, length, record->user);
}

void ZuvAudioAdapter(const void* data, unsigned length, int kind, const void* extra, void* user) {
  auto* record = static_cast<KOBWrapper*>(user);
  if (record->zuv_audio_cb != nullptr) record->zuv_audio_cb(data, length, kind, extra, record->user);
}

void OutputAudioAdapter(const void* data, unsigned length, int kind, const void* extra, void* user) {
  auto* record = static_cast<KOBWrapper*>(user);
  if (record->output_audio_cb != nullptr) record->output_audio_cb(data, length, kind, extra, record->user);
}

int CommonAdapter(qel_common_callback_type_e kind, void* data, int length, void* extra, int extra_length,
                  void* user) {
  auto* record = static_cast<KOBWrapper*>(user);
  if (kind == QEL_CB_WAKEUP_RESULT) NoteWakeup(*record);
  return record->common_cb(kind, data, length, extra, extra_length, record->user);
}

// Destruction steps shared by KOBDestroy, a failed start and the rebuild.
void StopEngine(KOBWrapper& record) {
  if (!record.engine) return;
  record.engine->destroyKob();
  unInitLog();
  Unregister(record.engine.get());
  record.engine.reset();
}

int StartEngine(KOBWrapper& record) {
  initLog(1);
  CreateArgs args;
  args.sn = record.param.c_str();
  args.qel_cfg = record.cfg.c_str();
  if (record.modern)
    args.callbacks = {nullptr, nullptr, nullptr, CommonAdapter, &record};
  else
    args.callbacks = {WakeupAdapter, ZuvAudioAdapter, OutputAudioAdapter, nullptr, &record};
  auto proxy = std::make_unique<KobProxy>(record.binding);
  // A start that throws half way is torn down like one that fails.
  int ret = QEL_ERR_INTERNAL;
  RunGuarded("createKOB", [&] { ret = proxy->createKOB(args); });
  if (ret != 0) {
    proxy->destroyKob();
    unInitLog();
    return ret;
  }
  Register(proxy.get());
  record.block_bytes = proxy->blockBytes();
  record.engine = std::move(proxy);
  return 0;
}

// Counts the whole blocks that a write of `length` bytes completes. True when a check falls due among
// them and passes: more than the quiet time of audio since the last wake-up, at night.
bool RebuildDue(KOBWrapper& record, std::size_t length, const RebuildPolicy& policy) {
  if (!record.with_engine || record.block_bytes == 0) return false;
  const std::size_t gathered = record.block_fill + length;
  const std::uint64_t done = gathered / record.block_bytes;
  record.block_fill = gathered % record.block_bytes;
  if (done == 0) return false;
  const std::uint64_t blocks = record.blocks.load(std::memory_order_relaxed) + done;
  record.blocks.store(blocks, std::memory_order_relaxed);
  if (blocks <= policy.block_limit) return false;
  record.check_counter += std::min(done, blocks - policy.block_limit);
  if (record.check_counter < policy.check_every) return false;
  record.check_counter = 0;
  const std::uint64_t since = blocks - record.blocks_at_wakeup.load(std::memory_order_relaxed);
  const double quiet_ms = static_cast<double>(since) * kBlockMs;
  const int hour = LocalHour(policy);
  return quiet_ms > policy.quiet_ms && hour >= 2 && hour <= 5;
}

// Some blocks before a rebuild can fall due the engine starts keeping what it heard last.
void KeepForRebuild(KOBWrapper& record, const RebuildPolicy& policy) {
  if (record.engine && record.blocks.load(std::memory_order_relaxed) + kHeardBlocks > policy.block_limit)
    record.engine->keepRecentBlocks(kHeardBlocks);
}

// Keeps a request that changed the engine's state. A later request of the same setting replaces the
// earlier one; nice increments add up (within the span the system allows); a reload drops the keywords
// added before it, as it does.
void Remember(KOBWrapper& record, HostSetting setting) {
  auto& kept = record.settings;
  const auto slot = [](int id) {
    return id == QEL_SET_OUTPUT_FREE_ON ? QEL_SET_OUTPUT_FREE_OFF
           : id == QEL_SET_ZUV_FEED_OFF ? QEL_SET_ZUV_FEED_ON
                                        : id;
  };
  std::erase_if(kept, [&](const HostSetting& old) {
    if (old.kind != setting.kind)
      return setting.kind == HostSetting::kWakeupResource && old.kind == HostSetting::kKeyword;
    switch (setting.kind) {
      case HostSetting::kParameter:
        if (slot(old.id) != slot(setting.id)) return false;
        if (setting.id == QEL_SET_FRONT_NICE || setting.id == QEL_SET_BACK_NICE) {
          const long sum =
              std::strtol(old.value.c_str(), nullptr, 10) + std::strtol(setting.value.c_str(), nullptr, 10);
          // The system clamps the nice value, so a sum past one whole span is that span.
          setting.value = std::to_string(std::clamp<long>(sum, KobProxy::kNiceLow, KobProxy::kNiceHigh));
        }
        return true;
      case HostSetting::kKeyword:
        return false;
      default:
        return true;
    }
  });
  kept.push_back(std::move(setting));
}

int Apply(KobProxy& engine, const HostSetting& setting) {
  switch (setting.kind) {
    case HostSetting::kBeam:
      return engine.setRealBeam(setting.id);
    case HostSetting::kParameter: {
      if (!setting.has_value) return engine.setParameter(static_cast<unsigned>(setting.id), nullptr);
      // The value is the host's text; the zeros behind it cover any payload that the engine reads.
      std::string padded = setting.value;
      padded.resize(std::max<std::size_t>(padded.size() + 1, kLargestFrontPayload), '\0');
      return engine.setParameter(static_cast<unsigned>(setting.id), padded.data());
    }
    case HostSetting::kWakeupResource:
      return engine.reloadZuvRes(setting.value.c_str());
    case HostSetting::kKeyword:
      return engine.addKeywordResource(setting.value.data(), static_cast<int>(setting.value.size()));
    case HostSetting::kVoiceprintResource:
      return engine.reloadVprRes(setting.value.c_str());
  }
  return 0;
}

// Replaces the engine by a new one from the stored arguments. The new engine is given the host's
// settings again and the bytes that the old one held towards its next block, so no audio is lost. The old
// engine decides what it had heard whole before it goes; what it heard since its last wake-up (a word
// under way among it) the new one hears again, without sending that audio to the host twice. `written`:
// the blocks the old engine was given.
void Rebuild(KOBWrapper& record, std::uint64_t written) {
  KobProxy* old = record.engine.get();
  std::vector<char> heard = old != nullptr ? old->recentBlocks(kHeardBlocks) : std::vector<char>();
  const std::vector<char> held = old != nullptr ? old->takeHeldAudio() : std::vector<char>();
  StopEngine(record);
  const std::uint64_t at_wakeup = record.blocks_at_wakeup.load(std::memory_order_relaxed);
  const std::uint64_t since = written > at_wakeup ? written - at_wakeup : 0;
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(since, kHeardBlocks));
  heard.erase(heard.begin(),
              heard.end() - static_cast<std::ptrdiff_t>(std::min(heard.size(), keep * record.block_bytes)));
  if (StartEngine(record) != 0) {
    QEL_LOG(kLogErr, "Rebuild qel engine fail!");
    return;
  }
  QEL_LOG(kLogDebug, "Rebuild qel engine, old kob_handle = %x, new kob_handle = %x", LogAddress(old),
          LogAddress(record.engine.get()));
  for (const HostSetting& setting : record.settings) {
    if (const int ret = Apply(*record.engine, setting); ret != 0)
      QEL_LOG(kLogErr, "Rebuild qel engine: setting %d (id %d) not restored, ret = %d", setting.kind,
              setting.id, ret);
  }
  if (const int ret = record.engine->writeHeardAudio(heard); ret != 0)
    QEL_LOG(kLogErr, "Rebuild qel engine: the audio heard last not written again, ret = %d", ret);
  if (!held.empty()) record.engine->writeAudioData(held.data(), static_cast<unsigned>(held.size()));
  record.wakeup_count = 0;
  record.check_counter = 0;
  record.blocks = 0;
  record.blocks_at_wakeup = 0;
}

KobProxy* EngineOf(void* handle) {
  return handle != nullptr ? static_cast<KOBWrapper*>(handle)->engine.get() : nullptr;
}

}  // namespace

void SetRebuildPolicy(RebuildPolicy policy) {
  std::lock_guard lock(g_policy_mutex);
  g_policy = std::move(policy);
}

}  // namespace qel::api

// Forwards a request to the handle's engine, or logs `missing` and returns 600020.
#define QEL_WITH_ENGINE(handle, missing, call)                   \
  do {                                                           \
    KobProxy* engine = EngineOf(handle);                         \
    if (engine == nullptr) QEL_FAIL(QEL_ERR_NO_ENGINE, missing); \
    return engine->call;                                         \
  } while (0)

// The same for a request that changes the engine's state: once it succeeded, the handle keeps it so
// that a rebuilt engine is given it again. `setting` is evaluated only then.
#define QEL_REMEMBERED(handle, missing, call, setting)                  \
  do {                                                                  \
    KobProxy* engine = EngineOf(handle);                                \
    if (engine == nullptr) QEL_FAIL(QEL_ERR_NO_ENGINE, missing);        \
    const int ret = engine->call;                                       \
    if (ret == 0) Remember(*static_cast<KOBWrapper*>(handle), setting); \
    return ret;                                                         \
  } while (0)

extern "C" {

int KOBNew(void** handle, const char* sn, qel_wakeup_cb_t wakeup_cb, qel_audio_cb_t zuv_audio_cb,
           qel_audio_cb_t output_audio_cb, const char* qel_cfg, void* user) try {
  const bool any_cb = wakeup_cb != nullptr || zuv_audio_cb != nullptr || output_audio_cb != nullptr;
  if (handle == nullptr || (any_cb && (sn == nullptr || qel_cfg == nullptr)))
    QEL_FAIL(QEL_ERR_CREATE_ARGS, "KOBNew parameter error. kob add:[%x], sn addr:[%x], qel_cfg addr:[%x]",
             LogAddress(handle), LogAddress(sn), LogAddress(qel_cfg));
  auto record = std::make_unique<KOBWrapper>();
  record->wakeup_cb = wakeup_cb;
  record->zuv_audio_cb = zuv_audio_cb;
  record->output_audio_cb = output_audio_cb;
  record->user = user;
  if (qel_cfg != nullptr) record->cfg = qel_cfg;
  if (sn != nullptr) record->param = sn;
  record->with_engine = any_cb;
  if (any_cb) {
    writeLog("KOBWrapperCreate", __LINE__, kLogDebug, "now use qel legacy type!");
    if (const int ret = StartEngine(*record); ret != 0) QEL_FAIL(ret, "KOBNew fail, ret = %d", ret);
  }
  *handle = record.release();
  return 0;
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int KOBNewModern(void** handle, const char* qel_cfg, const char* param, qel_common_cb_t common_cb,
                 void* user) try {
  if (handle == nullptr || (common_cb != nullptr && (qel_cfg == nullptr || param == nullptr))) {
    QEL_FAIL(QEL_ERR_CREATE_ARGS,
             "KOBNewModern parameter error. kob add:[%x], qel_cfg addr:[%x], param addr, common_cb addr:[%x]",
             LogAddress(handle), LogAddress(qel_cfg), LogAddress(reinterpret_cast<const void*>(common_cb)));
  }
  auto record = std::make_unique<KOBWrapper>();
  record->modern = true;
  record->common_cb = common_cb;
  record->user = user;
  if (qel_cfg != nullptr) record->cfg = qel_cfg;
  if (param != nullptr) record->param = param;
  record->with_engine = common_cb != nullptr;
  if (common_cb != nullptr) {
    writeLog("KOBWrapperCreate", __LINE__, kLogDebug, "now use qel modern type!");
    if (const int ret = StartEngine(*record); ret != 0) QEL_FAIL(ret, "KOBNewModern fail, ret = %d", ret);
  }
  *handle = record.release();
  return 0;
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int KOBDestroy(void* handle) try {
  if (handle == nullptr) {
    QEL_LOG(kLogErr, "KOBDestroy kob handle is null");
    return 0;
  }
  std::unique_ptr<KOBWrapper> record(static_cast<KOBWrapper*>(handle));
  if (!record->engine) QEL_FAIL(QEL_ERR_NO_ENGINE, "KOBDestroy kob handle is null");
  StopEngine(*record);
  return 0;
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int KOBAudioWrite(void* handle, const void* data, unsigned length) try {
  if (handle != nullptr && data != nullptr) {
    KOBWrapper& record = *static_cast<KOBWrapper*>(handle);
    const RebuildPolicy policy = Policy();
    const std::uint64_t written = record.blocks.load(std::memory_order_relaxed);
    if (RebuildDue(record, length, policy))
      Rebuild(record, written);
    else
      KeepForRebuild(record, policy);
  }
  KobProxy* engine = EngineOf(handle);
  if (engine == nullptr || data == nullptr || length == 0) {
    QEL_FAIL(QEL_ERR_NO_ENGINE_WRITE,
             "KOBAudioWrite parameter error. kob add:[%x], audioData addr:[%x], audioLen:[%d]",
             LogAddress(engine), LogAddress(data), static_cast<int>(length));
  }
  return engine->writeAudioData(data, length);
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int KOBRestart(void* handle) try { QEL_WITH_ENGINE(handle, "KOBRestart kob handle is null", restartKob()); }
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int KOBReloadResource(void* handle, const char* path) try {
  QEL_REMEMBERED(handle, "KOBReloadResource kob handle is null", reloadZuvRes(path),
                 (HostSetting{HostSetting::kWakeupResource, 0, true, path}));
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int KOBSetRealBeam(void* handle, int beam) try {
  QEL_REMEMBERED(handle, "KOBSetRealBeam kob handle is null", setRealBeam(beam),
                 (HostSetting{HostSetting::kBeam, beam, false, {}}));
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int KOBSetParameter(void* handle, int id, const char* value) try {
  QEL_REMEMBERED(handle, "KOBSetParameter kob handle is null", setParameter(static_cast<unsigned>(id), value),
                 (HostSetting{HostSetting::kParameter, id, value != nullptr, value != nullptr ? value : ""}));
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int KOBGetParameter(void* handle, int id, char* buffer, unsigned length) try {
  QEL_WITH_ENGINE(handle, "KOBGetParameter kob handle is null",
                  getParameter(static_cast<unsigned>(id), buffer, length));
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

const char* KOBGetVersion(void) { return KobProxy::kVersion; }

int KOBSetShowLog(int level) try {
  QEL_LOG(kLogErr, "KOBSetShowLogImpl set log_level = %d", level);
  return setLogLevel(level);
}
QEL_EXPORT_CATCH(0)

int KOBGetAngleBeam(void* handle, int*, int*) try {
  if (EngineOf(handle) == nullptr) QEL_FAIL(QEL_ERR_NO_ENGINE, "KOBGetAngleBeam kob handle is null");
  return QEL_ERR_NOT_SUPPORTED;
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int KOBGetPower(void* handle, int, float*, float*) try {
  if (EngineOf(handle) == nullptr) QEL_FAIL(QEL_ERR_NO_ENGINE, "KOBGetPower kob handle is null");
  return QEL_ERR_NOT_SUPPORTED;
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int KOBGetFrameSize(void* handle) try {
  QEL_WITH_ENGINE(handle, "KOBGetFrameSize kob handle is null", getKobBuffFrameSize());
}
QEL_EXPORT_CATCH(0)

int KOBGetVprResult(void* handle, char* buffer, int length, int* out_length) try {
  if (buffer == nullptr || out_length == nullptr) handle = nullptr;
  QEL_WITH_ENGINE(handle, "KOBGetVprResult kob or pdata or out_len is null",
                  getVprResult(buffer, length, out_length));
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int KOBGetGenderResult(void* handle, char* buffer, int length, int* out_length) try {
  if (buffer == nullptr || out_length == nullptr) handle = nullptr;
  QEL_WITH_ENGINE(handle, "KOBGetVprResult kob or pdata or out_len is null",
                  getGenderResult(buffer, length, out_length));
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

void ResLogCB(qel_log_write_cb_t log_write_cb) try {
  if (log_write_cb == nullptr) {
    QEL_LOG(kLogErr, "ResLogCB log_write_cb is null");
    return;
  }
  qel::api::LogRecordImp::getInstance().setSink(log_write_cb);
} catch (...) {
  ::qel::api::LogCurrentException(__func__);
}

int VprStartTrain(void* handle, const char* path, qel_vpr_train_cb_t cb, void* user) try {
  QEL_WITH_ENGINE(handle, "StartVprTrain kob handle is null", StartVprTrain(path, cb, user));
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int VprGetStatus(void* handle, int* status, int* recordings, int* most_recordings) try {
  if (status == nullptr || recordings == nullptr || most_recordings == nullptr) handle = nullptr;
  QEL_WITH_ENGINE(handle, "StartVprTrain kob handle is null",
                  GetVprStatus(status, recordings, most_recordings));
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int VprStopTrain(void* handle) try {
  QEL_WITH_ENGINE(handle, "StartVprTrain kob handle is null", StopVprTrain());
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int VprReloadResource(void* handle, const char* path) try {
  QEL_REMEMBERED(handle, "StartVprTrain kob handle is null", reloadVprRes(path),
                 (HostSetting{HostSetting::kVoiceprintResource, 0, true, path != nullptr ? path : ""}));
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int KOBResetEng(void* handle) try {
  KobProxy* engine = EngineOf(handle);
  if (engine == nullptr) QEL_FAIL(QEL_ERR_NO_ENGINE, "KOBResetEng kob handle is null");
  engine->setRewakeUpStatus();
  const int ret = engine->setRealBeam(-1);
  if (ret == 0) Remember(*static_cast<KOBWrapper*>(handle), {HostSetting::kBeam, -1, false, {}});
  return ret;
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int KOBGenerKeyword(void* handle, const char* text, int length, char* out, int* out_length) try {
  QEL_WITH_ENGINE(handle, "KOBGenerKeywordRes kob handle is null",
                  gengerKeyword(text, length, out, out_length));
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int KOBAddKeywordRes(void* handle, const char* resource, int length) try {
  QEL_REMEMBERED(
      handle, "KOBAddKeywordRes kob handle is null", addKeywordResource(resource, length),
      (HostSetting{HostSetting::kKeyword, 0, true, std::string(resource, static_cast<std::size_t>(length))}));
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

}  // extern "C"
