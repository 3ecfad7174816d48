// The door into the wake-up engine: the process-wide initialisation, the manager and the engine instance.
//
// wZuvInitialize brings the engine up once per process (reference-counted) from its configuration file,
// "./zuv_g.cfg" when no path is given, and hands out the one manager. The manager creates instances,
// sets process-wide parameters and forwards resource requests to the resource manager. An instance
// listens to one 16-bit 16 kHz stream (or, in multichannel mode, several planar channels) and reports
// through named callbacks on the thread that writes into it.
//
// Threads: any thread may call wZuvInitialize, wZuvUninitialize and the manager; one instance is used by
// one thread at a time, and its callbacks run on that thread, from inside wZuvWrite or wZuvStop.
#pragma once

#include <cstdint>

// Result codes of the interface; the modules' own codes are passed through where noted.
enum : int {
  WZUV_SUCCESS = 0,
  WZUV_ERROR_RES_EMPTY = 10001,           // a required resource map is empty
  WZUV_ERROR_NOT_INIT = 10002,            // the engine, its resource manager or a module is missing
  WZUV_ERROR_ALREADY_START = 10003,       // the instance is started
  WZUV_ERROR_NOT_START = 10004,           // the instance is not started
  WZUV_ERROR_RES_FAIL = 10005,            // a listed resource is not held, or no voiceprint record
  WZUV_ERROR_INVALID_PARA = 10006,        // missing argument, unknown key, kind or location
  WZUV_ERROR_INVALID_PARA_VALUE = 10007,  // missing or invalid value
  WZUV_ERROR_NULL_HANDLE = 10008,         // null or unknown handle; failed step without a code of its own
  WZUV_ERROR_BUFFER_SMALL = 10009,        // the caller's buffer is too small
  WZUV_ERROR_RES_BUSY = 10011,            // a resource is being written and cannot be read-locked
  WZUV_ERROR_NO_RESULT = 10013,           // a temporary instance produced no result
  WZUV_ERROR_NOT_SUPPORT = 10014,         // the resource type cannot be updated
  WZUV_ERROR_DATA_SIZE = 10015,           // written audio does not fit the channel layout
};

// Names one resource: its id and its type name ("ZUV_KEYWORD", "ZUV_MLP", ...), zero-padded.
struct ZUV_RES_SET {
  std::int32_t id;
  char type[16];
};

// Where a resource added through the manager comes from.
enum ZUV_RES_LOCATION : int {
  ZUV_RES_FILE = 0,    // the uri is a file path
  ZUV_RES_MEMORY = 1,  // the uri is a memory block of the given length
};

// An instance callback: the user pointer given at registration and the result text.
using ZuvCallBackFunc = int (*)(void* user, const char* text);

// Callback type names of wZuvRegisterCallBacks.
inline constexpr const char* kZuvFuncWakeUp = "func_wake_up";
inline constexpr const char* kZuvFuncWarmUp = "func_warm_up";
inline constexpr const char* kZuvFuncDecState = "func_dec_state";
inline constexpr const char* kZuvFuncVadBegin = "func_vad_begin";
inline constexpr const char* kZuvFuncVprResult = "func_vpr_rlt";
inline constexpr const char* kZuvFuncLogPcm = "func_log_pcm";
inline constexpr const char* kZuvFuncPreWakeup = "func_pre_wakeup";
inline constexpr const char* kZuvFuncVadEnd = "func_vad_end";

// Result keys of wZuvGetResult.
inline constexpr const char* kZuvRltWarmUp = "rlt_warm_up";
inline constexpr const char* kZuvRltWakeUp = "rlt_wake_up";
inline constexpr const char* kZuvRltVprIvec = "rlt_vpr_ivec";
inline constexpr const char* kZuvRltVprScore = "rlt_vpr_score";
inline constexpr const char* kZuvRltDecState = "rlt_dec_state";
inline constexpr const char* kZuvRltLogPcm = "rlt_log_pcm";
inline constexpr const char* kZuvRltPreWakeup = "rlt_pre_wakeup";

// One engine instance.
class ZuvInstBase {
 public:
  virtual ~ZuvInstBase() = default;
  // Instance parameters ("wzuv_param_*" and the module keys it forwards); only while stopped.
  virtual int wZuvSetParameter(const char* name, const char* value) = 0;
  virtual int wZuvGetParameter(const char* name, char* buffer, int length) = 0;
  // Copies a result slot out (terminated) and empties it; out_length gets the text length.
  virtual int wZuvGetResult(const char* key, char* buffer, int length, int& out_length) = 0;
  virtual int wZuvRegisterCallBacks(const char* type, ZuvCallBackFunc func, void* user) = 0;
  virtual int wZuvUnRegisterCallBacks(const char* type) = 0;
  // Binds the listed resources (already loaded by the manager) and starts the modules on them.
  virtual int wZuvStart(const ZUV_RES_SET* resources, int count) = 0;
  // Drains, delivers the last results, stops the modules and releases the resources.
  virtual int wZuvStop() = 0;
  // 16-bit little-endian PCM; status 1 marks the end of the stream (flush after the data). With
  // "wzuv_param_bUseAgc" set the audio is accepted but kept from the decoder: no result comes.
  virtual int wZuvWrite(const char* data, int bytes, int status) = 0;
};

// The process-wide manager handed out by wZuvInitialize.
class ZuvInterface {
 public:
  virtual int wZuvCreate(ZuvInstBase** out) = 0;
  virtual int wZuvDestroy(ZuvInstBase* instance) = 0;
  virtual int wZuvSetParam(const char* key, const char* value) = 0;
  virtual int wZuvGetParam(const char* key, char* buffer, int length) = 0;
  virtual int wZuvResourceAdd(const ZUV_RES_SET& set, const char* uri, ZUV_RES_LOCATION location,
                              unsigned length, const ZUV_RES_SET* dependencies, unsigned dependency_count,
                              unsigned reserved) = 0;
  virtual int wZuvResourceUpdate(const ZUV_RES_SET& set, const char* data, unsigned length,
                                 const ZUV_RES_SET* dependencies, unsigned dependency_count) = 0;
  virtual int wZuvResourceSave(const ZUV_RES_SET& set, char* buffer, unsigned max_length,
                               unsigned& written_length) = 0;
  virtual int wZuvResourceDelete(const ZUV_RES_SET& set) = 0;
  virtual int wZuvResourceSetParameter(const ZUV_RES_SET& set, const char* key, const char* value) = 0;
  virtual int wZuvResourceGetParameter(const ZUV_RES_SET& set, const char* key, char* buffer, int length) = 0;
  virtual ~ZuvInterface() = default;
};

// Brings the engine up (first call) or raises the manager's count; *out is the manager or null.
int wZuvInitialize(ZuvInterface** out, const char* config_path);
// Lowers the count; the last release tears the engine down. Instances are to be destroyed first.
int wZuvUninitialize(ZuvInterface* manager);
