// Text to state sequences: normalise, cut into dictionary words, spell them, read numbers aloud, map the
// syllables (or, for letter words, the grapheme-to-phoneme model's output) to phones, put silence round
// them, form triphones and map them to states.
#include <algorithm>
#include <cstring>
#include <limits>

#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/include/util/ini_section.h"
#include "zuv/source/w_res/res_loader/loaders_gram.h"
#include "zuv/source/w_res/res_log.h"

namespace ZUV {

namespace {

constexpr int kMaxAlternatives = 8;
constexpr int kMaxCombinations = 2048;
constexpr std::size_t kMaxStates = 256;
constexpr const char* kShuZiHanZi[14] = {"ling2", "yi1", "er4",  "san1", "si4",  "wu3",   "liu4",
                                         "qi1",   "ba1", "jiu3", "shi2", "bai3", "qian1", "wan4"};

bool Digit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t SaturatingProduct(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
  return b != 0 && a > kMax / b ? kMax : std::min(a * b, kMax);
}

std::vector<std::string> Split(const std::string& text, const char* delimiters, bool utf8) {
  std::vector<std::string> out;
  if (utf8)
    spZuv::split_full_strutf8(text, out, delimiters);
  else
    spZuv::split_full_str(text, out, delimiters);
  return out;
}

// The digits of the text one by one.
std::string DigitReading(const std::string& token) {
  std::string out;
  for (char c : token) {
    if (!Digit(c)) {
      out.push_back(c);
      continue;
    }
    out += std::string(" ") + kShuZiHanZi[c - '0'] + " ";
  }
  return out;
}

// Runs of 2 to 5 digits as numbers with their places; other runs digit by digit.
std::string ValueReading(const std::string& token) {
  std::string out;
  for (std::size_t i = 0; i < token.size();) {
    if (!Digit(token[i])) {
      out.push_back(token[i++]);
      continue;
    }
    std::size_t e = i;
    while (e < token.size() && Digit(token[e])) ++e;
    const std::size_t n = e - i;
    if (n < 2 || n > 5) {
      out += DigitReading(token.substr(i, n));
    } else {
      for (std::size_t k = 0; k + 1 < n; ++k) {
        out += std::string(" ") + kShuZiHanZi[token[i + k] - '0'] + " ";
        out += kShuZiHanZi[10 + (n - 2 - k)];
      }
      if (token[e - 1] != '0') out += std::string(" ") + kShuZiHanZi[token[e - 1] - '0'] + " ";
    }
    i = e;
  }
  return out;
}

bool HasNumberRun(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!Digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < text.size() && Digit(text[e])) ++e;
    if (e - i >= 2 && e - i <= 5) return true;
    i = e;
  }
  return false;
}

// A word of the text: its dictionary entries, or the phones the converter gave an unknown word.
struct WordPhones {
  std::span<const std::uint64_t> entries;
  std::vector<std::uint8_t> g2p;
};

// Alternative s of the text's readings, counted with the last word's entries as the lowest digit, framed
// by silence: its phones and where each word starts among them; false when an entry has no phone row.
bool ComposeAlternative(std::uint64_t s, const std::vector<WordPhones>& words,
                        std::span<const std::uint64_t> sil, const GramMappingLoader<std::uint8_t>& seq,
                        std::vector<std::uint8_t>& p, std::vector<int>& start) {
  auto append_row = [&](std::uint64_t id) {
    if (id >= seq.get_count()) return false;
    const auto row = seq.row(static_cast<std::size_t>(id));
    p.insert(p.end(), row.begin(), row.end());
    return true;
  };
  std::vector<std::size_t> digit(words.size(), 0);
  for (std::size_t i = words.size(), rest = static_cast<std::size_t>(s); i-- > 0;) {
    if (words[i].entries.empty()) continue;
    digit[i] = rest % words[i].entries.size();
    rest /= words[i].entries.size();
  }
  bool ok = true;
  for (const std::uint64_t id : sil) ok = ok && append_row(id);
  const std::size_t lead = p.size();
  for (std::size_t i = 0; i < words.size() && ok; ++i) {
    start.push_back(static_cast<int>(p.size() - lead));
    if (words[i].entries.empty())
      p.insert(p.end(), words[i].g2p.begin(), words[i].g2p.end());
    else
      ok = append_row(words[i].entries[digit[i]]);
  }
  for (const std::uint64_t id : sil) ok = ok && append_row(id);
  return ok;
}

}  // namespace

int ResLoader_ZuvContent::gene_state_seq(const char* text, std::size_t length,
                                         std::vector<std::vector<short>>& states,
                                         std::vector<std::string>& names) {
  const char* fn = "gene_state_seq";
  if (gram_ == nullptr) return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | no grammar");
  const CFG_RES& cfg = CFG_RES::get_inst();
  type_ = cfg.get_int(CFG_RES::kLanguageType);
  utf8_ = type_ == 3 || type_ == 5;
  std::string t(text, length);
  t.resize(std::strlen(t.c_str()));
  if (t.size() >= 2 && static_cast<unsigned char>(t[0]) >= 0x80 && static_cast<unsigned char>(t[0]) <= 0xFE &&
      !utf8_) {
    std::string half;
    spZuv::quanjiao_to_banjiao(t, half);
    t = half;
  }
  const bool number = HasNumberRun(t);
  if (type_ == 0 || type_ == 4 || type_ == 7) {
    PerfLogRpt trace("preprocess");
    std::string kept;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const auto c = static_cast<unsigned char>(t[i]);
      if (c >= 'A' && c <= 'Z') {
        kept.push_back(static_cast<char>(c - 'A' + 'a'));
      } else if ((c >= 'a' && c <= 'z') || Digit(static_cast<char>(c)) || c == ' ') {
        kept.push_back(static_cast<char>(c));
      } else if (c >= 0x80) {
        if (i + 1 < t.size()) {
          if (c >= 0xAA && c <= 0xFE) kept.append(t, i, 2);
          ++i;
        }
      }
    }
    t = kept;
  }
  if (t.find_first_not_of(' ') == std::string::npos)
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | preprocess err.");
  std::vector<int> counts;
  if (!cfg.get_bool(CFG_RES::kInputChinese)) {
    std::vector<std::string> alternatives{t};
    int count = 1;
    const std::size_t before = states.size();
    if (alpha2state(alternatives, count, number, states, counts) != 0)
      return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | alpha2state err.");
    names.insert(names.end(), states.size() - before, t);  // the text names every sequence it gave
    return 0;
  }
  std::string cut;
  if ((utf8_ ? utf8_word_split(t, cut) : chinese_split(t, cut)) != 0)
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | chinese_split err.");
  int count = 1;
  std::vector<std::string> alternatives;
  if (chinese2alpha(cut, count, alternatives) != 0)
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | chinese2pinyin err.");
  if (alpha2state(alternatives, count, number, states, counts) != 0)
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | alpha2state err.");
  for (std::size_t i = 0; i < alternatives.size() && i < counts.size(); ++i)
    for (int k = 0; k < counts[i]; ++k) names.push_back(alternatives[i]);
  return 0;
}

int ResLoader_ZuvContent::chinese_split(const std::string& text, std::string& out) {
  if (text.empty()) return reslog::Fail(nullptr, WRES_ERROR_SPLIT, "Word is null");
  const auto& words = gram_->words();
  std::vector<char> work(FBSpliter::kWorkSize);
  FBSpliter spliter{&words.parser, work.data(), false};
  for (std::size_t i = 0; i < text.size();) {
    std::size_t e = i;
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      while (e < text.size() && static_cast<unsigned char>(text[e]) >= 0x80) e += 2;
      e = std::min(e, text.size());
      PerfLogRpt trace("chineseword_split");
      const std::string run = text.substr(i, e - i);
      std::vector<char> cut(2 * run.size() + 1);
      if (!spliter.BuildSpliter(run.c_str(), cut.data(), cut.size())) {
        reslog::Fail(nullptr, WRES_ERROR_SPLIT, "Split sentence fail.");
        return reslog::Fail("chinese_split", WRES_ERROR_SPLIT, "split failed.");
      }
      out += cut.data();
    } else {
      while (e < text.size() && static_cast<unsigned char>(text[e]) < 0x80) ++e;
      out.append(text, i, e - i);
    }
    out += "/";
    i = e;
  }
  return 0;
}

int ResLoader_ZuvContent::utf8_word_split(const std::string& text, std::string& out) {
  PerfLogRpt trace("utf8_split");
  std::vector<char> work(FBSpliter::kWorkSize);
  FBSpliter spliter{&gram_->words().parser, work.data(), true};
  std::vector<char> cut(3 * text.size() + 1);
  if (!spliter.BuildSpliter(text.c_str(), cut.data(), cut.size()))
    return reslog::Fail(nullptr, WRES_ERROR_SPLIT, "Split sentence fail.");
  out += cut.data();
  out += "/";
  return 0;
}

int ResLoader_ZuvContent::chinese2alpha(const std::string& text, int& count,
                                        std::vector<std::string>& alternatives) {
  const auto pieces = Split(text, "/", utf8_);
  struct Piece {
    std::span<const std::uint64_t> entries;
    const std::string* raw = nullptr;
  };
  std::vector<Piece> found;
  std::uint64_t total = 1;
  for (const std::string& p : pieces) {
    const auto entries = gram_->words().lookup(p);
    if (entries.empty()) {
      if (type_ != 0 && type_ != 7)
        return reslog::Fail(nullptr, WRES_ERROR_BAD_DATA, "not chinese language, and this word not in dict");
      found.push_back({{}, &p});
      continue;
    }
    total = SaturatingProduct(total, entries.size());
    found.push_back({entries, nullptr});
  }
  if (total >= kMaxCombinations) return reslog::Fail(nullptr, WRES_ERROR_BAD_DATA, "too much arc");
  const int n = static_cast<int>(std::min<std::uint64_t>(total, kMaxAlternatives));
  const auto& alpha = gram_->alpha().lines;
  for (int k = 0; k < n; ++k) {
    // Mixed radix with the first piece most significant: the last piece varies fastest.
    std::vector<std::size_t> digit(found.size(), 0);
    for (std::size_t i = found.size(), rest = static_cast<std::size_t>(k); i-- > 0;) {
      if (found[i].raw != nullptr) continue;
      digit[i] = rest % found[i].entries.size();
      rest /= found[i].entries.size();
    }
    std::string alt;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (found[i].raw != nullptr) {
        alt += *found[i].raw;
      } else {
        const std::uint64_t id = found[i].entries[digit[i]];
        if (id >= alpha.size())
          return reslog::Fail("chinese2alpha", WRES_ERROR_BAD_DATA, " | word without a spelling, line ", id);
        alt += alpha[static_cast<std::size_t>(id)];
      }
      alt += " ";
    }
    alternatives.push_back(std::move(alt));
  }
  count = n;
  return 0;
}

int ResLoader_ZuvContent::alpha2state(std::vector<std::string>& alternatives, int& count, bool number,
                                      std::vector<std::vector<short>>& states, std::vector<int>& counts) {
  if (number) count *= 2;
  int total = 0;
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    std::string a, b;
    for (const std::string& token : Split(alternatives[i], " ", utf8_)) {
      if (!gram_->pingy().lookup(token).empty()) {
        a += token;
        b += token;
      } else if (number) {
        PerfLogRpt trace("number2alpha");
        b += DigitReading(token);
        a += ValueReading(token);
      } else {
        a += DigitReading(token);
      }
      a += " ";
      b += " ";
    }
    int made_a = 0, made_b = 0;
    if (gene_state(a, count, states, made_a) != 0 || (number && gene_state(b, count, states, made_b) != 0))
      return reslog::Fail("alpha2state", WRES_ERROR_BAD_DATA, " | gene_state err.");
    counts.push_back(made_a + made_b);
    total += made_a + made_b;
    if (total > 7) {
      count = total;
      alternatives.resize(i + 1);
      return 0;
    }
  }
  return 0;
}

int ResLoader_ZuvContent::gene_state(const std::string& text, int count,
                                     std::vector<std::vector<short>>& states, int& made) {
  made = 0;
  std::vector<PhoneSeq> phones;
  std::vector<std::vector<int>> starts;
  int made_phones = 0;
  if (const int r = allword_to_phone_seq(text, count, phones, starts, made_phones); r != 0)
    return reslog::Fail(nullptr, r, "allword_to_phone_seq fail.");
  if (phones.empty())
    return reslog::Fail(nullptr, WRES_ERROR_INVALID_RES, "Convert words to phone SEQ fail.");
  std::vector<std::vector<int>> triphones;
  if (const int r = phone_seq_to_tri_phone(phones, starts, triphones); r != 0)
    return reslog::Fail(nullptr, r, "Convert phone SEQ to physics tri-phone SEQ fail.");
  if (const int r = tri_phone_to_state_id_seq(triphones, starts, count, states, made); r != 0)
    return reslog::Fail(nullptr, r, "Convert physics tri-phone SEQ to state id SEQ fail.");
  if (states.empty()) return reslog::Fail(nullptr, WRES_ERROR_BAD_DATA, "Valid state seq number.");
  return 0;
}

int ResLoader_ZuvContent::allword_to_phone_seq(const std::string& text, int count,
                                               std::vector<PhoneSeq>& phones,
                                               std::vector<std::vector<int>>& starts, int& made) {
  made = 0;
  const auto tokens = Split(text, " ", utf8_);
  const auto& pingy = gram_->pingy();
  const auto& seq = gram_->phone_seq();
  const auto sil = pingy.lookup("sil");
  if (sil.empty()) return reslog::Fail(nullptr, WRES_ERROR_BAD_DATA, "\"sil\" is NOT found in phone list.");
  const std::uint32_t phone_count = gram_->phones().get_count();
  std::vector<WordPhones> words;
  std::uint64_t n = 1;
  for (const std::string& token : tokens) {
    WordPhones w{pingy.lookup(token), {}};
    if (!w.entries.empty()) {
      n = SaturatingProduct(n, w.entries.size());
    } else {
      if (type_ != 0 && type_ != 7)
        return reslog::Fail(nullptr, WRES_ERROR_BAD_DATA, "not chinese input, donot use g2p");
      std::vector<std::string> ids;
      Fst_g2p g2p;
      if (g2p.get_oneword_phonelist(token, ids, &gram_->g2p()) != 0)
        return reslog::Fail(nullptr, -1, "word to fsa err");
      for (const std::string& id : ids) {
        const auto v = spZuv::parse_int(id.c_str());
        if (!v || *v < 0 || static_cast<std::uint32_t>(*v) + 2 >= phone_count || *v > 255)
          return reslog::Fail(nullptr, WRES_ERROR_PHONE_ID, "phoneid more than the border of all phone list");
        w.g2p.push_back(static_cast<std::uint8_t>(*v));
      }
    }
    words.push_back(std::move(w));
  }
  const int limit = count >= kMaxAlternatives ? 1 : count <= 0 ? 0 : kMaxAlternatives / count;
  const std::uint64_t m = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(limit));
  for (std::uint64_t s = 0; s < m; ++s) {
    PhoneSeq p;
    std::vector<int> start;
    if (!ComposeAlternative(s, words, sil, seq, p, start))
      return reslog::Fail("allword_to_phone_seq", WRES_ERROR_BAD_DATA, " | syllable without a phone row");
    phones.push_back(std::move(p));
    starts.push_back(std::move(start));
  }
  made = static_cast<int>(m);
  return 0;
}

int ResLoader_ZuvContent::phone_seq_to_tri_phone(const std::vector<PhoneSeq>& phones,
                                                 std::vector<std::vector<int>>& starts,
                                                 std::vector<std::vector<int>>& triphones) {
  const std::int64_t p = gram_->phones().get_count();
  const std::int64_t base = type_ == 0 || type_ == 7 ? p + 1 : p;
  const auto sil_rows = gram_->pingy().lookup("sil");
  const auto first_sil =
      sil_rows.empty() ? std::span<const std::uint8_t>() : gram_->phone_seq().row(sil_rows[0]);
  const int sil = first_sil.empty() ? -1 : first_sil[0];
  const auto& log2phy = gram_->log2phy();
  for (std::size_t q = 0; q < phones.size(); ++q) {
    const PhoneSeq& u = phones[q];
    std::vector<int> tri;
    for (std::size_t c = 1; c + 1 < u.size(); ++c) {
      const int l = u[c - 1], m = u[c], r = u[c + 1];
      if (type_ == 7 && m == sil && l != sil && r != sil) {
        auto& st = starts[q];
        if (auto it = std::find(st.begin(), st.end(), static_cast<int>(c)); it != st.end()) st.erase(it);
        continue;
      }
      const std::int64_t index = ((base - 2) * l + m) * (base - 1) + r;
      if (index < 0 || index >= log2phy.get_count())
        return reslog::Fail(nullptr, WRES_ERROR_TRIPHONE_INDEX, "index of LogTriPhone is out of range!");
      for (const std::int16_t id : log2phy.row(static_cast<std::size_t>(index))) tri.push_back(id);
    }
    triphones.push_back(std::move(tri));
  }
  return 0;
}

int ResLoader_ZuvContent::tri_phone_to_state_id_seq(const std::vector<std::vector<int>>& triphones,
                                                    std::vector<std::vector<int>>& starts, int count,
                                                    std::vector<std::vector<short>>& states, int& made) {
  const int limit = count < 2 ? 8 : 4;
  const auto& phy2state = gram_->phy2state();
  made = 0;
  for (std::size_t q = 0; q < triphones.size() && made < limit; ++q) {
    std::vector<short> seq;
    for (const int id : triphones[q]) {
      if (id < 0 || static_cast<std::uint32_t>(id) >= phy2state.get_count())
        return reslog::Fail(nullptr, WRES_ERROR_TRIPHONE_INDEX, "physical triphone ", id, " has no states");
      for (const std::int16_t s : phy2state.row(static_cast<std::size_t>(id)))
        if (s != -1) seq.push_back(s);
    }
    if (seq.size() > kMaxStates) {
      WRES_LOG_WARN(nullptr) << "Current state id count is out of bound.";
      continue;
    }
    states.push_back(std::move(seq));
    word_starts_.push_back(starts[q]);  // the word starts go with their sequence
    ++made;
  }
  return 0;
}

}  // namespace ZUV
