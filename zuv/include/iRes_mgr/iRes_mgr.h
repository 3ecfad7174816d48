// The resource manager: the one process-wide owner of everything the wake-up engine loads. Instances
// look resources up (Res_query), count their references and hold the user lock for reading while they
// run on a resource; loaders are made per operation and never shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "zuv/include/res_loader/res_object.h"
#include "zuv/include/res_loader/res_set.h"
#include "zuv/include/util/counted_rw_lock.h"

namespace ZUV {

class IRes {
 public:
  virtual ~IRes() = default;
};

// A loaded resource: its key, where it came from, its digest text, its reference count, the read-write
// lock of its users and the object its loader built. Thread-safe where noted.
class Res : public IRes {
 public:
  static constexpr int kMaxLinked = 16;

  const char* get_url() const { return url_; }
  const WREC_RES_SET& get_res_set() const { return set_; }
  const char* get_md5() const { return md5_; }
  void set_md5(const char* text);  // copies exactly 32 characters

  // Reference count, under its own recursive lock; a count that would go below 0 stays 0.
  int inc_ref_count();
  int dec_ref_count();
  int get_ref_count() const;

  // Running instances and saves hold it for reading, updates for writing; all take it with try_lock.
  spZuv::CountedRwLock& user_lock() { return user_lock_; }

  // The built object, typed: null when there is none or it is of another type.
  template <typename T>
  T* built() const {
    return dynamic_cast<T*>(built_.get());
  }
  void set_built(std::unique_ptr<ResObject> object) { built_ = std::move(object); }

  // Resources this one depends on and owns through the manager (filled only by container loaders).
  std::array<Res*, kMaxLinked> linked{};
  int linked_count = 0;

 protected:
  Res(const WREC_RES_SET& set, const char* url);
  ~Res() override = default;

 private:
  WREC_RES_SET set_;
  char url_[1024] = {};
  char md5_[33] = {};
  mutable std::recursive_mutex count_lock_;
  int ref_count_ = 0;
  spZuv::CountedRwLock user_lock_;
  std::unique_ptr<ResObject> built_;
};

// The one concrete resource link.
class GeneralResourceLink final : public Res {
 public:
  GeneralResourceLink(const WREC_RES_SET& set, const char* url) : Res(set, url) {}
  ~GeneralResourceLink() override = default;
};

// Operations of the resource manager; every one returns 0 or a ResCode.
class IRes_mgr {
 public:
  virtual ~IRes_mgr() = default;
  // Loads resource set from the file uri; deps name resources that must be loaded already.
  virtual int Res_add(const WREC_RES_SET& set, const char* uri, int len, const WREC_RES_SET* deps, int n) = 0;
  // Loads from memory; the caller keeps data and it is left unchanged. A loaded key returns 0.
  virtual int Res_addM(const WREC_RES_SET& set, const void* data, std::size_t len, const WREC_RES_SET* deps,
                       int n, int flag) = 0;
  // As Res_addM for a block that the library carries: it is descrambled with the password it was packed
  // with, whatever the password setting says.
  virtual int Res_addCarried(const WREC_RES_SET& set, const void* data, std::size_t len) = 0;
  virtual int Res_update(const WREC_RES_SET& set, const void* data, std::size_t len, const WREC_RES_SET* deps,
                         int n) = 0;
  // Serialises into buf of len bytes; with a null buf outLen tells the size needed.
  virtual int Res_save(const WREC_RES_SET& set, char* buf, std::size_t len, std::uint32_t& outLen) = 0;
  virtual int Res_setParam(const WREC_RES_SET& set, const char* key, const char* value) = 0;
  virtual int Res_getParam(const WREC_RES_SET& set, const char* key, char* buf, int len) = 0;
  // The global settings of section "res".
  virtual int Res_setParam(const char* key, const char* value) = 0;
  virtual int Res_getParam(const char* key, char* buf, int len) = 0;
  // The loaded resource of the key, or null. Does not touch its reference count, so a delete may release
  // it at any moment; a caller that keeps the resource takes it with Res_acquire instead.
  virtual Res* Res_query(const WREC_RES_SET& set) = 0;
  // The loaded resource with one more reference (released with dec_ref_count), or null; the lookup and
  // the reference are one step, so no delete can come between them.
  virtual Res* Res_acquire(const WREC_RES_SET& set) {
    Res* res = Res_query(set);  // managers whose resources never go away may keep this form
    if (res != nullptr) res->inc_ref_count();
    return res;
  }
  virtual int Res_delete(const WREC_RES_SET& set) = 0;
};

// Builds the manager and reads section "res" of the configuration file (null: "zuv_g.cfg").
IRes_mgr* createResMgr(const char* cfg_path);
// Unloads every resource and deletes the manager: 0, or the code of the first resource still in use
// (the manager then stays alive with what is left).
int destroyResMgr(IRes_mgr* mgr);

}  // namespace ZUV
