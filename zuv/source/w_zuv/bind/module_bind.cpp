// wZuvInitialize over the modules linked into the library. A module that is not linked leaves its table
// empty, and the initialisation then fails with WZUV_ERROR_NOT_INIT instead of running without it.
#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/res_loader/aes_enc_dec.h"
#include "zuv/include/zuv_modules.h"

namespace {

#if defined(QEL_ZUV_HAVE_FEA) && defined(QEL_ZUV_HAVE_MLP)
// Assigned by field name, so the order of these lines does not matter, unlike the positional lists
// in LinkedModules. It shares the guard of its user, FeaInitialize, so the MLP functions are
// referenced only when both modules are present.
ZUV::MlpTable LinkedMlp() {
  ZUV::MlpTable t;
  t.wZuvMLPUninitialize_ = wZuvMLPUninitialize;
  t.wZuvMLPInitialize_ = wZuvMLPInitialize;
  t.wZuvMLPStart_ = wZuvMLPStart;
  t.wZuvMLPStop_ = wZuvMLPStop;
  t.wZuvMLPCreate_ = wZuvMLPCreate;
  t.wZuvMLPDestroy_ = wZuvMLPDestroy;
  t.wZuvMLPParameterSet_ = wZuvMLPParameterSet;
  t.wZuvMLPParameterGet_ = wZuvMLPParameterGet;
  t.wZuvMLPPushTask_ = wZuvMLPPushTask;
  t.wZuvMLPFlushTask_ = wZuvMLPFlushTask;
  t.wZuvMLPReadMlpFea_ = wZuvMLPReadMlpFea;
  t.wZuvMLPReset_ = wZuvMLPReset;
  t.wZuvMLPMultiTaskSwitch_ = wZuvMLPMultiTaskSwitch;
  t.wZuvMLPHeldFrames_ = wZuvMLPHeldFrames;
  t.wZuvMLPParamSet_ = wZuvMLPParamSet;
  return t;
}
// Gives the feature module's initialiser the one-argument form its table slot takes, supplying the
// MLP functions on the way.
int FeaInitialize(const char* config) { return wZuvFeaInitializeWith(config, LinkedMlp()); }
#endif

ZUV::ModuleSet LinkedModules() {
  ZUV::ModuleSet m;
#if defined(QEL_ZUV_HAVE_FEA) && defined(QEL_ZUV_HAVE_MLP)
  // The list is positional and must follow the table's field order. The tables differ: fea, res
  // and dec begin with the teardown function, vad, vpr and aes with the setup one. A swap of two
  // functions with the same signature would still compile. This table also needs the MLP module;
  // with the feature module alone it stays empty.
  m.fea = {wZuvFeaUninitialize, FeaInitialize,         wZuvFeaCreateInst,   wZuvFeaDestroyInst,
           wZuvFeaSetParameter, wZuvFeaGetParameter,   wZuvFeaStart,        wZuvFeaStop,
           wZuvFeaAudioWrite,   wZuvFeaFeatureRead,    wZuvFeaReadFrontFea, wZuvFeaFlush,
           wZuvFeaGetParam,     wZuvFeaSetParam,       wZuvFeaReset,        wZuvFeaRewriteHistory,
           wZuvFeaResetMlp,     wZuvFeaMultiTaskSwitch};
#endif
#if defined(QEL_ZUV_HAVE_RES)
  m.res = {ZUV::destroyResMgr, ZUV::createResMgr};
#endif
#if defined(QEL_ZUV_HAVE_VAD)
  m.vad = {wZuvVadInitialize,   wZuvVadUninitialize, wZuvVadCreateInst, wZuvVadDestroyInst,
           wZuvVadSetParameter, wZuvVadGetParameter, wZuvVadStart,      wZuvVadStop,
           wZuvVadWrite,        wZuvVadFlush,        wZuvVadRead};
#endif
#if defined(QEL_ZUV_HAVE_VPR)
  m.vpr = {wZuvVprInitialize,   wZuvVprUninitialize, wZuvVprCreateInst, wZuvVprDestroyInst,
           wZuvVprSetParameter, wZuvVprGetParameter, wZuvVprStart,      wZuvVprStop,
           wZuvVprPush,         wZuvVprFeatureRead,  wZuvVprFlush,      wZuvVprReset,
           wZuvVprGetResult};
#endif
#if defined(QEL_ZUV_HAVE_DEC)
  m.dec = {wZuvDecUninitialize, wZuvDecInitialize};
#endif
#if defined(QEL_ZUV_HAVE_AES)
  m.aes = {wAesCreateInst, wAesDestroyInst};
#endif
  return m;
}

}  // namespace

// The set is built anew for each call, and the engine's code is returned unchanged.
int wZuvInitialize(ZuvInterface** out, const char* config_path) {
  return ZUV::EngineInitialize(out, config_path, LinkedModules());
}
