/*
 * Unpacks a word table image into texts, tags, data offsets, fixed-size records and a data blob,
 * with optional extension arrays per word and an optional hash index. The loader unzips and
 * decodes the bytes, asks for the index and then parses the image. Parsing first bounds the
 * regions named in the header, then walks the words with running offsets, and moves its local
 * results into the members at the end, so a refused image changes none of them.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "common/byte_reader.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/include/wfst/word_syms.h"
#include "zuv/source/w_res/res_loader/loaders_wfst.h"
#include "zuv/source/w_res/res_log.h"
#include "zuv/source/w_res/util/packed.h"

namespace ZUV {
namespace {

constexpr std::size_t kHeaderSize = 64;

std::uint32_t Load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
}

// The region of `size` bytes at `offset`, or nothing when it does not lie inside the image.
std::optional<std::span<const std::uint8_t>> Region(std::span<const std::uint8_t> image, std::uint64_t offset,
                                                    std::uint64_t size) {
  // Comparing the size with what remains after the offset avoids a sum that could wrap.
  if (offset > image.size() || size > image.size() - offset) return std::nullopt;
  return image.subspan(offset, size);
}

}  // namespace

// The extension of a version 3 table: the list of extension names and, for each word, a count k, k array
// lengths and the k arrays of 32-bit values; false when a region lies outside the image.
bool WordSymsRes::read_extensions(std::span<const std::uint8_t> image, std::vector<Word>& words,
                                  std::vector<std::string>& names) {
  auto field = [&](std::size_t at) { return Load32(image.data() + at); };
  const auto W = static_cast<std::uint32_t>(words.size());
  // The counts hold one byte per word, so this region must cover all W words before the loop
  // indexes it.
  const auto counts = Region(image, field(36), W);
  const auto list = Region(image, field(40), field(60));
  if (!counts || !list || field(32) > image.size()) return false;
  // Names are separated by NUL. strnlen stops at the end of the list, so a last name without a NUL
  // is still taken whole.
  for (std::size_t at = 0; at < list->size();) {
    const std::size_t len = strnlen(reinterpret_cast<const char*>(list->data()) + at, list->size() - at);
    names.emplace_back(reinterpret_cast<const char*>(list->data()) + at, len);
    at += len + 1;
  }
  qel::ByteReader ext(image.subspan(field(32)));
  for (std::uint32_t i = 0; i < W; ++i) {
    // Read as signed, so a count byte above 127 comes out negative and is refused.
    const auto k = static_cast<std::int8_t>((*counts)[i]);
    if (k < 0) return false;
    // The first byte is kept but not compared with k; the k lengths follow it. For k = 2 and a
    // head of 2, 3, 1, the next 12 bytes form an array of three values and the 4 after them an
    // array of one. The reader runs on from word to word, so the order of reads matters.
    const auto head = ext.Bytes(std::size_t(k) + 1);
    if (head.size() != std::size_t(k) + 1) return false;
    words[i].ext_bytes.assign(head.begin(), head.end());
    for (int j = 1; j <= k; ++j) {
      const auto values = ext.Bytes(std::size_t{4} * head[j]);
      if (values.size() != std::size_t{4} * head[j]) return false;
      std::vector<std::int32_t> array(head[j]);
      for (std::size_t v = 0; v < array.size(); ++v)
        array[v] = static_cast<std::int32_t>(Load32(&values[4 * v]));
      words[i].ext_arrays.push_back(std::move(array));
    }
  }
  return true;
}

int WordSymsRes::loadMemRes(std::span<const std::uint8_t> image) {
  if (image.size() < kHeaderSize) return -1;
  auto field = [&](std::size_t at) { return Load32(image.data() + at); };
  // The version is a signed 16-bit value; only 3 leads to the extension being read.
  const int version = static_cast<std::int16_t>(image[4] | image[5] << 8);
  const std::uint32_t W = field(44), R = field(48);
  const auto text = Region(image, field(8), field(52));
  const auto lengths = Region(image, field(12), W);
  const auto records = Region(image, field(16), std::uint64_t{8} * R);
  const auto blob = Region(image, field(20), field(56));
  const auto tags = Region(image, field(24), W);
  const auto steps = Region(image, field(28), W);
  if (!text || !lengths || !records || !blob || !tags || !steps) return -1;
  // W is no larger than the image here, because regions of W bytes were found inside it, so a
  // false count cannot force a huge allocation.
  std::vector<Word> words(W);
  std::uint64_t text_at = 0, data_at = 0;
  for (std::uint32_t i = 0; i < W; ++i) {
    const auto length = static_cast<std::int8_t>((*lengths)[i]);
    // The text and its NUL must lie in the text block; the data may begin at the blob's end.
    if (length < 0 || text_at + length + 1 > text->size() || (*text)[text_at + length] != 0) return -1;
    if (data_at > blob->size()) return -1;
    // Offsets are running sums. Word lengths 2 and 3 put the texts at 0 and 3, counting each NUL,
    // and data steps 4 and 0 put the data at 0 and 4. A step of 0 makes the next word start at the
    // same data offset.
    words[i].text = text_at, words[i].data = data_at, words[i].tag = static_cast<std::int8_t>((*tags)[i]);
    text_at += std::uint64_t(length) + 1;
    const auto step = static_cast<std::int8_t>((*steps)[i]);
    if (step < 0) return -1;
    data_at += step;
  }
  std::vector<std::string> names;
  if (version == 3 && !read_extensions(image, words, names)) return -1;
  FBSpliterResParser index;
  if (build_index) {
    std::vector<std::uint64_t> hashes;
    for (const Word& w : words) {
      const char* word = reinterpret_cast<const char*>(text->data()) + w.text;
      // Empty words add no hash, so there may be fewer hashes than words.
      if (const std::size_t n = std::strlen(word); n > 0) {
        hashes.push_back(MurmurHash::MurmurHash64A(word, n));
        index.longest_key = std::max<std::uint64_t>(index.longest_key, n);
      }
    }
    if (!index.build_offset_count(hashes)) return -1;
  }
  index_ = std::move(index);
  version_ = version;
  // The words hold offsets and not pointers, so they remain valid for this copy after the image is
  // gone.
  texts_.assign(reinterpret_cast<const char*>(text->data()), text->size());
  records_.assign(records->begin(), records->end());
  blob_.assign(blob->begin(), blob->end());
  words_ = std::move(words);
  names_ = std::move(names);
  return 0;
}

int SubResLoader_WordSyms::load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET&,
                                    ResDeps, int flag) {
  const std::size_t skip = flag > 0 && static_cast<std::size_t>(flag) <= data.size() ? flag : 0;
  auto bytes = ZuvUnzip(data.subspan(skip));
  if (!bytes) return reslog::Fail("SubResLoader_WordSyms::load", WRES_ERROR_WFST_LOAD, " | unzip failed");
  for (std::uint8_t& b : *bytes) b = kSubstitution.decrypt[b];
  auto table = std::make_unique<WordSymsRes>();
  // Must be set before the parse, which reads it to decide whether to hash the words.
  table->build_index = true;
  if (table->loadMemRes(*bytes) != 0)
    return reslog::Fail("SubResLoader_WordSyms::load", WRES_ERROR_WFST_LOAD, " | word image sizes exceed it");
  res.set_built(std::move(table));
  return 0;
}

}  // namespace ZUV
