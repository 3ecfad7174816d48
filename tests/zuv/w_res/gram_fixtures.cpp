/*
 * Builds small grammar resources in memory and works out the states that a correct conversion must
 * give for them. ChineseBlocks makes the named blocks, GramImage puts them under headers with
 * digests, and Compress turns the image into the form that is loaded. The expected states come
 * from the same syllable table and the same Physical function that fill the blocks, so a change to
 * either moves both sides together.
 */
#include "tests/zuv/w_res/gram_fixtures.h"

#include <snappy.h>

#include <cstring>
#include <sstream>

#include "zuv/include/res_loader/md5.h"
#include "zuv/source/w_res/util/packed.h"

namespace gramtest {

namespace {

// The source must not lie inside out, since resize may move the buffer. The test for zero keeps a
// null pointer of an empty source away from memcpy.
void Append(Bytes& out, const void* p, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  if (n != 0) std::memcpy(out.data() + at, p, n);
}

// Puts data behind a 128-byte header that is zero except for the 64-bit data length at offset 96.
Bytes Section(const Bytes& data) {
  Bytes out(128, 0);
  const std::uint64_t n = data.size();
  std::memcpy(out.data() + 96, &n, 8);
  Append(out, data.data(), data.size());
  return out;
}

// Symbols are stored one after another, each with its terminator; a symbol's number is its place
// in the table.
Bytes Symbols(const std::vector<std::string>& table) {
  Bytes out;
  for (const auto& t : table) Append(out, t.c_str(), t.size() + 1);
  return out;
}

// Syllables and their phones; phone ids: a0 i1 u2 x3 m4 n5 g6 sh7 er8 sil9 eps10.
const std::vector<std::pair<std::string, std::vector<int>>>& Syllables() {
  static const std::vector<std::pair<std::string, std::vector<int>>> table = {{"sil", {9}},
                                                                              {"xiao3", {3, 1, 0, 2}},
                                                                              {"ming2", {4, 1, 5, 6}},
                                                                              {"xing2", {3, 1, 5, 6}},
                                                                              {"hang2", {7, 0, 5, 6}},
                                                                              {"er4", {8}},
                                                                              {"shi2", {7, 1}},
                                                                              {"wu3", {2}},
                                                                              {"yi1", {1}},
                                                                              {"san1", {7, 0, 5}},
                                                                              {"ling2", {1, 5, 6}},
                                                                              {"si4", {7, 1, 1}},
                                                                              {"liu4", {1, 2}}};
  return table;
}

}  // namespace

// States are numbered by their place in the list. Nothing is sorted or checked, which lets tests
// build models with unsorted arcs or destinations that do not exist.
Bytes G2pPayload(const std::vector<std::string>& letters, const std::vector<std::string>& phones,
                 const std::vector<std::vector<Arc>>& states, const std::map<int, int>& finals) {
  Bytes st, fin;
  for (const auto& arcs : states) {
    const std::int32_t n = static_cast<std::int32_t>(arcs.size());
    Append(st, &n, 4);
    for (const Arc& a : arcs) {
      // Packs an arc into 64 bits: cost in bits 0 to 23, destination from 24, input from 44,
      // output from 54. Only the cost is masked, so a destination must stay below 2^20 and a label
      // below 1024 or it runs into its neighbour. The arc {1, 3, 10, 0} becomes 10 + (1 << 44) +
      // (3 << 54).
      const std::uint64_t bits = (a.cost & 0xffffffu) | std::uint64_t(a.dest) << 24 |
                                 std::uint64_t(a.input) << 44 | std::uint64_t(a.output) << 54;
      Append(st, &bits, 8);
    }
  }
  for (const auto& [s, c] : finals) {
    Append(fin, &s, 4);
    Append(fin, &c, 4);
  }
  Bytes out = Section(Symbols(letters));
  for (const Bytes& b : {Section(Symbols(phones)), Section(st), Section(fin)})
    Append(out, b.data(), b.size());
  return out;
}

Bytes Headed(const std::string& name, const Bytes& data, const std::string& marker) {
  ZUV::Res_Header_V3 h;
  h.name = name;
  h.data_length = data.size();
  h.md5 = STDMD5::Md5Hex(data);
  h.marker = marker;
  const auto head = h.Write();
  Bytes out;
  Append(out, head.data(), head.size());
  Append(out, data.data(), data.size());
  return out;
}

// Scrambles the block whose name equals encrypt. Its digest is still taken over the plain data, so
// a reader has to restore the bytes before checking them.
Bytes GramImage(const std::vector<std::pair<std::string, Bytes>>& blocks, const std::string& encrypt) {
  Bytes body;
  for (const auto& [name, data] : blocks) {
    Bytes stored = data;
    if (name == encrypt) ZUV::encrypt_data(stored);
    ZUV::Res_Header_V3 h;
    h.name = name;
    h.data_length = data.size();
    h.md5 = STDMD5::Md5Hex(data);
    if (name == encrypt) h.marker = "encrypt";
    const auto head = h.Write();
    Append(body, head.data(), head.size());
    Append(body, stored.data(), stored.size());
    // Pads to the next multiple of 16: 20 bytes get 12 more, and 32 get none thanks to the outer
    // remainder. The block's own length leaves the padding out, while the container's length and
    // digest include it.
    body.resize(body.size() + (16 - stored.size() % 16) % 16, 0);
  }
  ZUV::Res_Header_V3 outer;
  outer.name = "GRAM";
  outer.sub_blocks = static_cast<std::uint16_t>(blocks.size());
  outer.data_length = body.size();
  outer.md5 = STDMD5::Md5Hex(body);
  const auto head = outer.Write();
  Bytes out;
  Append(out, head.data(), head.size());
  Append(out, body.data(), body.size());
  return out;
}

Bytes Compress(const Bytes& image) {
  std::string raw;
  snappy::Compress(reinterpret_cast<const char*>(image.data()), image.size(), &raw);
  Bytes out;
  // The leading length counts its own four bytes: 100 compressed bytes give 104.
  const std::uint32_t total = static_cast<std::uint32_t>(raw.size() + 4);
  Append(out, &total, 4);
  Append(out, raw.data(), raw.size());
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Mapping16(const std::vector<std::vector<std::int16_t>>& rows, int width) {
  Bytes out(16, 0);
  out[0] = static_cast<std::uint8_t>(width);
  for (const auto& r : rows) {
    // The prefix counts entries, not bytes, and holds at most 255. With a fixed width nothing is
    // written between rows, so the caller must give rows of exactly that width.
    if (width == 0) out.push_back(static_cast<std::uint8_t>(r.size()));
    Append(out, r.data(), r.size() * 2);
  }
  return out;
}

Bytes Mapping8(const std::vector<std::vector<std::uint8_t>>& rows) {
  Bytes out(16, 0);
  for (const auto& r : rows) {
    out.push_back(static_cast<std::uint8_t>(r.size()));
    Append(out, r.data(), r.size());
  }
  return out;
}

// Gives 0 to 29 for centre phones 0 to 9: the neighbours choose one of three groups of ten. Left
// 9, centre 3, right 1 gives (9 + 2) % 3 = 2 and so 23.
int Physical(int left, int centre, int right) { return centre + 10 * ((left + 2 * right) % 3); }

std::vector<int> SyllablePhones(const std::string& syllable) {
  for (const auto& [s, p] : Syllables())
    if (s == syllable) return p;
  return {};
}

// The order of the blocks matters to the tests, which edit them by index, such as 5 for the model
// and 7 for alpha.syms.
std::vector<std::pair<std::string, Bytes>> ChineseBlocks() {
  std::string phones = "a\ni\nu\nx\nm\nn\ng\nsh\ner\nsil\neps\n";
  std::string pingy;
  std::vector<std::vector<std::uint8_t>> seq;
  // Name and phone row are added in the same pass, so line n of pingy.syms and row n of phone.seq
  // belong to one syllable.
  for (const auto& [s, p] : Syllables()) {
    pingy += s + "\n";
    seq.emplace_back(p.begin(), p.end());
  }
  // Language type 0: the base is 12, left and centre phones below 10, right phones below 11.
  std::vector<std::vector<std::int16_t>> log2phy;
  // The loop order fixes the row number as (l * 10 + m) * 11 + r. Left 9, centre 3, right 1 is row
  // 1024, which holds 23.
  for (int l = 0; l < 10; ++l)
    for (int m = 0; m < 10; ++m)
      for (int r = 0; r < 11; ++r) log2phy.push_back({static_cast<std::int16_t>(Physical(l, m, r))});
  std::vector<std::vector<std::int16_t>> phy2state;
  phy2state.reserve(30);
  for (int p = 0; p < 30; ++p)
    phy2state.push_back({static_cast<std::int16_t>(3 * p), static_cast<std::int16_t>(3 * p + 1),
                         static_cast<std::int16_t>(3 * p + 2)});
  // GBK words: 小明, 行 (two readings), 小, 明.
  const std::string words = "\xD0\xA1\xC3\xF7\n\xD0\xD0\n\xD0\xD0\n\xD0\xA1\n\xC3\xF7\n";
  // Line n is the reading of line n of the words. The character listed twice there gets xing2
  // first and hang2 second, and the tests expect its readings in that order.
  const std::string alpha = "xiao3 ming2\nxing2\nhang2\nxiao3\nming2\n";
  // A one-letter transducer: "a" reads as phone 0.
  const Bytes g2p = G2pPayload({"<eps>", "a"}, {"<eps>", "<r1>", "<r2>", "0"}, {{{1, 3, 10, 0}}}, {{0, 0}});
  return {{"phone.syms", Text(phones)},
          {"pingy.syms", Text(pingy)},
          {"phone.seq", Mapping8(seq)},
          {"log2phy", Mapping16(log2phy, 1)},
          {"phy2state", Mapping16(phy2state, 3)},
          {"g2pmodel", Headed("g2pmodel", g2p)},
          {"word.syms", Text(words)},
          {"alpha.syms", Text(alpha)}};
}

Bytes ChineseGrammar() { return Compress(GramImage(ChineseBlocks())); }

std::vector<short> ExpectedStates(const std::string& syllables) {
  std::vector<int> u;
  std::istringstream in(syllables);
  for (std::string s; in >> s;)
    for (int p : SyllablePhones(s)) u.push_back(p);
  return ExpectedPhoneStates(u);
}

// Each phone gives three states, chosen with its neighbours; the silences added at both ends serve
// as context and give no states themselves. Phones {0, 1} become 9, 0, 1, 9: Physical(9, 0, 1) =
// 20 gives 60, 61, 62, and Physical(0, 1, 9) = 1 gives 3, 4, 5.
std::vector<short> ExpectedPhoneStates(std::vector<int> u) {
  u.insert(u.begin(), kSil);
  u.push_back(kSil);
  std::vector<short> out;
  for (std::size_t c = 1; c + 1 < u.size(); ++c) {
    const int phys = Physical(u[c - 1], u[c], u[c + 1]);
    for (int k = 0; k < 3; ++k) out.push_back(static_cast<short>(3 * phys + k));
  }
  return out;
}

}  // namespace gramtest
