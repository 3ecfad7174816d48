/*
 * Turns INI text into key and value strings, and value strings into numbers or switches.
 * ReadIniSection gathers the pairs of one section, FindIniValue searches them, and the parsers
 * judge a value text as a whole. A text that does not fit gives nothing, so a caller can tell it
 * from a real 0 or false.
 */
#include "zuv/source/w_res/util/settings_text.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace ZUV {

namespace {

// The unsigned cast keeps bytes from 0x80 up, which a signed char would turn negative and so cut
// as blanks.
std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

}  // namespace

std::optional<IniPairs> ReadIniSection(const std::string& path, const std::string& section) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  IniPairs pairs;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      // A header without its closing bracket leaves no section open, and "[ res ]" matches "res".
      const auto close = line.find(']');
      inside = close != std::string::npos && Trim(line.substr(1, close - 1)) == section;
      continue;
    }
    const auto eq = line.find('=');
    if (!inside || eq == std::string::npos) continue;
    // Only the first '=' splits: "a = b=c" gives "a" and "b=c".
    pairs.emplace_back(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
  }
  return pairs;
}

// The result points into pairs, so it lasts only while that vector is alive and unchanged.
const std::string* FindIniValue(const IniPairs& pairs, const std::string& key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return &v;
  return nullptr;
}

std::optional<std::int32_t> ParseInt32(const std::string& text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  // strtoll reports overflow through errno and does not clear it on success. 3000000000 fits a
  // long long and is refused by the range test instead.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != 0 || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::optional<bool> ParseBool(const std::string& text) {
  if (text == "1" || text == "+1" || text == "true" || text == "TRUE") return true;
  if (text == "0" || text == "+0" || text == "-0" || text == "false" || text == "FALSE") return false;
  return std::nullopt;
}

std::optional<float> ParseFloat(const std::string& text) {
  // strtof would skip leading blanks, so they are refused here; trailing ones fail the end test
  // below.
  if (text.empty() || static_cast<unsigned char>(text[0]) <= ' ') return std::nullopt;
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

}  // namespace ZUV
