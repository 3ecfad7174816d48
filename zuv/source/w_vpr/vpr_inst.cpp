#include "zuv/source/w_vpr/vpr_inst.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "zuv/include/log/zuv_log.h"
#include "zuv/include/util/auto_clean.h"
#include "zuv/source/w_vpr/vpr_codes.h"

namespace ZUV {
namespace {

int NullPara(const char* what, const char* code_name, int code) {
  ZLOG(ERROR) << "para " << what << " is NULL. " << code_name << "=" << code;
  return code;
}
#define VPR_NULL(what, code) NullPara(what, #code, code)

constexpr int kCmnValues = 13;  // the static PLP values: c1..c12 and the log prediction error

int FrameDim(int type) {
  if (type == 0) return 24;
  return type == 4 || type == 5 ? 64 : 40;
}

// Length of the multi-byte character at s (valid UTF-8 first, then a lead byte with any second byte), or 1.
int CharLength(const unsigned char* s) {
  const unsigned char c = s[0];
  const int n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  bool utf8 = n > 0;
  for (int i = 1; utf8 && i < n; ++i) utf8 = (s[i] & 0xC0) == 0x80;
  if (utf8) return n;
  return c >= 0x80 && c <= 0xFE && s[1] != 0 ? 2 : 1;
}

// The text as a JSON string body: quotes, backslashes and control bytes escaped.
std::string JsonEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += char(c);
    }
  }
  return out;
}

constexpr const char* kRowName[2] = {"age", "gender"};
constexpr const char* kClassName[2][3] = {{"middle", "child", "old"}, {"female", "male", nullptr}};

}  // namespace

int ParseWakeupText(const char* text, std::string* keyword, int* start, int* duration) {
  std::vector<std::string> items;
  std::string cur;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; s[i] != 0;) {
    const int n = CharLength(s + i);
    if (n == 1 && (s[i] == ',' || s[i] == '"' || s[i] == ':')) {
      if (!cur.empty()) items.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(reinterpret_cast<const char*>(s + i), std::size_t(n));
    }
    i += std::size_t(n);
  }
  if (!cur.empty()) items.push_back(std::move(cur));
  keyword->clear();
  *start = *duration = 0;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    const std::string& k = items[i];
    if (k == "keyword") {
      *keyword = items[++i];
    } else if (k == "istart") {
      *start = std::atoi(items[++i].c_str());
    } else if (k == "iduration") {
      *duration = std::atoi(items[++i].c_str());
    }
  }
  if (keyword->empty() || *duration == 0) {
    ZLOG(ERROR) << "Invalid input DEC result."
                << " ERROR: ret = " << WVPR_ERROR_INVALID_DEC_RESULT;
    return WVPR_ERROR_INVALID_DEC_RESULT;
  }
  return 0;
}

VprInst::VprInst()
    : cfg_(*CFG_VPR::get_inst()),
      store_(FrameDim(CFG_VPR::get_inst()->ivector_type()), CFG_VPR::get_inst()->ivector_type()) {}

VprInst::~VprInst() = default;

int VprInst::start(const ZUV_VPR_SET* sets, int count) {
  if (started_) return VPR_NULL("!bStart_", WVPR_ERROR_ALREADY_START);
  if (sets == nullptr) return VPR_NULL("pResSet", WVPR_ERROR_NULL_HANDLE);
  if (count <= 0) return VPR_NULL("nRes", WVPR_ERROR_INVALID_PARA_VALUE);
  vid_entries_ = 0;
  started_ = true;  // a failed start is undone by the caller's stop
  std::vector<ZUV_VPR_SET> vid, ivec;
  int keywords = 0;
  for (int i = 0; i < count; ++i) {
    const ZUV_VPR_SET& e = sets[i];
    const std::string type(e.type, strnlen(e.type, sizeof e.type));
    if (type == "ZUV_MLP" || type == "ZUV_KEYWORD") {
      vid.push_back(e);
      keywords += type == "ZUV_KEYWORD";
    } else if (type == "ZUV_VID" || type == "ZUV_GENDER_MLP" || type == "ZUV_VPR_MLP" ||
               type == "ZUV_CNN_AGE") {
      vid.push_back(e);
      ++vid_entries_;
    } else if (type == "ZUV_IVECTOR") {
      if (ivec.size() < std::size_t(wVidInst::kMaxEnrolled))
        ivec.push_back(e);
      else
        ZLOG(WARNING) << "Number of ZUV_IVECTOR is out bound(" << wVidInst::kMaxEnrolled << ").";
    } else if (type == "ZUV_AGE" || type == "ZUV_GENDER") {
      const int key = type == "ZUV_AGE" ? 0 : 1;
      auto c = std::make_unique<wVprMlpBase>();
      if (c->start(&e, 1) != 0) {
        ZLOG(ERROR) << "RES parser fail, res_type = " << type << " ERROR: ret = " << WVPR_ERROR_START_FAIL;
        return WVPR_ERROR_START_FAIL;
      }
      classifiers_.emplace(key, std::move(c));
    } else {
      ZLOG(WARNING) << "Useless RES in pResSet: " << type;
    }
  }
  vid_with_keywords_ = keywords > 0 && vid_entries_ > 0;
  mode_ = vid_entries_ == 1 && keywords > 0 ? kKeywordVid : vid_entries_ >= 1 ? kVid : kAgeGender;
  if (classifiers_.empty() && vid_entries_ == 0) {
    ZLOG(ERROR) << "VID instance start fail."
                << " ERROR: ret = " << WVPR_ERROR_START_FAIL;
    return WVPR_ERROR_START_FAIL;
  }
  ZLOG(INFO) << "nVidResSet= " << vid.size() << ", mapVprMlp_.size= " << classifiers_.size();
  if (mode_ != kAgeGender) {
    // The list keeps the length of the whole set, its unused entries empty: the networks read the
    // keyword entries among the first count - 2.
    vid.resize(std::size_t(count));
    vid_ = std::make_unique<wVidInst>(&cfg_);
    if (const int r = vid_->start(vid.data(), count); r != 0) {
      ZLOG(ERROR) << "VID start fail."
                  << " ERROR: ret = " << r;
      vid_->stop();
      return r;
    }
    if (!ivec.empty()) vid_->enroll_ivector(ivec.data(), int(ivec.size()));
  }
  ZLOG(INFO) << "start"
             << " | Success, Inst param: " << cfg_.dump();
  return 0;
}

int VprInst::push(const void* frame, const std::int16_t* scores) {
  if (!started_) return VPR_NULL("bStart_", WVPR_ERROR_NOT_START);
  if (frame == nullptr) return VPR_NULL("pfFb", WVPR_ERROR_NULL_HANDLE);
  store_.push(static_cast<const std::int32_t*>(frame));
  if (!vid_with_keywords_) return 0;
  const int r = vid_->push(scores);
  if (r != 0)
    ZLOG(ERROR) << "VID push fail."
                << " ERROR: ret = " << r;
  return r;
}

int VprInst::parser_wakeup_info(const char* text, wakeupInfoType* info) const {
  if (text == nullptr) {
    info->iBegin = store_.get_fb_begin();
    info->iEnd = store_.get_fb_end();
    info->keyword = "undefine";
  } else {
    int start = 0, duration = 0;
    std::string keyword;
    if (const int r = ParseWakeupText(text, &keyword, &start, &duration); r != 0) return r;
    ZLOG(INFO) << "keyword: " << keyword << ", iStartFrame= " << start << ", iDuration= " << duration;
    info->iEnd = store_.get_fb_end();
    info->iBegin = std::max(info->iEnd - duration, store_.get_fb_begin());
    info->keyword = keyword;
  }
  ZLOG(INFO) << "pWakeupInfo.iBegin= " << info->iBegin << ", pWakeupInfo.iEnd= " << info->iEnd;
  return 0;
}

int VprInst::flush(const char* wakeup_text) {
  if (!started_) return VPR_NULL("bStart_", WVPR_ERROR_NOT_START);
  if (vid_) vid_->forget_embedding();
  wakeupInfoType info;
  if (const int r = parser_wakeup_info(wakeup_text, &info); r != 0) {
    ZLOG(ERROR) << "parser DEC rlt fail."
                << " ERROR: ret = " << r;
    return r;
  }
  if (info.iBegin >= info.iEnd) {
    ZLOG(INFO) << "PLP Builder is empty.";
    return 0;
  }
  if (const int r = store_.build_plp(info.iBegin, info.iEnd); r != 0) {
    ZLOG(ERROR) << "build PLP fail."
                << " ERROR: ret = " << r;
    return r;
  }
  // A classifier's failure is a warning; the flush reports the code of the last classifier run.
  int code = 0;
  for (auto& [key, c] : classifiers_) {
    code = c->flush(&store_);
    if (code != 0) ZLOG(WARNING) << "VPR MLP flush fail, type = " << key << ", err = " << code;
  }
  if (mode_ != kAgeGender) {
    // Mean normalisation of the static PLP values before the speaker network; nothing to normalise
    // refuses the flush and keeps the store.
    if (CFG_VPR::get_inst()->get_bool(CFG_VPR::kCmn) && store_.remove_plp_mean(kCmnValues) != 0) {
      VPR_NULL("vFeaInput.size()>0", WVPR_ERROR_INVALID_PARA);
      ZLOG(ERROR) << "normalize PLP fail."
                  << " ERROR: ret = " << WVPR_ERROR_INVALID_PARA;
      return WVPR_ERROR_INVALID_PARA;
    }
    const int r =
        vid_->flush(&store_, info.keyword.c_str(), int(info.keyword.size()), info.iBegin, info.iEnd);
    if (r != 0)
      ZLOG(WARNING) << "VID instance flush fail for keyword \"" << info.keyword << "\", err = " << r;
    code = r;
  }
  store_.stop();
  if (code != 0) {
    ZLOG(ERROR) << "pVprInst_ flush fail for keyword \"" << info.keyword << "\"."
                << " ERROR: ret = " << code;
  }
  return code;
}

int VprInst::read_ivector(char* buffer, int capacity, int* length) {
  if (!started_) return VPR_NULL("bStart_", WVPR_ERROR_NOT_START);
  if (buffer == nullptr) return VPR_NULL("pValue", WVPR_ERROR_INVALID_PARA);
  if (!vid_with_keywords_) return 0;
  const int r = vid_->read_ivector(buffer, capacity, length);
  if (r != 0)
    ZLOG(ERROR) << "VID MLP read i-vector fail, "
                << " ERROR: ret = " << r;
  return r;
}

int VprInst::get_result(char* buffer, int length) {
  if (!started_) return VPR_NULL("bStart_", WVPR_ERROR_NOT_START);
  if (buffer == nullptr) return VPR_NULL("pRlt", WVPR_ERROR_INVALID_PARA);
  if (length <= 0) return VPR_NULL("nLen", WVPR_ERROR_INVALID_PARA_VALUE);
  std::snprintf(buffer, std::size_t(std::max(length - 1, 1)), "{\"rlt\":[{\"sid\":\"%s\"}",
                JsonEscape(sid_).c_str());
  auto end = [&] { return int(std::strlen(buffer)); };
  if (mode_ == kVid && vid_) vid_->get_rlt(buffer + end(), length - end());
  if (vid_with_keywords_) vid_->is_wakeup(buffer + end(), length - end());
  std::string pieces;
  for (const auto& [key, c] : classifiers_) {
    char item[64];
    std::snprintf(item, sizeof item - 1, ",{\"%s\":[{", kRowName[key]);
    pieces += item;
    const int n = c->get_out_dim();
    const float* out = c->get_out_fea();
    float total = 0;
    for (int j = 0; j < n; ++j) total += out[j];
    int best = n > 0 ? 0 : -1;
    for (int j = 0; j < n && j < 3 && kClassName[key][j] != nullptr; ++j) {
      std::snprintf(item, sizeof item - 1, "\"%s\":\"%.4f\",", kClassName[key][j],
                    total > 0 ? out[j] / total : 0.0f);
      pieces += item;
      if (out[j] > out[best]) best = j;
    }
    std::snprintf(item, sizeof item - 1, "\"%s_type\":\"%d\"}]}", kRowName[key], best);
    pieces += item;
  }
  if (end() + int(pieces.size()) + 2 < length) {
    std::snprintf(buffer + end(), std::size_t(length - end()), "%s]}", pieces.c_str());
    return 0;
  }
  ZLOG(ERROR) << "Result buffer is NOT enough."
              << " ERROR: ret = " << WVPR_ERROR_BUFFER_TOO_SMALL;
  return WVPR_ERROR_BUFFER_TOO_SMALL;
}

int VprInst::set_param(const char* name, const char* value) {
  if (name == nullptr) return VPR_NULL("param", WVPR_ERROR_INVALID_PARA);
  if (value == nullptr) return VPR_NULL("value", WVPR_ERROR_INVALID_PARA_VALUE);
  if (std::strcmp(name, "wvpr_param_sid") == 0) {
    sid_.assign(value, strnlen(value, 1023));
    return 0;
  }
  if (std::strcmp(name, "wvpr_param_special_none") == 0) {
    ZLOG(WARNING) << "set_param"
                  << " | Unmatched param: " << name;
    return WVPR_ERROR_INVALID_PARA;
  }
  // A value that does not parse is refused rather than thrown.
  return cfg_.set_value(name, value) == spZuv::SetResult::kBadValue ? int(WVPR_ERROR_INVALID_PARA_VALUE) : 0;
}

int VprInst::get_param(const char* name, char* buffer, int length) {
  if (name == nullptr) return VPR_NULL("param", WVPR_ERROR_INVALID_PARA);
  if (buffer == nullptr) return VPR_NULL("value", WVPR_ERROR_INVALID_PARA_VALUE);
  if (length <= 6) return VPR_NULL("len>6", WVPR_ERROR_INVALID_PARA_VALUE);
  if (std::strcmp(name, "wvpr_param_sid") == 0) {
    if (length < int(sid_.size()) + 1) {
      ZLOG(ERROR) << " err, param = " << name << ", need buff = " << sid_.size() + 1
                  << " ERROR: ret = " << WVPR_ERROR_BUFFER_TOO_SMALL;
      return WVPR_ERROR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, sid_.c_str(), sid_.size() + 1);
    return 0;
  }
  if (std::strcmp(name, "wvpr_param_special_none") == 0) return WVPR_ERROR_INVALID_PARA;
  if (cfg_.get_para_value(name, buffer, unsigned(length))) return 0;
  ZLOG(ERROR) << " invalid para , param = " << name
              << ", value = " << std::string_view(buffer, strnlen(buffer, std::size_t(length)))
              << " ERROR: ret = " << WVPR_ERROR_INVALID_PARA;
  return WVPR_ERROR_INVALID_PARA;
}

int VprInst::stop() {
  if (!started_) return VPR_NULL("bStart_", WVPR_ERROR_NOT_START);
  cfg_ = *CFG_VPR::get_inst();
  store_.stop();
  if (vid_) {
    vid_->stop();
    vid_.reset();
  }
  for (auto& [key, c] : classifiers_) c->stop();
  classifiers_.clear();
  started_ = false;
  vid_with_keywords_ = false;
  sid_ = "undefined";
  return 0;
}

int VprInst::reset() {
  if (!started_) return VPR_NULL("bStart_", WVPR_ERROR_NOT_START);
  cfg_ = *CFG_VPR::get_inst();
  store_.reset();
  if (vid_with_keywords_) vid_->reset();
  for (auto& [key, c] : classifiers_) c->reset();
  started_ = false;
  vid_with_keywords_ = false;
  sid_ = "undefined";
  return 0;
}

}  // namespace ZUV
