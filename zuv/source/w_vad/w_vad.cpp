// The voice-activity module's entry functions over VadInst.
#include <atomic>
#include <cstring>
#include <vector>

#include "zuv/include/log/zuv_log.h"
#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_vad/vad_inst.h"

namespace {

// Returned to the caller as they are; 0 stands for success.
enum : int {
  WVAD_ERROR_ALREADY_INIT = 40002,
  WVAD_ERROR_NOT_INIT = 40003,
  WVAD_ERROR_ALREADY_START = 40004,
  WVAD_ERROR_NOT_START = 40005,
  WVAD_ERROR_INVALID_PARA = 40006,
  WVAD_ERROR_INVALID_PARA_VALUE = 40007,
  WVAD_ERROR_NULL_HANDLE = 40008,
  WVAD_ERROR_INVALID_HANDLE = 40009,
  WVAD_ERROR_BUFFER_TOO_SMALL = 40010,
};

// Gates writing and reading only. Creating, starting, stopping, flushing and the parameter calls
// work without it.
std::atomic<bool> g_initialised{false};

#define VAD_FAIL_NULL_ARG(name, code) return ZUV_NULL_ARG(name, code)
// The do-while makes the log and the return one statement, so the macro can follow an if without
// braces.
#define VAD_FAIL_NULL_INST(fn, text)                                             \
  do {                                                                           \
    ZLOG(ERROR) << (fn) << (text) << " ERROR: ret = " << WVAD_ERROR_NULL_HANDLE; \
    return WVAD_ERROR_NULL_HANDLE;                                               \
  } while (0)
#define VAD_FAIL_NOT_INIT()                    \
  do {                                         \
    ZLOG(ERROR) << "Engine hasn't init. "      \
                << "WVAD_ERROR_NOT_INIT"       \
                << "=" << WVAD_ERROR_NOT_INIT; \
    return WVAD_ERROR_NOT_INIT;                \
  } while (0)
#define VAD_FAIL_HANDLE()                            \
  do {                                               \
    ZLOG(ERROR) << "wVadInst"                        \
                << " handle is NULL. "               \
                << "WVAD_ERROR_INVALID_HANDLE"       \
                << "=" << WVAD_ERROR_INVALID_HANDLE; \
    return WVAD_ERROR_INVALID_HANDLE;                \
  } while (0)

}  // namespace

// A second call is refused with 40002 until wZuvVadUninitialize has run, so the process-wide table
// is not reloaded in between.
int wZuvVadInitialize(const char* config) {
  PerfLogRpt trace("wZuvVadInitialize");
  if (g_initialised.load()) {
    ZLOG(ERROR) << "WVADAPI wVadInitialize | g_bInit != Null ERROR: ret = " << WVAD_ERROR_ALREADY_INIT;
    return WVAD_ERROR_ALREADY_INIT;
  }
  // The table is filled before the flag is raised, so a thread that sees the flag set also sees
  // the loaded values.
  CFG_VAD::get_inst()->init(config);
  g_initialised.store(true);
  ZLOG(INFO) << "wZuvVadInitialize | param: " << CFG_VAD::get_inst()->dump();
  return 0;
}

// Only lowers the flag. Existing instances stay allocated and still have to be destroyed, but
// writes and reads on them fail with 40003 until the next initialization.
int wZuvVadUninitialize() {
  PerfLogRpt trace("wZuvVadUninitialize");
  g_initialised.store(false);
  return 0;
}

// The caller owns the new instance and releases it with wZuvVadDestroyInst. It copies the
// process-wide table now, so an instance made before initialization picks up the loaded values
// only at its next stop.
int wZuvVadCreateInst(ZUV::VadHandle* out) {
  PerfLogRpt trace("wZuvVadCreateInst");
  if (out == nullptr) VAD_FAIL_HANDLE();
  *out = new ZUV::VadInst();
  return 0;
}

// No stop is needed first, since the destructor closes an open dump. The debug line, however, is
// written by stop alone. The handle must not be used afterwards.
int wZuvVadDestroyInst(ZUV::VadHandle h) {
  PerfLogRpt trace("wZuvVadDestroyInst");
  if (h == nullptr) VAD_FAIL_NULL_INST("wZuvVadDestroyInst", " |wVadInst is NULL");
  delete h;
  return 0;
}

int wZuvVadStart(ZUV::VadHandle h) {
  PerfLogRpt trace("wZuvVadStart");
  if (h == nullptr) VAD_FAIL_NULL_INST("wZuvVadStart", " |wVadInst is NULL");
  // Starting resets the cursors and counts, so a running instance has to be stopped before it can
  // start over.
  if (h->started()) {
    ZLOG(ERROR) << "wZuvVadStart |start Error ,already start ERROR: ret = " << WVAD_ERROR_ALREADY_START;
    return WVAD_ERROR_ALREADY_START;
  }
  h->start();
  return 0;
}

int wZuvVadStop(ZUV::VadHandle h) {
  PerfLogRpt trace("wZuvVadStop");
  if (h == nullptr) VAD_FAIL_NULL_INST("wZuvVadStop", " |wVadInst is NULL");
  // Stopping twice is an error and leaves the parameters as they are.
  if (!h->started()) {
    ZLOG(ERROR) << "wZuvVadStop ERROR: ret = " << WVAD_ERROR_NOT_START;
    return WVAD_ERROR_NOT_START;
  }
  h->stop();
  return 0;
}

// The null buffer is tested first, then initialization, then the handle, which decides the code
// when several are wrong. Whether the instance was started is not checked.
int wZuvVadWrite(ZUV::VadHandle h, const char* bytes, int length) {
  if (bytes == nullptr) VAD_FAIL_NULL_ARG("samples", WVAD_ERROR_INVALID_PARA);
  if (!g_initialised.load()) VAD_FAIL_NOT_INIT();
  if (h == nullptr) VAD_FAIL_NULL_INST("wZuvVadWrite", " | wVadInst = Null");
  // Samples are little-endian 16-bit; a trailing odd byte is ignored. Copied through a small stack
  // buffer so that unaligned input is read safely.
  std::int16_t chunk[ZUV::VadInst::kFrame];
  // A length of 5 gives 2 samples, and zero or a negative length writes nothing and succeeds.
  const int samples = length > 0 ? length / 2 : 0;
  for (int done = 0; done < samples;) {
    // At most one frame goes in at a time, so push_wav measures each frame long before the ring
    // wraps over it. 500 samples go in as 160, 160, 160 and 20.
    const int n = std::min(samples - done, ZUV::VadInst::kFrame);
    std::memcpy(chunk, bytes + 2 * done, 2 * static_cast<std::size_t>(n));
    h->push_wav(chunk, n);
    done += n;
  }
  return 0;
}

// On an error return, written and status are left untouched. A size of 320 or less is accepted but
// yields no audio.
int wZuvVadRead(ZUV::VadHandle h, char* buffer, int size, int* written, VadReadStatus* status) {
  PerfLogRpt trace("wZuvVadRead");
  if (!g_initialised.load()) VAD_FAIL_NOT_INIT();
  if (h == nullptr) VAD_FAIL_NULL_INST("wZuvVadRead", " | wVadInst = Null");
  if (buffer == nullptr || written == nullptr || status == nullptr)
    VAD_FAIL_NULL_ARG("samples", WVAD_ERROR_INVALID_PARA);
  h->read_wav(buffer, size, written, status);
  return 0;
}

// Call it after the last write: the mark is the number of whole frames stored so far, so 500
// samples give 3 and the last 20 samples are not read. The next start clears the mark.
int wZuvVadFlush(ZUV::VadHandle h) {
  PerfLogRpt trace("wZuvVadFlush");
  if (h == nullptr) VAD_FAIL_NULL_INST("wZuvVadFlush", " |wVadInst is NULL");
  h->flush();
  return 0;
}

int wZuvVadSetParameter(ZUV::VadHandle h, const char* name, const char* value) {
  PerfLogRpt trace("wZuvVadSetParameter");
  if (h == nullptr) VAD_FAIL_HANDLE();
  if (name == nullptr) VAD_FAIL_NULL_ARG("param", WVAD_ERROR_INVALID_PARA_VALUE);
  if (value == nullptr) VAD_FAIL_NULL_ARG("value", WVAD_ERROR_INVALID_PARA_VALUE);
  // The threshold, the end gap and the dump switch are read at start, and stop restores the
  // process-wide values. They must therefore be set after creation or stop and before the next
  // start. The debug switch acts at once.
  switch (h->params().set_value(name, value)) {
    case spZuv::SetResult::kOk:
      return 0;
    case spZuv::SetResult::kBadValue:
      ZLOG(ERROR) << "wZuvVadSetParameter | invalid value , param = " << name << ", value = " << value
                  << " ERROR: ret = " << WVAD_ERROR_INVALID_PARA_VALUE;
      return WVAD_ERROR_INVALID_PARA_VALUE;
    case spZuv::SetResult::kUnknownKey:
      break;
  }
  // The sid is kept in the instance rather than taken by the table, so it is handled once the
  // table reports an unknown key. It is cut to 1023 bytes and survives a stop.
  if (std::strcmp(name, "wvad_param_sid") == 0) {
    h->sid().assign(value, strnlen(value, 1023));
    return 0;
  }
  if (std::strcmp(name, "wvad_param_special_none") == 0) {
    ZLOG(ERROR) << "wZuvVadSetParameter | invalid para , param = " << name << ", value = " << value;
    return WVAD_ERROR_INVALID_PARA;
  }
  ZLOG(ERROR) << "wZuvVadSetParameter | invalid param , param = " << name << ", value = " << value
              << " ERROR: ret = " << WVAD_ERROR_INVALID_PARA;
  return WVAD_ERROR_INVALID_PARA;
}

int wZuvVadGetParameter(ZUV::VadHandle h, const char* name, char* buffer, int length) {
  PerfLogRpt trace("wZuvVadGetParameter");
  if (h == nullptr) VAD_FAIL_HANDLE();
  if (name == nullptr) VAD_FAIL_NULL_ARG("param", WVAD_ERROR_INVALID_PARA_VALUE);
  if (buffer == nullptr) VAD_FAIL_NULL_ARG("value", WVAD_ERROR_INVALID_PARA_VALUE);
  // A negative length becomes 0 here; cast directly it would turn into a huge unsigned room.
  const unsigned room = length > 0 ? static_cast<unsigned>(length) : 0u;
  if (h->params().get_para_value(name, buffer, room)) return 0;
  if (std::strcmp(name, "wvad_param_sid") == 0) {
    const std::string& sid = h->sid();
    // The terminating zero counts too: "abc" needs 4 bytes. A buffer that is too small is left
    // unwritten.
    if (sid.size() + 1 > room) {
      ZLOG(ERROR) << "wZuvVadGetParameter | err, param = " << name << ", need buff = " << sid.size() + 1
                  << " ERROR: ret = " << WVAD_ERROR_BUFFER_TOO_SMALL;
      return WVAD_ERROR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, sid.c_str(), sid.size() + 1);
    return 0;
  }
  if (std::strcmp(name, "wvad_param_special_none") == 0) {
    ZLOG(ERROR) << "wZuvVadGetParameter | invalid para , param = " << name;
    return room < 1 ? WVAD_ERROR_BUFFER_TOO_SMALL : WVAD_ERROR_INVALID_PARA;
  }
  ZLOG(ERROR) << "wZuvVadGetParameter | invalid para , param = " << name
              << " ERROR: ret = " << WVAD_ERROR_INVALID_PARA;
  return WVAD_ERROR_INVALID_PARA;
}
