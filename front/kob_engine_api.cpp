/*
 * Exposes the engine to a host as plain C functions on an opaque handle. Creation builds a record
 * that owns the engine and initialises it; the host then appends a block, runs a step and repeats,
 * and finally deletes the handle. Calls that reach the engine first reject null arguments, then
 * verify the record's marker, and pass the engine's result back as a code.
 */
#include "front/kob_engine_api.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "front/kob_engine.h"

namespace qel::front {

inline constexpr std::int32_t kHandleMagic = 0x20150128;

// The record behind a handle.
struct KOBEngineEx {
  // Marks a live record; KOBDel clears it before the memory is released.
  std::int32_t magic = kHandleMagic;
  std::int32_t reserved = -1;
  std::unique_ptr<KOBEngine> engine;
  std::string config;
};

struct KOBEngineCreator {
  static int Create(KOBEngineEx* handle) {
    handle->engine = std::make_unique<KOBEngine_6Mic>();
    return 0;
  }
};

namespace {

// Reads through the handle, so callers must rule out null first. A marker mismatch yields null,
// which they report as a bad handle.
KOBEngineEx* Checked(void* handle) {
  auto* h = static_cast<KOBEngineEx*>(handle);
  return h->magic == kHandleMagic ? h : nullptr;
}

}  // namespace
}  // namespace qel::front

using qel::front::Checked;
using qel::front::KOBEngineEx;

extern "C" {

int KOBCreate(void** handle, const char* config) {
  if (handle == nullptr || config == nullptr) return KOB_RESULT_BAD_ARGUMENT;
  try {
    auto record = std::make_unique<KOBEngineEx>();
    record->config = config;
    if (qel::front::KOBEngineCreator::Create(record.get()) != 0) return KOB_RESULT_FAIL;
    // The handle is handed over even when initialisation reports failure, so the host must still
    // pass it to KOBDel. If an exception is thrown instead, the record frees itself and *handle is
    // left as it was.
    const int result = record->engine->EngineInit(record->config.c_str());
    *handle = record.release();
    return result;
  } catch (...) {  // nothing may escape into the host: an engine that cannot be built is a failure
    return KOB_RESULT_FAIL;
  }
}

int KOBAddResource(void* handle, ResType kind, const char* data, unsigned int size) {
  if (handle == nullptr || static_cast<int>(kind) > 8) return KOB_RESULT_BAD_ARGUMENT;
  if (data == nullptr || size == 0) return KOB_RESULT_BAD_ARGUMENT;
  KOBEngineEx* h = Checked(handle);
  if (h == nullptr) return KOB_RESULT_BAD_HANDLE;
  // The model wrappers belong to the six-microphone class and exist only between EngineInit and
  // EngineUninit, hence both checks.
  auto* engine = dynamic_cast<qel::front::KOBEngine_6Mic*>(h->engine.get());
  if (engine == nullptr || !engine->initialised()) return KOB_RESULT_FAIL;
  // Stays null for resource kinds other than the two networks, and the call then fails.
  qel::front::MlpFsmn* wrapper = nullptr;
  if (kind == KOB_RES_MLP_AES) wrapper = engine->aes();
  if (kind == KOB_RES_MLP_PARTITION) wrapper = engine->partition();
  if (wrapper == nullptr) return KOB_RESULT_FAIL;
  try {
    return wrapper->AddResource(data, size) != 0 ? KOB_RESULT_FAIL : KOB_RESULT_OK;
  } catch (...) {
    return KOB_RESULT_FAIL;
  }
}

int KOBAppendAudioData(void* handle, const void* data, short frames) {
  if (handle == nullptr || data == nullptr) return KOB_RESULT_BAD_ARGUMENT;
  KOBEngineEx* h = Checked(handle);
  if (h == nullptr) return KOB_RESULT_BAD_HANDLE;
  const int r = h->engine->EngineAppendAudio(data, frames);
  // A bad argument keeps its own code, as with 513 frames; other non-zero results become a plain
  // failure. Zero frames is a success.
  return r == KOB_RESULT_BAD_ARGUMENT ? r : (r != 0 ? KOB_RESULT_FAIL : KOB_RESULT_OK);
}

int KOBRunStep(void* handle, short** out, short* lengths, short* channels) {
  if (handle == nullptr || out == nullptr) return KOB_RESULT_BAD_ARGUMENT;
  KOBEngineEx* h = Checked(handle);
  if (h == nullptr) return KOB_RESULT_BAD_HANDLE;
  return h->engine->EngineRunStep(out, lengths, channels);
}

int KOBDel(void* handle) {
  if (handle == nullptr) return KOB_RESULT_BAD_ARGUMENT;
  KOBEngineEx* h = Checked(handle);
  if (h == nullptr) return KOB_RESULT_BAD_HANDLE;
  // Shut down explicitly to obtain a result to return; the destructor run by delete repeats the
  // call, which then does nothing.
  const int result = h->engine->EngineUninit();
  h->magic = 0;
  h->reserved = -1;
  delete h;
  return result;
}

int KOBSetParam(void* handle, unsigned int id, const void* value) {
  if (handle == nullptr) return KOB_RESULT_BAD_ARGUMENT;
  KOBEngineEx* h = Checked(handle);
  if (h == nullptr) return KOB_RESULT_BAD_HANDLE;
  return h->engine->EngineSetParam(id, value);
}

// The buffer is not checked here: each id in EngineGetParam tests it for null and for its own
// minimum length.
int KOBGetParam(void* handle, unsigned int id, void* buffer, unsigned int length) {
  if (handle == nullptr) return KOB_RESULT_BAD_ARGUMENT;
  KOBEngineEx* h = Checked(handle);
  if (h == nullptr) return KOB_RESULT_BAD_HANDLE;
  return h->engine->EngineGetParam(id, buffer, length);
}

// Only validates the handle; the two output pointers are neither checked nor written.
int KOBGetAngle_Beam(void* handle, int*, int*) {
  if (handle == nullptr) return KOB_RESULT_BAD_ARGUMENT;
  return Checked(handle) == nullptr ? KOB_RESULT_BAD_HANDLE : KOB_RESULT_OK;
}

int KOBGetBeamStatus(void* handle, tagBeamInfor* info, int) {
  if (handle == nullptr || info == nullptr) return KOB_RESULT_BAD_ARGUMENT;
  return Checked(handle) == nullptr ? KOB_RESULT_BAD_HANDLE : KOB_RESULT_OK;
}

int KOBGetAngleByWakeUP(void* handle, tagKOBInforDOA* info) {
  if (handle == nullptr || info == nullptr) return KOB_RESULT_BAD_ARGUMENT;
  return Checked(handle) == nullptr ? KOB_RESULT_BAD_HANDLE : KOB_RESULT_OK;
}

int KOBGetBeamPower(void* handle, int, float*, float*) {
  return handle == nullptr ? KOB_RESULT_BAD_ARGUMENT : KOB_RESULT_BAD_HANDLE;
}

}  // extern "C"
