/*
 * Holds a resource's settings, source and digest text, and counts its references under a lock.
 */
#include <cstring>

#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/source/w_res/res_log.h"

namespace ZUV {

Res::Res(const WREC_RES_SET& set, const char* url) : set_(set) {
  set_.szResType_[sizeof(set_.szResType_) - 1] = 0;
  if (url != nullptr) std::strncpy(url_, url, sizeof(url_) - 1);
}

// text needs 32 readable bytes, as a shorter string is not detected.
void Res::set_md5(const char* text) {
  std::memcpy(md5_, text, 32);
  md5_[32] = 0;
}

int Res::inc_ref_count() {
  std::lock_guard lock(count_lock_);
  return ++ref_count_;
}

int Res::dec_ref_count() {
  std::lock_guard lock(count_lock_);
  // A release too many resets the count, so the next increment gives 1.
  if (--ref_count_ < 0) {
    WRES_LOG_ERROR("dec_ref_count") << " | refCount number should not be negative";
    ref_count_ = 0;
  }
  return ref_count_;
}

int Res::get_ref_count() const {
  std::lock_guard lock(count_lock_);
  return ref_count_;
}

}  // namespace ZUV
