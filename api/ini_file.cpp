#include "api/ini_file.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/file_util.h"

namespace qel::api {
namespace {

std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// A section line is one of its own: "[" first and "]" last once blanks and tabs around it are cut.
// Brackets anywhere else (in a value, say) leave the line what its "=" makes it.
bool IsSectionLine(std::string_view code) {
  const auto first = code.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  const auto last = code.find_last_not_of(" \t");
  return code[first] == '[' && code[last] == ']' && last > first;
}

}  // namespace

std::string FilterSpace(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return text;
  const auto last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

bool CIniFile::Refuse(std::string problem) {
  lines_.clear();
  problem_ = std::move(problem);
  return false;
}

bool CIniFile::Append(std::string text) {
  if (text.size() > kMaxLine) {
    char problem[96];
    std::snprintf(problem, sizeof problem, "line %zu is longer than %zu characters", lines_.size() + 1,
                  kMaxLine);
    return Refuse(problem);
  }
  const std::string code = text.substr(0, text.find(';'));
  Kind kind = Kind::kOther;
  if (IsSectionLine(code)) {
    kind = Kind::kSection;
  } else if (const auto equals = code.find('='); equals != std::string::npos) {
    kind = Kind::kKey;
    if (FilterSpace(code.substr(0, equals)).size() > kMaxKeyName) {
      char problem[96];
      std::snprintf(problem, sizeof problem, "key on line %zu is longer than %zu characters",
                    lines_.size() + 1, kMaxKeyName);
      return Refuse(problem);
    }
  }
  lines_.push_back({kind, std::move(text)});
  return true;
}

bool CIniFile::OpenIniFile(const char* path_or_text) {
  lines_.clear();
  problem_.clear();
  if (path_or_text == nullptr) return Refuse("is missing");
  const FileBytes file = ReadRegularFile(path_or_text, kMaxConfigBytes);
  if (file.status == FileStatus::kCannotOpen) {
    if (!ParseConfigStr(path_or_text)) return false;
  } else if (file.status != FileStatus::kOk) {
    char problem[96];
    std::snprintf(problem, sizeof problem, "file %s (at most %zu bytes)", FileStatusText(file.status),
                  kMaxConfigBytes);
    return Refuse(problem);
  } else if (!ParseFile(file.bytes)) {
    return false;
  }
  for (const Line& line : lines_)
    if (line.kind == Kind::kSection) return true;
  return Refuse("holds no section");
}

// Lines end at "\n" (a last line may lack it), and a "\r" before it goes.
bool CIniFile::ParseFile(const std::vector<std::uint8_t>& bytes) {
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t begin = 0;
  while (begin < all.size()) {
    std::size_t end = all.find('\n', begin);
    if (end == std::string_view::npos) end = all.size();
    std::string line(all.substr(begin, end - begin));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!Append(std::move(line))) return false;
    begin = end + 1;
  }
  return true;
}

bool CIniFile::ParseConfigStr(const char* text) {
  problem_.clear();
  if (text == nullptr) return Refuse("is missing");
  if (::strnlen(text, kMaxConfigBytes + 1) > kMaxConfigBytes)
    return Refuse("text is longer than " + std::to_string(kMaxConfigBytes) + " bytes");
  const std::string all(text);
  if (all.find('\n') == std::string::npos) return Refuse("names no readable file and is no INI text");
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = all.find('\n', begin);
    std::string piece = all.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (!piece.empty() && (piece.back() == '\r' || piece.back() == '\n')) piece.pop_back();
    if (!Append(std::move(piece))) return false;
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return true;
}

long CIniFile::FindSection(const char* name) const {
  std::string wanted(1, '[');
  wanted.append(name).push_back(']');
  wanted = Upper(std::move(wanted));
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].kind == Kind::kSection && Upper(lines_[i].text) == wanted) return static_cast<long>(i);
  return -1;
}

bool CIniFile::FindKey(const char* section, const char* key, std::string& value) const {
  const long start = FindSection(section);
  if (start < 0) return false;
  const std::string wanted = Upper(key);
  for (std::size_t i = static_cast<std::size_t>(start) + 1; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.kind == Kind::kSection) break;
    if (line.kind != Kind::kKey) continue;
    const std::string code = line.text.substr(0, line.text.find(';'));
    const auto equals = code.find('=');
    if (Upper(FilterSpace(code.substr(0, equals))) != wanted) continue;
    value = FilterSpace(code.substr(equals + 1));
    if (value.find_first_not_of(' ') == std::string::npos) value.clear();  // "key = ; comment" is empty
    return true;
  }
  return false;
}

const char* CIniFile::ReadString(const char* section, const char* key, const char* fallback) {
  if (section == nullptr || key == nullptr || fallback == nullptr) return fallback;
  std::string value;
  if (!FindKey(section, key, value)) return fallback;
  value_ = std::move(value);
  return value_.c_str();
}

int CIniFile::ReadInt(const char* section, const char* key, int fallback) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", fallback);
  // strtoll saturates at its own range, which is wider than int's on every target.
  const long long value = std::strtoll(ReadString(section, key, text), nullptr, 10);
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

int CIniFile::ReadBool(const char* section, const char* key, unsigned fallback) {
  return std::strtol(ReadString(section, key, fallback != 0 ? "1" : "0"), nullptr, 10) != 0 ? 1 : 0;
}

double CIniFile::ReadDouble(const char* section, const char* key, double fallback) {
  std::string value;
  if (section == nullptr || key == nullptr || !FindKey(section, key, value)) return fallback;
  double result = fallback;
  if (std::sscanf(value.c_str(), "%lE", &result) != 1) return fallback;
  return result;
}

}  // namespace qel::api
