// The feature module's entry functions: the process-wide CFG_FEA and the instances behind handles.
#include <cstring>

#include "zuv/include/log/zuv_log.h"
#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_fea/fea_inst.h"

namespace {

using ZUV::FeaHandle;

// A comma expression: it writes the log line and then yields the error code as an int, so an entry
// function can log and return in one statement.
#define FEA_NULL_HANDLE()                        \
  (ZLOG(ERROR) << "wFeaInst"                     \
               << " handle is NULL. "            \
               << "WFEA_ERROR_NULL_HANDLE"       \
               << "=" << WFEA_ERROR_NULL_HANDLE, \
   int(WFEA_ERROR_NULL_HANDLE))

// Views the table as a plain array of function pointers, so an entry added to MlpTable is checked
// without a change here. That works as long as the struct holds nothing but function pointers,
// since the bytes of any other member would be tested as if they were one.
bool Complete(const ZUV::MlpTable& t) {
  using Fn = void (*)();
  Fn entries[sizeof t / sizeof(Fn)];
  std::memcpy(entries, &t, sizeof t);
  for (Fn f : entries)
    if (f == nullptr) return false;
  return true;
}

}  // namespace

// The order matters: a table with a null entry is turned away before it replaces the installed
// one, the acoustic model is initialised next, and CFG_FEA reads the same config string after that
// has succeeded.
int wZuvFeaInitializeWith(const char* config, const ZUV::MlpTable& mlp) {
  PerfLogRpt trace("wZuvFeaInitialize");
  if (!Complete(mlp)) {
    ZLOG(ERROR) << "wZuvFeaInitialize"
                << " | the acoustic-model module is not linked"
                << " ERROR: ret = " << WFEA_ERROR_INVALID_PARA_VALUE;
    return WFEA_ERROR_INVALID_PARA_VALUE;
  }
  // Installed before the first call through it and left in place if that call fails, so the other
  // entry functions use this table from here on.
  ZUV::fea_mlp_table() = mlp;
  if (const int r = mlp.wZuvMLPInitialize_(config); r != 0) {
    ZLOG(ERROR) << "wZuvFeaInitialize"
                << " | wMLPInitialize ret = " << r << " ERROR: ret = " << r;
    return r;
  }
  CFG_FEA::get_inst()->init(config);
  ZLOG(INFO) << "wZuvFeaInitialize"
             << " | param: " << CFG_FEA::get_inst()->dump();
  return 0;
}

// The null test lets this run while the table has no such entry. The callee's result is not passed
// on, and the table stays installed.
int wZuvFeaUninitialize() {
  PerfLogRpt trace("wZuvFeaUninitialize");
  if (ZUV::fea_mlp_table().wZuvMLPUninitialize_) ZUV::fea_mlp_table().wZuvMLPUninitialize_();
  return 0;
}

// The unique_ptr owns the instance until init_result() gives 0, so a failed one is destroyed on
// return and *out keeps its old value. After release() the caller owns the handle and gives it
// back through wZuvFeaDestroyInst().
int wZuvFeaCreateInst(FeaHandle* out) {
  PerfLogRpt trace("wZuvFeaCreateInst");
  if (out == nullptr) return FEA_NULL_HANDLE();
  std::unique_ptr<ZUV::FeaInstBase> inst;
  if (CFG_FEA::get_inst()->feaType() == 7)
    inst = std::make_unique<ZUV::FeaInstNull>();
  else
    inst = std::make_unique<ZUV::FeaInst>();
  // An instance without its acoustic-model instance is not handed out.
  if (const int r = inst->init_result(); r != 0) return r;
  *out = inst.release();
  return 0;
}

// Deletes the instance itself; the caller's copy of the handle still holds the old address and
// must not be used again.
int wZuvFeaDestroyInst(FeaHandle h) {
  PerfLogRpt trace("wZuvFeaDestroyInst");
  if (h == nullptr) return FEA_NULL_HANDLE();
  delete h;
  return 0;
}

// A null set list is refused even when count is 0; count itself goes to start() unchecked.
int wZuvFeaStart(FeaHandle h, const tagZUV_FEA_SET* sets, int count) {
  PerfLogRpt trace("wZuvFeaStart");
  if (h == nullptr) return FEA_NULL_HANDLE();
  if (sets == nullptr) return ZUV_NULL_ARG("pResSet", WFEA_ERROR_INVALID_PARA_VALUE);
  const int r = h->start(sets, count);
  if (r != 0)
    ZLOG(ERROR) << "wZuvFeaStart"
                << " |pFeaInst->start ret = " << r << " ERROR: ret = " << r;
  return r;
}

int wZuvFeaStop(FeaHandle h) {
  PerfLogRpt trace("wZuvFeaStop");
  if (h == nullptr) return FEA_NULL_HANDLE();
  const int r = h->stop();
  if (r != 0) {
    ZLOG(ERROR) << "wZuvFeaStop"
                << " |Stop Error ,not start"
                << " ERROR: ret = " << r;
  }
  return r;
}

// Reports 0 for any non-null handle, as do the two reset functions below, because the instance
// methods' outcome is not looked at.
int wZuvFeaFlush(FeaHandle h) {
  PerfLogRpt trace("wZuvFeaFlush");
  if (h == nullptr) return FEA_NULL_HANDLE();
  h->flush();
  return 0;
}

int wZuvFeaReset(FeaHandle h) {
  PerfLogRpt trace("wZuvFeaReset");
  if (h == nullptr) return FEA_NULL_HANDLE();
  h->reset();
  return 0;
}

int wZuvFeaResetMlp(FeaHandle h) {
  PerfLogRpt trace("wZuvFeaResetMlp");
  if (h == nullptr) return FEA_NULL_HANDLE();
  h->resetMlp();
  return 0;
}

int wZuvFeaMultiTaskSwitch(FeaHandle h, int head) {
  if (h == nullptr) return FEA_NULL_HANDLE();
  return h->multiTaskSwitch(head);
}

int wZuvFeaRewriteHistory(FeaHandle h, int k) {
  if (h == nullptr) return FEA_NULL_HANDLE();
  return h->rewriteHistory(k);
}

// The written feature frames' own codes (20010, 20011) are passed on; audio writes always give 0.
int wZuvFeaAudioWrite(FeaHandle h, const char* bytes, int length) {
  if (h == nullptr) return FEA_NULL_HANDLE();
  if (bytes == nullptr) return ZUV_NULL_ARG("samples", WFEA_ERROR_INVALID_PARA);
  return h->dataWrite(bytes, length);
}

// A null handle gives 0 here, not WFEA_ERROR_NULL_HANDLE, so the log line is what tells the
// caller's mistake apart. The frames pointer goes on to the instance unchecked.
int wZuvFeaFeatureRead(FeaHandle h, const std::int16_t** frames, int n) {
  if (h == nullptr) {
    ZLOG(ERROR) << "wZuvFeaFeatureRead"
                << " |inst is NULL"
                << " ERROR: ret = " << 0;
    return 0;
  }
  return h->readMlpFea(frames, n);
}

// Any of the three null pointers gives 0 with the same log text.
int wZuvFeaReadFrontFea(FeaHandle h, const void** frame, const char* name) {
  if (h == nullptr || frame == nullptr || name == nullptr) {
    ZLOG(ERROR) << "wZuvFeaReadFrontFea"
                << " |inst is NULL"
                << " ERROR: ret = " << 0;
    return 0;
  }
  return h->readKeloFb(frame, name);
}

// Sets a value on one instance, while wZuvFeaSetParam() works on the process-wide settings. The
// name is tested first, so two null arguments give WFEA_ERROR_INVALID_PARA.
int wZuvFeaSetParameter(FeaHandle h, const char* name, const char* value) {
  PerfLogRpt trace("wZuvFeaSetParameter");
  if (h == nullptr) return FEA_NULL_HANDLE();
  if (name == nullptr) return ZUV_NULL_ARG("param", WFEA_ERROR_INVALID_PARA);
  if (value == nullptr) return ZUV_NULL_ARG("value", WFEA_ERROR_INVALID_PARA_VALUE);
  const int r = h->setParam(name, value);
  if (r != 0) {
    ZLOG(ERROR) << "wZuvFeaSetParameter"
                << " | invalid para , param = " << name << ", value = " << value;
  } else {
    ZLOG(INFO) << "wZuvFeaSetParameter"
               << " | Success  para , param = " << name << ", value = " << value;
  }
  return r;
}

int wZuvFeaGetParameter(FeaHandle h, const char* name, char* buffer, int length) {
  PerfLogRpt trace("wZuvFeaGetParameter");
  if (h == nullptr) return FEA_NULL_HANDLE();
  if (name == nullptr) return ZUV_NULL_ARG("param", WFEA_ERROR_INVALID_PARA);
  if (buffer == nullptr) return ZUV_NULL_ARG("value", WFEA_ERROR_INVALID_PARA_VALUE);
  const int r = h->getParm(name, buffer, length);
  if (r != 0)
    ZLOG(ERROR) << "wZuvFeaGetParameter"
                << " | invalid para , param = " << name;
  return r;
}

// The index of the name picks its owner: 1 to 12 are stored in CFG_FEA, 14 to 19 go to the
// acoustic-model module under the same name, and any other index, 13 included, ends at the last
// return.
int wZuvFeaSetParam(const char* name, const char* value) {
  PerfLogRpt trace("wZuvFeaSetParam");
  if (name == nullptr) return ZUV_NULL_ARG("param", WFEA_ERROR_INVALID_PARA);
  if (value == nullptr) return ZUV_NULL_ARG("value", WFEA_ERROR_INVALID_PARA_VALUE);
  CFG_FEA* cfg = CFG_FEA::get_inst();
  const int i = cfg->find(name, 0, 20);
  ZUV::MlpTable& mlp = ZUV::fea_mlp_table();
  if (i >= 1 && i <= 12) {
    if (!cfg->set_para_value(name, value)) return WFEA_ERROR_INVALID_PARA_VALUE;
    // The channel count concerns both modules, so it is also sent on under the acoustic model's
    // own name. CFG_FEA already has the new value by then and keeps it if the second module
    // refuses.
    if (i == CFG_FEA::kChannel && mlp.wZuvMLPParamSet_) {
      if (const int r = mlp.wZuvMLPParamSet_("wmlp_param_nChannel", value); r != 0) {
        ZLOG(ERROR) << "wZuvMLPParamSet set: wmlp_param_nChannel to " << value << " fail."
                    << " ERROR: ret = " << r;
        return r;
      }
    }
    return 0;
  }
  if (i >= 14 && i <= 19) {
    // Without an installed setter there is nowhere to put these values, whereas the feature
    // module's own ones above can be set without it.
    if (mlp.wZuvMLPParamSet_ == nullptr) return WFEA_ERROR_INVALID_PARA_VALUE;
    if (const int r = mlp.wZuvMLPParamSet_(name, value); r != 0) {
      ZLOG(ERROR) << "wZuvMLPParamSet set: " << name << " to " << value << " fail."
                  << " ERROR: ret = " << r;
      return r;
    }
    ZLOG(INFO) << "wZuvFeaSetParam"
               << " | Success  para , param = " << name << ", value = " << value;
    return 0;
  }
  return WFEA_ERROR_INVALID_PARA;
}

int wZuvFeaGetParam(const char* name, char* buffer, int length) {
  PerfLogRpt trace("wZuvFeaGetParam");
  if (name == nullptr) return ZUV_NULL_ARG("param", WFEA_ERROR_INVALID_PARA);
  if (buffer == nullptr) return ZUV_NULL_ARG("value", WFEA_ERROR_INVALID_PARA_VALUE);
  // A negative length becomes 0 before the cast; -1 would otherwise turn into the largest unsigned
  // value and pass for a huge buffer.
  if (CFG_FEA::get_inst()->get_para_value(name, buffer, length > 0 ? unsigned(length) : 0u)) {
    ZLOG(INFO) << "wZuvFeaGetParam"
               << " | Success  para , param = " << name << ", value = " << buffer;
    return 0;
  }
  ZLOG(ERROR) << " | invalid para , param = " << name << " ERROR: ret = " << WFEA_ERROR_GET_PARAM;
  return WFEA_ERROR_GET_PARAM;
}
