// Small grammar resources for the custom-keyword tests: a GBK grammar of a few words and syllables with
// a context-dependent triphone table, and a hand-made grapheme-to-phoneme transducer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace gramtest {

using Bytes = std::vector<std::uint8_t>;

struct Arc {
  int input, output;
  std::uint32_t cost;
  int dest;
};

// The model payload: letter and phone symbols, states (arcs in the given order) and final costs.
Bytes G2pPayload(const std::vector<std::string>& letters, const std::vector<std::string>& phones,
                 const std::vector<std::vector<Arc>>& states, const std::map<int, int>& finals);
// A sub-block of data under a 128-byte header whose digest covers it.
Bytes Headed(const std::string& name, const Bytes& data, const std::string& marker = "NULL");
// The grammar image (container header and sub-blocks, each padded to 16) and its compressed form.
Bytes GramImage(const std::vector<std::pair<std::string, Bytes>>& blocks, const std::string& encrypt = "");
Bytes Compress(const Bytes& image);
Bytes Text(const std::string& s);
// A mapping table: width byte, 15 zeros, then the rows (fixed width, or each with its length byte).
Bytes Mapping16(const std::vector<std::vector<std::int16_t>>& rows, int width);
Bytes Mapping8(const std::vector<std::vector<std::uint8_t>>& rows);

// The small grammar: phones a i u x m n g sh er sil eps (sil is phone 9), syllables with their phones,
// GBK words, and a triphone table whose physical triphone depends on both neighbours.
constexpr int kPhones = 11, kSil = 9;
int Physical(int left, int centre, int right);
std::vector<int> SyllablePhones(const std::string& syllable);
std::vector<std::pair<std::string, Bytes>> ChineseBlocks();
Bytes ChineseGrammar();
// The states the grammar gives for a syllable string (blank-separated), silence round it.
std::vector<short> ExpectedStates(const std::string& syllables);
std::vector<short> ExpectedPhoneStates(std::vector<int> phones);

}  // namespace gramtest
