// Reader of the product configuration: an INI file, or the INI text itself.
//
// A section line is a line of its own, "[name]", and is found only when written exactly so. Sections and
// keys match without regard to case; a key's value ends at the first ";" (its comment) and is trimmed of
// blanks; the first occurrence of a section or key wins. Lines are limited to 254 characters and key
// names to 127: a configuration that exceeds them is refused as a whole rather than read in pieces. A
// file must be a regular file of at most kMaxConfigBytes (common/file_util.h); a FIFO, device or folder
// is refused without waiting, and so is a configuration without any section line, which could only ever
// give the defaults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel::api {

class CIniFile {
 public:
  static constexpr std::size_t kMaxLine = 254;
  static constexpr std::size_t kMaxKeyName = 127;

  // A file of that name that opens is read; otherwise the argument is parsed as INI text, which must hold
  // at least one line feed. False for null, for a text without line feed, for over-long lines, for a file
  // that is no regular file or too large, and for a configuration without section; problem() says why.
  bool OpenIniFile(const char* path_or_text);
  bool ParseConfigStr(const char* text);
  void CloseIniFile() { lines_.clear(); }
  // Why the last OpenIniFile or ParseConfigStr refused its input, to follow "the configuration"; empty
  // after success.
  const std::string& problem() const { return problem_; }

  // The value when the key is found (valid until the next read on this reader), else `fallback`.
  const char* ReadString(const char* section, const char* key, const char* fallback);
  // Decimal digits up to the first other character; a value beyond the int range reads as the nearest end
  // of it (INT_MAX or INT_MIN), never as a wrapped number, so that range checks refuse it.
  int ReadInt(const char* section, const char* key, int fallback);
  // The value read as an integer, 1 when nonzero: "2" reads 1, the word "true" reads 0.
  int ReadBool(const char* section, const char* key, unsigned fallback);
  double ReadDouble(const char* section, const char* key, double fallback);

 private:
  enum class Kind { kSection, kKey, kOther };
  struct Line {
    Kind kind;
    std::string text;  // as read, line end removed, comment kept
  };

  bool Append(std::string text);
  // Index of the section's line, or -1.
  long FindSection(const char* name) const;
  bool FindKey(const char* section, const char* key, std::string& value) const;

  bool Refuse(std::string problem);
  bool ParseFile(const std::vector<std::uint8_t>& bytes);

  std::vector<Line> lines_;
  std::string value_;
  std::string problem_;
};

// Blanks (" " only) trimmed from both ends; a text of blanks only stays as it is.
std::string FilterSpace(const std::string& text);

}  // namespace qel::api
