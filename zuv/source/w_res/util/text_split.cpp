/*
 * Cuts resource texts into pieces, trims their ends and reads leading integers. The functions keep
 * no state and return copies, so results outlive the text passed in.
 */
#include "zuv/source/w_res/util/text_split.h"

#include <cstdlib>

namespace ZUV {

std::vector<std::string> SplitBytes(std::string_view text, std::string_view delimiters) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // i runs one past the last byte so that the end of the text closes the final piece like a
  // delimiter. With "a,,b" and ",", the cuts at 1, 2 and 4 give "a", nothing and "b".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && delimiters.find(text[i]) == std::string_view::npos) continue;
    if (i > start) pieces.emplace_back(text.substr(start, i - start));
    start = i + 1;
  }
  return pieces;
}

std::string TrimText(std::string_view text, std::string_view set) {
  auto trimmable = [&](unsigned char c) {
    return c < 32 || set.find(static_cast<char>(c)) != std::string_view::npos;
  };
  auto wide_space = [](std::string_view s, std::size_t at) {
    return at + 1 < s.size() && static_cast<unsigned char>(s[at]) == 0xA1 &&
           static_cast<unsigned char>(s[at + 1]) == 0xA1;
  };
  // Removing a wide space can expose plain blanks and the reverse, so both ends are tried until a
  // pass removes nothing.
  for (bool changed = true; changed;) {
    changed = false;
    while (!text.empty() && trimmable(static_cast<unsigned char>(text.front())))
      text.remove_prefix(1), changed = true;
    if (wide_space(text, 0)) text.remove_prefix(2), changed = true;
    while (!text.empty() && trimmable(static_cast<unsigned char>(text.back())))
      text.remove_suffix(1), changed = true;
    // The last whole character, stepping two-byte characters from the start.
    std::size_t last = 0;
    // Looking at the last two bytes alone could cut a character in half: in B0 A1 A1 the steps are
    // 0 and 2, so last is 2 rather than 1 and the text stays.
    for (std::size_t i = 0; i < text.size();) {
      last = i;
      const unsigned char c = static_cast<unsigned char>(text[i]);
      i += (c >= 0x80 && c <= 0xFE && i + 1 < text.size() && text[i + 1] != 0) ? 2 : 1;
    }
    if (text.size() >= 2 && last == text.size() - 2 && wide_space(text, last))
      text.remove_suffix(2), changed = true;
  }
  return std::string(text);
}

long LeadingLong(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

}  // namespace ZUV
