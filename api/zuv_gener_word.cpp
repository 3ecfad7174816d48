#include "api/zuv_gener_word.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "api/log.h"
#include "api/result_codes.h"
#include "common/file_util.h"

namespace qel::api {
namespace {

constexpr int kErrNoEngine = 600600;
constexpr int kErrGram = 600601;

// The content and grammar resources of the first generator; later ones take the next ids, so that two
// generators never share or delete each other's resources.
constexpr int kContentId = 3, kGramId = 4;

ZUV_RES_SET Set(int id, const char* type) {
  ZUV_RES_SET s{};
  s.id = id;
  std::snprintf(s.type, sizeof(s.type), "%s", type);
  return s;
}

std::string TrimBlanks(const std::string& s) {
  const std::size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace

ZuvGrnerWord::ZuvGrnerWord(ZuvEngineEntry entry) : entry_(entry) {
  static std::atomic<int> generators{0};
  const int n = generators++;
  content_set_ = Set(kContentId + 2 * n, "ZUV_CONTENT");
  gram_set_ = Set(kGramId + 2 * n, "ZUV_GRAM");
}

ZuvGrnerWord::~ZuvGrnerWord() {
  if (engine_ != nullptr) uninit();
}

int ZuvGrnerWord::init(const std::string& gram_path) {
  if (engine_ != nullptr) uninit();
  if (entry_.initialize == nullptr)
    QEL_FAIL(kErrNoEngine, "ZuvGrnerWord::init() fail, ret = %d", kErrNoEngine);
  if (const int ret = entry_.initialize(&engine_, nullptr); ret != 0 || engine_ == nullptr) {
    engine_ = nullptr;
    QEL_FAIL(ret != 0 ? ret : kErrNoEngine, "ZuvGrnerWord::init() fail, ret = %d", ret);
  }
  for (const auto& [key, value] : {std::pair{"wzuv_param_mode", "0"}, std::pair{"wmlp_param_mlp_type", "8"}})
    if (const int ret = engine_->wZuvSetParam(key, value); ret != 0)
      QEL_FAIL(ret, "ZuvGrnerWord::init() wZuvSetParam fail, ret = %d", ret);
  if (const int ret = loadGramRes(gram_path); ret != 0)
    QEL_FAIL(ret, "ZuvGrnerWord::loadGramRes fail, ret = %d", ret);
  return 0;
}

int ZuvGrnerWord::loadGramRes(const std::string& path) {
  if (engine_ == nullptr) QEL_FAIL(kErrNoEngine, "gener keyword engine ptr is null.");
  FileBytes read = ReadRegularFile(path, kMaxResourceBytes);
  if (read.status == FileStatus::kCannotOpen || read.status == FileStatus::kNotRegular)
    QEL_FAIL(kErrGram, "ZuvGrnerWord::loadGramRes() fail, ret = %d", kErrGram);
  if (read.status != FileStatus::kOk || read.bytes.empty())
    QEL_FAIL(kErrGram, "ZuvGrnerWord::loadGramRes() grammar [%s] %s (at most %zu bytes)", path.c_str(),
             read.bytes.empty() && read.status == FileStatus::kOk ? "is empty" : FileStatusText(read.status),
             kMaxResourceBytes);
  std::vector<char> data(read.bytes.begin(), read.bytes.end());
  if (gram_added_) {  // a second grammar replaces the first
    engine_->wZuvResourceDelete(gram_set_);
    gram_added_ = false;
  }
  gram_data_ = std::move(data);
  if (const int ret = engine_->wZuvResourceAdd(gram_set_, gram_data_.data(), ZUV_RES_MEMORY,
                                               static_cast<unsigned>(gram_data_.size()), nullptr, 0, 0);
      ret != 0)
    QEL_FAIL(kErrGram, "ZuvGrnerWord::loadGramRes() wZuvResourceAdd fail, ret = %d", kErrGram);
  gram_added_ = true;
  return 0;
}

std::vector<std::string> ZuvGrnerWord::splitKeywords(const std::string& keywords) {
  std::vector<std::string> tokens;
  std::string piece;
  const auto* s = reinterpret_cast<const unsigned char*>(keywords.c_str());
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    // A double-byte character never ends in a comma: the comma always splits.
    if (s[i] >= 0x80 && s[i] <= 0xFE && s[i + 1] != 0 && s[i + 1] != ',') {
      piece.append(keywords, i, 2);
      ++i;
    } else if (s[i] == ',') {
      if (!piece.empty()) tokens.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.push_back(keywords[i]);
    }
  }
  if (!piece.empty()) tokens.push_back(std::move(piece));
  return tokens;
}

int ZuvGrnerWord::createKeywordRes(const std::string& keywords, char* out, int* out_len) {
  std::lock_guard lock(mutex_);
  if (engine_ == nullptr) QEL_FAIL(kErrNoEngine, "gener keyword engine ptr is null.");
  if (out == nullptr || out_len == nullptr || *out_len <= 0)
    QEL_FAIL(WZUV_ERROR_INVALID_PARA, "ZuvGrnerWord::createKeywordRes no output buffer, ret = %d",
             WZUV_ERROR_INVALID_PARA);
  const auto tokens = splitKeywords(keywords);
  keyword_count_ = static_cast<int>(tokens.size());
  int ret = 0;
  bool added = false;
  for (const std::string& token : tokens) {
    const std::string word = TrimBlanks(token);
    if (word.empty()) continue;
    ret = added ? engine_->wZuvResourceUpdate(content_set_, word.data(), static_cast<unsigned>(word.size()),
                                              &gram_set_, 1)
                : engine_->wZuvResourceAdd(content_set_, word.data(), ZUV_RES_MEMORY,
                                           static_cast<unsigned>(word.size()), &gram_set_, 1, 0);
    if (ret != 0) {
      QEL_LOG(kLogErr, "ZuvGrnerWord::createKeywordRes wZuvResourceAdd fail, ret = %d", ret);
      break;
    }
    added = true;
  }
  if (ret == 0) {
    unsigned written = 0;
    ret = engine_->wZuvResourceSave(content_set_, out, static_cast<unsigned>(*out_len), written);
    *out_len = ret == 0 ? static_cast<int>(written) : 0;
    if (ret != 0) {
      writeLog("saveKeywordByContent", __LINE__, kLogErr,
               "ZuvGrnerWord::saveKeywordByContent wZuvResourceSave fail, ret = %d", ret);
      QEL_LOG(kLogErr, "ZuvGrnerWord::createKeywordRes saveKeywordByContent fail, ret = %d", ret);
    }
  } else {
    *out_len = 0;
  }
  // Each request starts from no content: words of an earlier request never reach a later one.
  if (added) engine_->wZuvResourceDelete(content_set_);
  QEL_LOG(kLogDebug, "ZuvGrnerWord::createKeywordRes create keyword completed!");
  return ret;
}

int ZuvGrnerWord::uninit() {
  int ret = 0;
  if (engine_ == nullptr) {
    QEL_LOG(kLogErr, "gener keyword engine ptr is null.");
    ret = kErrNoEngine;
  } else if (gram_added_) {
    if ((ret = engine_->wZuvResourceDelete(gram_set_)) != 0)
      writeLog("destoryAllRes", __LINE__, kLogErr,
               "ZuvGrnerWord::destoryAllRes wZuvResourceDelete fail, ret = %d", ret);
    gram_added_ = false;
  }
  if (ret != 0) QEL_LOG(kLogErr, "ZuvGrnerWord::uninit() fail, ret = %d", ret);
  if (engine_ != nullptr) {
    if (const int r = entry_.uninitialize(engine_); r != 0) {
      QEL_LOG(kLogErr, "ZuvGrnerWord::uninit() fail, ret = %d", r);
      ret = r;
    }
    engine_ = nullptr;
  }
  keyword_count_ = 0;
  return ret;
}

}  // namespace qel::api
