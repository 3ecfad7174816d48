// The front engine's INI reader: the entries of one section of an INI file or of INI text, in source order.
// Keys match ignoring case and the first match wins; a missing key or an empty value leaves the output as
// it was. Numbers take their base from their prefix (0x hexadecimal, a leading 0 octal, else decimal).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::front::sp {

struct attr_val_t {
  std::string key;
  std::string value;
};

class ini_section {
 public:
  // `source` is a path when it names an existing regular file, else INI text. A null source gives an
  // empty section. `data` and `sections` are kept for the caller's convenience and not otherwise used.
  ini_section(const char* source, const char* section, const char* data = nullptr, int sections = 1);

  // Each returns 0 when the key exists, -1 when it does not.
  int get_str_value(std::string_view name, std::string& out, const char* fallback = nullptr) const;
  int get_bool_value(std::string_view name, bool& out) const;
  int get_int_value(std::string_view name, std::int32_t& out) const;
  int get_float_value(std::string_view name, float& out) const;

  const std::vector<attr_val_t>& entries() const { return entries_; }
  // The source opened the section at least once (it may still hold no entries).
  bool found() const { return found_; }

 private:
  void Parse(std::string_view text, bool from_file, std::string_view section);
  const attr_val_t* Find(std::string_view name) const;

  std::vector<attr_val_t> entries_;
  bool found_ = false;
};

}  // namespace qel::front::sp
