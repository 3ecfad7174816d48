// The loaders of custom wake words: the grammar resource and the keyword content that is turned into
// keyword records through it.
#pragma once

#include <string>
#include <vector>

#include "zuv/include/res_loader/gram_res.h"
#include "zuv/source/w_res/res_loader/loaders.h"

namespace ZUV {

// "ZUV_GRAM": a compressed, digest-checked container of the eight grammar sub-blocks.
class ResLoader_ZuvGram : public ResLoader_NoParameters {
 public:
  using ResLoader_NoParameters::ResLoader_NoParameters;
  int load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set, ResDeps deps,
               int flag) override;
  // The grammar of a container image, or null (with the reason logged).
  static std::unique_ptr<GramMemResZuv> load_res(std::span<const std::uint8_t> image);
};

// "ZUV_CONTENT": a custom keyword text with optional settings; its records are built from the states
// that the grammar dependency gives for the text. An update adds the records of one more word.
class ResLoader_ZuvContent : public ResLoader_KeyWord {
 public:
  using ResLoader_KeyWord::ResLoader_KeyWord;
  int load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set, ResDeps deps,
               int flag) override;
  int update(Res& res, std::span<const std::uint8_t> data, ResDeps deps) override;

  // The net of old (may be null) with the records of text, or null; old is left untouched.
  std::unique_ptr<KeywordNet> load_res(const KeywordNet* old, const char* text, std::size_t length);

  // Text to state sequences; names gains one text a sequence, word_starts_ one list a sequence.
  int gene_state_seq(const char* text, std::size_t length, std::vector<std::vector<short>>& states,
                     std::vector<std::string>& names);
  int chinese_split(const std::string& text, std::string& out);
  int utf8_word_split(const std::string& text, std::string& out);
  int chinese2alpha(const std::string& text, int& count, std::vector<std::string>& alternatives);
  int alpha2state(std::vector<std::string>& alternatives, int& count, bool number,
                  std::vector<std::vector<short>>& states, std::vector<int>& counts);
  int gene_state(const std::string& text, int count, std::vector<std::vector<short>>& states, int& made);

  const GramMemResZuv* gram_ = nullptr;
  // For each state sequence made, the phone positions (word phones only) where its words start.
  std::vector<std::vector<int>> word_starts_;

 private:
  int check(Res& res, std::size_t length, ResDeps deps, const char* fn);
  using PhoneSeq = std::vector<std::uint8_t>;
  int allword_to_phone_seq(const std::string& text, int count, std::vector<PhoneSeq>& phones,
                           std::vector<std::vector<int>>& starts, int& made);
  int phone_seq_to_tri_phone(const std::vector<PhoneSeq>& phones, std::vector<std::vector<int>>& starts,
                             std::vector<std::vector<int>>& triphones);
  int tri_phone_to_state_id_seq(const std::vector<std::vector<int>>& triphones,
                                std::vector<std::vector<int>>& starts, int count,
                                std::vector<std::vector<short>>& states, int& made);
  bool utf8_ = false;
  int type_ = 0;
};

}  // namespace ZUV
