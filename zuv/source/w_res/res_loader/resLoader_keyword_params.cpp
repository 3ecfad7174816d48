#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/include/util/ini_section.h"
#include "zuv/source/w_res/res_loader/loaders.h"
#include "zuv/source/w_res/res_log.h"
#include "zuv/source/w_res/util/packed.h"
#include "zuv/source/w_res/util/text_split.h"

namespace ZUV {

namespace {

bool Digits(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int NullArgument(const char* which) {
  return reslog::Fail(nullptr, RES_MGR_ERROR_INVALID_PARA_VALUE, "para ", which,
                      " is NULL. RES_MGR_ERROR_INVALID_PARA_VALUE=", RES_MGR_ERROR_INVALID_PARA_VALUE);
}

// Applies f to every record whose keyword text equals name entry k + 1.
template <typename F>
void ForKeyword(KeywordNet& net, int k, F f) {
  const char* name = net.name(k + 1);
  for (int i = 0; i < net.nArcNum; ++i)
    if (std::strcmp(net.name(net.pArc[i].nNameIdx), name) == 0) f(net.pArc[i]);
}

int SetThresholds(KeywordNet& net, const std::string& value, std::int16_t KeyWord_Arc::*field) {
  const char* fn = "set_parameter";
  for (const std::string& item : SplitBytes(value, ",")) {
    const auto pieces = SplitBytes(item, ":");
    if (pieces.size() != 2)
      return reslog::Fail(fn, RES_MGR_ERROR_INVALID_PARA_VALUE, " | setkeyword ncmlevel failed, param is ",
                          item[0]);
    const std::string a = TrimText(pieces[0]), b = TrimText(pieces[1]);
    if (!Digits(a) || !Digits(b))
      return reslog::Fail(fn, WRES_ERROR_NOT_DIGITS, " | value are not digits, vecinfo[0] = ", a,
                          ", vecinfo[1] = ", b);
    const int k = spZuv::parse_int(a.c_str()).value_or(0);
    if (k >= net.nNameNum - 1)
      return reslog::Fail(fn, RES_MGR_ERROR_INVALID_PARA_VALUE, " | nIndex+nLanguage = ", k,
                          " bigger than nArc = ", net.nNameNum);
    const auto threshold =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(spZuv::parse_int(b.c_str()).value_or(0)));
    ForKeyword(net, k, [&](KeyWord_Arc& arc) { arc.*field = threshold; });
  }
  return 0;
}

int SetSubThresholds(KeywordNet& net, const std::string& value) {
  const char* fn = "set_parameter";
  const auto pieces = SplitBytes(value, " ");
  if (pieces.size() < 3 || pieces.size() % 2 == 0)
    return reslog::Fail(fn, RES_MGR_ERROR_INVALID_PARA_VALUE, " | invalid value. value = ", value);
  const std::string first = TrimText(pieces[0]);
  if (!Digits(first)) return reslog::Fail(fn, RES_MGR_ERROR_INVALID_PARA_VALUE, " | value are not digits");
  const int k = spZuv::parse_int(first.c_str()).value_or(-1);
  if (k < 0 || k >= net.nNameNum - 1)
    return reslog::Fail(fn, RES_MGR_ERROR_INVALID_PARA_VALUE, " | nIndex = ", k,
                        " bigger than nArc = ", net.nNameNum);
  int r = 0;
  ForKeyword(net, k, [&](KeyWord_Arc& arc) {
    if (r != 0) return;
    const int before = arc.nSubCMNum;
    auto pairs = arc.subCM;
    int j = before;
    for (std::size_t p = 1; p + 1 < pieces.size(); p += 2) {
      const int w = spZuv::strtoT<int>(TrimText(pieces[p]).c_str());
      const int t = spZuv::strtoT<int>(TrimText(pieces[p + 1]).c_str());
      if (w < 0 || w >= arc.nWordNum) {
        r = reslog::Fail(fn, RES_MGR_ERROR_INVALID_PARA_VALUE,
                         " | invalid wordIdx, wordIdx more than wordIdxValidRange!");
        return;
      }
      auto known =
          std::find_if(pairs.begin(), pairs.begin() + before, [w](const SubCM& s) { return s.word == w; });
      if (known != pairs.begin() + before) {
        known->cm = static_cast<std::int16_t>(t);
      } else if (j < kKeywordMaxMarks) {
        pairs[j++] = {static_cast<std::int16_t>(w), static_cast<std::int16_t>(t)};
      } else {
        j = kKeywordMaxMarks + 1;
      }
    }
    if (j > arc.nWordNum) {
      r = reslog::Fail(fn, RES_MGR_ERROR_INVALID_PARA_VALUE,
                       " | nSubCmCount, nSubCmCount more than wordCount!");
      return;
    }
    arc.subCM = pairs;
    arc.nSubCMNum = static_cast<std::int16_t>(j);
  });
  return r;
}

}  // namespace

int ResLoader_KeyWord::set_parameter(Res* res, const char* key, const char* value) {
  if (res == nullptr) return NullArgument("res");
  if (key == nullptr) return NullArgument("param");
  if (value == nullptr) return NullArgument("value");
  auto* net = res->built<KeywordNet>();
  if (net == nullptr) return reslog::Fail("set_parameter", RES_MGR_ERROR_NULL_HANDLE, " | res is NULL");
  const std::string k = key;
  if (k == "wres_keyword_ncm") return SetThresholds(*net, value, &KeyWord_Arc::nCM);
  if (k == "wres_keyword_passs2ncm") return SetThresholds(*net, value, &KeyWord_Arc::nPass2CM);
  if (k == "wres_keyword_subncm") return SetSubThresholds(*net, value);
  // Only the 8-bit network has a threshold; the float one has none to set.
  if (auto* fix = dynamic_cast<DNNMemResDecConfidenceFix*>(net->pDecConfidence.get());
      k == "wres_keyword_confidence_thres" && fix) {
    fix->thresh = spZuv::strtoT<float>(value);
    return 0;
  }
  return RES_MGR_ERROR_INVALID_PARA_VALUE;
}

int ResLoader_KeyWord::get_parameter(Res* res, const char* key, char* buf, int len) {
  if (res == nullptr) return NullArgument("res");
  if (key == nullptr) return NullArgument("param");
  if (buf == nullptr) return NullArgument("value");
  const auto* net = res->built<KeywordNet>();
  if (net == nullptr)
    return reslog::Fail("get_parameter", RES_MGR_ERROR_NULL_HANDLE, " | pResourceLink should not be null");
  const std::string k = key;
  if (k == "wres_keyword_confidence_thres") {
    const auto* fix = dynamic_cast<const DNNMemResDecConfidenceFix*>(net->pDecConfidence.get());
    if (!fix) return RES_MGR_ERROR_INVALID_PARA_VALUE;
    if (len <= 0) return RES_MGR_ERROR_INVALID_PARA_VALUE;
    std::snprintf(buf, static_cast<std::size_t>(len), "%.17g", static_cast<double>(fix->thresh));
    return 0;
  }
  const bool ncm = k == "wres_keyword_ncm";
  if (!ncm && k != "wres_keyword_passs2ncm") return RES_MGR_ERROR_INVALID_PARA_VALUE;
  std::string text;
  for (int i = 0; i < net->nArcNum; ++i) {
    const KeyWord_Arc& arc = net->pArc[i];
    if (arc.bAbsord) continue;
    text += std::string(net->name(arc.nNameIdx)) + ", id: " + std::to_string(arc.nID) +
            (ncm ? ", nCm: " + std::to_string(arc.nCM) : ", Pass2CM: " + std::to_string(arc.nPass2CM)) + "\n";
  }
  if (len <= 0 || text.size() >= static_cast<std::size_t>(len) - 1)
    return reslog::Fail("get_parameter", RES_MGR_ERROR_INVALID_PARA_VALUE,
                        " | The value of param len is not enough.");
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return 0;
}

int ResLoader_KeyWord::save(Res& res, char* buf, std::size_t len, std::uint32_t& outLen) {
  PerfLogRpt trace("save");
  const char* fn = "save";
  const auto* net = res.built<KeywordNet>();
  if (net == nullptr)
    return reslog::Fail(fn, RES_MGR_ERROR_INVALID_PARA_VALUE, " | pFillerNet should not be NULL");
  const int del_state = std::max(0, CFG_RES::get_inst().get_int(CFG_RES::kDelState));
  std::string text;
  for (int i = 0; i < net->nArcNum; ++i) {
    const KeyWord_Arc& arc = net->pArc[i];
    const int d = arc.bAbsord ? 0 : del_state;
    if (d >= arc.nStateNum) {
      return reslog::Fail(fn, RES_MGR_ERROR_INVALID_PARA_VALUE,
                          " | del state num greater than or equal to state num. state num is ",
                          arc.nStateNum);
    }
    std::string line;
    for (int j = 0, k = 0; j < arc.nStateNum - d; ++j) {
      if (k < arc.nWordNum && arc.wordEnd[k] == j) line += "-1 ", ++k;
      line += std::to_string(arc.stateId[j]) + " ";
    }
    line += ",\"CM\":" + std::to_string(arc.nCM);
    if (arc.nSubCMNum != 0) {
      line += ",\"subCM\":";
      for (int p = 0; p < arc.nSubCMNum; ++p)
        line += std::to_string(arc.subCM[p].word) + " " + std::to_string(arc.subCM[p].cm) + ";";
    }
    if (arc.nPass2CM != 0) line += ",\"Pass2CM\":" + std::to_string(arc.nPass2CM);
    line += ",\"Keyword\":" + std::string(net->name(arc.nNameIdx));
    line += ",\"ID\":" + std::to_string(arc.nID);
    line += arc.bAbsord ? ",\"bAbsord\": 1" : ",\"bAbsord\": 0";
    line += ",\"CRC\":" + std::to_string(get_crc_code(line)) + "\n";
    text += line;
  }
  const std::size_t n = text.size();
  outLen = static_cast<std::uint32_t>(n);
  if (buf == nullptr) {
    outLen = static_cast<std::uint32_t>(n + 34);
    return 0;
  }
  if (n + 33 >= len)
    return reslog::Fail(fn, WRES_ERROR_BUFFER_SMALL, " | Input buffer length is not enough.");
  auto* out = reinterpret_cast<std::uint8_t*>(buf);
  std::memcpy(out, text.data(), n);
  encrypt_data({out, n});
  const std::string digest = STDMD5::Md5Hex({out, n});
  std::memcpy(out + n, digest.data(), 32);
  encrypt_data({out + n, 32});
  out[n + 32] = 0;
  outLen = static_cast<std::uint32_t>(n + 32);
  return 0;
}

int ResLoader_KeyWord::update(Res& res, std::span<const std::uint8_t> data, ResDeps deps) {
  const char* fn = "update";
  if (data.empty())
    return reslog::Fail(fn, RES_MGR_ERROR_INVALID_PARA_VALUE,
                        " | Resource data len should not be less than 0");
  if (std::strcmp(res.get_res_set().szResType_, "ZUV_SPEECH") != 0)
    return reslog::Fail(fn, RES_MGR_ERROR_INVALID_PARA_VALUE,
                        " | Invalid res type: ", res.get_res_set().szResType_);
  auto* net = res.built<SpeechStateArcNet>();
  if (net == nullptr)
    return reslog::Fail(fn, RES_MGR_ERROR_INVALID_PARA_VALUE,
                        " | Resource link should not be NULL, ret = ", RES_MGR_ERROR_INVALID_PARA_VALUE);
  const FillerNet* filler = nullptr;
  for (Res* dep : deps) {
    if (dep == nullptr)
      return reslog::Fail(fn, RES_MGR_ERROR_INVALID_PARA_VALUE,
                          " | Resource link should not be NULL, ret = ", RES_MGR_ERROR_INVALID_PARA_VALUE);
    if (std::strcmp(dep->get_res_set().szResType_, "ZUV_FILLER") == 0) {
      filler = dep->built<FillerNet>();
      break;
    }
  }
  if (filler == nullptr || filler->nArcNum == 0)
    return reslog::Fail(fn, WRES_ERROR_NOT_LOADED,
                        " | Fail to get state count of FillerNet, ret = ", WRES_ERROR_NOT_LOADED);
  const int limit = filler->nArcNum - 3;  // ids from here on (and negative ones) separate runs
  if (net->nAddCount == 0) net->nAddCount = net->nArcNum;
  const std::string text(data.begin(), data.end());
  for (const std::string& raw : SplitBytes(text, "\n")) {
    const auto fields = SplitBytes(TrimText(raw), ",");
    if (fields.empty()) {
      WRES_LOG_WARN(fn) << " | State list should not be empty.";
      continue;
    }
    // The longest run of ids that name a state (the earlier one on a tie).
    std::vector<std::int16_t> ids;
    std::size_t best_start = 0, best_length = 0, run_start = 0;
    for (const std::string& piece : SplitBytes(fields[0], " ")) {
      const long v = LeadingLong(piece);
      if (v >= 0 && v < limit) {
        ids.push_back(static_cast<std::int16_t>(v));
        if (ids.size() - run_start > best_length)
          best_start = run_start, best_length = ids.size() - run_start;
      } else {
        run_start = ids.size();
      }
    }
    if (best_length == 0) {  // a line without states would stop every instance that starts on the net
      WRES_LOG_WARN(fn) << " | State list has no state of the filler net.";
      continue;
    }
    const int slot = net->nAddCount % kSpeechMaxArcs;
    KeyWord_Arc arc;  // the replaced record keeps nothing of the keyword it held
    const std::size_t count = std::min<std::size_t>(best_length, kKeywordMaxStates);
    std::copy_n(ids.begin() + best_start, count, arc.stateId.begin());
    arc.nStateNum = static_cast<std::int16_t>(count);
    if (fields.size() >= 2) arc.nCM = LeadingShort(fields[1]);
    if (fields.size() >= 3) {
      arc.nNameIdx = static_cast<std::int16_t>(slot + 1);
      KeywordNet::set_name(net->pName[slot + 1], fields[2].c_str());
    }
    net->pArc[slot] = arc;
    ++net->nAddCount;
  }
  net->nArcNum = std::min(net->nAddCount, kSpeechMaxArcs);
  net->nNameNum = net->nArcNum + 1;
  return 0;
}

}  // namespace ZUV
