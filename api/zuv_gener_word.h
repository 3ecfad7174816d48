// The keyword generator: builds keyword resources for new wake words from their text, on the device. It
// holds its own reference to the process-wide wake-up engine and a grammar resource; each request feeds
// the words to the engine as a content resource that depends on the grammar, has the engine save the
// keyword records into the caller's buffer, and deletes the content resource again.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "api/zuv_adaptor.h"

namespace qel::api {

class ZuvGrnerWord {
 public:
  explicit ZuvGrnerWord(ZuvEngineEntry entry);
  ~ZuvGrnerWord();
  ZuvGrnerWord(const ZuvGrnerWord&) = delete;
  ZuvGrnerWord& operator=(const ZuvGrnerWord&) = delete;

  int init(const std::string& gram_path);
  int loadGramRes(const std::string& path);
  // keywords: words separated by ","; *out_len gives out's capacity and receives the length written.
  int createKeywordRes(const std::string& keywords, char* out, int* out_len);
  int uninit();
  int keywordCount() const { return keyword_count_; }

  static std::vector<std::string> splitKeywords(const std::string& keywords);

 private:
  ZuvEngineEntry entry_;
  ZuvInterface* engine_ = nullptr;
  std::vector<char> gram_data_;
  int keyword_count_ = 0;
  ZUV_RES_SET content_set_{};
  ZUV_RES_SET gram_set_{};
  bool gram_added_ = false;
  std::mutex mutex_;
};

}  // namespace qel::api
