#include <cstring>
#include <map>

#include "zuv/include/res_loader/md5.h"
#include "zuv/include/util/ini_section.h"
#include "zuv/source/w_res/res_loader/loaders.h"
#include "zuv/source/w_res/res_log.h"
#include "zuv/source/w_res/util/packed.h"
#include "zuv/source/w_res/util/text_split.h"

namespace ZUV {

namespace {

constexpr std::size_t kDigestSize = 32;

std::string TrimQuotes(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return s.substr(b, e - b);
}

// The whole text as an unsigned 32-bit decimal: an optional sign (a minus negates modulo 2^32); 0 for
// anything else, an empty text or an overflow.
std::uint32_t WholeUnsigned(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return 0;
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
    if (v > UINT32_MAX) return 0;
  }
  return negative ? static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(v))
                  : static_cast<std::uint32_t>(v);
}

// Reads the blank-separated state list with its -1 (word end) and -2 (boundary) markers.
bool ReadStateList(const std::string& field, KeyWord_Arc& arc) {
  for (const std::string& piece : SplitBytes(field, " ")) {
    const std::int16_t v = LeadingShort(piece);
    if (v == -1 || v == -2) {
      auto& count = v == -1 ? arc.nWordNum : arc.nWordBoundNum;
      if (count >= kKeywordMaxMarks) return false;
      (v == -1 ? arc.wordEnd : arc.wordBound)[count++] = arc.nStateNum;
    } else {
      if (arc.nStateNum >= kKeywordMaxStates) return false;
      arc.stateId[arc.nStateNum++] = v;
    }
  }
  return true;
}

int NameIndex(const std::string& key, const std::string& name, std::vector<std::string>& names,
              std::map<std::string, int>& index) {
  auto [it, added] = index.emplace(key, static_cast<int>(names.size()));
  if (added) names.push_back(name);
  return it->second;
}

}  // namespace

std::uint16_t get_crc_code(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
      std::uint16_t c = static_cast<std::uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b) c = static_cast<std::uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
      t[i] = c;
    }
    return t;
  }();
  std::uint16_t crc = 0;
  for (char ch : bytes)
    crc = static_cast<std::uint16_t>(table[((crc >> 8) ^ static_cast<std::uint8_t>(ch)) & 0xff] ^ (crc << 8));
  return crc;
}

bool ResLoader_KeyWord::is_valid_crc(const std::string& line, const std::string& crc_text) {
  const std::size_t fields = SplitBytes(line, ",").size();
  const int a = !crc_text.empty() ? 1 : fields == 6 ? 3 : fields == 4 ? 1 : 2;
  int seen = 0;
  for (std::size_t p = line.size() - 1; line.size() > 1 && p >= 1; --p) {
    if (line[p] != ',' || ++seen < a) continue;
    const std::uint16_t crc = get_crc_code(std::string_view(line).substr(0, p));
    if (!crc_text.empty()) return spZuv::parse_int(crc_text.c_str()).value_or(0) == crc;
    const std::size_t end = line.find(',', p + 1);
    const std::string text =
        TrimText(line.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1));
    return !text.empty() && (WholeUnsigned(text) & 0xffff) == crc;
  }
  return false;
}

int ResLoader_KeyWord::load_arc_info(const std::string& line, KeyWord_Arc& arc,
                                     std::vector<std::string>& names, std::map<std::string, int>& index) {
  const char* fn = "load_arc_info";
  const auto fields = SplitBytes(line, ",");
  if (line.size() <= 2 || fields.empty())
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | ArcInfo ", line, " is Invalid");
  std::map<std::string, std::string> keys;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const auto pieces = SplitBytes(fields[i], ":");
    if (pieces.size() != 2)
      return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | vecInfo ", fields[i], " is invalid");
    keys.emplace(TrimQuotes(TrimText(pieces[0])), TrimQuotes(pieces[1]));
  }
  auto value = [&keys](const char* key) -> const std::string* {
    auto it = keys.find(key);
    return it == keys.end() ? nullptr : &it->second;
  };
  if (!is_valid_crc(line, value("CRC") ? *value("CRC") : std::string()))
    return reslog::Fail(fn, WRES_ERROR_INVALID_RES, " | Res is Destroy");
  if (!ReadStateList(fields[0], arc))
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | ArcInfo ", line, " is too long");
  if (const auto* v = value("CM")) arc.nCM = LeadingShort(*v);
  if (const auto* v = value("bAbsord")) arc.bAbsord = LeadingLong(*v) != 0;
  if (const auto* v = value("Pass2CM")) arc.nPass2CM = LeadingShort(*v);
  if (const auto* v = value("subCM")) {
    for (const std::string& piece : SplitBytes(*v, ";")) {
      const auto pair = SplitBytes(piece, " ");
      if (pair.size() != 2 || arc.nSubCMNum >= kKeywordMaxMarks)
        return reslog::Fail(nullptr, WRES_ERROR_BAD_DATA, "SubCm index is mis-match with subNcm.");
      auto whole_short = [](const std::string& t) {
        const auto n = spZuv::parse_int(t.c_str());
        return static_cast<std::int16_t>(n && *n >= INT16_MIN && *n <= INT16_MAX ? *n : 0);
      };
      arc.subCM[arc.nSubCMNum++] = {whole_short(pair[0]), whole_short(pair[1])};
    }
  }
  const auto* id = value("ID");
  if (id == nullptr) return reslog::Fail(nullptr, WRES_ERROR_BAD_DATA, "Res has no ID info.");
  arc.nID = LeadingShort(*id);
  const auto* keyword = value("Keyword");
  if (keyword == nullptr) return reslog::Fail(nullptr, WRES_ERROR_BAD_DATA, "Res has no Keyword info.");
  arc.nNameIdx = static_cast<std::int16_t>(NameIndex(*id, *keyword, names, index));
  return 0;
}

int ResLoader_KeyWord::load_arc_info_old_type(const std::string& line, KeyWord_Arc& arc,
                                              std::vector<std::string>& names,
                                              std::map<std::string, int>& index) {
  const char* fn = "load_arc_info_old_type";
  const auto fields = SplitBytes(line, ",");
  if (line.size() <= 2 || fields.empty())
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | ArcInfo ", line, " is Invalid");
  if (!is_valid_crc(line, "")) return reslog::Fail(fn, WRES_ERROR_INVALID_RES, " | Res is Destroy");
  if (!ReadStateList(fields[0], arc))
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | ArcInfo ", line, " is too long");
  if (fields.size() >= 2) arc.nCM = LeadingShort(fields[1]);
  if (fields.size() >= 3) {
    const std::string name = TrimText(fields[2]);
    arc.nNameIdx = static_cast<std::int16_t>(NameIndex(name, name, names, index));
  }
  return 0;
}

template <typename Net>
int ResLoader_KeyWord::load_res(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set) {
  const char* fn = "load_res";
  const bool keyword = std::strcmp(set.szResType_, "ZUV_KEYWORD") == 0;
  if (keyword && data.size() <= kDigestSize)
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA,
                        " | RES len must longer than 32, resSet.szResType_= ", set.szResType_);
  std::string text(data.begin(), data.end());
  decrypt_data({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  if (keyword) {
    const std::size_t body = data.size() - kDigestSize;
    if (STDMD5::Md5Hex(data.first(body)) != text.substr(body))
      return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | keyword res md5 wrong.");
    text.resize(body);
  }
  text.resize(std::strlen(text.c_str()));

  std::vector<KeyWord_Arc> arcs;
  std::vector<std::string> names = {"-"};
  std::map<std::string, int> index = {{"-", 0}};
  for (const std::string& raw : SplitBytes(text, "\n")) {
    const std::string line = TrimText(raw);
    KeyWord_Arc arc;
    const bool new_form = line.find(':') != std::string::npos;
    const int r =
        new_form ? load_arc_info(line, arc, names, index) : load_arc_info_old_type(line, arc, names, index);
    if (r != 0)
      return reslog::Fail(fn, r, new_form ? " | load Res Type" : " | load Res Type ", set.szResType_,
                          " arc info ret= ", r);
    arcs.push_back(arc);
  }
  auto net = std::make_unique<Net>();
  const bool speech = std::is_same_v<Net, SpeechStateArcNet>;
  if (speech && (arcs.size() > kSpeechMaxArcs || names.size() > kSpeechMaxArcs + 1))
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | too many keyword lines for ", set.szResType_);
  if (names.size() > INT16_MAX) return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | too many keyword names");
  net->pArc.resize(speech ? kSpeechMaxArcs : arcs.size());
  net->pName.resize(speech ? kSpeechMaxArcs + 1 : names.size(), typename Net::Name{});
  std::copy(arcs.begin(), arcs.end(), net->pArc.begin());
  for (std::size_t i = 0; i < names.size(); ++i) Net::set_name(net->pName[i], names[i].c_str());
  net->nArcNum = static_cast<std::int32_t>(arcs.size());
  net->nNameNum = static_cast<std::int32_t>(names.size());
  res.set_built(std::move(net));
  return 0;
}

// The confidence container's loader reads its keyword block through the same parser.
template int ResLoader_KeyWord::load_res<KeywordNet>(Res&, std::span<const std::uint8_t>,
                                                     const WREC_RES_SET&);

int ResLoader_KeyWord::load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set,
                                ResDeps /*deps*/, int /*flag*/) {
  const std::string_view type = set.szResType_;
  if (data.empty() && type != "ZUV_SPEECH")
    return reslog::Fail(nullptr, RES_MGR_ERROR_INVALID_PARA_VALUE, "resType ", set.szResType_, " is NULL");
  if (type == "ZUV_KEYWORD") {
    // The tag and its terminator.
    constexpr char kTag[] = "ZUV_KEYWORD_WITH_DECCONFIDENCE";
    if (data.size() > 128 && std::memcmp(data.data() + 4, kTag, sizeof kTag) == 0)
      return load_keyword_decConfidence_res(res, data, set);
    return load_res<KeywordNet>(res, data, set);
  }
  if (type == "ZUV_SPEECH") return load_res<SpeechStateArcNet>(res, data, set);
  return reslog::Fail("parser", WRES_ERROR_BAD_DATA, "|parser undefine ResType ", set.szResType_);
}

}  // namespace ZUV
