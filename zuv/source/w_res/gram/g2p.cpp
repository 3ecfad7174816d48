// The grapheme-to-phoneme transducer: loading, and the conversion of one word by composition with its
// letter automaton and a shortest path.
#include <cstdio>
#include <cstring>
#include <optional>
#include <queue>

#include "zuv/include/res_loader/gram_res.h"
#include "zuv/include/util/ini_section.h"
#include "zuv/source/w_res/res_log.h"

namespace ZUV {

namespace {

constexpr std::size_t kSectionHeader = 128;
constexpr int kInfinity = 900000000;
constexpr int kLabelLimit = 1023;

struct Section {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// The next section at at: its header's data length (at 96) and its data.
bool NextSection(const std::uint8_t* payload, std::size_t length, std::size_t& at, Section& s) {
  if (length - at < kSectionHeader) return false;
  std::uint64_t n = 0;
  std::memcpy(&n, payload + at + 96, sizeof(n));
  at += kSectionHeader;
  if (n > length - at) return false;
  s = {payload + at, static_cast<std::size_t>(n)};
  at += n;
  return true;
}

void ReadSymbols(const Section& s, std::vector<std::string>& list,
                 std::unordered_map<std::string, int>& map) {
  for (std::size_t at = 0; at < s.size;) {
    const char* text = reinterpret_cast<const char*>(s.data + at);
    const std::size_t n = strnlen(text, s.size - at);
    if (n == 0) break;
    map[std::string(text, n)] = static_cast<int>(list.size());
    list.emplace_back(text, n);
    at += n + 1;
  }
}

struct TriState {
  std::int32_t s1 = 0, s2 = 0, filter = 0;
};

struct PathNode {
  std::int32_t cost = kInfinity, prev = -1, label = -1;
};

}  // namespace

int G2pRes::load_model(const std::uint8_t* payload, std::size_t length) {
  Section sec[4];
  std::size_t at = 0;
  for (Section& s : sec)
    if (payload == nullptr || !NextSection(payload, length, at, s)) return -1;
  std::vector<std::string> letters, phones;
  std::unordered_map<std::string, int> lmap, pmap;
  ReadSymbols(sec[0], letters, lmap);
  ReadSymbols(sec[1], phones, pmap);
  if (letters.size() > kLabelLimit || phones.size() > kLabelLimit) return -1;
  // First pass: the state records and their arcs, checked before anything is kept.
  std::vector<std::pair<std::size_t, std::size_t>> records;  // offset of the first arc, count
  for (std::size_t p = 0; p < sec[2].size;) {
    if (sec[2].size - p < 4) return -1;
    std::int32_t n = 0;
    std::memcpy(&n, sec[2].data + p, 4);
    p += 4;
    const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (count > (sec[2].size - p) / 8) return -1;
    records.emplace_back(p, count);
    p += count * 8;
  }
  if (records.size() > (std::size_t{1} << 20)) return -1;
  for (const auto& [first, count] : records) {
    int last = -1;
    for (std::size_t k = 0; k < count; ++k) {
      WfstArcG2p a;
      std::memcpy(&a.bits, sec[2].data + first + 8 * k, 8);
      if (static_cast<std::size_t>(a.dest()) >= records.size() ||
          static_cast<std::size_t>(a.input()) >= letters.size() ||
          static_cast<std::size_t>(a.output()) >= phones.size() || a.input() < last)
        return -1;
      last = a.input();
    }
  }
  if (sec[3].size % 8 != 0) return -1;
  std::unordered_map<std::int32_t, std::int32_t> fin;
  for (std::size_t p = 0; p < sec[3].size; p += 8) {
    std::int32_t id = 0, cost = 0;
    std::memcpy(&id, sec[3].data + p, 4);
    std::memcpy(&cost, sec[3].data + p + 4, 4);
    if (id < 0 || static_cast<std::size_t>(id) >= records.size()) return -1;
    fin[id] = cost;
  }
  letter_list = std::move(letters);
  phone_list = std::move(phones);
  letter_map = std::move(lmap);
  phone_map = std::move(pmap);
  finals = std::move(fin);
  states.assign(records.size(), {});
  pool_.reset();
  for (std::size_t i = 0; i < records.size(); ++i) {
    states[i].id = static_cast<std::int32_t>(i);
    states[i].arcs.reserve(records[i].second);
    for (std::size_t k = 0; k < records[i].second; ++k) {
      WfstArcG2p* a = pool_.Malloc();
      std::memcpy(&a->bits, sec[2].data + records[i].first + 8 * k, 8);
      states[i].arcs.push_back(a);
    }
  }
  return 0;
}

int Fst_g2p::lowercase(const char* in, char* out) {
  std::size_t i = 0;
  for (; in[i] != 0; ++i) {
    const char c = in[i];
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || c == '-') {
      out[i] = c;
    } else {
      out[i] = 0;
      return reslog::Fail(nullptr, -1, "g2p input word: ", in, " has bad character which donot support");
    }
  }
  out[i] = 0;
  return 0;
}

int Fst_g2p::convert_str(const char* in, char* out, int len) {
  int k = 0;
  for (int i = 0; i < len; ++i) {
    if (i != 0) out[k++] = '|';
    out[k++] = in[i];
  }
  out[k] = 0;
  return 0;
}

WfstArcG2p* Fst_g2p::new_arc(WfstArcG2p arc) {
  WfstArcG2p* a = pool_.Malloc();
  *a = arc;
  return a;
}

int Fst_g2p::word_to_fsa(const char* word, std::vector<NetNode>& fsa, const G2pRes* res) {
  const std::size_t n = std::strlen(word);
  std::vector<char> lower(n + 1);
  if (lowercase(word, lower.data()) != 0)
    return reslog::Fail("word_to_fsa", -1, " | lowercase err. word = ", word);
  std::vector<char> piece(2 * n + 2);
  for (std::size_t i = 0; i < n; ++i) {
    NetNode node;
    node.id = static_cast<std::int32_t>(i);
    for (std::size_t e = i + 1; e <= n; ++e) {
      convert_str(lower.data() + i, piece.data(), static_cast<int>(e - i));
      const auto it = res->letter_map.find(piece.data());
      if (it != res->letter_map.end())
        node.arcs.push_back(
            new_arc(WfstArcG2p::make(it->second, it->second, 0, static_cast<std::uint32_t>(e))));
    }
    fsa.push_back(std::move(node));
  }
  NetNode last;
  last.id = static_cast<std::int32_t>(n);
  fsa.push_back(std::move(last));
  return 0;
}

int Fst_g2p::bi_search(const std::vector<WfstArcG2p*>& arcs, int label) {
  int lo = 0, hi = static_cast<int>(arcs.size()) - 1, found = -1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int in = arcs[static_cast<std::size_t>(mid)]->input();
    if (in == label) {
      found = mid;
      hi = mid - 1;
    } else if (in < label) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

int Fst_g2p::compose(const std::vector<NetNode>& fsa, std::vector<NetNode>& out,
                     std::unordered_map<int, int>& finals, const G2pRes* res) {
  std::vector<TriState> table{{0, 0, 0}};
  std::unordered_map<std::int64_t, int> keys;
  std::queue<int> queue;
  queue.push(0);
  const int last = static_cast<int>(fsa.size()) - 1;
  std::vector<char> expanded;
  while (!queue.empty()) {
    const int k = queue.front();
    queue.pop();
    if (static_cast<std::size_t>(k) < expanded.size() && expanded[k]) continue;
    if (expanded.size() <= static_cast<std::size_t>(k)) expanded.resize(k + 1, 0);
    expanded[k] = 1;
    const TriState t = table[static_cast<std::size_t>(k)];
    NetNode node;
    node.id = k;
    if (t.s1 == last) {
      const auto f = res->finals.find(t.s2);
      if (f != res->finals.end()) finals[k] = f->second;
    }
    const auto& model_arcs = res->states[static_cast<std::size_t>(t.s2)].arcs;
    auto add_arc = [&](const WfstArcG2p& word_arc) {
      int r = bi_search(model_arcs, word_arc.output());
      if (r < 0) return;
      for (; static_cast<std::size_t>(r) < model_arcs.size() && model_arcs[r]->input() == word_arc.output();
           ++r) {
        const WfstArcG2p& m = *model_arcs[static_cast<std::size_t>(r)];
        if (word_arc.input() == 0 && m.output() != WfstArcG2p::kNoLabel) continue;
        // The pair key is 64-bit: no model or word size can make two pairs collide.
        const std::int64_t key = std::int64_t{word_arc.dest()} << 32 | m.dest();
        auto [it, added] = keys.emplace(key, static_cast<int>(table.size()));
        if (added) {
          table.push_back({word_arc.dest(), m.dest(), 0});
          queue.push(it->second);
        }
        node.arcs.push_back(
            new_arc(WfstArcG2p::make(word_arc.input(), m.output(), (word_arc.cost() + m.cost()) & 0xffffff,
                                     static_cast<std::uint32_t>(it->second))));
      }
    };
    add_arc(WfstArcG2p::make(WfstArcG2p::kNoLabel, 0, 0, static_cast<std::uint32_t>(t.s1)));
    for (const WfstArcG2p* a : fsa[static_cast<std::size_t>(t.s1)].arcs) add_arc(*a);
    if (out.size() <= static_cast<std::size_t>(k)) out.resize(k + 1);
    out[static_cast<std::size_t>(k)] = std::move(node);
  }
  return 0;
}

int Fst_g2p::shortest_path(int& cost, std::vector<std::string>& phones, const std::vector<NetNode>& net,
                           const std::unordered_map<int, int>& finals, const G2pRes* res) {
  std::vector<int> incoming(net.size(), 0);
  for (const NetNode& n : net)
    for (const WfstArcG2p* a : n.arcs) ++incoming[static_cast<std::size_t>(a->dest())];
  std::vector<PathNode> path(net.size());
  if (!path.empty()) path[0].cost = 0;
  std::queue<int> queue;
  queue.push(0);
  while (!queue.empty() && !net.empty()) {
    const int k = queue.front();
    queue.pop();
    for (const WfstArcG2p* a : net[static_cast<std::size_t>(k)].arcs) {
      const auto d = static_cast<std::size_t>(a->dest());
      if (--incoming[d] == 0) queue.push(static_cast<int>(d));
      const std::int64_t c = std::int64_t{path[static_cast<std::size_t>(k)].cost} + a->cost();
      if (c < path[d].cost) path[d] = {static_cast<std::int32_t>(c), k, a->output()};
    }
  }
  if (finals.empty()) return reslog::Fail(nullptr, -1, "g2p_wordlat has no endnode");
  std::int64_t best = kInfinity;
  int chosen = -1;
  for (const auto& [state, fcost] : finals) {
    const std::int64_t total = std::int64_t{path[static_cast<std::size_t>(state)].cost} + fcost;
    if (total < best || (total == best && chosen >= 0 && state < chosen && total < kInfinity))
      best = total, chosen = state;
  }
  cost = static_cast<int>(best);
  if (chosen < 0) return 0;
  std::vector<int> labels;
  for (int s = chosen; s > 0; s = path[static_cast<std::size_t>(s)].prev)
    if (path[static_cast<std::size_t>(s)].label >= 3)
      labels.push_back(path[static_cast<std::size_t>(s)].label);
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    const std::string& text = res->phone_list[static_cast<std::size_t>(*it)];
    std::string piece;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80 && c <= 0xFE && i + 1 < text.size()) {
        piece.append(text, i, 2);
        ++i;
      } else if (text[i] == '|') {
        if (!piece.empty()) phones.push_back(std::move(piece));
        piece.clear();
      } else {
        piece.push_back(text[i]);
      }
    }
    if (!piece.empty()) phones.push_back(std::move(piece));
  }
  return 0;
}

int Fst_g2p::get_oneword_phonelist(const std::string& word, std::vector<std::string>& phones,
                                   const G2pRes* res) {
  if (res == nullptr || res->states.empty()) return reslog::Fail(nullptr, -1, "word to fsa err");
  std::vector<NetNode> fsa;
  if (word_to_fsa(word.c_str(), fsa, res) != 0) {
    pool_.reset();
    return reslog::Fail(nullptr, -1, "word to fsa err");
  }
  std::vector<NetNode> net;
  std::unordered_map<int, int> finals;
  compose(fsa, net, finals, res);
  int cost = 0;
  const std::size_t before = phones.size();
  const int r = shortest_path(cost, phones, net, finals, res);
  pool_.reset();
  if (r != 0) return reslog::Fail(nullptr, r, "shortest_path err");
  // A word is never silent: a path without phones is no pronunciation.
  if (phones.size() == before) return reslog::Fail(nullptr, -1, "g2p gives no phone for ", word);
  return 0;
}

}  // namespace ZUV

namespace ZUV {

namespace {

std::string LabelText(const std::vector<std::string>& table, int label) {
  return label >= 0 && static_cast<std::size_t>(label) < table.size() ? table[static_cast<std::size_t>(label)]
                                                                      : std::to_string(label);
}

}  // namespace

int load_wordlist(const char* text, std::size_t length, std::vector<std::string>& words) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= length; ++i) {
    if (i < length && text[i] != '\n') continue;
    std::size_t end = i;
    if (end > start && text[end - 1] == '\r') --end;
    if (end > start) words.emplace_back(text + start, end - start);
    start = i + 1;
  }
  return 0;
}

int Fst_g2p::test_from_wordlist(const char* path, const G2pRes* res) {
  std::FILE* in = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (in == nullptr) return reslog::Fail("test_from_wordlist", -1, " | cannot read the word list");
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof(buf), in)) > 0;) text.append(buf, n);
  std::fclose(in);
  std::vector<std::string> words;
  load_wordlist(text.data(), text.size(), words);
  std::FILE* out = std::fopen("wordlist_result.txt", "w");
  if (out == nullptr) return reslog::Fail("test_from_wordlist", -1, " | cannot write wordlist_result.txt");
  int r = 0;
  for (const std::string& word : words) {
    std::fprintf(out, "%s  ", word.c_str());
    std::vector<NetNode> fsa, net;
    std::unordered_map<int, int> finals;
    std::vector<std::string> phones;
    int cost = 0;
    if (word_to_fsa(word.c_str(), fsa, res) != 0) {
      r = reslog::Fail(nullptr, -1, "word_to_fsa fail");
    } else if (compose(fsa, net, finals, res) != 0) {
      r = reslog::Fail(nullptr, -1, "compose err");
    } else if (const int s = shortest_path(cost, phones, net, finals, res); s != 0) {
      r = reslog::Fail(nullptr, s, "shortest_path err");
    } else {
      std::fprintf(out, "%f  ", cost / 131072.0);
      for (const std::string& p : phones) std::fprintf(out, "%s  ", p.c_str());
      std::fprintf(out, "\n");
    }
    pool_.reset();
    if (r != 0) break;
  }
  std::fclose(out);
  return r;
}

int Fst_g2p::load_word_lat(const char* text, std::size_t length, std::vector<NetNode>& nodes,
                           std::unordered_map<int, int>& finals, const G2pRes* res) {
  const char* fn = "get word_lat err,unknown format";
  std::vector<std::string> lines;
  spZuv::split_full_str(std::string(text, length), lines, "\n");
  bool open = false;
  NetNode current;
  for (std::string line : lines) {
    // Trim control bytes, blanks and the full-width blank at both ends.
    auto trim = [&line] {
      for (bool changed = true; changed;) {
        changed = false;
        while (!line.empty() && (static_cast<unsigned char>(line.back()) <= ' '))
          line.pop_back(), changed = true;
        while (!line.empty() && static_cast<unsigned char>(line.front()) <= ' ')
          line.erase(0, 1), changed = true;
        if (line.size() >= 2 && line.compare(0, 2, "\xA1\xA1") == 0) line.erase(0, 2), changed = true;
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\xA1\xA1") == 0)
          line.resize(line.size() - 2), changed = true;
      }
    };
    trim();
    if (line.empty()) continue;
    std::vector<std::string> f;
    spZuv::split_full_str(line, f, "\t");
    const auto number = [](const std::string& t) { return spZuv::parse_int(t.c_str()); };
    if (f.size() != 2 && f.size() != 4 && f.size() != 5) return reslog::Fail(nullptr, -1, fn);
    const auto state = number(f[0]);
    if (!state) return reslog::Fail(nullptr, -1, fn);
    if (!open || current.id != *state) {
      if (open) nodes.push_back(std::move(current));
      current = NetNode{};
      current.id = *state;
      open = true;
    }
    if (f.size() == 2) {
      const auto cost = number(f[1]);
      if (!cost) return reslog::Fail(nullptr, -1, fn);
      finals[*state] = *cost;
      continue;
    }
    const auto dest = number(f[1]);
    const auto in = res->letter_map.find(f[2]);
    const auto out = res->phone_map.find(f[3]);
    const auto cost = f.size() == 5 ? number(f[4]) : std::optional<int>(0);
    if (!dest || *dest < 0 || in == res->letter_map.end() || out == res->phone_map.end() || !cost)
      return reslog::Fail(nullptr, -1, fn, ": ", line);
    current.arcs.push_back(new_arc(WfstArcG2p::make(
        in->second, out->second, static_cast<std::uint32_t>(*cost), static_cast<std::uint32_t>(*dest))));
  }
  if (open) nodes.push_back(std::move(current));
  return 0;
}

int Fst_g2p::dump_wfst(const std::vector<NetNode>& nodes, const G2pRes* res) {
  std::FILE* out = std::fopen("wfst_dump.txt", "w");
  if (out == nullptr) return reslog::Fail("dump_wfst", -1, " | cannot write wfst_dump.txt");
  for (const NetNode& n : nodes) {
    for (const WfstArcG2p* a : n.arcs) {
      std::fprintf(out, "%d\t%d\t", n.id, a->dest());
      std::fprintf(out, "%s\t%s\t", LabelText(res->letter_list, a->input()).c_str(),
                   LabelText(res->phone_list, a->output()).c_str());
      if (a->cost() != 0)
        std::fprintf(out, "%d\n", static_cast<int>(a->cost()));
      else
        std::fprintf(out, "\n");
    }
    if (const auto f = res->finals.find(n.id); f != res->finals.end())
      std::fprintf(out, "%d\t%d\n", n.id, f->second);
  }
  std::fclose(out);
  return 0;
}

}  // namespace ZUV
