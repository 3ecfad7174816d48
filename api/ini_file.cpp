#include "api/ini_file.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "api/log.h"

namespace qel::api {
namespace {

std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

std::string FilterSpace(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return text;
  const auto last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

bool CIniFile::Append(std::string text) {
  if (text.size() > kMaxLine) {
    QEL_LOG(kLogErr, "configuration line %zu is longer than %zu characters.", lines_.size() + 1, kMaxLine);
    return false;
  }
  const std::string code = text.substr(0, text.find(';'));
  Kind kind = Kind::kOther;
  if (code.find('[') != std::string::npos && code.find(']') != std::string::npos) {
    kind = Kind::kSection;
  } else if (const auto equals = code.find('='); equals != std::string::npos) {
    kind = Kind::kKey;
    if (FilterSpace(code.substr(0, equals)).size() > kMaxKeyName) {
      QEL_LOG(kLogErr, "configuration key on line %zu is longer than %zu characters.", lines_.size() + 1,
              kMaxKeyName);
      return false;
    }
  }
  lines_.push_back({kind, std::move(text)});
  return true;
}

bool CIniFile::OpenIniFile(const char* path_or_text) {
  lines_.clear();
  if (path_or_text == nullptr) return false;
  std::ifstream file(path_or_text, std::ios::binary);
  if (!file) return ParseConfigStr(path_or_text);
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!Append(std::move(line))) {
      lines_.clear();
      return false;
    }
  }
  return true;
}

bool CIniFile::ParseConfigStr(const char* text) {
  if (text == nullptr) return false;
  const std::string all(text);
  if (all.find('\n') == std::string::npos) return false;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = all.find('\n', begin);
    std::string piece = all.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (!piece.empty() && (piece.back() == '\r' || piece.back() == '\n')) piece.pop_back();
    if (!Append(std::move(piece))) {
      lines_.clear();
      return false;
    }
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
  return static_cast<int>(std::strtol(ReadString(section, key, text), nullptr, 10));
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
