/*
 * Reads one named section of INI text, given as a file path or as the text itself, into a list of
 * key and value strings. The constructor picks the source and Parse fills the list once; the
 * getters then search it without regard to case and convert on demand. They return -1 for a
 * missing key and 0 for a present one, even if its value is empty.
 */
#include "front/ini_section.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/file_util.h"

namespace qel::front::sp {
namespace {

constexpr std::size_t kTextLine = 4095;  // longest line of INI text
constexpr std::size_t kFileLine = 999;   // longest line of an INI file
constexpr std::size_t kField = 999;      // longest key or value

std::string_view Trim(std::string_view s, bool (*drop)(unsigned char)) {
  while (!s.empty() && drop(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && drop(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
// Covers the carriage return, so lines of a file with CRLF endings come out clean although they
// are split at the newline only.
bool Blank(unsigned char c) { return c >= 0x01 && c <= 0x20; }
// A space is not dropped, so "[ aec ]" names a section with spaces around it and does not match
// "aec".
bool BracketOrControl(unsigned char c) { return c == ']' || c < 0x20; }
bool QuoteOrControl(unsigned char c) { return c == '"' || c < 0x20; }

// Comparing sizes first keeps a prefix from matching and bounds the read, as views need not end in
// a null character.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// strtol-style number with the base chosen by its prefix, truncated to 32 bits; 0 when not a number.
std::int64_t ParseInteger(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 0); }

}  // namespace

ini_section::ini_section(const char* source, const char* section, const char* /*data*/, int /*sections*/) {
  if (source == nullptr || section == nullptr) return;
  struct stat st {};
  // A path that does not exist falls through and is parsed as text; without a header line it
  // yields no entries.
  if (stat(source, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto bytes = qel::ReadFile(source, qel::kMaxConfigBytes);  // a larger file reads as empty
    if (bytes)
      Parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), true, section);
    return;
  }
  Parse(source, false, section);
}

void ini_section::Parse(std::string_view text, bool from_file, std::string_view section) {
  bool wanted = false;
  while (!text.empty()) {
    std::size_t end = from_file ? text.find('\n') : text.find_first_of("\r\n");
    if (end == std::string_view::npos) end = text.size();
    // Only the view is cut; the next statement skips to the real line end, so the excess is
    // discarded instead of becoming a new line.
    std::string_view line = text.substr(0, std::min(end, from_file ? kFileLine : kTextLine));
    text.remove_prefix(std::min(end + 1, text.size()));
    line = Trim(line, Blank);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // Decided anew at each header, so a section that appears twice contributes the entries of
      // both parts.
      wanted = EqualNoCase(Trim(line.substr(1), BracketOrControl), section);
      found_ = found_ || wanted;
      continue;
    }
    if (!wanted) continue;
    const std::size_t eq = line.find('=');
    attr_val_t entry;
    // Without '=' the whole line becomes a key with an empty value.
    entry.key = std::string(Trim(line.substr(0, std::min(eq, line.size())).substr(0, kField), Blank));
    if (eq != std::string_view::npos) {
      std::string_view value = Trim(line.substr(eq + 1).substr(0, kField), Blank);
      // The size test keeps a lone quote from counting as both ends of a pair.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      entry.value = std::string(value);
    }
    entries_.push_back(std::move(entry));
  }
}

// The first of several equal keys wins. The pointer refers into entries_.
const attr_val_t* ini_section::Find(std::string_view name) const {
  for (const auto& e : entries_)
    if (EqualNoCase(e.key, name)) return &e;
  return nullptr;
}

int ini_section::get_str_value(std::string_view name, std::string& out, const char* fallback) const {
  // Assigned before the search, so out holds the fallback even when -1 is returned.
  if (fallback != nullptr) out = fallback;
  const attr_val_t* e = Find(name);
  if (e == nullptr) return -1;
  if (!e->value.empty()) out = std::string(Trim(e->value, QuoteOrControl));
  return 0;
}

int ini_section::get_bool_value(std::string_view name, bool& out) const {
  const attr_val_t* e = Find(name);
  if (e == nullptr) return -1;
  if (e->value.empty()) return 0;
  if (EqualNoCase(e->value, "true")) {
    out = true;
  } else if (EqualNoCase(e->value, "false") || e->value == "0") {
    out = false;
  } else {
    // Other words parse as 0 and give false, "yes" included, while "2" gives true.
    out = ParseInteger(e->value) != 0;
  }
  return 0;
}

int ini_section::get_int_value(std::string_view name, std::int32_t& out) const {
  const attr_val_t* e = Find(name);
  if (e == nullptr) return -1;
  // Keeps the low 32 bits: "0xFFFFFFFF" becomes -1.
  if (!e->value.empty()) out = static_cast<std::int32_t>(static_cast<std::uint32_t>(ParseInteger(e->value)));
  return 0;
}

int ini_section::get_float_value(std::string_view name, float& out) const {
  const attr_val_t* e = Find(name);
  if (e == nullptr) return -1;
  if (!e->value.empty()) out = static_cast<float>(std::strtod(e->value.c_str(), nullptr));
  return 0;
}

}  // namespace qel::front::sp
