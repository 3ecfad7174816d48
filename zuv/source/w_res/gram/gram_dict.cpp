// The key index, the segmenter and the text sub-resources of a grammar.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "common/diag.h"
#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/include/res_loader/gram_res.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/include/res_loader/res_set.h"
#include "zuv/include/util/ini_section.h"
#include "zuv/source/w_res/res_log.h"

namespace ZUV {

namespace {

constexpr std::size_t kMaxKeys = 0xffffff;
constexpr std::size_t kMaxBucket = 0xff;
constexpr std::size_t kWindow = 64;
constexpr std::size_t kHalf = FBSpliter::kWorkSize / 2;
constexpr std::size_t kMaxKey = 63;

bool Cont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The non-empty lines of a block, cut at "\n" and "\r"; text after the last line end is not a line.
template <typename F>
void ForLines(const std::uint8_t* data, std::size_t length, F f) {
  const char* text = reinterpret_cast<const char*>(data);
  std::size_t start = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    if (i > start) f(std::string_view(text + start, i - start));
    start = i + 1;
  }
}

}  // namespace

bool FBSpliterResParser::build_offset_count(std::span<const std::uint64_t> hashes) {
  hashes_.clear();
  buckets_.clear();
  bucket_count_ = 0;
  if (hashes.size() > kMaxKeys) return false;
  const std::uint64_t b = 4 * static_cast<std::uint64_t>(hashes.size());
  std::vector<std::uint32_t> count(b, 0), first(b, 0);
  for (const std::uint64_t h : hashes)
    if (++count[h % b] > kMaxBucket) return false;
  std::uint32_t total = 0;
  for (std::uint64_t i = 0; i < b; ++i) first[i] = total, total += count[i], count[i] = 0;
  hashes_.resize(hashes.size());
  buckets_.resize(b);
  for (const std::uint64_t h : hashes) {
    const std::uint64_t k = h % b;
    hashes_[first[k] + count[k]++] = h;
  }
  for (std::uint64_t i = 0; i < b; ++i) buckets_[i] = first[i] | count[i] << 24;
  bucket_count_ = b;
  return true;
}

int FBSpliterResParser::get_word_index(const char* text, std::size_t length) const {
  if (bucket_count_ == 0) return -1;
  const std::uint64_t h = MurmurHash::MurmurHash64A(text, length, 0);
  const std::uint32_t word = buckets_[h % bucket_count_];
  const std::uint32_t first = word & 0xffffff, n = word >> 24;
  for (std::uint32_t i = first; i < first + n; ++i)
    if (hashes_[i] == h) return static_cast<int>(i);
  return -1;
}

std::size_t FBSpliter::unit_length(const unsigned char* p) const {
  const unsigned char c = p[0];
  if (c == 0) return 0;
  const unsigned char d = p[1];
  auto clip = [p](std::size_t n) {  // never past the terminator
    for (std::size_t i = 1; i < n; ++i)
      if (p[i] == 0) return std::size_t{1};
    return n;
  };
  if (utf8) {
    if (c >= 0xC0 && c <= 0xDF && Cont(d)) return 2;
    if (c >= 0xE0 && c <= 0xEF && Cont(d) && Cont(p[2])) return 3;
    if (c >= 0xF0 && c <= 0xF7 && Cont(d) && Cont(p[2]) && Cont(p[3])) return 4;
  }
  if (c == '\n' && d == '\r') return 2;
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-') return 1;
  if (c == 0xA3 && ((d >= 0xB0 && d <= 0xB9) || ((d & ~0x20) >= 0xC1 && (d & ~0x20) <= 0xDA)))
    return utf8 ? 1 : clip(2);  // a full-width digit or letter of GBK text is one pair
  if (((c >= 0x80 && c <= 0xA0) || (c >= 0xB0 && c <= 0xF7)) && d >= 0x40 && d <= 0xFE && d != 0x7F) return 2;
  if (((c >= 0xAA && c <= 0xAF) || (c >= 0xF8 && c <= 0xFE)) && d >= 0x40 && d <= 0xA0 && d != 0x7F) return 2;
  return clip(2);
}

namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;  // ranges of units

// A text cut into units (bounds[u] is the first byte of unit u), matched against the key index with
// keys of at most `limit` bytes.
struct UnitText {
  const char* text;
  std::vector<std::size_t> bounds;
  std::size_t limit;
  const FBSpliterResParser& index;

  std::size_t units() const { return bounds.size() - 1; }
  std::size_t bytes(std::size_t u, std::size_t e) const { return bounds[e] - bounds[u]; }
  bool is_key(std::size_t u, std::size_t e) const {
    return index.get_word_index(text + bounds[u], bytes(u, e)) >= 0;
  }
};

// Forward matching: the longest key (or one unit) from the cursor, each span also written into the
// kHalf bytes of cut with "/" between; false when the separators no longer fit.
bool ForwardSpans(const UnitText& t, char* cut, std::size_t& length, Spans& spans) {
  length = 0;
  for (std::size_t u = 0; u < t.units();) {
    std::size_t e = u + 1;
    while (e < t.units() && t.bytes(u, e) < t.limit) ++e;
    while (e - u > 1 && !t.is_key(u, e)) --e;
    const std::size_t len = t.bytes(u, e);
    if (length + len + 2 >= kHalf) return false;
    if (t.bounds[u] + len + 2 >= kHalf) {
      QEL_DIAG("ForMaxSplit| error not  enough buf ");
    } else {
      if (length != 0) cut[length++] = '/';
      std::memcpy(cut + length, t.text + t.bounds[u], len);
      length += len;
    }
    spans.emplace_back(u, e);
    u = e;
  }
  cut[length] = 0;
  return true;
}

// Backward matching: the longest key (or one unit) that ends at the cursor, written as the forward cut
// is; the spans in text order.
bool BackwardSpans(const UnitText& t, char* cut, Spans& spans) {
  std::size_t length = 0;
  for (std::size_t e = t.units(); e > 0;) {
    std::size_t u = e - 1;
    while (u > 0 && t.bytes(u - 1, e) <= t.limit) --u;
    while (e - u > 1 && !t.is_key(u, e)) ++u;
    const std::size_t len = t.bytes(u, e);
    if (length + len + 2 >= kHalf) return false;
    if (t.bounds[e] + 2 >= kHalf) {
      QEL_DIAG("BacMaxSplit| error not  enough buf ");
    } else {
      if (length != 0) cut[length++] = '/';
      std::memcpy(cut + length, t.text + t.bounds[u], len);
      length += len;
    }
    spans.emplace_back(u, e);
    e = u;
  }
  cut[length] = 0;
  std::reverse(spans.begin(), spans.end());
  return true;
}

// Merges the two cuts stretch by stretch (a stretch ends where both cut at the same unit), keeping the
// better scoring side (the backward one on a tie), into out with "/" between words; false when the
// words do not fit.
bool MergeSpans(const UnitText& t, const Spans& fwd, const Spans& bwd, char* out, std::size_t out_size) {
  const float floor_term = -9.21034049987793f;
  auto score = [&](std::size_t a, std::size_t b, const Spans& side) {
    float sum = 0;
    for (std::size_t i = a; i < b; ++i) {
      const float bytes = static_cast<float>(t.bytes(side[i].first, side[i].second));
      sum = static_cast<float>(static_cast<double>(sum) +
                               (0.5 * static_cast<double>(std::log(bytes + 1.0f)) + double{floor_term}));
    }
    return sum;
  };
  std::size_t written = 0, fi = 0, bi = 0;
  auto emit = [&](std::size_t a, std::size_t b, const Spans& side) {
    for (std::size_t i = a; i < b; ++i) {
      const std::size_t len = t.bytes(side[i].first, side[i].second);
      if (written + len + (written != 0) + 1 > out_size) return false;
      if (written != 0) out[written++] = '/';
      std::memcpy(out + written, t.text + t.bounds[side[i].first], len);
      written += len;
    }
    return true;
  };
  while (fi < fwd.size()) {
    const std::size_t f0 = fi, b0 = bi;
    std::size_t fend = fwd[fi++].second, bend = bi < bwd.size() ? bwd[bi].second : 0;
    if (bi >= bwd.size()) return false;
    ++bi;
    while (fend != bend) {
      if (fend > bend) {
        if (bi >= bwd.size()) return false;
        bend = bwd[bi++].second;
      } else {
        if (fi >= fwd.size()) return false;
        fend = fwd[fi++].second;
      }
    }
    const bool forward = score(f0, fi, fwd) > score(b0, bi, bwd);
    if (!(forward ? emit(f0, fi, fwd) : emit(b0, bi, bwd))) return false;
  }
  out[written] = 0;
  return true;
}

}  // namespace

bool FBSpliter::BuildSpliter(const char* text, char* out, std::size_t out_size) const {
  if (out_size == 0 || index == nullptr || work == nullptr) return false;
  out[0] = 0;
  std::size_t limit = index->longest_key;
  if (limit > kWindow) {
    QEL_DIAG("get_max_sent_str |error nSegmentLimitBytes:%d buf len :%d", static_cast<int>(limit),
             static_cast<int>(kWindow));
    limit = kWindow;
  }
  UnitText t{text, {0}, limit, *index};
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const std::size_t n = std::strlen(text);
  for (std::size_t at = 0; at < n;) {
    at += unit_length(s + at);
    t.bounds.push_back(at);
  }
  Spans fwd, bwd;
  std::size_t forward_length = 0;
  if (!ForwardSpans(t, work, forward_length, fwd)) return false;
  if (forward_length >= kHalf || forward_length >= out_size) return false;
  if (!BackwardSpans(t, work + kHalf, bwd)) return false;
  return MergeSpans(t, fwd, bwd, out, out_size);
}

int GramListLoader::load_mem_res(const std::uint8_t* data, std::size_t length) {
  PerfLogRpt trace("load_mem_res");
  std::vector<std::string_view> lines;
  std::size_t total = 0;
  ForLines(data, length, [&](std::string_view line) {
    lines.push_back(line);
    total += line.size();
  });
  index.clear();
  store.clear();
  store.reserve(total);  // never grows below: the views stay valid
  count = static_cast<std::int32_t>(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto it = index.find(lines[i]);
    if (it != index.end()) {
      it->second.push_back(static_cast<std::int32_t>(i));
      continue;
    }
    const std::size_t at = store.size();
    store.append(lines[i]);
    index.emplace(std::string_view(store.data() + at, lines[i].size()),
                  std::vector<std::int32_t>{static_cast<std::int32_t>(i)});
  }
  return 0;
}

const std::vector<std::int32_t>* GramListLoader::find(std::string_view text) const {
  const auto it = index.find(text);
  return it == index.end() ? nullptr : &it->second;
}

int GramDictLoader::load_mem_res(const std::uint8_t* data, std::size_t length) {
  PerfLogRpt trace("load_mem_res");
  const char* text = reinterpret_cast<const char*>(data);
  std::vector<std::uint64_t> hashes;
  hashes.reserve(32768);
  std::uint64_t longest = 0;
  for (std::size_t start = 0; start < length;) {
    std::size_t end = start;
    while (end < length && text[end] != '\n' && text[end] != 0) ++end;
    if (end > start && text[start] != ' ' && text[start] != '\t') {
      std::size_t k = start;
      while (k < end && text[k] != ' ' && text[k] != '\t') ++k;
      if (k - start <= kMaxKey) {
        hashes.push_back(MurmurHash::MurmurHash64A(text + start, k - start, 0));
        longest = std::max<std::uint64_t>(longest, k - start);
      }
    }
    start = end + 1;
  }
  if (!parser.build_offset_count(hashes))
    return reslog::Fail("load_mem_res", WRES_ERROR_BAD_DATA, " | too many keys in one bucket");
  parser.longest_key = longest;
  std::vector<std::string_view> lines;
  ForLines(data, length, [&](std::string_view line) { lines.push_back(line); });
  slot_count.assign(parser.key_count(), 0);
  std::vector<int> slot_of(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int slot = parser.get_word_index(lines[i].data(), lines[i].size());
    if (slot < 0)
      return reslog::Fail(nullptr, WRES_ERROR_BAD_DATA, "WARN: ", std::string(lines[i]), " is NOT find.");
    if (slot_count[slot] == 0xff)
      return reslog::Fail("load_mem_res", WRES_ERROR_BAD_DATA, " | more than 255 lines of ",
                          std::string(lines[i]));
    ++slot_count[slot];
    slot_of[i] = slot;
  }
  slot_start.assign(slot_count.size(), 0);
  std::uint32_t total = 0;
  for (std::size_t k = 0; k < slot_count.size(); ++k) slot_start[k] = total, total += slot_count[k];
  entries.assign(total, 0);
  std::vector<std::uint8_t> filled(slot_count.size(), 0);
  for (std::size_t i = 0; i < lines.size(); ++i) entries[slot_start[slot_of[i]] + filled[slot_of[i]]++] = i;
  entry_num = static_cast<std::uint32_t>(lines.size());
  return 0;
}

std::span<const std::uint64_t> GramDictLoader::lookup(std::string_view text) const {
  const int slot = parser.get_word_index(text.data(), text.size());
  if (slot < 0) return {};
  return {entries.data() + slot_start[slot], slot_count[slot]};
}

template <typename T>
int GramMappingLoader<T>::load_mem_res(const std::uint8_t* data, std::size_t length) {
  PerfLogRpt trace("load_mem_res");
  if (length < 16)
    return reslog::Fail("load_mem_res", WRES_ERROR_BAD_DATA, " | mapping block shorter than 16");
  width = data[0];
  lengths.clear();
  starts.clear();
  elements.clear();
  auto element = [data](std::size_t at) {
    T v;
    std::memcpy(&v, data + at, sizeof(T));
    return v;
  };
  if (width > 0) {
    rows = static_cast<std::uint32_t>((length - 16) / (width * sizeof(T)));
    elements.resize(std::size_t{rows} * width);
    for (std::size_t i = 0; i < elements.size(); ++i) elements[i] = element(16 + i * sizeof(T));
    return 0;
  }
  for (std::size_t at = 16; at < length;) {
    const std::size_t n = data[at++];
    if (n * sizeof(T) > length - at)
      return reslog::Fail("load_mem_res", WRES_ERROR_BAD_DATA, " | mapping row runs past its block");
    lengths.push_back(static_cast<std::uint8_t>(n));
    starts.push_back(static_cast<std::uint32_t>(elements.size()));
    for (std::size_t i = 0; i < n; ++i) elements.push_back(element(at + i * sizeof(T)));
    at += n * sizeof(T);
  }
  rows = static_cast<std::uint32_t>(lengths.size());
  return 0;
}

template <typename T>
std::span<const T> GramMappingLoader<T>::row(std::size_t r) const {
  if (r >= rows) return {};
  if (width > 0) return {elements.data() + r * width, width};
  return {elements.data() + starts[r], lengths[r]};
}

template class GramMappingLoader<std::uint8_t>;
template class GramMappingLoader<std::int16_t>;

int GramAlphaLoader::load_mem_res(const std::uint8_t* data, std::size_t length) {
  PerfLogRpt trace("load_mem_res");
  const int type = CFG_RES::get_inst().get_int(CFG_RES::kLanguageType);
  const std::string text(reinterpret_cast<const char*>(data), length);
  lines.clear();
  if (type == 3 || type == 5)
    spZuv::split_full_strutf8(text, lines, "\n\r");
  else
    spZuv::split_full_str(text, lines, "\n\r");
  return 0;
}

int GramG2pLoader::load_mem_res(const std::uint8_t* data, std::size_t length) {
  PerfLogRpt trace("load_mem_res");
  std::uint64_t n = 0;
  if (length >= 128) std::memcpy(&n, data + 96, sizeof(n));
  if (length < 128 || n > length - 128 ||
      STDMD5::Md5Hex({data + 128, static_cast<std::size_t>(n)}) !=
          std::string(reinterpret_cast<const char*>(data) + 62, 32))
    return reslog::Fail(nullptr, WRES_ERROR_BAD_DATA, "err, load g2p model_data failed,md5 err");
  if (const int r = model.load_model(data + 128, static_cast<std::size_t>(n)); r != 0)
    return reslog::Fail(nullptr, r, "err,load g2p model failed");
  return 0;
}

}  // namespace ZUV
