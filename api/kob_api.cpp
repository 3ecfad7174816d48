// The exported C functions: argument checks, the instance registry and the periodic rebuild.
#include "api/kob_api.h"

#include <ctime>
#include <map>
#include <mutex>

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
constexpr double kQuietMs = 60000.0;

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

// The legacy adapters: the proxy of a legacy handle calls these with the record as user.
void WakeupAdapter(const char* json, int length, void* user) {
  auto* record = static_cast<KOBWrapper*>(user);
  ++record->wakeup_count;
  record->writes_at_wakeup = record->writes;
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
    args.callbacks = {nullptr, nullptr, nullptr, record.common_cb, record.user};
  else
    args.callbacks = {WakeupAdapter, ZuvAudioAdapter, OutputAudioAdapter, nullptr, &record};
  auto proxy = std::make_unique<KobProxy>();
  // A start that throws half way is torn down like one that fails.
  int ret = QEL_ERR_INTERNAL;
  RunGuarded("createKOB", [&] { ret = proxy->createKOB(args); });
  if (ret != 0) {
    proxy->destroyKob();
    unInitLog();
    return ret;
  }
  Register(proxy.get());
  record.engine = std::move(proxy);
  return 0;
}

bool RebuildDue(KOBWrapper& record, const RebuildPolicy& policy) {
  if (record.writes <= policy.write_limit) return false;
  if (record.check_counter + 1 < policy.check_every) {
    ++record.check_counter;
    return false;
  }
  record.check_counter = 0;
  const double quiet_ms = static_cast<double>(record.writes - record.writes_at_wakeup) * kBlockMs;
  const int hour = LocalHour(policy);
  return quiet_ms > kQuietMs && hour >= 2 && hour <= 5;
}

void Rebuild(KOBWrapper& record) {
  KobProxy* old = record.engine.get();
  StopEngine(record);
  if (StartEngine(record) != 0) {
    QEL_LOG(kLogErr, "Rebuild qel engine fail!");
    return;
  }
  QEL_LOG(kLogDebug, "Rebuild qel engine, old kob_handle = %x, new kob_handle = %x", LogAddress(old),
          LogAddress(record.engine.get()));
  record.wakeup_count = 0;
  record.check_counter = 0;
  record.writes = 0;
  record.writes_at_wakeup = 0;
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
  if (handle != nullptr) {
    KOBWrapper& record = *static_cast<KOBWrapper*>(handle);
    ++record.writes;
    if (RebuildDue(record, Policy())) Rebuild(record);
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
  QEL_WITH_ENGINE(handle, "KOBReloadResource kob handle is null", reloadZuvRes(path));
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int KOBSetRealBeam(void* handle, int beam) try {
  QEL_WITH_ENGINE(handle, "KOBSetRealBeam kob handle is null", setRealBeam(beam));
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int KOBSetParameter(void* handle, int id, const char* value) try {
  QEL_WITH_ENGINE(handle, "KOBSetParameter kob handle is null",
                  setParameter(static_cast<unsigned>(id), value));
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
  QEL_WITH_ENGINE(handle, "StartVprTrain kob handle is null", reloadVprRes(path));
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int KOBResetEng(void* handle) try {
  KobProxy* engine = EngineOf(handle);
  if (engine == nullptr) QEL_FAIL(QEL_ERR_NO_ENGINE, "KOBResetEng kob handle is null");
  engine->setRewakeUpStatus();
  return engine->setRealBeam(-1);
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int KOBGenerKeyword(void* handle, const char* text, int length, char* out, int* out_length) try {
  QEL_WITH_ENGINE(handle, "KOBGenerKeywordRes kob handle is null",
                  gengerKeyword(text, length, out, out_length));
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

int KOBAddKeywordRes(void* handle, const char* resource, int length) try {
  QEL_WITH_ENGINE(handle, "KOBAddKeywordRes kob handle is null", addKeywordResource(resource, length));
}
QEL_EXPORT_CATCH(QEL_ERR_INTERNAL)

}  // extern "C"
