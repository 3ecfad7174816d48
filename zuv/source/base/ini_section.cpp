#include "zuv/include/util/ini_section.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "common/file_util.h"

namespace spZuv {
namespace {

bool IsLead(unsigned char b) { return b >= 0x80 && b <= 0xFE; }

// Strips one pair of matching quotes around a trimmed value.
void Unquote(std::string& v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  } else if (v.size() == 1 && (v.front() == '"' || v.front() == '\'')) {
    v.clear();
  }
}

}  // namespace

bool attr_val_t::operator==(const char* key) const {
  return key != nullptr && strcasecmp(attr.c_str(), key) == 0;
}

int ini_section::open(const char* path, const char* section) {
  if (path == nullptr || section == nullptr) return 0;
  // A FIFO or device is never waited on or read without end; a file beyond the bound counts as unreadable.
  const qel::FileBytes file = qel::ReadRegularFile(path, qel::kMaxConfigBytes);
  if (file.status != qel::FileStatus::kOk) return 0;
  std::string_view text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
  bool inside = false;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string line(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    trim_str(line, " ");
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      trim_str(line, "[]");
      inside = strcasecmp(line.c_str(), section) == 0;
      continue;
    }
    if (!inside) continue;
    attr_val_t e;
    const auto eq = line.find('=');
    e.attr = line.substr(0, eq);
    trim_str(e.attr, " ");
    if (eq != std::string::npos) {
      e.val = line.substr(eq + 1);
      trim_str(e.val, " ");
      Unquote(e.val);
    }
    entries_.push_back(std::move(e));
  }
  return 0;
}

bool config_file_readable(const char* path) {
  std::FILE* f = path != nullptr ? qel::OpenRegularFile(path) : nullptr;
  if (f != nullptr) std::fclose(f);
  return f != nullptr;
}

const attr_val_t* ini_section::find(const char* key) const {
  for (const auto& e : entries_)
    if (e == key) return &e;
  return nullptr;
}

int ini_section::get_int_value(const char* key, int& out) const {
  const attr_val_t* e = find(key);
  if (e == nullptr) return -1;
  if (!e->val.empty()) out = parse_int(e->val.c_str()).value_or(0);
  return 0;
}

int ini_section::get_bool_value(const char* key, bool& out) const {
  const attr_val_t* e = find(key);
  if (e == nullptr) return -1;
  if (!e->val.empty()) out = parse_bool(e->val.c_str()).value_or(false);
  return 0;
}

int trim_str(std::string& text, const char* set) {
  const std::size_t n = std::strlen(text.c_str());  // up to the first zero byte
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  auto trimmable_byte = [&](unsigned char b) {
    return b < 32 || (set != nullptr && b != 0 && std::strchr(set, b));
  };
  std::size_t start = 0, end = 0, i = 0;
  bool kept = false;
  while (i < n) {
    std::size_t width = 1;
    bool trimmable;
    if (IsLead(s[i]) && i + 1 < n) {
      width = 2;
      trimmable = s[i] == 0xA1 && s[i + 1] == 0xA1;
    } else {
      trimmable = trimmable_byte(s[i]);
    }
    if (!trimmable) {
      if (!kept) start = i;
      kept = true;
      end = i + width;
    }
    i += width;
  }
  text = kept ? text.substr(start, end - start) : std::string();
  return static_cast<int>(text.size());
}

std::optional<int> parse_int(const char* text) {
  if (text == nullptr || *text == 0) return std::nullopt;
  const char* p = text;
  if (*p == '+') ++p;  // from_chars takes "-" but not "+"
  if (*p == 0 || *p == '+' || (*p == '-' && text != p)) return std::nullopt;
  int v = 0;
  const char* end = p + std::strlen(p);
  auto [ptr, ec] = std::from_chars(p, end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

std::optional<short> parse_short(const char* text) {
  const auto v = parse_int(text);
  if (!v || *v < -32768 || *v > 32767) return std::nullopt;
  return static_cast<short>(*v);
}

std::optional<double> parse_double(const char* text) {
  if (text == nullptr || *text == 0) return std::nullopt;
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p == '+' || *p == '-' || *p == 0) return std::nullopt;
  const char* end = p + std::strlen(p);
  // from_chars takes "nan(...)" and "inf"/"infinity" in any case; only the all-lower and all-upper
  // spellings are accepted here.
  if (std::isalpha(static_cast<unsigned char>(*p))) {
    std::string word(p, std::strcspn(p, "("));
    static const char* const kWords[] = {"nan", "NAN", "inf", "INF", "infinity", "INFINITY"};
    bool ok = false;
    for (const char* w : kWords) ok = ok || word == w;
    if (!ok) return std::nullopt;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(p, end, v);
  if (ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) return std::nullopt;
  return negative ? -v : v;
}

std::optional<bool> parse_bool(const char* text) {
  if (text == nullptr) return std::nullopt;
  static const char* const kTrue[] = {"1", "+1", "true", "TRUE"};
  static const char* const kFalse[] = {"0", "+0", "-0", "false", "FALSE"};
  for (const char* t : kTrue)
    if (std::strcmp(text, t) == 0) return true;
  for (const char* f : kFalse)
    if (std::strcmp(text, f) == 0) return false;
  return std::nullopt;
}

template <>
int strtoT<int>(const char* text) {
  return parse_int(text).value_or(0);
}
template <>
short strtoT<short>(const char* text) {
  return parse_short(text).value_or(0);
}
template <>
double strtoT<double>(const char* text) {
  return parse_double(text).value_or(0.0);
}
template <>
float strtoT<float>(const char* text) {
  return static_cast<float>(parse_double(text).value_or(0.0));
}
template <>
bool strtoT<bool>(const char* text) {
  return parse_bool(text).value_or(false);
}

std::string itostr(int value, const char* format) {
  char buf[64];
  if (format == nullptr) {
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, ptr);
  }
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

int split_full_str(const std::string& text, std::vector<std::string>& out, const char* delimiters,
                   int limit) {
  const std::size_t n = limit < 0 ? text.size() : std::min<std::size_t>(text.size(), std::size_t(limit));
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::string piece;
  std::size_t i = 0;
  while (i < n) {
    if (IsLead(s[i]) && i + 1 < text.size() && s[i + 1] != 0) {
      piece.append(text, i, 2);  // a pair that begins at the last byte inside the limit stays whole
      i += 2;
      continue;
    }
    if (delimiters != nullptr && s[i] != 0 && std::strchr(delimiters, s[i])) {
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.push_back(text[i]);
    }
    ++i;
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return 0;
}

int split_full_strutf8(const std::string& text, std::vector<std::string>& out, const char* delimiters) {
  std::string piece;
  for (char c : text) {
    if (delimiters != nullptr && c != 0 && std::strchr(delimiters, c)) {
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return 0;
}

void quanjiao_to_banjiao(const std::string& in, std::string& out) {
  out.clear();
  const auto* s = reinterpret_cast<const unsigned char*>(in.c_str());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i], next = s[i + 1];  // s[n] is the terminating zero
    if (b >= 0xA3 && next == 0) break;  // a lone lead byte at the end: the pair is cut, nothing follows
    if (b == 0xA3) {
      out.push_back(static_cast<char>(next - 0x80));
      i += 2;
    } else if (b >= 0xA4) {
      out.push_back(static_cast<char>(b));
      out.push_back(static_cast<char>(next));
      i += 2;
    } else if (b == 0xA1 && next == 0xA1) {
      out.push_back(' ');
      i += 2;
    } else if (b == 0xA1 && next == 0xA4) {
      i += 2;
    } else {
      out.push_back(static_cast<char>(b));
      ++i;
    }
  }
}

std::string pathname_to_noextname(const char* path) {
  if (path == nullptr) return {};
  std::string p = path;
  if (p.rfind("\\\\", 0) == 0) p.erase(0, 2);
  std::string norm;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i] == '\\' ? '/' : p[i];
    // A separator after a copied separator goes, except after the very first: "//" at the start stays.
    if (c == '/' && norm.size() > 1 && norm.back() == '/') continue;
    norm.push_back(c);
  }
  struct stat st {};
  if (!norm.empty() && norm.back() != '/' && stat(norm.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) norm += '/';
  const auto slash = norm.rfind('/');
  if (slash == std::string::npos) return {};
  std::string base = norm.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string::npos) return {};
  return base.substr(0, dot);
}

}  // namespace spZuv

namespace sp {
char* cur_time(char* buffer, bool file_style, bool time_only, bool with_ms, long, unsigned long) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  const std::time_t t = tv.tv_sec;
  std::tm tm{};
  localtime_r(&t, &tm);
  const char* format = file_style ? "%Y-%m-%d_%H-%M-%S" : time_only ? "%H:%M:%S" : "%y/%m/%d-%H:%M:%S";
  std::size_t n = std::strftime(buffer, 128, format, &tm);
  if (!file_style && with_ms) std::snprintf(buffer + n, 128 - n, " %03d", int(tv.tv_usec / 1000 % 1000));
  return buffer;
}
}  // namespace sp
