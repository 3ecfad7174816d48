// The grapheme-to-phoneme transducer: loading, and the conversion of one word by composition with its
// letter automaton and a shortest path.
#include <cstring>
#include <queue>

#include "zuv/include/res_loader/gram_res.h"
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
