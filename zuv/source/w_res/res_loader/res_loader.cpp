/*
 * Takes a resource's bytes from a file or from memory through to the load_imp of its kind. Both
 * ways meet in loadm, which decrypts if the kind needs it, then sets the digest text, then builds.
 * The first step that fails returns its code, and the build is not reached. The parameter calls
 * only check their arguments.
 */
#include "zuv/source/w_res/res_loader/res_loader.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/file_util.h"
#include "zuv/include/res_loader/aes_enc_dec.h"
#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/source/w_res/res_log.h"

namespace ZUV {

bool IsScrambledType(const char* type) {
  // Names must match in full. ZUV_IVECTOR is not among them, as its own loader decodes its body.
  for (const char* t : {"ZUV_MLP", "ZUV_FILLER", "ZUV_GENDER_MLP", "ZUV_CNN_AGE", "ZUV_VPR_MLP", "ZUV_VID"})
    if (std::strcmp(type, t) == 0) return true;
  return false;
}

int ResLoader::load(Res& res, const char* path, int /*len*/, const WREC_RES_SET& set, ResDeps deps,
                    const char* password) {
  if (path == nullptr) return WRES_ERROR_READ_FILE;
  const auto bytes = qel::ReadFile(path);
  if (!bytes || bytes->empty()) return WRES_ERROR_READ_FILE;
  return loadm(res, *bytes, set, deps, 0, password);
}

int ResLoader::loadm(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set, ResDeps deps,
                     int flag, const char* password) {
  std::vector<std::uint8_t> plain;
  if (IsScrambledType(res.get_res_set().szResType_)) {
    if (data.empty()) return reslog::Fail("loadm", RES_MGR_ERROR_NULL_HANDLE, "resource is NULL ");
    plain.resize(data.size());
    const int r = iDecryptDoProcessV20190001(password, static_cast<int>(std::strlen(password)), data.data(),
                                             data.size(), plain.data());
    if (r != 0)
      return reslog::Fail("loadm", WRES_ERROR_BAD_DATA,
                          " | resource decrypt failed, iDecryptDoProcessV20190001 failed, ret = ", r, ".");
    // data now views plain, which is gone once loadm returns, so a loader that keeps the bytes
    // must copy them.
    data = plain;
  }
  char md5[40] = {};
  std::snprintf(md5, sizeof(md5), "NULL%.15s%d", set.szResType_, set.nResID_);
  md5[32] = 0;
  if (CFG_RES::get_inst().get_bool(CFG_RES::kIsCalcMd5)) {
    // A positive flag leaves that many leading bytes out of the digest; one beyond the data size
    // leaves out none.
    const std::size_t skip = flag > 0 && static_cast<std::size_t>(flag) <= data.size() ? flag : 0;
    STDMD5::MD5(data.data() + skip, data.size() - skip).hexdigest(md5);
  }
  res.set_md5(md5);
  return load_imp(res, data, set, deps, flag);
}

int ResLoader::set_parameter(Res* res, const char* key, const char* value) {
  if (res == nullptr) {
    return reslog::Fail(
        nullptr, RES_MGR_ERROR_INVALID_PARA_VALUE,
        "para res is NULL. RES_MGR_ERROR_INVALID_PARA_VALUE=", RES_MGR_ERROR_INVALID_PARA_VALUE);
  }
  if (key == nullptr) {
    return reslog::Fail(
        nullptr, RES_MGR_ERROR_INVALID_PARA_VALUE,
        "para param is NULL. RES_MGR_ERROR_INVALID_PARA_VALUE=", RES_MGR_ERROR_INVALID_PARA_VALUE);
  }
  if (value == nullptr) {
    return reslog::Fail(
        nullptr, RES_MGR_ERROR_INVALID_PARA_VALUE,
        "para value is NULL. RES_MGR_ERROR_INVALID_PARA_VALUE=", RES_MGR_ERROR_INVALID_PARA_VALUE);
  }
  return 0;
}

int ResLoader::get_parameter(Res* res, const char* key, char* buf, int /*len*/) {
  // Only the argument checks are shared; buf is not written.
  return ResLoader::set_parameter(res, key, buf);
}

}  // namespace ZUV
