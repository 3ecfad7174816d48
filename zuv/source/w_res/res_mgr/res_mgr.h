// The resource manager: a table of loaded resources keyed by WREC_RES_SET, with the keys being added and
// being deleted, under one recursive lock that is never held while a loader works.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "zuv/include/iRes_mgr/iRes_mgr.h"

namespace ZUV {

class Res_mgr final : public IRes_mgr {
 public:
  explicit Res_mgr(const char* cfg_path);
  ~Res_mgr() override = default;

  int Res_add(const WREC_RES_SET& set, const char* uri, int len, const WREC_RES_SET* deps, int n) override;
  int Res_addM(const WREC_RES_SET& set, const void* data, std::size_t len, const WREC_RES_SET* deps, int n,
               int flag) override;
  int Res_addCarried(const WREC_RES_SET& set, const void* data, std::size_t len) override;
  int Res_update(const WREC_RES_SET& set, const void* data, std::size_t len, const WREC_RES_SET* deps,
                 int n) override;
  int Res_save(const WREC_RES_SET& set, char* buf, std::size_t len, std::uint32_t& outLen) override;
  int Res_setParam(const WREC_RES_SET& set, const char* key, const char* value) override;
  int Res_getParam(const WREC_RES_SET& set, const char* key, char* buf, int len) override;
  int Res_setParam(const char* key, const char* value) override;
  int Res_getParam(const char* key, char* buf, int len) override;
  Res* Res_query(const WREC_RES_SET& set) override;
  Res* Res_acquire(const WREC_RES_SET& set) override;
  int Res_delete(const WREC_RES_SET& set) override;

  // Deletes every resource; stops at the first one still in use and returns its code. The order is the
  // key order, except that when nothing outside the table holds a resource, each goes before the ones it
  // holds (a network before its shared map), so that the whole table can go.
  int Res_unload();

 private:
  struct AddRequest {
    const char* function;
    const char* uri;  // null for memory adds
    std::span<const std::uint8_t> data;
    int flag;
    const char* password;
    int file_length = 0;  // the caller's length of a file add
  };
  int Add(const WREC_RES_SET& set, const WREC_RES_SET* deps, int n, const AddRequest& request);
  // Looks the dependencies up and takes a reference on each; 60002 for the first missing one.
  int AcquireDeps(const char* function, const WREC_RES_SET* deps, int n, std::vector<Res*>& found);
  static void ReleaseDeps(const std::vector<Res*>& found);
  // Under the lock: whether every reference to a resource comes from the links of others in the table.
  bool HeldOnlyByTheTable() const;

  std::recursive_mutex lock_;
  std::map<WREC_RES_SET, std::unique_ptr<GeneralResourceLink>, ResSetCmp> resources_;
  std::set<WREC_RES_SET, ResSetCmp> adding_;
  std::set<WREC_RES_SET, ResSetCmp> deleting_;
};

}  // namespace ZUV
