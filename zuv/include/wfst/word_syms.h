// The word table: the words' texts, their 8-byte records and per-word data, and (version 3) per-word
// arrays of 32-bit values with a list of names. Words are numbered from 0 in table order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zuv/include/res_loader/gram_res.h"
#include "zuv/include/res_loader/res_object.h"

namespace ZUV {

class WordSymsRes final : public ResObject {
 public:
  // 0, or -1 when a region or a word's data lies outside the image or the words cannot be indexed;
  // nothing is kept then.
  int loadMemRes(std::span<const std::uint8_t> image);

  int word_count() const { return static_cast<int>(words_.size()); }
  int version() const { return version_; }
  const char* word(int i) const { return texts_.data() + words_[std::size_t(i)].text; }
  std::int8_t tag(int i) const { return words_[std::size_t(i)].tag; }
  // The word's data in the blob: it runs to the next word's data (or the blob's end).
  const std::uint8_t* data(int i) const { return blob_.data() + words_[std::size_t(i)].data; }
  std::span<const std::uint8_t> records() const { return records_; }
  const std::vector<std::string>& names() const { return names_; }
  // Version 3: the word's first byte and array lengths (k + 1 bytes), and its k arrays.
  std::span<const std::uint8_t> extended_bytes(int i) const { return words_[std::size_t(i)].ext_bytes; }
  const std::vector<std::vector<std::int32_t>>& extended_arrays(int i) const {
    return words_[std::size_t(i)].ext_arrays;
  }

  // Set before loading: build the word index over the non-empty words.
  bool build_index = false;
  // The index slot of a word text (slots follow the non-empty words in order), or -1.
  int get_word_index(const char* text, std::size_t length) const {
    return index_.get_word_index(text, length);
  }
  const FBSpliterResParser& index() const { return index_; }

 private:
  struct Word {
    std::size_t text = 0, data = 0;
    std::int8_t tag = 0;
    std::vector<std::uint8_t> ext_bytes;
    std::vector<std::vector<std::int32_t>> ext_arrays;
  };
  static bool read_extensions(std::span<const std::uint8_t> image, std::vector<Word>& words,
                              std::vector<std::string>& names);
  FBSpliterResParser index_;
  int version_ = 0;
  std::string texts_;
  std::vector<std::uint8_t> records_, blob_;
  std::vector<Word> words_;
  std::vector<std::string> names_;
};

}  // namespace ZUV
