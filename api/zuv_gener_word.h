// The keyword generator: builds keyword resources for new wake words from their text, on the device. It
// holds its own reference to the process-wide wake-up engine and a grammar resource; each request feeds
// the words to the engine as a content resource that depends on the grammar, has the engine save the
// keyword records into the caller's buffer, and deletes the content resource again.
//
// A request is bounded to what one keyword resource can hold: a text of at most kMaxText bytes with at
// most kMaxWords words of at most kMaxWordBytes bytes each; anything else is refused before the engine
// sees it. The engine's codes come back mapped to the header's (KeywordCode in the source).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "api/zuv_adaptor.h"
#include "common/file_util.h"

namespace qel::api {

class ZuvGrnerWord {
 public:
  static constexpr std::size_t kMaxText = 4096;
  static constexpr std::size_t kMaxWords = 32;
  static constexpr std::size_t kMaxWordBytes = 128;  // the engine's limit of one content text

  explicit ZuvGrnerWord(ZuvEngineEntry entry);
  ~ZuvGrnerWord();
  ZuvGrnerWord(const ZuvGrnerWord&) = delete;
  ZuvGrnerWord& operator=(const ZuvGrnerWord&) = delete;

  int init(const std::string& gram_path);
  // The grammar file, at most max_bytes of it (the resource bound; tests give a smaller one).
  int loadGramRes(const std::string& path, std::size_t max_bytes = kMaxResourceBytes);
  // keywords: words separated by ","; *out_len gives out's capacity and receives the resource's length,
  // which is all it needs. A short buffer gives QEL_ERR_KEYWORD_BUFFER with the length needed in
  // *out_len; other failures leave it 0.
  int createKeywordRes(const std::string& keywords, char* out, int* out_len);
  int uninit();
  int keywordCount() const { return keyword_count_; }

  static std::vector<std::string> splitKeywords(const std::string& keywords);

 private:
  // The engine's code of a failed add or update mapped to the header's; `added` once the resource exists.
  int addWords(const std::vector<std::string>& words, bool& added);
  // Saves the words' resource into out: its length in *out_len, or the size needed when out is short.
  int saveKeywordByContent(char* out, int capacity, int* out_len);

  ZuvEngineEntry entry_;
  ZuvInterface* engine_ = nullptr;
  std::vector<std::uint8_t> gram_data_;  // the engine's grammar resource lives on it
  int keyword_count_ = 0;
  ZUV_RES_SET content_set_{};
  ZUV_RES_SET gram_set_{};
  bool gram_added_ = false;
  std::mutex mutex_;
};

}  // namespace qel::api
