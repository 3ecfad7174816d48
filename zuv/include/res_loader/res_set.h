// The key of a wake-up resource, the table of resource kinds and the resource manager's result codes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "zuv/include/zuv_interface.h"

namespace ZUV {

// One resource: an id chosen by the host and a kind name (at most 15 characters, NUL-terminated).
// Same layout as ZUV_RES_SET of the engine interface, so one converts to the other byte for byte.
struct WREC_RES_SET {
  std::int32_t nResID_ = 0;
  char szResType_[16] = {};
};
static_assert(sizeof(WREC_RES_SET) == 20);

// Builds a key; a type name longer than 15 characters is cut.
inline WREC_RES_SET MakeResSet(std::int32_t id, std::string_view type) {
  WREC_RES_SET set;
  set.nResID_ = id;
  std::memcpy(set.szResType_, type.data(), type.size() < 15 ? type.size() : 15);
  return set;
}

// Keys order by id (signed), then by the type names' strcmp.
struct ResSetCmp {
  bool operator()(const WREC_RES_SET& a, const WREC_RES_SET& b) const {
    if (a.nResID_ != b.nResID_) return a.nResID_ < b.nResID_;
    return std::strcmp(a.szResType_, b.szResType_) < 0;
  }
};

// Resource kinds: the row numbers of res_info_table.
enum WREC_RES_TYPE : int {
  WREC_RES_FILLER = 0,
  WREC_RES_KEYWORD,
  WREC_RES_SPEECH,
  WREC_RES_MLP,
  WREC_RES_VID,
  WREC_RES_IVECTOR,
  WREC_RES_GRAM,
  WREC_RES_CONTENT,
  WREC_RES_AGE,
  WREC_RES_GENDER,
  WREC_RES_GENDER_MLP,
  WREC_RES_CNN_AGE,
  WREC_RES_VPR_MLP,
  WREC_RES_WFST,
  WREC_RES_WORDSYMS,
  WREC_RES_TRIPHONESYMS,
  WREC_RES_PHONESYMS,
  WREC_RES_STATESYMS,
  WREC_RES_TRIPHO2STATEID,
  WREC_RES_TYPE_COUNT
};

// The one table of resource kind names, indexed by WREC_RES_TYPE.
inline constexpr std::array<std::string_view, WREC_RES_TYPE_COUNT> res_info_table = {
    "ZUV_FILLER",  "ZUV_KEYWORD",  "ZUV_SPEECH", "ZUV_MLP",        "ZUV_VID",       "ZUV_IVECTOR", "ZUV_GRAM",
    "ZUV_CONTENT", "ZUV_AGE",      "ZUV_GENDER", "ZUV_GENDER_MLP", "ZUV_CNN_AGE",   "ZUV_VPR_MLP", "WFST",
    "WORDSYMS",    "TRIPHONESYMS", "PHONESYMS",  "STATESYMS",      "TRIPHO2STATEID"};

// Kind id of a type name, or -1.
inline int ResTypeId(std::string_view name) {
  for (std::size_t i = 0; i < res_info_table.size(); ++i)
    if (res_info_table[i] == name) return static_cast<int>(i);
  return -1;
}

// Result codes of the resource manager and its loaders (0 is success).
enum ResCode : int {
  WRES_SUCCESS = 0,
  WRES_ERROR_WFST_LOAD = 60001,       // a WFST container or its mapping could not be loaded
  WRES_ERROR_NOT_LOADED = 60002,      // resource or dependency not loaded, or being deleted
  WRES_ERROR_ALREADY_LOADED = 60003,  // key loaded or being added; per-resource parameter on a missing key
  WRES_ERROR_READ_FILE = 60004,       // file missing, unreadable or empty; a damaged text line
  RES_MGR_ERROR_INVALID_PARA_VALUE = 60005,
  RES_MGR_ERROR_NULL_HANDLE = 60006,
  WRES_ERROR_INVALID_RES = 60007,  // wrong tag, digest mismatch, damaged content
  WRES_ERROR_UNPACK = 60008,       // a packed block did not unpack
  WRES_ERROR_UNKNOWN_TYPE = 60009,
  WRES_ERROR_IN_USE = 60010,    // still referenced
  WRES_ERROR_BAD_DATA = 60011,  // zero length, descrambling failed, inconsistent lengths, bad text
  WRES_ERROR_BUFFER_SMALL = 60012,
  WRES_ERROR_WRITE_BUSY = 60013,  // save refused while an update runs
  WRES_ERROR_READ_BUSY = 60014,   // update refused while the resource is in use
  WRES_ERROR_NOT_DIGITS = 60015,
  WRES_ERROR_SET_PARAM = 60016,
  WRES_ERROR_SPLIT = 60017,             // a custom keyword text could not be cut into words
  WRES_ERROR_NOT_SAME_SPEAKER = 60019,  // an enrolment vector unlike the speaker's vectors
  WRES_ERROR_GET_PARAM = 60020,
  WRES_ERROR_TRIPHONE_INDEX = 60021,  // a logical triphone outside the grammar's table
  WRES_ERROR_PHONE_ID = 60022,
};

}  // namespace ZUV
