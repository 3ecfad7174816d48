/*
 * Turns a triphone resource into a lookup table from a left, centre and right phone to a triphone
 * id. The loader skips an optional prefix, then either passes text to one table type or unzips and
 * byte-decodes a binary image for the other. The binary image fills a packed table and a list of
 * phone names, whose positions are the phone ids. A lookup goes in two stages: the left and centre
 * phones select a run of entries, and a binary search in that run finds the right phone.
 */
#include <cstring>
#include <memory>

#include "zuv/include/wfst/triphone_syms.h"
#include "zuv/source/w_res/res_loader/loaders_wfst.h"
#include "zuv/source/w_res/res_log.h"
#include "zuv/source/w_res/util/packed.h"

namespace ZUV {
namespace {

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// A packed block begins with its own length; text never does, since it holds no NUL byte.
bool IsPacked(std::span<const std::uint8_t> data) {
  return data.size() >= 4 &&
         (data[0] | data[1] << 8 | data[2] << 16 | std::uint32_t{data[3]} << 24) == data.size();
}

}  // namespace

int TriphsymsChineseRes::load_mem_res(std::span<const std::uint8_t> image) {
  if (image.size() < 256) return -1;
  // The image is a 128-byte head, l bytes of table, a second 128-byte head and n bytes of names.
  // With l = 8 the table fills bytes 128 to 135, the second head starts at 136 and the names at
  // 264.
  const std::uint64_t l = Load64(image.data() + 96);
  // The subtraction cannot wrap because the size is at least 256 here, whereas adding to a huge l
  // could.
  if (l % 4 != 0 || l > image.size() - 256) return -1;
  const std::int32_t n = static_cast<std::int32_t>(Load64(image.data() + 128 + l + 96));
  if (n < 0 || static_cast<std::uint64_t>(n) > image.size() - 256 - l) return -1;
  std::vector<std::uint32_t> table(l / 4);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::uint8_t* p = image.data() + 128 + 4 * i;
    table[i] = static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3])
                                                                               << 24;
  }
  std::vector<std::string> names;
  const char* text = reinterpret_cast<const char*>(image.data() + 256 + l);
  for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
    const std::size_t len = strnlen(text + at, n - at);
    names.emplace_back(text + at, len);
    at += len + 1;
  }
  // The members change only after the checks above, so a refused image leaves the earlier table
  // and names in place.
  table_ = std::move(table);
  names_ = std::move(names);
  ids_.clear();
  // If a name occurs twice, the later position wins in the lookup by text.
  for (std::size_t i = 0; i < names_.size(); ++i) ids_[names_[i]] = static_cast<int>(i);
  const int sil = get_phone("sil");
  sil_phone_ = sil < 0 ? 0 : sil;
  // This lookup reads the table and names, so it has to come after they are set; it gives -1 when
  // no such entry exists.
  sil_triphone_ = get_triphoneID(sil_phone_, sil_phone_, sil_phone_);
  return 0;
}

int TriphsymsChineseRes::binary_find_triphone_id(int first, int count, int right) const {
  int lo = first;
  int hi = first + count - 1;
  if (first < 0 || count < 0 || static_cast<std::size_t>(first) + count > table_.size()) return -1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const std::uint32_t e = table_[static_cast<std::size_t>(mid)];
    // The low ten bits are a signed phone id from -512 to 511 and the upper 22 bits the triphone
    // id. For e = 5123, which is 5 * 1024 + 3, the entry matches right = 3 and yields 5. The run
    // must ascend by the signed low field for the search to work.
    const int id = static_cast<std::int32_t>(e << 22) >> 22;
    if (id == right) return static_cast<std::int32_t>(e) >> 10;
    if (id < right) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return -1;
}

int TriphsymsChineseRes::get_triphoneID(int left, int centre, int right) const {
  const int p = phone_count();
  if (left < 0 || left >= p || centre < 0 || centre >= p || right < 0 || right >= p) return -1;
  // The table opens with one index word per pair, in rows by left phone. With 3 phones, left 2 and
  // centre 1 give 1 + 2 * 3 = 7.
  const std::size_t at = static_cast<std::size_t>(centre) + static_cast<std::size_t>(left) * p;
  if (at >= table_.size()) return -1;
  const std::uint32_t index = table_[at];
  // The low 23 bits give the first entry of the run and the upper nine its length, at most 511. An
  // index of 0x01000010 means two entries starting at position 16.
  return binary_find_triphone_id(static_cast<int>(index & 0x7fffff), static_cast<int>(index >> 23), right);
}

int TriphsymsChineseRes::get_phone(const char* text, std::size_t length) const {
  if (!text) return -1;
  const auto it = ids_.find(std::string(text, length));
  return it == ids_.end() ? -1 : it->second;
}

int TriphsymsChineseRes::get_phone(const char* text) const {
  return text ? get_phone(text, std::strlen(text)) : -1;
}

const char* TriphsymsChineseRes::get_phone(int id) const {
  return id >= 0 && id < phone_count() ? names_[static_cast<std::size_t>(id)].c_str() : nullptr;
}

int ResLoader_Triphone::load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET&, ResDeps,
                                 int flag) {
  // A flag that is zero, negative or larger than the data skips nothing.
  const std::size_t skip = flag > 0 && static_cast<std::size_t>(flag) <= data.size() ? flag : 0;
  data = data.subspan(skip);
  if (!IsPacked(data)) {  // the table in text form, one entry a line
    auto table = std::make_unique<TriphoneSyms>();
    if (const int ret = table->load_mem_res(data); ret != 0) return ret;
    res.set_built(std::move(table));
    return 0;
  }
  auto bytes = ZuvUnzip(data);
  if (!bytes) return reslog::Fail("ResLoader_Triphone::load", WRES_ERROR_WFST_LOAD, "unzip failed");
  for (std::uint8_t& b : *bytes) b = kSubstitution.decrypt[b];
  auto table = std::make_unique<TriphsymsChineseRes>();
  if (table->load_mem_res(*bytes) != 0)
    return reslog::Fail("ResLoader_Triphone::load", WRES_ERROR_WFST_LOAD, "triphone image sizes exceed it");
  res.set_built(std::move(table));
  return 0;
}

}  // namespace ZUV
