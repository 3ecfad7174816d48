// The voiceprint module's entry points: handle and argument checks in front of the instance.
#include <cstring>

#include "zuv/include/log/zuv_log.h"
#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_vpr/cfg_vpr.h"
#include "zuv/source/w_vpr/vpr_codes.h"
#include "zuv/source/w_vpr/vpr_inst.h"

using ZUV::VprHandle;
using namespace ZUV;

namespace {

// Shared by the entry points that answer with an error code. wZuvVprGetResult does not use it,
// because there 0 means failure.
int NullHandle() {
  ZLOG(ERROR) << "wVprInst handle is NULL. WVPR_ERROR_NULL_HANDLE=" << WVPR_ERROR_NULL_HANDLE;
  return WVPR_ERROR_NULL_HANDLE;
}

// The what text can be a condition as well as a pointer's name: wZuvVprStart passes nRes>0 for a
// count of 0 or less.
int NullPara(const char* what, const char* code_name, int code) {
  ZLOG(ERROR) << "para " << what << " is NULL. " << code_name << "=" << code;
  return code;
}

// Hands the instance's code back unchanged, so an entry point can return the call directly and
// only a non-zero code is logged.
int Checked(const char* fn, const char* what, int code) {
  if (code != 0) ZLOG(ERROR) << fn << " | ZUV::VprInst " << what << " fail. ERROR: ret = " << code;
  return code;
}

}  // namespace

// init runs before the dump, so the log line shows the values held afterwards rather than the text
// passed in.
int wZuvVprInitialize(const char* config) {
  PerfLogRpt trace("wZuvVprInitialize");
  CFG_VPR::get_inst()->init(config);
  ZLOG(INFO) << "wZuvVprInitialize | param: " << CFG_VPR::get_inst()->dump();
  return 0;
}

int wZuvVprUninitialize() {
  PerfLogRpt trace("wZuvVprUninitialize");
  return 0;
}

// The caller owns the new instance and ends it with wZuvVprDestroyInst. A null out gives the
// null-handle code, not a parameter code.
int wZuvVprCreateInst(VprHandle* out) {
  PerfLogRpt trace("wZuvVprCreateInst");
  if (out == nullptr) return NullHandle();
  *out = new VprInst();
  return 0;
}

// The handle is passed by value, so the caller's copy still holds the old address afterwards and
// must not be used again.
int wZuvVprDestroyInst(VprHandle h) {
  PerfLogRpt trace("wZuvVprDestroyInst");
  if (h == nullptr) return NullHandle();
  delete h;
  return 0;
}

// Checks run in the order handle, sets, count, and the first failure decides the code. The
// instance therefore gets a non-null list with a count of at least one.
int wZuvVprStart(VprHandle h, const ZUV_VPR_SET* sets, int count) {
  PerfLogRpt trace("wZuvVprStart");
  if (h == nullptr) return NullHandle();
  if (sets == nullptr)
    return NullPara("pResSet", "WVPR_ERROR_INVALID_PARA_VALUE", WVPR_ERROR_INVALID_PARA_VALUE);
  if (count <= 0) return NullPara("nRes>0", "WVPR_ERROR_INVALID_PARA_VALUE", WVPR_ERROR_INVALID_PARA_VALUE);
  return Checked("wZuvVprStart", "start", h->start(sets, count));
}

int wZuvVprStop(VprHandle h) {
  PerfLogRpt trace("wZuvVprStop");
  if (h == nullptr) return NullHandle();
  h->stop();
  return 0;
}

int wZuvVprPush(VprHandle h, const void* front_frame, const std::int16_t* scores) {
  PerfLogRpt trace("wZuvVprPush");
  if (h == nullptr) return NullHandle();
  return Checked("wZuvVprPush", "push", h->push(front_frame, scores));
}

int wZuvVprFeatureRead(VprHandle h, char* buffer, int capacity, int* out_length) {
  PerfLogRpt trace("wZuvVprFeatureRead");
  if (h == nullptr) return NullHandle();
  // Starts at 0 so that a read which stores no length reports 0 bytes. The return is 0 for any
  // non-null handle, so out_length is what tells the caller whether bytes came back.
  int length = 0;
  h->read_ivector(buffer, capacity, &length);
  if (out_length != nullptr) *out_length = length;
  return 0;
}

int wZuvVprFlush(VprHandle h, const char* wakeup_text) {
  PerfLogRpt trace("wZuvVprFlush");
  if (h == nullptr) return NullHandle();
  return Checked("wZuvVprFlush", "flush", h->flush(wakeup_text));
}

int wZuvVprReset(VprHandle h) {
  PerfLogRpt trace("wZuvVprReset");
  if (h == nullptr) return NullHandle();
  h->reset();
  return 0;
}

int wZuvVprSetParameter(VprHandle h, const char* name, const char* value) {
  PerfLogRpt trace("wZuvVprSetParameter");
  if (h == nullptr) return NullHandle();
  if (name == nullptr) return NullPara("param", "WVPR_ERROR_INVALID_PARA", WVPR_ERROR_INVALID_PARA);
  if (value == nullptr)
    return NullPara("value", "WVPR_ERROR_INVALID_PARA_VALUE", WVPR_ERROR_INVALID_PARA_VALUE);
  return Checked("wZuvVprSetParameter", "set_param", h->set_param(name, value));
}

int wZuvVprGetParameter(VprHandle h, const char* name, char* buffer, int length) {
  PerfLogRpt trace("wZuvVprGetParameter");
  if (h == nullptr) return NullHandle();
  if (name == nullptr) return NullPara("param", "WVPR_ERROR_INVALID_PARA", WVPR_ERROR_INVALID_PARA);
  if (buffer == nullptr)
    return NullPara("value", "WVPR_ERROR_INVALID_PARA_VALUE", WVPR_ERROR_INVALID_PARA_VALUE);
  return Checked("wZuvVprGetParameter", "get_param", h->get_param(name, buffer, length));
}

// Answers as a truth value, the reverse of the other entry points: 1 when get_result returned 0,
// and 0 for any failure, whose code reaches only the log.
int wZuvVprGetResult(VprHandle h, char* buffer, int length) {
  PerfLogRpt trace("wZuvVprGetResult");
  if (h == nullptr) return (ZLOG(ERROR) << "wVprInst handle is NULL. false=0", 0);
  if (buffer == nullptr) return (ZLOG(ERROR) << "para pRlt is NULL. false=0", 0);
  if (length == 0) return (ZLOG(ERROR) << "para nLen is NULL. false=0", 0);
  const int r = h->get_result(buffer, length);
  if (r != 0) {
    ZLOG(ERROR) << "wZuvVprGetResult"
                << "ZUV::VprInst get_result fail, ret=" << r << " ERROR: ret = " << 0;
    return 0;
  }
  return 1;
}
