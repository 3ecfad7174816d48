// The wake-up engine's INI reader and text helpers, shared by every wake-up module.
//
// Text is byte-based GBK: a byte 0x80..0xFE followed by a non-zero byte is one two-byte character, which
// trimming and splitting never cut; the full-width blank is 0xA1 0xA1. Number conversions ignore the host
// locale: "1.5" is one and a half whatever LC_NUMERIC says.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace spZuv {

// One entry of a section.
struct attr_val_t {
  std::string attr;
  std::string val;
  // Keys compare without regard to ASCII case.
  bool operator==(const char* key) const;
};

// The entries of every section of one name in a file, in file order (duplicates kept; look-ups take the
// first). Lines are trimmed; "#" and ";" start comment lines only; a value wrapped in matching quotes
// loses them.
class ini_section {
 public:
  // Appends the entries of all sections named `section` (case ignored). Returns 0, also when the file
  // cannot be opened, is no regular file or holds more than qel::kMaxConfigBytes (no entries then).
  int open(const char* path, const char* section);
  // The first entry whose key equals `key` without regard to case, or null.
  const attr_val_t* find(const char* key) const;
  // -1 when absent (out unchanged); 0 when present: an empty value leaves out, a value that does not
  // convert stores 0 (false), otherwise the value is stored.
  int get_int_value(const char* key, int& out) const;
  int get_bool_value(const char* key, bool& out) const;
  const std::vector<attr_val_t>& entries() const { return entries_; }

 private:
  std::vector<attr_val_t> entries_;
};

// True when path names a regular file that opens for reading; a FIFO or device is refused at once.
bool config_file_readable(const char* path);

// Trims, in place, control bytes (below 32), bytes of `set` and full-width blanks at both ends; stops
// at the first zero byte. Returns the new length.
int trim_str(std::string& text, const char* set);

// Whole-text conversions; nothing else may follow the number. Empty when the text does not convert.
std::optional<int> parse_int(const char* text);  // optional sign, decimal digits, 32-bit range
std::optional<short> parse_short(const char* text);
std::optional<double> parse_double(const char* text);  // also nan, inf, infinity (either case form)
std::optional<bool> parse_bool(const char* text);      // 1 0 +1 +0 -0 true TRUE false FALSE

// The lenient forms: 0 (or false) when the text does not convert.
template <typename T>
T strtoT(const char* text);
template <>
int strtoT<int>(const char* text);
template <>
short strtoT<short>(const char* text);
template <>
double strtoT<double>(const char* text);
template <>
float strtoT<float>(const char* text);
template <>
bool strtoT<bool>(const char* text);

// Decimal text of value, or value formatted by a printf-style integer format.
std::string itostr(int value, const char* format = nullptr);

// Splits at any byte of `delimiters`, stepping over two-byte characters whole; empty pieces are dropped.
// Only the first `limit` bytes are walked when limit is not -1. Returns 0.
int split_full_str(const std::string& text, std::vector<std::string>& out, const char* delimiters,
                   int limit = -1);
// The same walk byte by byte (UTF-8 continuation bytes never equal an ASCII delimiter).
int split_full_strutf8(const std::string& text, std::vector<std::string>& out, const char* delimiters);

// Full-width GBK to half-width: the full-width ASCII row to ASCII, the full-width blank to a space, the
// middle dot dropped.
void quanjiao_to_banjiao(const std::string& in, std::string& out);

// The last path component without its extension: res/model/keyword.bin gives keyword; a path without a
// separator, or a last component without an extension, gives the empty text.
std::string pathname_to_noextname(const char* path);

}  // namespace spZuv

namespace sp {
// Local time into buffer (at least 128 bytes): file style "%Y-%m-%d_%H-%M-%S"; otherwise "%H:%M:%S" (time
// only) or "%y/%m/%d-%H:%M:%S", followed by " %03d" milliseconds when asked. Returns buffer.
char* cur_time(char* buffer, bool file_style, bool time_only, bool with_ms, long = 0, unsigned long = 0);
}  // namespace sp
