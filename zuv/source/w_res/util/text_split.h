// Splitting and trimming of resource texts. Splits are bytewise: a delimiter byte always cuts, so a
// multi-byte character never swallows the delimiter that follows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ZUV {

// The non-empty pieces between delimiter bytes.
std::vector<std::string> SplitBytes(std::string_view text, std::string_view delimiters);
// Removes from both ends bytes below 32 and bytes in set, and a GBK full-width space (A1 A1) that stands
// as a whole character at either end.
std::string TrimText(std::string_view text, std::string_view set = " ");
// Base-10 integer after optional blanks and a sign, ending at the first other byte; 0 without digits.
long LeadingLong(const std::string& text);
inline std::int16_t LeadingShort(const std::string& text) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(LeadingLong(text)));
}

}  // namespace ZUV
