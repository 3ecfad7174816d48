#include "api/zuv_gener_word.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

#include "api/log.h"
#include "api/result_codes.h"
#include "common/file_util.h"
#include "zuv/include/res_loader/res_set.h"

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

// The engine's codes of a request in the header's range: the text (a word of no or too many bytes, or
// one that the grammar cannot turn into keyword lines), a short buffer, the grammar no longer held, and
// anything else as an unexpected failure.
int KeywordCode(int engine_code) {
  switch (engine_code) {
    case 0:
      return 0;
    case ZUV::RES_MGR_ERROR_INVALID_PARA_VALUE:
    case ZUV::WRES_ERROR_BAD_DATA:
      return QEL_ERR_KEYWORD_TEXT;
    case ZUV::WRES_ERROR_BUFFER_SMALL:
      return QEL_ERR_KEYWORD_BUFFER;
    case ZUV::WRES_ERROR_NOT_LOADED:
    case ZUV::RES_MGR_ERROR_NULL_HANDLE:
      return kErrGram;
    default:
      return QEL_ERR_INTERNAL;
  }
}

// The saved keyword resource ends in the hexadecimal digest of its text.
constexpr std::size_t kDigestSize = 32;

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

int ZuvGrnerWord::loadGramRes(const std::string& path, std::size_t max_bytes) {
  if (engine_ == nullptr) QEL_FAIL(kErrNoEngine, "gener keyword engine ptr is null.");
  FileBytes read = ReadRegularFile(path, max_bytes);
  if (read.status == FileStatus::kCannotOpen || read.status == FileStatus::kNotRegular)
    QEL_FAIL(kErrGram, "ZuvGrnerWord::loadGramRes() fail, ret = %d", kErrGram);
  if (read.status != FileStatus::kOk || read.bytes.empty())
    QEL_FAIL(kErrGram, "ZuvGrnerWord::loadGramRes() grammar [%s] %s (at most %zu bytes)", path.c_str(),
             read.bytes.empty() && read.status == FileStatus::kOk ? "is empty" : FileStatusText(read.status),
             max_bytes);
  if (gram_added_) {  // a second grammar replaces the first
    engine_->wZuvResourceDelete(gram_set_);
    gram_added_ = false;
  }
  // The engine works on the bytes as read: a grammar near the bound is held once, not twice.
  gram_data_ = std::move(read.bytes);
  if (const int ret =
          engine_->wZuvResourceAdd(gram_set_, reinterpret_cast<const char*>(gram_data_.data()),
                                   ZUV_RES_MEMORY, static_cast<unsigned>(gram_data_.size()), nullptr, 0, 0);
      ret != 0) {
    gram_data_.clear();
    gram_data_.shrink_to_fit();
    QEL_FAIL(kErrGram, "ZuvGrnerWord::loadGramRes() wZuvResourceAdd fail, ret = %d", kErrGram);
  }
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
  if (out == nullptr || out_len == nullptr)
    QEL_FAIL(QEL_ERR_NO_ENGINE, "ZuvGrnerWord::createKeywordRes no output buffer, ret = %d",
             QEL_ERR_NO_ENGINE);
  const int capacity = *out_len;
  *out_len = 0;
  if (keywords.size() > kMaxText) {
    QEL_FAIL(QEL_ERR_KEYWORD_TEXT, "ZuvGrnerWord::createKeywordRes text longer than %zu bytes, ret = %d",
             kMaxText, QEL_ERR_KEYWORD_TEXT);
  }
  const auto tokens = splitKeywords(keywords);
  keyword_count_ = static_cast<int>(tokens.size());
  std::vector<std::string> words;
  for (const std::string& token : tokens)
    if (std::string word = TrimBlanks(token); !word.empty()) words.push_back(std::move(word));
  if (words.empty() || words.size() > kMaxWords) {
    QEL_FAIL(QEL_ERR_KEYWORD_TEXT, "ZuvGrnerWord::createKeywordRes %zu words (1 to %zu), ret = %d",
             words.size(), kMaxWords, QEL_ERR_KEYWORD_TEXT);
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].size() > kMaxWordBytes) {
      QEL_FAIL(QEL_ERR_KEYWORD_TEXT,
               "ZuvGrnerWord::createKeywordRes word %zu of %zu bytes (at most %zu), ret = %d", i + 1,
               words[i].size(), kMaxWordBytes, QEL_ERR_KEYWORD_TEXT);
    }
  }
  bool added = false;
  int ret = addWords(words, added);
  if (ret == 0) ret = saveKeywordByContent(out, capacity, out_len);
  // Each request starts from no content: words of an earlier request never reach a later one.
  if (added) engine_->wZuvResourceDelete(content_set_);
  QEL_LOG(kLogDebug, "ZuvGrnerWord::createKeywordRes create keyword completed!");
  return ret;
}

int ZuvGrnerWord::addWords(const std::vector<std::string>& words, bool& added) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto n = static_cast<unsigned>(words[i].size());
    const int ret =
        added ? engine_->wZuvResourceUpdate(content_set_, words[i].data(), n, &gram_set_, 1)
              : engine_->wZuvResourceAdd(content_set_, words[i].data(), ZUV_RES_MEMORY, n, &gram_set_, 1, 0);
    if (ret != 0) {
      QEL_LOG(kLogErr, "ZuvGrnerWord::createKeywordRes wZuvResourceAdd fail, ret = %d (word %zu), gives %d",
              ret, i + 1, KeywordCode(ret));
      return KeywordCode(ret);
    }
    added = true;
  }
  return 0;
}

int ZuvGrnerWord::saveKeywordByContent(char* out, int capacity, int* out_len) {
  char probe = 0;
  const bool direct = capacity > 0;
  unsigned written = 0;
  int ret = engine_->wZuvResourceSave(content_set_, direct ? out : &probe,
                                      direct ? static_cast<unsigned>(capacity) : 1u, written);
  // A short buffer leaves the text's length in `written`. The resource is the text and its digest; the
  // engine wants room for a zero and one byte more, which a buffer of just the resource's length gets here.
  if (ret == ZUV::WRES_ERROR_BUFFER_SMALL && written > 0) {
    const std::size_t needed = std::size_t{written} + kDigestSize;
    if (needed > static_cast<std::size_t>(std::max(capacity, 0))) {
      *out_len = static_cast<int>(std::min<std::size_t>(needed, INT_MAX));
      QEL_FAIL(
          QEL_ERR_KEYWORD_BUFFER,
          "ZuvGrnerWord::saveKeywordByContent buffer of %d bytes, the keyword resource needs %zu, ret = %d",
          capacity, needed, QEL_ERR_KEYWORD_BUFFER);
    }
    std::vector<char> room(needed + 2);
    ret = engine_->wZuvResourceSave(content_set_, room.data(), static_cast<unsigned>(room.size()), written);
    if (ret == 0 && written <= needed) std::memcpy(out, room.data(), written);
  }
  if (ret != 0) {
    writeLog("saveKeywordByContent", __LINE__, kLogErr,
             "ZuvGrnerWord::saveKeywordByContent wZuvResourceSave fail, ret = %d", ret);
    QEL_LOG(kLogErr, "ZuvGrnerWord::createKeywordRes saveKeywordByContent fail, ret = %d, gives %d", ret,
            KeywordCode(ret));
    return KeywordCode(ret);
  }
  *out_len = static_cast<int>(written);
  return 0;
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
