// The keyword container with a decoding-confidence network: a "KEYWORD" block (a keyword resource) and a
// "DNN_MODEL" block (maker tag, digest, header and the 8-bit or float network's variable table).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zuv/include/res_loader/dec_confidence.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/include/res_loader/state_arc_net.h"
#include "zuv/include/res_loader/text_code.h"
#include "zuv/include/util/ini_section.h"
#include "zuv/source/w_res/res_loader/loaders.h"
#include "zuv/source/w_res/res_loader/mlp_header.h"
#include "zuv/source/w_res/res_log.h"
#include "zuv/source/w_res/util/packed.h"

namespace ZUV {
namespace {

constexpr std::size_t kModelHeaderAt = 84;

// A header and its data lying at `at` inside bytes; false when either runs past the end.
bool ReadBlock(std::span<const std::uint8_t> bytes, std::size_t at, SubBlock& block, std::size_t& end) {
  if (at > bytes.size()) return false;
  qel::ByteReader reader(bytes.subspan(at));
  if (!block.header.Read(reader)) return false;
  const std::size_t room = bytes.size() - at;
  if (block.header.header_size > room || block.header.data_length > room - block.header.header_size)
    return false;
  block.data = bytes.subspan(at + block.header.header_size, block.header.data_length);
  end = at + block.header.header_size + block.header.data_length;
  return true;
}

template <typename T>
std::vector<T> Elements(const MlpResHeaderParserV3& parser, const MlpResHeaderParserV3::Variable& v) {
  const auto bytes = parser.bytes_of(v);
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// The float network: layer l (from 0) has "weights" L (L + 1) and "bias" (L + 1), L = l + 1, and every
// layer but the last its "mean", "var", "afternormweights" and "afternormbias"; null when the layer count
// is outside 1..8, a layer lacks its float weights or bias, or the weights are not a whole number of rows.
std::unique_ptr<DNNMemResDecConfidence> GenerateFloat(const MlpResHeaderParserV3& parser) {
  const char* fn = "generate_dnn_decConfidence_res";
  auto r = std::make_unique<DNNMemResDecConfidence>();
  r->nlayers = parser.parse_nlayers("bias*");
  if (r->nlayers < 1 || r->nlayers > DNNMemResDecConfidence::kMaxLayers)
    return reslog::Fail(fn, 0, " | layer count ", r->nlayers, " out of 1..8"), nullptr;
  auto floats = [&](const std::string& name, std::vector<float>& out) {
    const auto* v = parser.find(name);
    if (v == nullptr || v->element_size != 4) return false;
    out = Elements<float>(parser, *v);
    return true;
  };
  for (int l = 0; l < r->nlayers; ++l) {
    const std::string L = std::to_string(l + 1), next = std::to_string(l + 2);
    if (!floats("weights" + L + next, r->weights[l]) || !floats("bias" + next, r->bias[l]) ||
        r->bias[l].empty() || r->weights[l].size() % r->bias[l].size() != 0)
      return reslog::Fail(fn, 0, " | layer ", L, " lacks its float weights or bias"), nullptr;
    r->layer_dim[l] = static_cast<std::int32_t>(r->bias[l].size());
    if (l + 1 == r->nlayers) continue;
    floats("mean" + L + next, r->mean[l]);
    floats("var" + L + next, r->var[l]);
    floats("afternormweights" + L + next, r->afternormweights[l]);
    floats("afternormbias" + next, r->afternormbias[l]);
  }
  return r;
}

}  // namespace

std::unique_ptr<ZuvMemResBase> generate_dnn_decConfidence_res(std::span<const std::uint8_t> table) {
  const char* fn = "generate_dnn_decConfidence_res";
  const auto parser = MlpResHeaderParserV3::Parse(table, MlpResFileHeaderV3);
  if (!parser) return reslog::Fail(fn, 0, " | variable table damaged"), nullptr;
  if (parser->type_text() == "MLP_RES_DNN_DECCONFIDENCE") return GenerateFloat(*parser);
  if (parser->type_text() != "MLP_RES_DNN_DECCONFIDENCE_FIX") return nullptr;
  auto r = std::make_unique<DNNMemResDecConfidenceFix>();
  r->nlayers = parser->parse_var_layer_count_regular("layer*bias");
  if (r->nlayers < 1 || r->nlayers > DNNMemResDecConfidenceFix::kMaxLayers)
    return reslog::Fail(fn, 0, " | layer count ", r->nlayers, " out of 1..8"), nullptr;
  for (int l = 0; l < r->nlayers; ++l) {
    const std::string name = "layer" + std::to_string(l + 1);
    const auto* w = parser->find(name + "_weight");
    const auto* b = parser->find(name + "_bias");
    if (w == nullptr || b == nullptr || w->element_size != 1 || b->element_size != 4)
      return reslog::Fail(fn, 0, " | ", name, " lacks its 8-bit weights or 32-bit bias"), nullptr;
    r->weights[l] = Elements<std::int8_t>(*parser, *w);
    r->bias[l] = Elements<std::int32_t>(*parser, *b);
    r->layer_dim[l] = static_cast<std::int32_t>(r->bias[l].size());
    const auto [bq_a, bq_b] = parser->get_fixQ_char(name + "_bias");
    r->shift[l] = {bq_a, bq_b};
    // The weight pairs carry the input shift (first layer) and the activation shift of the layer before.
    const std::int32_t wq_b = parser->get_fixQ_char(name + "_weight").second;
    if (l == 0)
      r->in_shift = wq_b;
    else
      r->act_shift[l - 1] = wq_b;
  }
  const auto* mean = parser->find("mean");
  const auto* var = parser->find("var");
  if (mean == nullptr || var == nullptr || mean->element_size != 4 || var->element_size != 4)
    return reslog::Fail(fn, 0, " | mean or var missing"), nullptr;
  r->mean = Elements<std::int32_t>(*parser, *mean);
  r->var = Elements<std::int32_t>(*parser, *var);
  const auto mq = parser->get_fixQ_char("mean");
  const auto vq = parser->get_fixQ_char("var");
  r->norm_shift = {mq.first, mq.second, vq.first, vq.second};
  const std::string* thresh = parser->get_param_value("thresh");
  // The whole text must be the number (0 when it is not one), as the run-time setting reads it too.
  r->thresh = thresh ? spZuv::strtoT<float>(thresh->c_str()) : 0.0f;
  for (int k = 0; k < DNNMemResDecConfidenceFix::kMaxKeywords; ++k) {
    const std::string* text = parser->get_param_value("keyword" + std::to_string(k));
    if (text == nullptr) continue;
    const std::string utf8 = gbk2utf8(text->c_str());
    if (utf8.size() >= 32) {
      WRES_LOG_WARN(fn) << " | keyword too long, is " << utf8;
      continue;
    }
    std::memcpy(r->keyword[r->keyword_num++].data(), utf8.c_str(), utf8.size() + 1);
  }
  return r;
}

int ResLoader_KeyWord::load_dnn_decConfidence_res(Res& res, std::span<std::uint8_t> block,
                                                  const WREC_RES_SET& set) {
  const char* fn = "load_dnn_decConfidence_res";
  if (block.size() < kModelHeaderAt + Res_Header_V3::kSize)
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | model block too short");
  if (FieldText(block, 0, 10) != "morvane")
    return reslog::Fail(fn, WRES_ERROR_INVALID_RES, "Res ", set.szResType_, " Head Error");
  if (STDMD5::Md5Hex(block.subspan(kModelHeaderAt)) != FieldText(block, 20, 33))
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA, "Res ", set.szResType_, " is invalid");
  SubBlock model;
  std::size_t end = 0;
  if (!ReadBlock(block, kModelHeaderAt, model, end))
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | model runs past its block");
  const std::span<std::uint8_t> data = block.subspan(end - model.data.size(), model.data.size());
  if (model.header.field38 == 3 && model.header.marker == "ENCRYPT") decrypt_data(data);
  auto* net = res.built<KeywordNet>();
  if (net == nullptr)
    return reslog::Fail(fn, RES_MGR_ERROR_INVALID_PARA_VALUE, " | pKeywordRes should not be NULL");
  net->pDecConfidence = generate_dnn_decConfidence_res(data);
  if (!net->pDecConfidence) WRES_LOG_ERROR(fn) << " dnn dec confidence res is NULL. ignore it";
  return 0;
}

int ResLoader_KeyWord::load_keyword_decConfidence_res(Res& res, std::span<const std::uint8_t> data,
                                                      const WREC_RES_SET& set) {
  const char* fn = "load_keyword_decConfidence_res";
  SubBlock outer;
  std::size_t end = 0;
  if (!ReadBlock(data, 0, outer, end))
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | body runs past the resource");
  std::vector<std::uint8_t> body(outer.data.begin(), outer.data.end());
  if (outer.header.marker == "ENCRYPT") decrypt_data(body);
  SubBlock keyword, model;
  std::size_t keyword_end = 0, model_end = 0;
  if (!ReadBlock(body, 0, keyword, keyword_end))
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | keyword block runs past the body");
  if (keyword.header.name != "KEYWORD")
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | invalid res type: ", keyword.header.name);
  if (const int r = load_res<KeywordNet>(res, keyword.data, set); r != 0)
    return reslog::Fail(fn, r, " | load keyword res fail");
  if (!ReadBlock(body, keyword_end, model, model_end))
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | model block runs past the body");
  if (model.header.name != "DNN_MODEL")
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | invalid res type: ", model.header.name);
  const std::size_t at = model_end - model.data.size();
  if (const int r = load_dnn_decConfidence_res(res, std::span(body).subspan(at, model.data.size()), set);
      r != 0)
    return reslog::Fail(fn, r, " | load dnn dec confidence res fail.");
  return 0;
}

}  // namespace ZUV
