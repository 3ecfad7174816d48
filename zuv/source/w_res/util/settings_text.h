// Reading section "res" of the wake-up configuration and the engine's value texts. (The engine's own INI
// reader serves the other sections; this one reads only the two sections of the resource side.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ZUV {

using IniPairs = std::vector<std::pair<std::string, std::string>>;

// The key and value texts of one section, in file order; nothing when the file cannot be opened.
std::optional<IniPairs> ReadIniSection(const std::string& path, const std::string& section);
// The value of the first pair with the key, or nothing.
const std::string* FindIniValue(const IniPairs& pairs, const std::string& key);

// A decimal integer with an optional sign and nothing else, within 32 bits.
std::optional<std::int32_t> ParseInt32(const std::string& text);
// "0", "1", "+0", "+1", "-0", "true", "TRUE", "false" or "FALSE".
std::optional<bool> ParseBool(const std::string& text);
// A whole-text decimal float.
std::optional<float> ParseFloat(const std::string& text);

}  // namespace ZUV
