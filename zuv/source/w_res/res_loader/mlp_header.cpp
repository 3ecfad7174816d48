/*
 * Reads the header of a variable table and copies the variables' elements into a model block.
 * Parse checks the counts and gives each variable its byte range in the data after the header; the
 * lookups and counting methods then rely on those ranges without testing them again.
 * ModelBlockWriter takes a variable by name from the parser and appends it to the block, either
 * padded or packed. It remembers the first failure, so a builder can request all its tables and
 * ask once at the end whether they were written.
 */
#include "zuv/source/w_res/res_loader/mlp_header.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "common/byte_reader.h"
#include "zuv/source/w_res/res_log.h"
#include "zuv/source/w_res/util/text_split.h"

namespace ZUV {

// An unknown type has size 0. Parse then gives the variable no data, and the writer can't match it
// to an element type.
int ElementSize(const std::string& type_name) {
  static const std::pair<const char*, int> kTypes[] = {{"double", 8}, {"float", 4}, {"int", 4}, {"short", 2},
                                                       {"ushort", 2}, {"uchar", 1}, {"char", 1}};
  for (const auto& [name, size] : kTypes)
    if (type_name == name) return size;
  return 0;
}

std::optional<MlpResHeaderParserV3> MlpResHeaderParserV3::Parse(std::span<const std::uint8_t> block,
                                                                const MlpHeaderLayout& layout) {
  if (block.size() < layout.size) return std::nullopt;
  qel::ByteReader r(block.first(layout.size));
  MlpResHeaderParserV3 p;
  r.Seek(16);
  p.type_ = r.Text(32);
  const auto count = r.Get<std::int32_t>();
  // The header has a fixed number of slots, so the count is bounded before it sizes the list or
  // leads to any slot.
  if (!r.ok() || count < 0 || count > layout.slots) return std::nullopt;
  p.vars_.resize(count);
  auto field = [&](std::size_t base, std::size_t width, int i) {
    r.Seek(base + width * i);
    return r;
  };
  // The header keeps one array per property instead of one record per variable. The name of
  // variable 2, for example, lies at layout.names + 64 * 2.
  for (int i = 0; i < count; ++i) {
    Variable& v = p.vars_[i];
    v.run_length = field(layout.run_lengths, 4, i).Get<std::int32_t>();
    v.run_count = field(layout.run_counts, 4, i).Get<std::int32_t>();
    v.name = field(layout.names, 64, i).Text(64);
    v.type_name = field(layout.types, 8, i).Text(8);
    // An offset of 0 means that the layout has no such array; the parameters below follow the same
    // rule.
    if (layout.fix_a != 0) {
      v.fix_a = field(layout.fix_a, 4, i).Get<std::int32_t>();
      v.fix_b = field(layout.fix_b, 4, i).Get<std::int32_t>();
    }
    // Later steps convert these counts to unsigned types, where a negative one would become huge.
    if (v.run_length < 0 || v.run_count < 0) return std::nullopt;
  }
  if (layout.param_count != 0) {
    const auto params = field(layout.param_count, 4, 0).Get<std::int32_t>();
    if (params < 0 || params > 32) return std::nullopt;
    for (int j = 0; j < params; ++j)
      p.params_.emplace_back(field(layout.param_names, 16, j).Text(16),
                             field(layout.param_values, 16, j).Text(16));
  }
  if (!r.ok()) return std::nullopt;
  // This is a view, not a copy: the caller's block must outlive the parser and the spans taken
  // from it.
  p.data_ = block.subspan(layout.size);
  std::uint64_t offset = 0;
  for (Variable& v : p.vars_) {
    // The type comes from the first variable of that name, so duplicates share its element size.
    // find can't fail here, as v itself is in the list.
    v.element_size = ElementSize(p.find(v.name)->type_name);
    const std::uint64_t elements = std::uint64_t(v.run_length) * std::uint64_t(v.run_count);
    // The limit is divided, not the count multiplied, so a huge count can't overflow. offset never
    // passes the data size, which keeps the subtraction from wrapping. A float variable of 3 by 4
    // at offset 0 takes 48 bytes, and the next one starts at 48.
    if (v.element_size != 0 && elements > (p.data_.size() - offset) / v.element_size) return std::nullopt;
    v.offset = offset;
    offset += elements * v.element_size;
  }
  return p;
}

// The first of several equal names wins. The pointer leads into the parser's own list and is valid
// no longer than that.
const MlpResHeaderParserV3::Variable* MlpResHeaderParserV3::find(const std::string& name) const {
  for (const Variable& v : vars_)
    if (v.name == name) return &v;
  return nullptr;
}

// Parse has already checked this range, so v must be one of this parser's variables.
std::span<const std::uint8_t> MlpResHeaderParserV3::bytes_of(const Variable& v) const {
  return data_.subspan(v.offset, std::size_t(v.run_length) * std::size_t(v.run_count) * v.element_size);
}

// The star stands for exactly one digit: "bias*" counts "bias2", but neither "bias10" nor "biasA".
// A pattern without a star counts exact matches.
int MlpResHeaderParserV3::parse_nlayers(const std::string& pattern) const {
  const auto star = pattern.find('*');
  int n = 0;
  for (const Variable& v : vars_) {
    if (star == std::string::npos) {
      n += v.name == pattern;
      continue;
    }
    if (v.name.size() != pattern.size() || !std::isdigit(static_cast<unsigned char>(v.name[star]))) continue;
    bool same = true;
    for (std::size_t i = 0; i < pattern.size() && same; ++i) same = i == star || v.name[i] == pattern[i];
    n += same;
  }
  return n;
}

int MlpResHeaderParserV3::parse_var_layer_count(const std::string& prefix) const {
  if (prefix.size() > 15) return 0;
  std::set<long> seen;
  int n = 0;
  for (const Variable& v : vars_) {
    if (v.name.compare(0, prefix.size(), prefix) != 0) continue;
    const auto pieces = SplitBytes(v.name, "_");
    // Names of four or more pieces count once for each number in their second piece; shorter names
    // count one by one. "c_1_w_x", "c_1_b_x" and "c_w" together give 2.
    if (pieces.size() < 4 || seen.insert(LeadingLong(pieces[1])).second) ++n;
  }
  return n;
}

bool WildcardMatch(const std::string& pattern, const std::string& name) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  std::size_t p = 0, n = 0, star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first takes nothing, and the place is kept. If a later character fails, matching
      // resumes after the star with one more name character taken by it. For "a*c" and "abcbc" the
      // first "c" leaves "bc" over, so the star grows until the last "c" ends both. Only the
      // latest star needs to be kept.
      star = p++;
      resume = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Here the star isn't limited to one digit and case is ignored, so "bias*" also counts "bias10"
// and "BIAS2". Patterns over 15 characters count nothing.
int MlpResHeaderParserV3::parse_var_layer_count_regular(const std::string& pattern) const {
  if (pattern.size() > 15) return 0;
  int n = 0;
  for (const Variable& v : vars_) n += WildcardMatch(pattern, v.name);
  return n;
}

std::int64_t MlpResHeaderParserV3::get_none_vec_align_element_count() const {
  // A variable of unknown type may declare any counts (it holds no data): the sum stops at a bound that
  // no model reaches, so that the block sizes made from it neither overflow nor pass the allocator's limit.
  constexpr std::int64_t kBound = std::int64_t{1} << 40;
  std::int64_t total = 0;
  for (const Variable& v : vars_)
    total = std::min(total + Padded(v.run_length) * Padded(v.run_count), kBound);
  return total;
}

// An index past the last variable gives the end of the data. With variables of 48 and 20 bytes,
// index 1 gives 48, and 2 or more gives 68.
std::int64_t MlpResHeaderParserV3::get_var_offset(int index) const {
  if (index <= 0) return 0;
  return index < static_cast<int>(vars_.size())
             ? static_cast<std::int64_t>(vars_[index].offset)
             : static_cast<std::int64_t>(vars_.empty() ? 0
                                                       : vars_.back().offset + bytes_of(vars_.back()).size());
}

std::pair<std::int32_t, std::int32_t> MlpResHeaderParserV3::get_fixQ_char(const std::string& name) const {
  const Variable* v = find(name);
  return v ? std::pair{v->fix_a, v->fix_b} : std::pair{-1, -1};
}

const std::string* MlpResHeaderParserV3::get_param_value(const std::string& name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return &v;
  return nullptr;
}

// The order is run count, then run length. The -1 for a missing variable lets callers refuse it
// with the same test as an empty one.
std::pair<std::int32_t, std::int32_t> MlpResHeaderParserV3::register_noalign_dim(
    const std::string& name) const {
  const Variable* v = find(name);
  return v ? std::pair{v->run_count, v->run_length} : std::pair{-1, -1};
}

template <typename T>
T* ModelBlockWriter::Reserve(std::size_t elements) {
  // The position is rounded up to the type's alignment: 5 becomes 8 for a 4-byte type. This counts
  // from the block's start, so the block itself must be aligned.
  position_ = (position_ + alignof(T) - 1) / alignof(T) * alignof(T);
  // Rounding may carry the position past the capacity, and without std::min the subtraction would
  // wrap. A failure also makes every later Reserve fail.
  if (!ok_ || elements > (capacity_ - std::min(position_, capacity_)) / sizeof(T)) {
    ok_ = false;
    return nullptr;
  }
  T* out = reinterpret_cast<T*>(block_ + position_);
  // padded copies only the real elements, so this is what makes the gaps between them zero.
  std::memset(out, 0, elements * sizeof(T));
  position_ += elements * sizeof(T);
  return out;
}

template <typename T>
std::span<const T> ModelBlockWriter::padded(const MlpResHeaderParserV3& parser, const std::string& name) {
  const auto* v = parser.find(name);
  // Only the element width is compared, so "int" and "float" both fit a 4-byte request.
  if (v == nullptr || v->element_size != static_cast<int>(sizeof(T))) {
    ok_ = false;
    return {};
  }
  const std::size_t L = v->run_length, R = v->run_count, pl = Padded(L), pr = Padded(R);
  T* out = Reserve<T>(pl * pr);
  if (out == nullptr) return {};
  const auto bytes = parser.bytes_of(*v);
  // Runs of no elements may be declared by the billion; there is nothing to copy then.
  for (std::size_t r = 0; L > 0 && r < R; ++r)
    std::memcpy(out + r * pl, bytes.data() + r * L * sizeof(T), L * sizeof(T));
  // A single run or column reports its true element count, but a matrix reports the padded size,
  // so callers must step through it by the padded run length.
  return {out, L == 1 || R == 1 ? L * R : pl * pr};
}

template <typename T>
std::span<const T> ModelBlockWriter::packed(const MlpResHeaderParserV3& parser, const std::string& name) {
  const auto* v = parser.find(name);
  if (v == nullptr || v->element_size != static_cast<int>(sizeof(T))) {
    reslog::Fail("register_value_typed_noalign", 0, " | register_value_typed: can't find  ", name,
                 " in resource");
    ok_ = false;
    return {};
  }
  const auto bytes = parser.bytes_of(*v);
  T* out = Reserve<T>(bytes.size() / sizeof(T));
  if (out == nullptr) return {};
  std::memcpy(out, bytes.data(), bytes.size());
  return {out, bytes.size() / sizeof(T)};
}

// The templates are defined in this source file, so other files can link only to the types listed
// here. A new element type needs its own line for each form used.
template std::span<const float> ModelBlockWriter::padded(const MlpResHeaderParserV3&, const std::string&);
template std::span<const std::int32_t> ModelBlockWriter::padded(const MlpResHeaderParserV3&,
                                                                const std::string&);
template std::span<const std::int16_t> ModelBlockWriter::padded(const MlpResHeaderParserV3&,
                                                                const std::string&);
template std::span<const std::int8_t> ModelBlockWriter::padded(const MlpResHeaderParserV3&,
                                                               const std::string&);
template std::span<const float> ModelBlockWriter::packed(const MlpResHeaderParserV3&, const std::string&);
template std::span<const std::int32_t> ModelBlockWriter::packed(const MlpResHeaderParserV3&,
                                                                const std::string&);
template std::span<const std::int16_t> ModelBlockWriter::packed(const MlpResHeaderParserV3&,
                                                                const std::string&);
template std::span<const std::int8_t> ModelBlockWriter::packed(const MlpResHeaderParserV3&,
                                                               const std::string&);

}  // namespace ZUV
