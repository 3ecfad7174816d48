// The grammar resource ("ZUV_GRAM"): the language data that turns a keyword text into acoustic states on
// the device. Eight kinds of sub-block: the phone list, the syllable and word dictionaries with the
// words' spellings, three mapping tables (syllable to phones, logical to physical triphones, physical
// triphones to states) and the grapheme-to-phoneme transducer for words that no dictionary holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zuv/include/res_loader/res_object.h"
#include "zuv/include/util/fix_containers.h"

namespace ZUV {

// A compact index over a set of keys: the 64-bit MurmurHash64A of each key (seed 0), grouped in four
// buckets a key. A key's slot is the position of its hash; texts are matched by their hash alone.
class FBSpliterResParser {
 public:
  // Builds the index from the keys' hashes in key order; false (and an empty index) when the hashes
  // exceed what the bucket words can address: over 16,777,215 keys or over 255 in one bucket.
  bool build_offset_count(std::span<const std::uint64_t> hashes);
  // The slot of the text, or -1.
  int get_word_index(const char* text, std::size_t length) const;
  std::size_t key_count() const { return hashes_.size(); }

  std::uint64_t longest_key = 0;  // bytes of the longest key, set by the owner

 private:
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint32_t> buckets_;  // bits 0-23 first index, bits 24-31 count
  std::uint64_t bucket_count_ = 0;
};

// Forward and backward maximum matching against an index; of each stretch where the two disagree the
// better scoring cut is kept. Units are never cut: UTF-8 characters when utf8 is set, else GBK pairs.
class FBSpliter {
 public:
  static constexpr std::size_t kWorkSize = 1024;
  const FBSpliterResParser* index = nullptr;
  char* work = nullptr;  // kWorkSize bytes: forward cut in the first half, backward cut in the second
  bool utf8 = false;

  // Writes the words of the NUL-terminated text, separated by "/", into out; false when they do not fit.
  bool BuildSpliter(const char* text, char* out, std::size_t out_size) const;
  // Bytes of the unit at p (0 at the terminator).
  std::size_t unit_length(const unsigned char* p) const;
};

class GramSubResBase {
 public:
  virtual ~GramSubResBase() = default;
  virtual int load_mem_res(const std::uint8_t* data, std::size_t length) = 0;
  virtual std::uint32_t get_count() const = 0;
};

// "phone.syms": one symbol a non-empty line; symbol i is line i.
class GramListLoader : public GramSubResBase {
 public:
  int load_mem_res(const std::uint8_t* data, std::size_t length) override;
  std::uint32_t get_count() const override { return static_cast<std::uint32_t>(count); }
  // The line numbers that hold text, or null.
  const std::vector<std::int32_t>* find(std::string_view text) const;

  std::string store;
  std::unordered_map<std::string_view, std::vector<std::int32_t>> index;
  std::int32_t count = 0;
};

// "pingy.syms" and "word.syms": a key index over the lines' first tokens and, per key slot, the numbers
// of the lines that hold the key.
class GramDictLoader : public GramSubResBase {
 public:
  int load_mem_res(const std::uint8_t* data, std::size_t length) override;
  std::uint32_t get_count() const override { return entry_num; }
  // The entry numbers of text (empty when it is no key).
  std::span<const std::uint64_t> lookup(std::string_view text) const;

  FBSpliterResParser parser;
  std::uint32_t entry_num = 0;
  std::vector<std::uint8_t> slot_count;
  std::vector<std::uint32_t> slot_start;
  std::vector<std::uint64_t> entries;
};

// The mapping tables: rows of a fixed width, or (width 0) rows of their own lengths.
template <typename T>
class GramMappingLoader : public GramSubResBase {
 public:
  int load_mem_res(const std::uint8_t* data, std::size_t length) override;
  std::uint32_t get_count() const override { return rows; }
  std::span<const T> row(std::size_t r) const;

  std::uint8_t width = 0;
  std::uint32_t rows = 0;
  std::vector<std::uint8_t> lengths;  // width 0 only
  std::vector<std::uint32_t> starts;  // width 0 only: first element of each row
  std::vector<T> elements;
};

// One arc of the grapheme-to-phoneme transducer, packed: cost bits 0-23, destination 24-43, input
// label 44-53, output label 54-63.
struct WfstArcG2p {
  std::uint64_t bits = 0;
  static constexpr int kNoLabel = 1023;
  static WfstArcG2p make(int input, int output, std::uint32_t cost, std::uint32_t dest) {
    return {(cost & 0xffffffu) | std::uint64_t{dest & 0xfffffu} << 24 | std::uint64_t(input & 0x3ff) << 44 |
            std::uint64_t(output & 0x3ff) << 54};
  }
  std::uint32_t cost() const { return static_cast<std::uint32_t>(bits & 0xffffff); }
  std::int32_t dest() const { return static_cast<std::int32_t>(bits >> 24 & 0xfffff); }
  std::int32_t input() const { return static_cast<std::int32_t>(bits >> 44 & 0x3ff); }
  std::int32_t output() const { return static_cast<std::int32_t>(bits >> 54 & 0x3ff); }
};

struct NetNode {
  std::int32_t id = 0;
  std::vector<WfstArcG2p*> arcs;
};

// The loaded transducer; read-only after load_model.
class G2pRes {
 public:
  G2pRes() : pool_(512, 1) {}
  // Reads the four sections (letter symbols, phone symbols, states, final states), each a 128-byte
  // header and its data. 0, or -1 when a section runs past length, an arc leads outside the states,
  // a label lies outside its table or a state's arcs are not sorted by input; nothing is kept then.
  int load_model(const std::uint8_t* payload, std::size_t length);

  std::unordered_map<std::string, int> letter_map;
  std::unordered_map<std::string, int> phone_map;
  std::vector<std::string> letter_list;
  std::vector<std::string> phone_list;
  std::vector<NetNode> states;
  std::unordered_map<std::int32_t, std::int32_t> finals;

 private:
  FixElementMemPool<WfstArcG2p> pool_;
};

// Converts one word at a time against a model.
class Fst_g2p {
 public:
  Fst_g2p() : pool_(512, 1) {}
  // Appends the word's phone tokens; 0, or -1 for a word with a character other than a-z, A-Z and "-"
  // or one that the model cannot spell.
  int get_oneword_phonelist(const std::string& word, std::vector<std::string>& phones, const G2pRes* res);
  int word_to_fsa(const char* word, std::vector<NetNode>& fsa, const G2pRes* res);
  static int lowercase(const char* in, char* out);
  static int convert_str(const char* in, char* out, int len);
  int compose(const std::vector<NetNode>& fsa, std::vector<NetNode>& out,
              std::unordered_map<int, int>& finals, const G2pRes* res);
  static int bi_search(const std::vector<WfstArcG2p*>& arcs, int label);
  int shortest_path(int& cost, std::vector<std::string>& phones, const std::vector<NetNode>& net,
                    const std::unordered_map<int, int>& finals, const G2pRes* res);

  // Diagnostics. Converts every word of a word-list file and writes "wordlist_result.txt" in the working
  // directory (word, cost and phones a line); 0, or -1 at the first word that fails.
  int test_from_wordlist(const char* path, const G2pRes* res);
  // Reads a text lattice (tab-separated "state final-cost" or "source destination input output [cost]"
  // lines) into nodes; -1 for a line of another form or with a label outside the model's symbols.
  int load_word_lat(const char* text, std::size_t length, std::vector<NetNode>& nodes,
                    std::unordered_map<int, int>& finals, const G2pRes* res);
  // Writes the nodes' arcs, and the model's final states among them, to "wfst_dump.txt".
  int dump_wfst(const std::vector<NetNode>& nodes, const G2pRes* res);

 private:
  WfstArcG2p* new_arc(WfstArcG2p arc);
  FixElementMemPool<WfstArcG2p> pool_;
};

// The words of a word list, one a line (CR LF or LF line ends; empty lines skipped). Returns 0.
int load_wordlist(const char* text, std::size_t length, std::vector<std::string>& words);

// "g2pmodel": a 128-byte header whose digest covers the model payload behind it.
class GramG2pLoader : public GramSubResBase {
 public:
  int load_mem_res(const std::uint8_t* data, std::size_t length) override;
  std::uint32_t get_count() const override { return 0; }
  G2pRes model;
};

// "alpha.syms": the spelling of each "word.syms" line.
class GramAlphaLoader : public GramSubResBase {
 public:
  int load_mem_res(const std::uint8_t* data, std::size_t length) override;
  std::uint32_t get_count() const override { return static_cast<std::uint32_t>(lines.size()); }
  std::vector<std::string> lines;
};

enum GramKind : int {
  kGramPhoneSyms = 0,
  kGramPingySyms,
  kGramPhoneSeq,
  kGramLog2Phy,
  kGramPhy2State,
  kGramG2pModel,
  kGramWordSyms,
  kGramAlphaSyms,
  kGramKindCount
};
inline constexpr std::array<const char*, kGramKindCount> wGramResType = {
    "phone.syms", "pingy.syms", "phone.seq", "log2phy", "phy2state", "g2pmodel", "word.syms", "alpha.syms"};

// The built object of a grammar resource: one sub-resource of each kind.
class GramMemResZuv : public ResObject {
 public:
  std::array<std::unique_ptr<GramSubResBase>, kGramKindCount> slots;

  const GramListLoader& phones() const { return static_cast<const GramListLoader&>(*slots[kGramPhoneSyms]); }
  const GramDictLoader& pingy() const { return static_cast<const GramDictLoader&>(*slots[kGramPingySyms]); }
  const GramMappingLoader<std::uint8_t>& phone_seq() const {
    return static_cast<const GramMappingLoader<std::uint8_t>&>(*slots[kGramPhoneSeq]);
  }
  const GramMappingLoader<std::int16_t>& log2phy() const {
    return static_cast<const GramMappingLoader<std::int16_t>&>(*slots[kGramLog2Phy]);
  }
  const GramMappingLoader<std::int16_t>& phy2state() const {
    return static_cast<const GramMappingLoader<std::int16_t>&>(*slots[kGramPhy2State]);
  }
  const G2pRes& g2p() const { return static_cast<const GramG2pLoader&>(*slots[kGramG2pModel]).model; }
  const GramDictLoader& words() const { return static_cast<const GramDictLoader&>(*slots[kGramWordSyms]); }
  const GramAlphaLoader& alpha() const { return static_cast<const GramAlphaLoader&>(*slots[kGramAlphaSyms]); }
};

}  // namespace ZUV
