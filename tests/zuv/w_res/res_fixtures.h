// Writers of small resources in the formats the loaders read, for the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/res_loader/cfg_res.h"

namespace restest {

using Bytes = std::vector<std::uint8_t>;

// A resource manager of its own for a test; the resource settings go back to their defaults after it.
struct Manager {
  ZUV::IRes_mgr* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
  ~Manager() {
    ZUV::destroyResMgr(mgr);
    CFG_RES::get_inst().reset_defaults();
  }
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ZUV::IRes_mgr* operator->() { return mgr; }
};

// A filler resource from its plain text, scrambled with the resource password.
Bytes FillerFile(const std::string& text, bool upper_case_digest = false);
// The unscrambled filler layout (tag, digest, substituted text); FillerFile scrambles it.
Bytes FillerPlain(const std::string& text, bool upper_case_digest = false);
Bytes Scramble(Bytes bytes);
// A keyword resource: substituted text and its substituted digest trailer.
Bytes KeywordFile(const std::string& text);
// A new-form keyword line with its CRC appended.
std::string KeywordLine(const std::string& body);

struct Var {
  std::string name, type;
  int run_length, run_count;
  Bytes data;
};
template <typename T>
Var MakeVar(const std::string& name, const char* type, int run_length, int run_count,
            const std::vector<T>& values) {
  Var v{name, type, run_length, run_count, Bytes(values.size() * sizeof(T))};
  if (!v.data.empty()) std::memcpy(v.data.data(), values.data(), v.data.size());
  return v;
}
// The ENN_PARAM block: the 25688-byte variable table and the variables' elements.
Bytes VariableTable(const std::string& type_text, const std::vector<Var>& vars);
// A convolutional model resource: the packed, scrambled model file.
Bytes ModelFile(const std::string& type_text, const std::vector<Var>& vars, const std::string& layer_text,
                bool substitute = true);
// The unpacked form (model header, container header, sub-blocks).
Bytes ModelUnpacked(const std::string& type_text, const std::vector<Var>& vars, const std::string& layer_text,
                    bool substitute = true);
// A 128-byte container header with the data's digest, then the data.
Bytes Block(const char* name, const Bytes& data, std::uint16_t sub_blocks);
Bytes PackModel(const Bytes& unpacked);
// The block form of search-network images and symbol tables: substituted, then compressed behind the
// block's total length.
Bytes PackBlock(Bytes plain);
// Recomputes the digests that a mutation of the unpacked model broke.
void FixModelDigest(Bytes& unpacked);

// Texts of a decimal "thresh" and the value each reads as: a number only when the whole text is one, 0
// for every other text.
inline constexpr std::pair<const char*, float> kThresholdTexts[] = {
    {"0.5", 0.5f},  {"-1.25", -1.25f}, {"1e-1", 0.1f}, {"0.5x", 0.0f},
    {"0.5 ", 0.0f}, {" 0.5", 0.0f},    {"abc", 0.0f}};

}  // namespace restest
