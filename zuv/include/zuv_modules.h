// The wake-up modules as the engine sees them: their records, their instance handles and the
// process-wide tables of function pointers through which the engine instance reaches them.
//
// wZuvInitialize (or ZUV::EngineInitialize with a caller's set of tables) fills each table just before it
// initialises that module; an instance reads them without a lock. A table whose entries are null belongs
// to a module that is not linked: the engine's initialisation then fails with WZUV_ERROR_NOT_INIT.
// Module owners define the entry functions declared at the end with exactly these signatures; the
// library target qel_zuv_engine binds the linked ones into wZuvInitialize.
#pragma once

#include <cstdint>

#include "zuv/include/zuv_interface.h"

class AesEncDecInst;  // the resource cipher object (zuv/include/res_loader/aes_enc_dec.h)
namespace ZUV {
class IRes_mgr;     // the resource manager (zuv/include/iRes_mgr/iRes_mgr.h)
class FeaInstBase;  // a feature instance (w_fea)
class VadInst;      // a voice-activity instance (w_vad)
class VprInst;      // a voiceprint instance (w_vpr)
class MlpInst;      // an acoustic-model instance (w_mlp)
class DecInst;
class DecInterface;
}  // namespace ZUV

// ---- Records handed to the modules at start -------------------------------------------------------

// The acoustic model handed to the feature module: the resource's built object, "MLP_DNN", its id.
struct tagZUV_FEA_SET {
  void* res;
  char type[16];
  std::int32_t id;
};

// One resource of the decoder: built object, kind ("ZUV_KEYWORD", "ZUV_SPEECH", "ZUV_FILLER",
// "ZUV_CONTENT", "WFST_NET", "RES_MAP"), id (not set for the last two).
struct tagDecResSet {
  void* res;
  char type[16];
  std::int32_t id;
};

// One resource of the voiceprint module, with the resource's own type name.
struct ZUV_VPR_SET {
  void* res;
  char type[16];
  std::int32_t id;
};

// One acoustic-model resource of the acoustic-model module.
struct MLP_RES_SET {
  void* res;
  std::int32_t id;
};

// Status of a voice-activity read.
struct VadReadStatus {
  std::int32_t frame;   // -1 with statuses 0 and 2
  std::int32_t status;  // 0 nothing, 1 speech start, 2 speech, 3 speech end, 4 stream end outside speech
};

// Result kinds of the decoder.
enum DecRltType : int { kDecWarmUp = 0, kDecWakeUp = 1, kDecLogPcm = 2, kDecPreWakeup = 3, kDecAlign = 4 };

namespace ZUV {

// A decoder instance, driven by the engine instance.
class DecInst {
 public:
  virtual ~DecInst() = default;
  virtual int wDecStart(const tagDecResSet* resources, int count) = 0;
  virtual int wDecStop() = 0;
  virtual int wDecSetParameter(const char* name, const char* value) = 0;
  virtual int wDecGetParameter(const char* name, char* buffer, int length) = 0;
  // 0 when the score frame was decoded.
  virtual int wDecProcessFrame(const std::int16_t* scores, int reserved) = 0;
  // Non-zero when a result of `kind` is pending: its text (at most length characters and the terminator)
  // is then in buffer and the result is consumed.
  virtual int wDecGetCallBackResult(int segment_start, int kind, char* buffer, int length) = 0;
  virtual int wDecFlush() = 0;
  virtual int wDecReset(int mode) = 0;
  // 0 when the decoder's state text was written.
  virtual int wDecGetResult(char* buffer, int length) = 0;
  virtual int wDecProcessFrameMultitask(const std::int16_t* scores, int reserved) = 0;
  virtual int wDecGetCallBackResultMultitask(int segment_start, int kind, char* buffer, int length) = 0;
  virtual void copyMultitaskTtoT16() = 0;
  virtual void copyMultitaskT16toT() = 0;
  // The low-wake-up flag, returned and cleared.
  virtual int get_reset_throw_low_wake_up() = 0;
};

// The process-wide decoder factory.
class DecInterface {
 public:
  virtual ~DecInterface() = default;
  virtual int wDecCreate(DecInst** out) = 0;
  virtual int wDecDestroy(DecInst* instance) = 0;
};

using FeaHandle = FeaInstBase*;
using VadHandle = VadInst*;
using VprHandle = VprInst*;
using MlpHandle = MlpInst*;

// The feature module.
struct FeaTable {
  int (*wZuvFeaUninitialize_)() = nullptr;
  int (*wZuvFeaInitialize_)(const char* config) = nullptr;
  int (*wZuvFeaCreateInst_)(FeaHandle* out) = nullptr;
  int (*wZuvFeaDestroyInst_)(FeaHandle h) = nullptr;
  int (*wZuvFeaSetParameter_)(FeaHandle h, const char* name, const char* value) = nullptr;
  int (*wZuvFeaGetParameter_)(FeaHandle h, const char* name, char* buffer, int length) = nullptr;
  int (*wZuvFeaStart_)(FeaHandle h, const tagZUV_FEA_SET* sets, int count) = nullptr;
  int (*wZuvFeaStop_)(FeaHandle h) = nullptr;
  int (*wZuvFeaAudioWrite_)(FeaHandle h, const char* bytes, int length) = nullptr;
  // Up to n score frames of the acoustic model; returns how many were stored in frames.
  int (*wZuvFeaFeatureRead_)(FeaHandle h, const std::int16_t** frames, int n) = nullptr;
  // The next front-end frame of that name ("zt_fb24": float[24]; "fb_40", "fb_64": int32 frames).
  int (*wZuvFeaReadFrontFea_)(FeaHandle h, const void** frame, const char* name) = nullptr;
  int (*wZuvFeaFlush_)(FeaHandle h) = nullptr;
  int (*wZuvFeaGetParam_)(const char* name, char* buffer, int length) = nullptr;
  int (*wZuvFeaSetParam_)(const char* name, const char* value) = nullptr;
  int (*wZuvFeaReset_)(FeaHandle h) = nullptr;
  int (*wZuvFeaRewriteHistory_)(FeaHandle h, int k) = nullptr;
  int (*wZuvFeaResetMlp_)(FeaHandle h) = nullptr;
  int (*wZuvFeaMultiTaskSwitch_)(FeaHandle h, int head) = nullptr;
};

// The resource manager.
struct ResMgrTable {
  int (*destroyResMgr_)(IRes_mgr* mgr) = nullptr;
  IRes_mgr* (*createResMgr_)(const char* config) = nullptr;
};

// The voice-activity module.
struct VadTable {
  int (*wZuvVadInitialize_)(const char* config) = nullptr;
  int (*wZuvVadUninitialize_)() = nullptr;
  int (*wZuvVadCreateInst_)(VadHandle* out) = nullptr;
  int (*wZuvVadDestroyInst_)(VadHandle h) = nullptr;
  int (*wZuvVadSetParameter_)(VadHandle h, const char* name, const char* value) = nullptr;
  int (*wZuvVadGetParameter_)(VadHandle h, const char* name, char* buffer, int length) = nullptr;
  int (*wZuvVadStart_)(VadHandle h) = nullptr;
  int (*wZuvVadStop_)(VadHandle h) = nullptr;
  int (*wZuvVadWrite_)(VadHandle h, const char* bytes, int length) = nullptr;
  int (*wZuvVadFlush_)(VadHandle h) = nullptr;
  int (*wZuvVadRead_)(VadHandle h, char* buffer, int size, int* written, VadReadStatus* status) = nullptr;
};

// The voiceprint module.
struct VprTable {
  int (*wZuvVprInitialize_)(const char* config) = nullptr;
  int (*wZuvVprUninitialize_)() = nullptr;
  int (*wZuvVprCreateInst_)(VprHandle* out) = nullptr;
  int (*wZuvVprDestroyInst_)(VprHandle h) = nullptr;
  int (*wZuvVprSetParameter_)(VprHandle h, const char* name, const char* value) = nullptr;
  int (*wZuvVprGetParameter_)(VprHandle h, const char* name, char* buffer, int length) = nullptr;
  int (*wZuvVprStart_)(VprHandle h, const ZUV_VPR_SET* sets, int count) = nullptr;
  int (*wZuvVprStop_)(VprHandle h) = nullptr;
  // One frame pair of the current segment: a front-end frame and a score frame (or null).
  int (*wZuvVprPush_)(VprHandle h, const void* front_frame, const std::int16_t* scores) = nullptr;
  int (*wZuvVprFeatureRead_)(VprHandle h, char* buffer, int capacity, int* out_length) = nullptr;
  int (*wZuvVprFlush_)(VprHandle h, const char* wakeup_text) = nullptr;
  int (*wZuvVprReset_)(VprHandle h) = nullptr;
  // 1 when the result text was written, else 0.
  int (*wZuvVprGetResult_)(VprHandle h, char* buffer, int length) = nullptr;
};

// The decoder module.
struct DecTable {
  int (*wZuvDecUninitialize_)(DecInterface* factory) = nullptr;
  int (*wZuvDecInitialize_)(DecInterface** out, const char* config) = nullptr;
};

// The resource cipher.
struct AesTable {
  int (*wAesCreateInst_)(AesEncDecInst** out) = nullptr;
  int (*wAesDestroyInst_)(AesEncDecInst* object) = nullptr;
};

// The acoustic-model module, reached by the feature module only.
struct MlpTable {
  int (*wZuvMLPUninitialize_)() = nullptr;
  int (*wZuvMLPInitialize_)(const char* config) = nullptr;
  int (*wZuvMLPStart_)(MlpHandle h, const MLP_RES_SET* sets, int count) = nullptr;
  int (*wZuvMLPStop_)(MlpHandle h) = nullptr;
  int (*wZuvMLPCreate_)(MlpHandle* out) = nullptr;
  void (*wZuvMLPDestroy_)(MlpHandle h) = nullptr;
  int (*wZuvMLPParameterSet_)(MlpHandle h, const char* name, const char* value) = nullptr;
  int (*wZuvMLPParameterGet_)(MlpHandle h, const char* name, char* buffer, int length) = nullptr;
  int (*wZuvMLPPushTask_)(MlpHandle h, const std::int32_t* frame) = nullptr;
  int (*wZuvMLPFlushTask_)(MlpHandle h) = nullptr;
  int (*wZuvMLPReadMlpFea_)(MlpHandle h, const std::int16_t** frames, int n) = nullptr;
  void (*wZuvMLPReset_)(MlpHandle h) = nullptr;
  int (*wZuvMLPMultiTaskSwitch_)(MlpHandle h, int head) = nullptr;
  // The pushed frames the network has still to read: up to n of their addresses, and how many there are.
  int (*wZuvMLPHeldFrames_)(MlpHandle h, const std::int32_t** frames, int n) = nullptr;
  int (*wZuvMLPParamSet_)(const char* name, const char* value) = nullptr;  // the process-wide setter
};

// Every module's table: what EngineInitialize installs.
struct ModuleSet {
  FeaTable fea;
  ResMgrTable res;
  VadTable vad;
  VprTable vpr;
  DecTable dec;
  AesTable aes;
};

// The installed tables, read by the engine instance.
extern FeaTable g_fea;
extern ResMgrTable g_res;
extern VadTable g_vad;
extern VprTable g_vpr;
extern DecTable g_dec;
extern AesTable g_aes;

// The process-wide objects made by the initialisation.
extern ZuvInterface* pGlobalZuvMgr;
extern IRes_mgr* pGlobalResMgr;
extern DecInterface* pGlobalDecMgr;

// wZuvInitialize over a caller's module set (the library passes the linked modules; tests pass fakes).
int EngineInitialize(ZuvInterface** out, const char* config_path, const ModuleSet& modules);

}  // namespace ZUV

// ---- The modules' entry functions, as each module defines them -------------------------------------

// Feature module; its acoustic-model table is given by the caller of the initialisation.
int wZuvFeaInitializeWith(const char* config, const ZUV::MlpTable& mlp);
int wZuvFeaUninitialize();
int wZuvFeaCreateInst(ZUV::FeaHandle* out);
int wZuvFeaDestroyInst(ZUV::FeaHandle h);
int wZuvFeaSetParameter(ZUV::FeaHandle h, const char* name, const char* value);
int wZuvFeaGetParameter(ZUV::FeaHandle h, const char* name, char* buffer, int length);
int wZuvFeaStart(ZUV::FeaHandle h, const tagZUV_FEA_SET* sets, int count);
int wZuvFeaStop(ZUV::FeaHandle h);
int wZuvFeaAudioWrite(ZUV::FeaHandle h, const char* bytes, int length);
int wZuvFeaFeatureRead(ZUV::FeaHandle h, const std::int16_t** frames, int n);
int wZuvFeaReadFrontFea(ZUV::FeaHandle h, const void** frame, const char* name);
int wZuvFeaFlush(ZUV::FeaHandle h);
int wZuvFeaGetParam(const char* name, char* buffer, int length);
int wZuvFeaSetParam(const char* name, const char* value);
int wZuvFeaReset(ZUV::FeaHandle h);
int wZuvFeaRewriteHistory(ZUV::FeaHandle h, int k);
int wZuvFeaResetMlp(ZUV::FeaHandle h);
int wZuvFeaMultiTaskSwitch(ZUV::FeaHandle h, int head);

// Voice-activity module.
int wZuvVadInitialize(const char* config);
int wZuvVadUninitialize();
int wZuvVadCreateInst(ZUV::VadHandle* out);
int wZuvVadDestroyInst(ZUV::VadHandle h);
int wZuvVadSetParameter(ZUV::VadHandle h, const char* name, const char* value);
int wZuvVadGetParameter(ZUV::VadHandle h, const char* name, char* buffer, int length);
int wZuvVadStart(ZUV::VadHandle h);
int wZuvVadStop(ZUV::VadHandle h);
int wZuvVadWrite(ZUV::VadHandle h, const char* bytes, int length);
int wZuvVadFlush(ZUV::VadHandle h);
int wZuvVadRead(ZUV::VadHandle h, char* buffer, int size, int* written, VadReadStatus* status);

// Voiceprint module.
int wZuvVprInitialize(const char* config);
int wZuvVprUninitialize();
int wZuvVprCreateInst(ZUV::VprHandle* out);
int wZuvVprDestroyInst(ZUV::VprHandle h);
int wZuvVprSetParameter(ZUV::VprHandle h, const char* name, const char* value);
int wZuvVprGetParameter(ZUV::VprHandle h, const char* name, char* buffer, int length);
int wZuvVprStart(ZUV::VprHandle h, const ZUV_VPR_SET* sets, int count);
int wZuvVprStop(ZUV::VprHandle h);
int wZuvVprPush(ZUV::VprHandle h, const void* front_frame, const std::int16_t* scores);
int wZuvVprFeatureRead(ZUV::VprHandle h, char* buffer, int capacity, int* out_length);
int wZuvVprFlush(ZUV::VprHandle h, const char* wakeup_text);
int wZuvVprReset(ZUV::VprHandle h);
int wZuvVprGetResult(ZUV::VprHandle h, char* buffer, int length);

// Decoder module.
int wZuvDecInitialize(ZUV::DecInterface** out, const char* config);
int wZuvDecUninitialize(ZUV::DecInterface* factory);

// Acoustic-model module.
int wZuvMLPUninitialize();
int wZuvMLPInitialize(const char* config);
int wZuvMLPStart(ZUV::MlpHandle h, const MLP_RES_SET* sets, int count);
int wZuvMLPStop(ZUV::MlpHandle h);
int wZuvMLPCreate(ZUV::MlpHandle* out);
void wZuvMLPDestroy(ZUV::MlpHandle h);
int wZuvMLPParameterSet(ZUV::MlpHandle h, const char* name, const char* value);
int wZuvMLPParameterGet(ZUV::MlpHandle h, const char* name, char* buffer, int length);
int wZuvMLPPushTask(ZUV::MlpHandle h, const std::int32_t* frame);
int wZuvMLPFlushTask(ZUV::MlpHandle h);
int wZuvMLPReadMlpFea(ZUV::MlpHandle h, const std::int16_t** frames, int n);
void wZuvMLPReset(ZUV::MlpHandle h);
int wZuvMLPMultiTaskSwitch(ZUV::MlpHandle h, int head);
int wZuvMLPHeldFrames(ZUV::MlpHandle h, const std::int32_t** frames, int n);
int wZuvMLPParamSet(const char* name, const char* value);
