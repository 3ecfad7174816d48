// The decoder's resource kinds: how a start-list entry's kind name sorts it.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace ZUV {

enum class DecResKind {
  kMap = 0,
  kFiller = 1,
  kKeyword = 2,
  kSpeech = 3,
  kContent = 4,
  kWfstNet = 5,
  kResMap = 6,
  kUndefined = 7
};

// Process-wide table from kind name to kind, filled by the module's initialisation and emptied by its
// teardown.
class DecResParserSingleton {
 public:
  static DecResParserSingleton& get_inst();
  void fill();
  void clear();
  // The kind of a name; kUndefined (logged) for a name the table does not hold.
  DecResKind parser(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, DecResKind> kinds_;
};

}  // namespace ZUV
