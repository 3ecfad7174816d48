#include "zuv/source/w_zuv/zuv_interface_imp.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/log/zuv_log.h"
#include "zuv/include/util/auto_clean.h"
#include "zuv/include/util/cfg_zuv.h"
#include "zuv/include/util/ini_section.h"
#include "zuv/source/w_zuv/zuv_inst.h"
#include "zuv/source/w_zuv/zuv_log_util.h"
#include "zuv/source/w_zuv/zuv_res_helper.h"

namespace ZUV {

std::recursive_mutex ZuvInterfaceImp::mutex_;
int ZuvInterfaceImp::nref_count_ = 0;

std::recursive_mutex& init_mutex() {
  static std::recursive_mutex m;
  return m;
}

namespace {

// True when every entry of a module table is set: a module that is not linked leaves its table empty.
template <typename Table>
bool Complete(const Table& t) {
  using Fn = void (*)();
  static_assert(sizeof(Table) % sizeof(Fn) == 0);
  Fn entries[sizeof(Table) / sizeof(Fn)];
  std::memcpy(entries, &t, sizeof t);
  for (Fn f : entries)
    if (f == nullptr) return false;
  return true;
}

bool FileOpens(const char* path) { return spZuv::config_file_readable(path); }

WREC_RES_SET ToWrec(const ZUV_RES_SET& set, std::size_t type_chars) {
  WREC_RES_SET w;
  w.nResID_ = set.id;
  // The type name is taken up to its terminator, at most type_chars characters; the rest stays zero.
  for (std::size_t i = 0; i < type_chars && i < sizeof w.szResType_ && set.type[i] != '\0'; ++i)
    w.szResType_[i] = set.type[i];
  return w;
}

std::vector<WREC_RES_SET> ToWrecList(const ZUV_RES_SET* sets, unsigned n) {
  std::vector<WREC_RES_SET> out;
  for (unsigned i = 0; sets != nullptr && i < n; ++i) out.push_back(ToWrec(sets[i], 15));
  return out;
}

// The feature module's process-wide history switch follows the two settings that need it.
int SyncStoreHistory(const CFG_ZUV& cfg) {
  const bool on = cfg.get_bool(CFG_ZUV::kUseSecondConfirm) || cfg.get_bool(CFG_ZUV::kResetMlpWhenWake);
  return g_fea.wZuvFeaSetParam_("wfea_param_bStoreHistory", on ? "true" : "false");
}

}  // namespace

namespace {

// Every module but the voiceprint one must be linked: wake-up alone (mode 0) runs without it, and the
// modes that need it refuse to start. 0 or the failure's code; *with_vpr tells whether it is there.
int CheckLinked(const ModuleSet& modules, bool* with_vpr) {
  const struct {
    bool complete;
    const char* name;
  } linked[] = {{Complete(modules.fea), "features"},
                {Complete(modules.res), "resource manager"},
                {Complete(modules.vad), "voice activity"},
                {Complete(modules.dec), "decoder"},
                {Complete(modules.aes), "cipher"}};
  for (const auto& m : linked)
    if (!m.complete) return ZUV_FAIL(WZUV_ERROR_NOT_INIT, "wZuvInitialize | module not linked: " << m.name);
  *with_vpr = Complete(modules.vpr);
  if (!*with_vpr) ZLOG(WARNING) << "wZuvInitialize | voiceprint module not linked: modes 1 to 4 unavailable";
  return 0;
}

// Initialises the modules in the order they depend on one another; each registers its undo in clean.
int InitModules(const ModuleSet& modules, bool with_vpr, const char* config_path, const CFG_ZUV& cfg,
                spZuv::AutoClean& clean) {
  g_fea = modules.fea;
  int r = g_fea.wZuvFeaInitialize_(config_path);
  clean.add([] { g_fea.wZuvFeaUninitialize_(); });
  if (r != 0) return ZUV_FAIL(r, "wZuvInitialize |wFeaInitialize err ret = " << r);
  // Two-level wake-up and the rewind need the feature history, also when only the file asks for them.
  if (cfg.get_bool(CFG_ZUV::kUseSecondConfirm) || cfg.get_bool(CFG_ZUV::kResetMlpWhenWake)) {
    if ((r = SyncStoreHistory(cfg)) != 0)
      return ZUV_FAIL(r, "wZuvInitialize | wFeaSetParam wfea_param_bStoreHistory ret = " << r);
  }

  g_res = modules.res;
  // A manager whose earlier teardown was refused (resources still in use) is kept and used again.
  if (pGlobalResMgr == nullptr) pGlobalResMgr = g_res.createResMgr_(config_path);
  clean.add([] {
    if (pGlobalResMgr != nullptr && g_res.destroyResMgr_(pGlobalResMgr) == 0) pGlobalResMgr = nullptr;
  });
  if (pGlobalResMgr == nullptr) return ZUV_FAIL(WZUV_ERROR_NULL_HANDLE, "wZuvInitialize |createResMgr err ");

  g_vad = modules.vad;
  r = g_vad.wZuvVadInitialize_(config_path);
  clean.add([] { g_vad.wZuvVadUninitialize_(); });
  if (r != 0) return ZUV_FAIL(WZUV_ERROR_NULL_HANDLE, "wZuvInitialize |wVadInitialize err ret = " << r);

  g_vpr = with_vpr ? modules.vpr : VprTable{};
  if (with_vpr) {
    r = g_vpr.wZuvVprInitialize_(config_path);
    clean.add([] { g_vpr.wZuvVprUninitialize_(); });
    if (r != 0) return ZUV_FAIL(r, "wZuvInitialize |wVprInitialize err ret = " << r);
  }

  g_dec = modules.dec;
  r = g_dec.wZuvDecInitialize_(&pGlobalDecMgr, config_path);
  clean.add([] {
    g_dec.wZuvDecUninitialize_(pGlobalDecMgr);
    pGlobalDecMgr = nullptr;
  });
  if (r != 0 || pGlobalDecMgr == nullptr)
    return ZUV_FAIL(WZUV_ERROR_NULL_HANDLE, "wZuvInitialize |wDecInitialize err ");
  g_aes = modules.aes;
  return 0;
}

}  // namespace

int EngineInitialize(ZuvInterface** out, const char* config_path, const ModuleSet& modules) {
  PerfLogRpt trace("wZuvInitialize");
  if (out == nullptr) return ZUV_NULL_HANDLE("ppZuvMgr", WZUV_ERROR_NULL_HANDLE);
  *out = nullptr;
  std::lock_guard<std::recursive_mutex> lock(init_mutex());
  // Declared under the lock, so a failed initialisation is undone before another one can begin.
  spZuv::AutoClean clean;
  if (pGlobalZuvMgr != nullptr) {
    ZLOG(INFO) << "wZuvInitialize | sglog_inst has been created!";
    *out = pGlobalZuvMgr;
    ZuvInterfaceImp::increase_refcount();
    ZLOG(INFO) << "wZuvInitialize | Success, param: " << CFG_ZUV::get_inst()->dump();
    return 0;
  }
  CFG_ZUV* cfg = CFG_ZUV::get_inst();
  cfg->init(config_path);
  const char* file = config_path != nullptr ? config_path : "./zuv_g.cfg";
  if (FileOpens(file)) CFG_GLOG::get_inst()->read(file);
  if (config_path == nullptr || FileOpens(config_path)) {
    sglog_open();
  } else if (sglog_started()) {
    ZLOG(INFO) << "wZuvInitialize | sglog_inst has been created!!";
  }

  bool with_vpr = false;
  if (const int r = CheckLinked(modules, &with_vpr); r != 0) return r;
  if (const int r = InitModules(modules, with_vpr, config_path, *cfg, clean); r != 0) return r;
  pGlobalZuvMgr = new ZuvInterfaceImp();
  ZuvInterfaceImp::increase_refcount();
  *out = pGlobalZuvMgr;
  clean.release();
  ZLOG(INFO) << "wZuvInitialize | Success, param: " << cfg->dump();
  return 0;
}

}  // namespace ZUV

int wZuvUninitialize(ZuvInterface* manager) {
  using namespace ZUV;
  ZLOG(INFO) << "wZuvUninitialize | enter";
  std::lock_guard<std::recursive_mutex> lock(init_mutex());
  if (manager == nullptr || manager != pGlobalZuvMgr)
    return ZUV_FAIL(WZUV_ERROR_NULL_HANDLE,
                    "wZuvUninitialize | pZuvMgr = " << static_cast<void*>(manager) << " is not valid ");
  if (ZuvInterfaceImp::decrease_refcount() != 0) return 0;
  delete pGlobalZuvMgr;
  pGlobalZuvMgr = nullptr;
  int r = g_dec.wZuvDecUninitialize_(pGlobalDecMgr);
  pGlobalDecMgr = nullptr;
  if (r != 0) return ZUV_FAIL(r, "wZuvUninitialize | wDecUninitialize ret = " << r);
  if (g_vpr.wZuvVprUninitialize_ != nullptr && (r = g_vpr.wZuvVprUninitialize_()) != 0)
    return ZUV_FAIL(r, "wZuvUninitialize | wVprUninitialize ret = " << r);
  if ((r = g_vad.wZuvVadUninitialize_()) != 0)
    return ZUV_FAIL(r, "wZuvUninitialize | wVadUnitialize ret = " << r);
  if ((r = g_fea.wZuvFeaUninitialize_()) != 0)
    return ZUV_FAIL(r, "wZuvUninitialize | wFeaUninitialize ret = " << r);
  // A refused teardown (an instance still holds a resource) keeps the manager for a later attempt.
  if ((r = g_res.destroyResMgr_(pGlobalResMgr)) != 0)
    return ZUV_FAIL(r, "wZuvUninitialize | destroyResMgr_ ret = " << r);
  pGlobalResMgr = nullptr;
  ZLOG(INFO) << "wZuvUninitialize | leave";
  if (sglog_started()) sglog_close();
  return 0;
}

namespace ZUV {

ZuvInterfaceImp::ZuvInterfaceImp() { PerfLogRpt trace("ZuvInterfaceImp"); }
ZuvInterfaceImp::~ZuvInterfaceImp() { PerfLogRpt trace("~ZuvInterfaceImp"); }

int ZuvInterfaceImp::increase_refcount() {
  PerfLogRpt trace("increase_refcount");
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return ++nref_count_;
}
int ZuvInterfaceImp::decrease_refcount() {
  PerfLogRpt trace("decrease_refcount");
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return --nref_count_;
}

int ZuvInterfaceImp::DefaultWakeUpCallBack(void* user, const char* text) {
  PerfLogRpt trace("DefaultWakeUpCallBack");
  ZLOG(INFO) << "DefaultWakeUpCallBack:zuv_param=" << (text ? text : "") << " userparam=" << user;
  return 0;
}
int ZuvInterfaceImp::DefaultDoNothingCallBack(void*, const char*) {
  PerfLogRpt trace("DefaultDoNothingCallBack");
  return 0;
}

int ZuvInterfaceImp::wZuvCreate(ZuvInstBase** out) {
  PerfLogRpt trace("wZuvCreate");
  if (out == nullptr) return ZUV_NULL_HANDLE("wZuvInst", WZUV_ERROR_NULL_HANDLE);
  *out = nullptr;
  auto inst = std::make_unique<ZuvInst>();
  // A half-built instance is never handed out: its construction code is returned instead.
  if (const int r = inst->init_result(); r != 0)
    return ZUV_FAIL(r, "wZuvCreate | ZuvInst construction failed, ret = " << r);
  *out = inst.release();
  return 0;
}

int ZuvInterfaceImp::wZuvDestroy(ZuvInstBase* instance) {
  PerfLogRpt trace("wZuvDestroy");
  if (instance == nullptr) return ZUV_NULL_HANDLE("wZuvInst", WZUV_ERROR_NULL_HANDLE);
  delete instance;
  return 0;
}

int ZuvInterfaceImp::wZuvSetParam(const char* key, const char* value) {
  PerfLogRpt trace("wZuvSetParam");
  if (key == nullptr) return ZUV_NULL_ARG("pParam", WZUV_ERROR_INVALID_PARA);
  if (value == nullptr) return ZUV_NULL_ARG("pValue", WZUV_ERROR_INVALID_PARA_VALUE);
  CFG_ZUV* cfg = CFG_ZUV::get_inst();
  const int index = cfg->find(key, 0, 104);
  int r = WZUV_ERROR_INVALID_PARA;
  if (index >= 1 && index <= 21) {
    if (cfg->set_value(key, value) != spZuv::SetResult::kOk)
      return ZUV_FAIL(WZUV_ERROR_INVALID_PARA_VALUE,
                      "wZuvSetParam | invalid value " << value << " for " << key);
    const char* fea_key = nullptr;
    std::string fea_value = value;
    if (index == CFG_ZUV::kChannel) fea_key = "wfea_param_nChannel";
    if (index == CFG_ZUV::kInputDataType) fea_key = "wfea_param_nInputDataType";
    if (index == CFG_ZUV::kUseSecondConfirm || index == CFG_ZUV::kResetMlpWhenWake) {
      fea_key = "wfea_param_bStoreHistory";
      fea_value = cfg->get_bool(CFG_ZUV::kUseSecondConfirm) || cfg->get_bool(CFG_ZUV::kResetMlpWhenWake)
                      ? "true"
                      : "false";
    }
    if (fea_key != nullptr && (r = g_fea.wZuvFeaSetParam_(fea_key, fea_value.c_str())) != 0)
      return ZUV_FAIL(r, "wFeaSetParam set: " << fea_key << " to " << value << " fail.");
    return 0;
  }
  if (index >= 24 && index <= 43) {
    if ((r = g_fea.wZuvFeaSetParam_(key, value)) != 0)
      return ZUV_FAIL(r, "wFeaSetParam set: " << key << " to " << value << " fail.");
  } else if (index == CFG_ZUV::kRegisterThreshold) {
    if (pGlobalResMgr == nullptr) return ZUV_NULL_HANDLE("ZUV::pGlobalResMgr", WZUV_ERROR_NOT_INIT);
    if ((r = pGlobalResMgr->Res_setParam(key, value)) != 0)
      return ZUV_FAIL(r, "wResSetParam set: " << key << " to " << value << " fail.");
  } else {
    return ZUV_FAIL(WZUV_ERROR_INVALID_PARA, "wZuvSetParam | invalid para , param = " << key);
  }
  ZLOG(INFO) << "wZuvSetParam | SetParam " << key << " Success";
  return 0;
}

int ZuvInterfaceImp::wZuvGetParam(const char* key, char* buffer, int length) {
  PerfLogRpt trace("wZuvGetParam");
  if (key == nullptr) return ZUV_NULL_ARG("pParam", WZUV_ERROR_INVALID_PARA);
  if (buffer == nullptr) return ZUV_NULL_ARG("pValue", WZUV_ERROR_INVALID_PARA_VALUE);
  CFG_ZUV* cfg = CFG_ZUV::get_inst();
  const int index = cfg->find(key, 0, 104);
  const unsigned room = length > 0 ? unsigned(length) : 0u;
  if (index >= 1 && index <= 22)
    return cfg->get_para_value(key, buffer, room) ? 0 : int(WZUV_ERROR_INVALID_PARA);
  int r = 0;
  if (index >= 24 && index <= 43) {
    if ((r = g_fea.wZuvFeaGetParam_(key, buffer, length)) != 0)
      return ZUV_FAIL(r, "wFeaGetParam get: " << key << " fail.");
  } else if (index == CFG_ZUV::kRegisterThreshold) {
    if (pGlobalResMgr == nullptr) return ZUV_NULL_HANDLE("ZUV::pGlobalResMgr", WZUV_ERROR_NOT_INIT);
    if ((r = pGlobalResMgr->Res_getParam(key, buffer, length)) != 0)
      return ZUV_FAIL(r, "wResGetParam get: " << key << " fail.");
  } else {
    return ZUV_FAIL(WZUV_ERROR_INVALID_PARA, "wZuvGetParam | invalid para , param = " << key);
  }
  ZLOG(INFO) << "wZuvGetParam| GetParam " << key << " Success";
  return 0;
}

int ZuvInterfaceImp::wZuvResourceAdd(const ZUV_RES_SET& set, const char* uri, ZUV_RES_LOCATION location,
                                     unsigned length, const ZUV_RES_SET* dependencies,
                                     unsigned dependency_count, unsigned) {
  PerfLogRpt trace("wZuvResourceAdd");
  if (pGlobalResMgr == nullptr) return ZUV_NULL_HANDLE("ZUV::pGlobalResMgr", WZUV_ERROR_NOT_INIT);
  const WREC_RES_SET key = ToWrec(set, 16);
  int r;
  if (location == ZUV_RES_FILE) {
    r = pGlobalResMgr->Res_add(key, uri, int(length), nullptr, 0);
  } else if (location == ZUV_RES_MEMORY) {
    const auto deps = ToWrecList(dependencies, dependency_count);
    r = pGlobalResMgr->Res_addM(key, uri, length, deps.data(), int(deps.size()), 0);
  } else {
    return ZUV_FAIL(WZUV_ERROR_INVALID_PARA,
                    "wZuvResourceAdd | eResLocation Type= " << int(location) << " don't support");
  }
  if (r != 0)
    return ZUV_FAIL(
        r, "wZuvResourceAdd |ResType = " << key.szResType_ << ", ResID = " << key.nResID_ << ", ret = " << r);
  ZLOG(INFO) << "wZuvResourceAdd | Success ResType = " << key.szResType_ << ", ResID = " << key.nResID_;
  return 0;
}

int ZuvInterfaceImp::wZuvResourceUpdate(const ZUV_RES_SET& set, const char* data, unsigned length,
                                        const ZUV_RES_SET* dependencies, unsigned dependency_count) {
  PerfLogRpt trace("wZuvResourceUpdate");
  if (pGlobalResMgr == nullptr) return ZUV_NULL_HANDLE("ZUV::pGlobalResMgr", WZUV_ERROR_NOT_INIT);
  if (pGlobalZuvMgr == nullptr) return ZUV_NULL_HANDLE("ZUV::pGlobalZuvMgr", WZUV_ERROR_NOT_INIT);
  if (data == nullptr) return ZUV_NULL_ARG("pRes", WZUV_ERROR_INVALID_PARA);
  if (length == 0) return ZUV_NULL_ARG("nResSize>0", WZUV_ERROR_INVALID_PARA);
  const WREC_RES_SET key = ToWrec(set, 16);
  // Custom keyword texts update as given; speech states and speaker embeddings are learned from the
  // enrolment audio first, by a temporary instance on the live manager.
  std::vector<char> built;
  if (std::strcmp(key.szResType_, "ZUV_SPEECH") == 0 || std::strcmp(key.szResType_, "ZUV_IVECTOR") == 0) {
    const int r =
        ExtractResource(pGlobalZuvMgr, set, data, length, dependencies, int(dependency_count), &built);
    if (r != 0) return ZUV_FAIL(r, "wZuvResourceUpdate | resUpdateHelper extract res fail, ret = " << r);
    data = built.data();
    length = unsigned(built.size());
  } else if (std::strcmp(key.szResType_, "ZUV_CONTENT") != 0) {
    return ZUV_FAIL(WZUV_ERROR_NOT_SUPPORT, "ResUpdate is NOT support, szType=" << key.szResType_);
  }
  const auto deps = ToWrecList(dependencies, dependency_count);
  if (const int r = pGlobalResMgr->Res_update(key, data, length, deps.data(), int(deps.size())); r != 0)
    return ZUV_FAIL(r, "wZuvResourceUpdate | pZuvInst->Res_update fail, ret = " << r);
  return 0;
}

int ZuvInterfaceImp::wZuvResourceSave(const ZUV_RES_SET& set, char* buffer, unsigned max_length,
                                      unsigned& written_length) {
  PerfLogRpt trace("wZuvResourceSave");
  if (pGlobalResMgr == nullptr) return ZUV_NULL_HANDLE("ZUV::pGlobalResMgr", WZUV_ERROR_NOT_INIT);
  if (buffer == nullptr) return ZUV_NULL_ARG("pRes", WZUV_ERROR_INVALID_PARA);
  if (max_length == 0) return ZUV_NULL_ARG("maxLength>0", WZUV_ERROR_INVALID_PARA);
  std::uint32_t written = 0;
  const int r = pGlobalResMgr->Res_save(ToWrec(set, 16), buffer, max_length, written);
  written_length = written;
  if (r != 0) return ZUV_FAIL(r, "wZuvResourceSave | pGlobalResMgr->Res_save fail, ret = " << r);
  return 0;
}

int ZuvInterfaceImp::wZuvResourceDelete(const ZUV_RES_SET& set) {
  PerfLogRpt trace("wZuvResourceDelete");
  if (pGlobalResMgr == nullptr) return ZUV_NULL_HANDLE("ZUV::pGlobalResMgr", WZUV_ERROR_NOT_INIT);
  const WREC_RES_SET key = ToWrec(set, 15);
  if (const int r = pGlobalResMgr->Res_delete(key); r != 0)
    return ZUV_FAIL(r, "wZuvResourceDelete | ResType = " << key.szResType_ << ", ResID = " << key.nResID_
                                                         << ", ret = " << r);
  ZLOG(INFO) << "wZuvResourceDelete | Success ResType = " << key.szResType_ << ", ResID = " << key.nResID_;
  return 0;
}

int ZuvInterfaceImp::wZuvResourceSetParameter(const ZUV_RES_SET& set, const char* key, const char* value) {
  PerfLogRpt trace("wZuvResourceSetParameter");
  if (pGlobalResMgr == nullptr) return ZUV_NULL_HANDLE("ZUV::pGlobalResMgr", WZUV_ERROR_NULL_HANDLE);
  if (key == nullptr) return ZUV_NULL_ARG("param", WZUV_ERROR_INVALID_PARA);
  if (value == nullptr) return ZUV_NULL_ARG("value", WZUV_ERROR_INVALID_PARA_VALUE);
  const WREC_RES_SET w = ToWrec(set, 15);
  if (const int r = pGlobalResMgr->Res_setParam(w, key, value); r != 0)
    return ZUV_FAIL(r, "wZuvResourceSetParameter | ResType = " << w.szResType_ << ", ResID = " << w.nResID_
                                                               << ", param = " << key << ", ret = " << r);
  ZLOG(INFO) << "wZuvResourceSetParameter | Success ResType = " << w.szResType_ << ", ResID = " << w.nResID_
             << " param = " << key << " value = " << value;
  return 0;
}

int ZuvInterfaceImp::wZuvResourceGetParameter(const ZUV_RES_SET& set, const char* key, char* buffer,
                                              int length) {
  PerfLogRpt trace("wZuvResourceGetParameter");
  if (pGlobalResMgr == nullptr) return ZUV_NULL_HANDLE("ZUV::pGlobalResMgr", WZUV_ERROR_NULL_HANDLE);
  if (key == nullptr) return ZUV_NULL_ARG("param", WZUV_ERROR_INVALID_PARA);
  if (buffer == nullptr) return ZUV_NULL_ARG("value", WZUV_ERROR_INVALID_PARA_VALUE);
  const WREC_RES_SET w = ToWrec(set, 15);
  if (const int r = pGlobalResMgr->Res_getParam(w, key, buffer, length); r != 0)
    return ZUV_FAIL(r, "wZuvResourceGetParameter | ResType = " << w.szResType_ << ", ResID = " << w.nResID_
                                                               << ", param = " << key << ", ret = " << r);
  ZLOG(INFO) << "wZuvResourceGetParameter | Success ResType = " << w.szResType_ << ", ResID = " << w.nResID_
             << " param = " << key << " value = " << buffer;
  return 0;
}

}  // namespace ZUV
