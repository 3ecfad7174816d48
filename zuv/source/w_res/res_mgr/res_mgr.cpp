#include "zuv/source/w_res/res_mgr/res_mgr.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "zuv/include/res_loader/aes_enc_dec.h"
#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/include/util/ini_section.h"
#include "zuv/source/w_res/res_loader/res_loader.h"
#include "zuv/source/w_res/res_log.h"

namespace ZUV {

namespace {

struct KeyText {
  const WREC_RES_SET& set;
};
std::ostream& operator<<(std::ostream& out, const KeyText& k) {
  return out << " szResType = " << k.set.szResType_ << ", nResID = " << k.set.nResID_;
}

// The kind id of a key whose kind has a loader, or -1.
int LoadableType(const WREC_RES_SET& set) {
  char name[16];
  std::memcpy(name, set.szResType_, 16);
  name[15] = 0;
  const int type = ResTypeId(name);
  return type >= 0 && Create_ResLoader(type, nullptr) != nullptr ? type : -1;
}

// Section "res_key": the secrets, each kept when absent or of the wrong length. Never logged.
void ReadCipherKeys(const std::string& path) {
  spZuv::ini_section section;
  section.open(path.c_str(), "res_key");
  auto& keys = CipherKeys::get_inst();
  if (const auto* v = section.find("waes_key_aes"); v && v->val.size() == 16) keys.aes_key = v->val;
  if (const auto* v = section.find("waes_key_xor"); v && v->val.size() == 8) keys.xor_key = v->val;
  if (const auto* v = section.find("wres_key_password"); v && v->val.size() >= 8 && v->val.size() <= 32)
    keys.res_password = v->val;
}

}  // namespace

Res_mgr::Res_mgr(const char* cfg_path) {
  PerfLogRpt trace("Res_mgr");
  CFG_RES::get_inst().init(cfg_path);
  ReadCipherKeys(cfg_path != nullptr ? cfg_path : "zuv_g.cfg");
}

int Res_mgr::AcquireDeps(const char* function, const WREC_RES_SET* deps, int n, std::vector<Res*>& found) {
  std::lock_guard lock(lock_);
  for (int i = 0; deps != nullptr && i < n; ++i) {
    Res* dep = Res_query(deps[i]);
    if (dep == nullptr) {
      ReleaseDeps(found);
      found.clear();
      return reslog::Fail(function, WRES_ERROR_NOT_LOADED,
                          " | Res_query err, res not exist, res_id = ", deps[i].nResID_, " ",
                          deps[i].szResType_);
    }
    dep->inc_ref_count();
    found.push_back(dep);
  }
  return 0;
}

void Res_mgr::ReleaseDeps(const std::vector<Res*>& found) {
  for (Res* dep : found) dep->dec_ref_count();
}

Res* Res_mgr::Res_acquire(const WREC_RES_SET& set) {
  std::lock_guard lock(lock_);
  Res* res = Res_query(set);
  if (res != nullptr) res->inc_ref_count();
  return res;
}

int Res_mgr::Add(const WREC_RES_SET& set, const WREC_RES_SET* deps, int n, const AddRequest& request) {
  {
    std::lock_guard lock(lock_);
    if (resources_.count(set) != 0) {
      if (request.uri == nullptr) {
        WRES_LOG_INFO(request.function) << " |resource already exist:" << KeyText{set};
        return 0;
      }
      return reslog::Fail(request.function, WRES_ERROR_ALREADY_LOADED,
                          " | Need not to add resource, resource already exist, szResURI = ", request.uri,
                          KeyText{set});
    }
    if (adding_.count(set) != 0)
      return reslog::Fail(request.function, WRES_ERROR_ALREADY_LOADED,
                          " | Need not to add resource, resource is being added,", KeyText{set});
    if (deleting_.count(set) != 0)
      return reslog::Fail(request.function, WRES_ERROR_NOT_LOADED, " | resource is being deleted,",
                          KeyText{set});
    adding_.insert(set);
  }
  std::vector<Res*> found;
  int r = AcquireDeps(request.function, deps, n, found);
  if (r == 0) {
    auto loader = Create_ResLoader(LoadableType(set), this);
    auto link = std::make_unique<GeneralResourceLink>(set, request.uri != nullptr ? request.uri : "memres");
    r = request.uri != nullptr
            ? loader->load(*link, request.uri, request.file_length, set, found, request.password)
            : loader->loadm(*link, request.data, set, found, request.flag, request.password);
    ReleaseDeps(found);
    if (r != 0) {
      loader->unload(*link);
      reslog::Fail(request.uri != nullptr ? "Res_mgr::Res_add" : "Res_addM", r,
                   " | loader->load error: resID=", set.nResID_, request.uri != nullptr ? " szResURI = " : "",
                   request.uri != nullptr ? request.uri : "");
    } else {
      std::lock_guard lock(lock_);
      resources_.emplace(set, std::move(link));
      WRES_LOG_INFO(request.function) << " |Success:" << KeyText{set};
    }
  }
  std::lock_guard lock(lock_);
  adding_.erase(set);
  return r;
}

int Res_mgr::Res_add(const WREC_RES_SET& set, const char* uri, int len, const WREC_RES_SET* deps, int n) {
  PerfLogRpt trace("Res_add");
  if (uri == nullptr)
    return reslog::Fail("Res_add", RES_MGR_ERROR_NULL_HANDLE,
                        " | para szResURI is NULL. RES_MGR_ERROR_NULL_HANDLE=", RES_MGR_ERROR_NULL_HANDLE);
  WRES_LOG_INFO("Res_add") << KeyText{set} << ", szResURI = " << uri;
  if (LoadableType(set) < 0)
    return reslog::Fail("Res_add", RES_MGR_ERROR_INVALID_PARA_VALUE,
                        " | invalid szResCategoryID , szResURI = ", uri, KeyText{set});
  return Add(set, deps, n, {"Res_add", uri, {}, 0, CipherKeys::get_inst().res_password.c_str(), len});
}

int Res_mgr::Res_addM(const WREC_RES_SET& set, const void* data, std::size_t len, const WREC_RES_SET* deps,
                      int n, int flag) {
  PerfLogRpt trace("Res_add");  // a memory add is the same step, under the same trace
  if (LoadableType(set) < 0)
    return reslog::Fail("Res_addM", WRES_ERROR_UNKNOWN_TYPE, " | invalid szResCategoryID,", KeyText{set});
  std::span<const std::uint8_t> bytes;
  if (data != nullptr) bytes = {static_cast<const std::uint8_t*>(data), len};
  return Add(set, deps, n, {"Res_addM", nullptr, bytes, flag, CipherKeys::get_inst().res_password.c_str()});
}

int Res_mgr::Res_addCarried(const WREC_RES_SET& set, const void* data, std::size_t len) {
  if (LoadableType(set) < 0)
    return reslog::Fail("Res_addM", WRES_ERROR_UNKNOWN_TYPE, " | invalid szResCategoryID,", KeyText{set});
  std::span<const std::uint8_t> bytes;
  if (data != nullptr) bytes = {static_cast<const std::uint8_t*>(data), len};
  return Add(set, nullptr, 0, {"Res_addM", nullptr, bytes, 0, kCarriedResourcePassword});
}

int Res_mgr::Res_update(const WREC_RES_SET& set, const void* data, std::size_t len, const WREC_RES_SET* deps,
                        int n) {
  if (len == 0 || data == nullptr)
    return reslog::Fail("Res_update", WRES_ERROR_BAD_DATA, " | input data length <= 0");
  const int type = LoadableType(set);
  if (type < 0)
    return reslog::Fail("Res_update", WRES_ERROR_UNKNOWN_TYPE, " | invalid szResCategoryID,", KeyText{set});
  std::vector<Res*> found;
  if (int r = AcquireDeps("Res_update", deps, n, found); r != 0) return r;
  Res* res = Res_acquire(set);
  int r = 0;
  if (res == nullptr) {
    r = reslog::Fail("Res_update", WRES_ERROR_NOT_LOADED, " | resource does not exist,", KeyText{set});
  } else if (std::unique_lock guard(res->user_lock(), std::try_to_lock); !guard.owns_lock()) {
    r = reslog::Fail("Res_update", WRES_ERROR_READ_BUSY, " | resSet.szResType_=", set.szResType_,
                     " try write fail, ret = ", 0);
  } else {
    r = Create_ResLoader(type, nullptr)->update(*res, {static_cast<const std::uint8_t*>(data), len}, found);
    if (r != 0) reslog::Fail("Res_update", r, " | loader->update fail, ret = ", r);
  }
  if (res != nullptr) res->dec_ref_count();
  ReleaseDeps(found);
  return r;
}

int Res_mgr::Res_save(const WREC_RES_SET& set, char* buf, std::size_t len, std::uint32_t& outLen) {
  outLen = 0;
  if (buf != nullptr && len == 0)
    return reslog::Fail("Res_save", WRES_ERROR_BAD_DATA, " | input data length <= 0");
  const int type = LoadableType(set);
  if (type < 0)
    return reslog::Fail("Res_save", WRES_ERROR_UNKNOWN_TYPE, " | invalid szResCategoryID,", KeyText{set});
  Res* res = Res_acquire(set);
  if (res == nullptr)
    return reslog::Fail("Res_save", WRES_ERROR_NOT_LOADED, " | resource does not exist,", KeyText{set});
  int r = 0;
  if (std::shared_lock guard(res->user_lock(), std::try_to_lock); !guard.owns_lock()) {
    r = reslog::Fail("Res_save", WRES_ERROR_WRITE_BUSY, " | resSet.szResType_=", set.szResType_,
                     " try read fail, ret = ", 0);
  } else {
    r = Create_ResLoader(type, nullptr)->save(*res, buf, len, outLen);
    if (r != 0) reslog::Fail("Res_save", r, " | loader->save fail, ret = ", r);
  }
  res->dec_ref_count();
  return r;
}

int Res_mgr::Res_setParam(const WREC_RES_SET& set, const char* key, const char* value) {
  std::lock_guard lock(lock_);
  auto it = resources_.find(set);
  if (it == resources_.end())
    return reslog::Fail("Res_setParam", WRES_ERROR_ALREADY_LOADED, " | failed resource not exist,",
                        KeyText{set});
  return Create_ResLoader(LoadableType(set), nullptr)->set_parameter(it->second.get(), key, value);
}

int Res_mgr::Res_getParam(const WREC_RES_SET& set, const char* key, char* buf, int len) {
  std::lock_guard lock(lock_);
  auto it = resources_.find(set);
  if (it == resources_.end())
    return reslog::Fail("Res_getParam", WRES_ERROR_ALREADY_LOADED, " | failed resource not exist,",
                        KeyText{set});
  return Create_ResLoader(LoadableType(set), nullptr)->get_parameter(it->second.get(), key, buf, len);
}

int Res_mgr::Res_setParam(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) {
    return reslog::Fail(nullptr, RES_MGR_ERROR_INVALID_PARA_VALUE, "para ",
                        key == nullptr ? "param" : "value",
                        " is NULL. RES_MGR_ERROR_INVALID_PARA_VALUE=", RES_MGR_ERROR_INVALID_PARA_VALUE);
  }
  if (!CFG_RES::get_inst().set_para_value(key, value))
    return reslog::Fail(nullptr, WRES_ERROR_SET_PARAM, "invalid para , param = ", key, ", value = ", value);
  WRES_LOG_INFO("Res_setParam") << " | Success  para , param = " << key << ", value = " << value;
  return 0;
}

int Res_mgr::Res_getParam(const char* key, char* buf, int len) {
  if (key == nullptr || buf == nullptr) {
    return reslog::Fail(nullptr, RES_MGR_ERROR_INVALID_PARA_VALUE, "para ",
                        key == nullptr ? "param" : "value",
                        " is NULL. RES_MGR_ERROR_INVALID_PARA_VALUE=", RES_MGR_ERROR_INVALID_PARA_VALUE);
  }
  if (len <= 0 || !CFG_RES::get_inst().get_para_value(key, buf, static_cast<std::uint32_t>(len)))
    return reslog::Fail("Res_getParam", WRES_ERROR_GET_PARAM, " | invalid para , param = ", key);
  WRES_LOG_INFO("Res_getParam") << " | Success  para , param = " << key << ", value = " << buf;
  return 0;
}

Res* Res_mgr::Res_query(const WREC_RES_SET& set) {
  std::lock_guard lock(lock_);
  auto it = resources_.find(set);
  if (it == resources_.end()) {
    WRES_LOG_ERROR("Res_query") << " | res query failed, resource doesn't exist," << KeyText{set};
    return nullptr;
  }
  return it->second.get();
}

int Res_mgr::Res_delete(const WREC_RES_SET& set) {
  WRES_LOG_INFO("Res_delete") << KeyText{set};
  const int type = LoadableType(set);
  if (type < 0)
    return reslog::Fail("Res_delete", RES_MGR_ERROR_INVALID_PARA_VALUE, " | resource type does not support,",
                        KeyText{set});
  std::unique_ptr<GeneralResourceLink> link;
  {
    std::lock_guard lock(lock_);
    if (deleting_.count(set) != 0)
      return reslog::Fail("Res_mgr::Res_delete", WRES_ERROR_NOT_LOADED,
                          " | Need not to delete resource, resource is being deleted,", KeyText{set});
    auto it = resources_.find(set);
    if (it == resources_.end())
      return reslog::Fail("Res_delete", WRES_ERROR_NOT_LOADED, " | resource does not exist,", KeyText{set});
    if (const int count = it->second->get_ref_count(); count != 0)
      return reslog::Fail("Res_mgr::Res_delete", WRES_ERROR_IN_USE,
                          " | res still been used, refCount = ", count, KeyText{set});
    deleting_.insert(set);
    link = std::move(it->second);
    resources_.erase(it);
  }
  Create_ResLoader(type, this)->unload(*link);
  link.reset();
  std::lock_guard lock(lock_);
  deleting_.erase(set);
  return 0;
}

bool Res_mgr::HeldOnlyByTheTable() const {
  std::map<const Res*, int> links;
  for (const auto& [key, res] : resources_)
    for (int i = 0; i < res->linked_count; ++i) ++links[res->linked[std::size_t(i)]];
  return std::all_of(resources_.begin(), resources_.end(), [&](const auto& entry) {
    const auto it = links.find(entry.second.get());
    return entry.second->get_ref_count() <= (it != links.end() ? it->second : 0);
  });
}

int Res_mgr::Res_unload() {
  PerfLogRpt trace("Res_unload");
  for (;;) {
    WREC_RES_SET next;
    {
      std::lock_guard lock(lock_);
      if (resources_.empty()) return 0;
      auto pick = resources_.begin();
      if (HeldOnlyByTheTable()) {
        const auto free = std::find_if(resources_.begin(), resources_.end(),
                                       [](const auto& entry) { return entry.second->get_ref_count() == 0; });
        if (free != resources_.end()) pick = free;
      }
      next = pick->first;
    }
    if (const int r = Res_delete(next); r != 0) {
      WRES_LOG_ERROR("Res_unload") << "Res_delete fail, szResType: " << next.szResType_
                                   << ", ResId: " << next.nResID_
                                   << " is referenced by one or more ZUV instance.";
      return r;
    }
  }
}

IRes_mgr* createResMgr(const char* cfg_path) { return std::make_unique<Res_mgr>(cfg_path).release(); }

int destroyResMgr(IRes_mgr* mgr) {
  PerfLogRpt trace("destroyResMgr");
  if (mgr == nullptr) return 0;
  auto* manager = static_cast<Res_mgr*>(mgr);
  if (const int r = manager->Res_unload(); r != 0)
    return reslog::Fail("destroyResMgr", r,
                        "Res_unload fail, please make sure all RES are NOT referenced by any ZUV instance.");
  delete manager;
  return 0;
}

}  // namespace ZUV
