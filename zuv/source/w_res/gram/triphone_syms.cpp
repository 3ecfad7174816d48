#include "zuv/include/wfst/triphone_syms.h"

#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "zuv/include/res_loader/res_set.h"
#include "zuv/source/w_res/res_log.h"

namespace ZUV {

namespace {

struct Entry {
  std::string text, left, centre, right;  // a monophone has only its centre... and no left
  bool triphone = false;
};

// The table's lines as entries, up to a line that starts a section ("=" or "#"), and the phone names in
// the order first met. A line of one byte other than "-" is skipped, and so is a triphone line without
// both of its marks (logged).
void ParseEntries(std::span<const std::uint8_t> image, std::vector<Entry>& entries,
                  std::vector<std::string>& names) {
  const char* text = reinterpret_cast<const char*>(image.data());
  std::set<std::string> seen;
  auto name = [&](const std::string& n) {
    if (!n.empty() && seen.insert(n).second) names.push_back(n);
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < image.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    const std::string line(text + start, i - start);
    start = i + 1;
    if (line.empty() || (line.size() == 1 && line != "-")) continue;
    if (line.size() >= 2 && (line[0] == '=' || line[0] == '#')) break;
    if (line == "-") {
      entries.push_back({line, "", "", "", false});
      continue;
    }
    const std::size_t dash = line.find('-');
    if (dash == std::string::npos) {
      entries.push_back({line, "", line, "", false});
      name(line);
      continue;
    }
    const std::size_t plus = line.find('+', dash + 1);
    if (dash == 0 || plus == std::string::npos) {
      WRES_LOG_ERROR(nullptr) << "error parse triphone:" << line;
      continue;
    }
    Entry e{line, line.substr(0, dash), line.substr(dash + 1, plus - dash - 1), line.substr(plus + 1), true};
    name(e.left);
    name(e.centre);
    name(e.right);
    entries.push_back(std::move(e));
  }
}

}  // namespace

int TriphoneSyms::load_mem_res(std::span<const std::uint8_t> image) {
  std::vector<Entry> entries;
  std::vector<std::string> names;
  ParseEntries(image, entries, names);
  if (names.size() > kMaxPhones)
    return reslog::Fail("load_mem_res", WRES_ERROR_WFST_LOAD, " | more than ", kMaxPhones, " phones");
  phoneName = names;
  phoneIndex.clear();
  for (std::size_t k = 0; k < names.size(); ++k) phoneIndex[names[k]] = static_cast<int>(k);
  nPhone = static_cast<std::int32_t>(names.size());
  nEntry = static_cast<std::int32_t>(entries.size());
  silPhone = get_phone("sil");
  silTriphoneId = -1;
  entryOfTriphone.assign(entries.size(), -1);
  rows_.clear();
  auto id = [this](const std::string& n) { return n.empty() ? -1 : get_phone(n.c_str()); };
  std::int32_t running_base = 0, running_count = 0, last_pair = -1;
  for (std::size_t k = 1; k < entries.size(); ++k) {  // entry 0 is never entered
    const Entry& e = entries[k];
    const int l = e.triphone ? id(e.left) : -1, c = id(e.centre), r = e.triphone ? id(e.right) : -1;
    if (!e.triphone) {
      if (e.centre == "sil") silTriphoneId = static_cast<std::int32_t>(k);
      continue;
    }
    if (l < 0 || c < 0 || r < 0)
      return reslog::Fail(nullptr, WRES_ERROR_WFST_LOAD, "parser_triphone id err, phone1_id = ", l,
                          ", phone2_id = ", c, ", phone3_id = ", r);
    const std::int32_t pair = l * kMaxPhones + c;
    auto it = rows_.find(pair);
    if (it == rows_.end()) {
      Row row;
      row.right.fill(255);
      row.base = running_base + running_count;
      running_base = row.base;
      running_count = 0;
      it = rows_.emplace(pair, row).first;
    } else if (pair != last_pair) {
      // The pair's triphones are split over the table: their slots would collide with another pair's.
      return reslog::Fail("load_mem_res", WRES_ERROR_WFST_LOAD, " | the triphones of (", e.left, ", ",
                          e.centre, ") are not on consecutive lines");
    }
    last_pair = pair;
    if (it->second.right[static_cast<std::size_t>(r)] != 255)
      return reslog::Fail("load_mem_res", WRES_ERROR_WFST_LOAD, " | the triphone item (", e.text,
                          ")have been dectecd");
    it->second.right[static_cast<std::size_t>(r)] = static_cast<std::uint8_t>(running_count);
    entryOfTriphone[static_cast<std::size_t>(running_base) + static_cast<std::size_t>(running_count)] =
        static_cast<std::int32_t>(k);
    ++running_count;
    if (running_count > 255)
      return reslog::Fail("load_mem_res", WRES_ERROR_WFST_LOAD, " | too many right phones of one pair");
  }
  return 0;
}

int TriphoneSyms::get_triphoneID(int left, int centre, int right) const {
  if (centre >= 0 && centre == silPhone && left != silPhone && right != silPhone) return silTriphoneId;
  if (left < 0 || centre < 0 || right < 0 || left >= nPhone || centre >= nPhone || right >= nPhone) return -1;
  const auto it = rows_.find(left * kMaxPhones + centre);
  if (it == rows_.end()) return -1;
  const std::uint8_t b = it->second.right[static_cast<std::size_t>(right)];
  if (b == 255) return -1;
  return entryOfTriphone[b + static_cast<std::size_t>(it->second.base)];
}

int TriphoneSyms::get_phone(const char* text, std::size_t length) const {
  if (text == nullptr) return -1;
  const auto it = phoneIndex.find(std::string(text, length));
  return it == phoneIndex.end() ? -1 : it->second;
}

int TriphoneSyms::get_phone(const char* text) const { return text ? get_phone(text, std::strlen(text)) : -1; }

const char* TriphoneSyms::get_phone(int id) const {
  return id >= 0 && id < nPhone ? phoneName[static_cast<std::size_t>(id)].c_str() : nullptr;
}

}  // namespace ZUV
