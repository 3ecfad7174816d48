/*
 * Turns a short keyword text into a KeywordNet and hangs it on a resource, appending to the net
 * already built there if there is one. load_imp and update both run check, which stores the
 * grammar dependency in gram_, then load_res, and drop gram_ again afterwards. load_res brings the
 * text to UTF-8, splits it at ";" into the keyword and its settings, gets state sequences from
 * gene_state_seq, and has KeywordNames and AppendArcs build a fresh net. The old net is only read,
 * so a failed load leaves the resource's net as it was.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/include/res_loader/text_code.h"
#include "zuv/include/util/ini_section.h"
#include "zuv/source/w_res/res_loader/loaders_gram.h"
#include "zuv/source/w_res/res_log.h"
#include "zuv/source/w_res/util/text_split.h"

namespace ZUV {

namespace {

// Upper limit in bytes, not characters, for the raw text including its settings; 128 itself is
// still accepted.
constexpr std::size_t kMaxContent = 128;
// Names of this many bytes or more are refused, so the longest accepted name has 189.
constexpr std::size_t kMaxName = 190;

// The lead byte tells how many continuation bytes must follow, and each of those must look like
// 10xxxxxx. Plain ASCII passes too, so load_res leaves such text unconverted.
bool ValidUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t follow = 0;
    if (c < 0x80)
      follow = 0;
    else if (c < 0xC0)
      return false;
    else if (c < 0xE0)
      follow = 1;
    else if (c < 0xF0)
      follow = 2;
    else if (c < 0xF8)
      follow = 3;
    else if (c < 0xFC || c >= 0xFE)
      follow = 4;
    else
      follow = 5;
    // Since i is below the size, the subtraction can't wrap. For the bytes E4 B8 AD at i = 0,
    // follow is 2 and 3 - 0 - 1 = 2, so the character fits and i moves on to 3.
    if (s.size() - i - 1 < follow) return false;
    for (std::size_t k = 1; k <= follow; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += follow + 1;
  }
  return true;
}

bool ValidGbk(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) continue;
    // Besides lead bytes outside 0x81 to 0xFE, this refuses a lead byte that ends the text, which
    // keeps the read of the second byte in bounds.
    if (c < 0x81 || c > 0xFE || i + 1 >= s.size()) return false;
    // Steps onto the second byte, so the loop's own increment lands on the next character.
    const auto d = static_cast<unsigned char>(s[++i]);
    if (d < 0x40 || d > 0xFE) return false;
  }
  return true;
}

// The whole text as a number of the type's range, else 0.
template <typename T>
T Whole(const std::string& text) {
  const auto v = spZuv::parse_int(text.c_str());
  // The range is tested on the parsed value before the cast, so "40000" as int16 gives 0 and not a
  // wrapped negative number. Callers can't tell a failed parse from a real 0.
  if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) return 0;
  return static_cast<T>(*v);
}

// Values given after the keyword; the defaults hold for whatever the text leaves out. One set
// applies to every arc added by the same load.
struct Settings {
  std::int16_t cm = 1000;
  std::vector<SubCM> sub;
  // Tells an explicit ID of 0 from no ID at all, in which case AppendArcs derives one.
  bool has_id = false;
  std::int16_t id = 0;
  std::uint8_t absorb = 0;
  std::int16_t pass2 = 0;
};

// Reads the setting pieces; false ends the load.
bool ReadSettings(const std::vector<std::string>& pieces, Settings& s) {
  const char* fn = "load_res";
  // Piece 0 is the keyword itself, so settings start at 1. For "word;nCM:800;ID:7" the loop sets
  // cm to 800 and id to 7. Keys match by substring and the first matching branch wins; unknown
  // keys are passed over silently. A repeated key overwrites the earlier value, except nSubCM,
  // which adds to the list.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const auto parts = SplitBytes(pieces[i], ":");
    if (parts.empty()) {
      reslog::Fail(nullptr, 0, "keyword format err");
      return false;
    }
    const std::string& key = parts[0];
    // A known key without a value only logs a warning and keeps the default; just a piece that
    // splits into nothing ends the load.
    const bool value = parts.size() >= 2;
    auto warn = [&](const char* text) { WRES_LOG_WARN(fn) << text; };
    if (key.find("nCM") != std::string::npos) {
      if (!value) {
        warn(" nCM section format err. use default nCmThreshold");
        continue;
      }
      const std::int16_t cm = Whole<std::int16_t>(parts[1]);
      // Zero, negative, unreadable or out-of-int16 values fall back to 1000, and larger ones are
      // capped: 5000 becomes 3000, while 40000 has already become 0 and so gives 1000.
      s.cm = cm <= 0 ? 1000 : std::min<std::int16_t>(cm, 3000);
    } else if (key.find("nSubCM") != std::string::npos) {
      if (!value) {
        warn(" SubCM section format err. skip it");
        continue;
      }
      std::string pairs = parts[1];
      for (char& c : pairs)
        if (static_cast<unsigned char>(c) == 0xA3 || static_cast<unsigned char>(c) == 0xAC) c = ',';
      for (const std::string& pair : SplitBytes(pairs, ",")) {
        const auto two = SplitBytes(pair, " ");
        if (two.size() != 2) {
          warn("Invalid subCM section format. skip it");
          continue;
        }
        // Pairs beyond kKeywordMaxMarks are dropped without a log line, which bounds the later
        // copy into arc.subCM.
        if (s.sub.size() < kKeywordMaxMarks)
          s.sub.push_back({Whole<std::int16_t>(two[0]), Whole<std::int16_t>(two[1])});
      }
    } else if (key.find("ID") != std::string::npos) {
      if (!value) {
        warn(" id section format err. skip it");
        continue;
      }
      s.has_id = true;
      s.id = Whole<std::int16_t>(parts[1]);
    } else if (key.find("bAbsord") != std::string::npos) {
      if (!value) {
        warn(" absorb section format err. skip it");
        continue;
      }
      s.absorb = Whole<std::int32_t>(parts[1]) != 0;
    } else if (key.find("Pass2CM") != std::string::npos) {
      if (!value) {
        warn(" pass2cm section format err. skip it");
        continue;
      }
      s.pass2 = static_cast<std::int16_t>(Whole<std::int32_t>(parts[1]));
    }
  }
  return true;
}

// A name that the saved keyword line carries safely: no field or line separators, no control bytes.
std::string SafeName(const std::string& name) {
  // The cast to unsigned matters: where char is signed, bytes of multi-byte characters would
  // compare as negative and be stripped along with the control bytes.
  std::string out;
  for (const char c : name)
    if (c != ':' && c != ',' && static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
  return TrimText(out);
}

// The names of the kept sequences: one a sequence when the names are alphabetic (each its own word),
// else the keyword's one, with full-width characters halved and "?,./" dropped. Empty (with the reason
// logged) when a name is too long or empty.
std::vector<std::string> KeywordNames(const std::vector<std::size_t>& keep,
                                      const std::vector<std::string>& names, const std::string& keyword,
                                      bool alphabetic, int type) {
  const char* fn = "load_res";
  const bool utf8 = type == 3 || type == 5;
  std::vector<std::string> new_names;
  if (alphabetic) {
    // Pushes exactly one name per kept sequence, in keep's order; AppendArcs relies on this when
    // it computes nNameIdx from the position.
    for (const std::size_t i : keep) new_names.push_back(SafeName(i < names.size() ? names[i] : keyword));
  } else {
    std::string name = keyword;
    if (name.size() >= 2 && static_cast<unsigned char>(name[0]) >= 0x80 &&
        static_cast<unsigned char>(name[0]) <= 0xFE && name[1] != 0 && !utf8) {
      std::string half;
      spZuv::quanjiao_to_banjiao(name, half);
      name = half;
    }
    // Runs after the halving so that punctuation which was full-width goes too. Erasing single
    // bytes can't split a GBK character, whose second byte is at least 0x40, above all four of
    // these.
    std::erase_if(name, [](char c) { return c == '?' || c == ',' || c == '.' || c == '/'; });
    // load_res turned the keyword into GBK for types other than 3, 4 and 5, so only those need
    // converting back to UTF-8.
    if (!utf8 && type != 4) name = gbk2utf8(name.c_str());
    new_names.push_back(SafeName(name));
  }
  // One bad name rejects the whole load, since the caller takes an empty list as failure.
  for (const std::string& n : new_names) {
    if (n.size() >= kMaxName) {
      reslog::Fail(fn, 0, " word is too long ");
      return {};
    }
    if (n.empty()) {
      reslog::Fail(fn, 0, " keyword has no name ");
      return {};
    }
  }
  return new_names;
}

// The old net's arcs and names (if any) followed by one arc for each kept sequence and the new names;
// null (logged) when the names would overflow their 16-bit index.
std::unique_ptr<KeywordNet> AppendArcs(const KeywordNet* old, const std::vector<std::size_t>& keep,
                                       const std::vector<std::vector<short>>& states,
                                       const std::vector<std::vector<int>>& word_starts,
                                       const std::vector<std::string>& new_names, bool alphabetic,
                                       const Settings& settings) {
  const char* fn = "load_res";
  auto net = std::make_unique<KeywordNet>();
  const int old_arcs = old != nullptr ? old->nArcNum : 0;
  // Without an old net the count starts at 1, because slot 0 is reserved for "-". New names
  // therefore begin at index 1 or later.
  const int old_names = old != nullptr ? old->nNameNum : 1;
  net->nArcNum = old_arcs + static_cast<int>(keep.size());
  net->nNameNum = old_names + static_cast<int>(new_names.size());
  // nNameIdx is an int16, so a larger table would hold names that no arc could refer to.
  if (net->nNameNum > INT16_MAX) {
    reslog::Fail(fn, 0, " too many keyword names ");
    return nullptr;
  }
  net->pArc.resize(static_cast<std::size_t>(net->nArcNum));
  net->pName.resize(static_cast<std::size_t>(net->nNameNum), KeywordNet::Name{});
  KeywordNet::set_name(net->pName[0], "-");
  for (int i = 0; i < old_arcs; ++i) net->pArc[i] = old->pArc[i];
  // Starts at 1 because slot 0 was just filled with "-". Old arcs and names keep their indexes, so
  // the nNameIdx values in the copied arcs stay valid.
  for (int i = 1; i < old_names; ++i) net->pName[i] = old->pName[i];
  for (std::size_t i = 0; i < new_names.size(); ++i)
    KeywordNet::set_name(net->pName[old_names + i], new_names[i].c_str());
  for (std::size_t j = 0; j < keep.size(); ++j) {
    const std::size_t q = keep[j];
    const int index = old_arcs + static_cast<int>(j);
    KeyWord_Arc& arc = net->pArc[static_cast<std::size_t>(index)];
    arc = KeyWord_Arc{};
    std::copy(states[q].begin(), states[q].end(), arc.stateId.begin());
    arc.nStateNum = static_cast<std::int16_t>(states[q].size());
    // Each start is stored tripled, so starts 0 and 2 become 0 and 6. load_res kept only sequences
    // with at most kKeywordMaxMarks starts, which limits how far nWordNum climbs.
    for (const int start : word_starts[q]) arc.wordEnd[arc.nWordNum++] = static_cast<std::int16_t>(start * 3);
    // With 2 old names and 2 kept sequences, alphabetic arcs get indexes 2 and 3, while otherwise
    // both share the single new name at 2.
    arc.nNameIdx = static_cast<std::int16_t>(alphabetic ? old_names + static_cast<int>(j) : old_names);
    // Without an ID setting, the arcs of one load share the number of arcs that existed before it,
    // so 0 for a first load.
    arc.nID = settings.has_id ? settings.id : static_cast<std::int16_t>(old_arcs);
    arc.nCM = settings.cm;
    arc.bAbsord = settings.absorb;
    arc.nPass2CM = settings.pass2;
    arc.nSubCMNum = static_cast<std::int16_t>(settings.sub.size());
    std::copy(settings.sub.begin(), settings.sub.end(), arc.subCM.begin());
  }
  return net;
}

}  // namespace

// Besides validating, this sets gram_ for the load that follows, so it must run before load_res.
// Exactly one dependency is accepted.
int ResLoader_ZuvContent::check(Res& res, std::size_t length, ResDeps deps, const char* fn) {
  const WREC_RES_SET& set = res.get_res_set();
  if (length == 0 || length > kMaxContent) {
    return reslog::Fail(fn, RES_MGR_ERROR_INVALID_PARA_VALUE,
                        "RES len must longer than 0 and less equal than ", kMaxContent,
                        ". szResType_=", set.szResType_, ", nResID_=", set.nResID_);
  }
  if (deps.size() != 1)
    return reslog::Fail(fn, RES_MGR_ERROR_NULL_HANDLE, "Dependency RES is NULL. szResType_=", set.szResType_,
                        ", nResID_=", set.nResID_);
  // The dependency must be a loaded grammar: another kind's object would be read as one.
  gram_ = deps[0] != nullptr ? deps[0]->built<GramMemResZuv>() : nullptr;
  if (gram_ == nullptr) {
    return reslog::Fail(fn, RES_MGR_ERROR_NULL_HANDLE,
                        "Dependency RES must NOT NULL. szResType_=", set.szResType_,
                        ", nResID_=", set.nResID_);
  }
  return 0;
}

int ResLoader_ZuvContent::load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET&,
                                   ResDeps deps, int) {
  if (const int r = check(res, data.size(), deps, nullptr); r != 0) return r;
  // Any net already built on the resource is passed as the old one, so loading again appends to
  // it; null starts a new net.
  auto net = load_res(res.built<KeywordNet>(), reinterpret_cast<const char*>(data.data()), data.size());
  gram_ = nullptr;
  if (!net) return WRES_ERROR_BAD_DATA;
  res.set_built(std::move(net));
  return 0;
}

int ResLoader_ZuvContent::update(Res& res, std::span<const std::uint8_t> data, ResDeps deps) {
  const auto* old = res.built<KeywordNet>();
  // Unlike load_imp, an update needs a net to extend and refuses to create the first one.
  if (old == nullptr) {
    return reslog::Fail(nullptr, RES_MGR_ERROR_INVALID_PARA_VALUE,
                        "load link should not be NULL. szResType_=", res.get_res_set().szResType_,
                        ", nResID_=", res.get_res_set().nResID_);
  }
  if (const int r = check(res, data.size(), deps, nullptr); r != 0) return r;
  auto net = load_res(old, reinterpret_cast<const char*>(data.data()), data.size());
  gram_ = nullptr;
  if (!net) return WRES_ERROR_BAD_DATA;
  // Replaces the net only now, because load_res was still copying arcs and names out of old.
  res.set_built(std::move(net));
  return 0;
}

std::unique_ptr<KeywordNet> ResLoader_ZuvContent::load_res(const KeywordNet* old, const char* text,
                                                           std::size_t length) {
  const char* fn = "load_res";
  PerfLogRpt trace("load_res");
  std::string t(text, length);
  // Cuts the text at its first NUL, so padding after it doesn't reach the encoding checks.
  t.resize(std::strlen(t.c_str()));
  // UTF-8 is tried first since its multi-byte text can also happen to pass the looser GBK test and
  // would then be converted wrongly.
  if (!ValidUtf8(t)) {
    if (!ValidGbk(t)) {
      reslog::Fail(nullptr, 0, "Character format is NOT support.");
      return nullptr;
    }
    t = gbk2utf8(t.c_str());
  }
  // The text is UTF-8 now, whose characters never hold a ";" byte: the split is bytewise.
  const auto pieces = SplitBytes(t, ";");
  if (pieces.empty()) {
    reslog::Fail(nullptr, 0, "Character format is NOT support.");
    return nullptr;
  }
  const CFG_RES& cfg = CFG_RES::get_inst();
  const int type = cfg.get_int(CFG_RES::kLanguageType);
  const std::string keyword = type == 3 || type == 4 || type == 5 ? pieces[0] : utf8gbk(pieces[0].c_str());
  if (keyword.empty()) {
    reslog::Fail(nullptr, 0, "keyword format is invalid or keyword is NULL.");
    return nullptr;
  }
  Settings settings;
  if (!ReadSettings(pieces, settings)) return nullptr;

  // Read after gene_state_seq with the same index as states, so entries left by an earlier failed
  // load must not remain.
  word_starts_.clear();
  std::vector<std::vector<short>> states;
  std::vector<std::string> names;
  if (gene_state_seq(keyword.data(), keyword.size(), states, names) != 0) {
    reslog::Fail(fn, 0, " load_res fail ");
    return nullptr;
  }
  // Sequences without states would be keywords that match nothing: they are left out with their lists.
  std::vector<std::size_t> keep;
  // Collects indexes, not copies, so states, word_starts_ and names stay aligned. Sequences of 9,
  // 0 and 6 states give keep = {0, 2}, if their start lists are present and short enough.
  for (std::size_t i = 0; i < states.size(); ++i)
    if (!states[i].empty() && i < word_starts_.size() && word_starts_[i].size() <= kKeywordMaxMarks)
      keep.push_back(i);
  if (keep.empty()) {
    reslog::Fail(fn, 0, " load_res fail, number of state seq is 0. ");
    return nullptr;
  }
  const bool alphabetic = cfg.get_bool(CFG_RES::kNormalAlphabetic);
  const std::vector<std::string> new_names = KeywordNames(keep, names, keyword, alphabetic, type);
  if (new_names.empty()) return nullptr;

  auto net = AppendArcs(old, keep, states, word_starts_, new_names, alphabetic, settings);
  word_starts_.clear();
  return net;
}

}  // namespace ZUV
