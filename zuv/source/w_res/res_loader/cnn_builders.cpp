// Builders of the convolutional model records: slot assignment, weight copies and the derived input
// channel counts of the shuffle-unit heads.
#include "zuv/source/w_res/res_loader/cnn_builders.h"

#include <cstring>

#include "zuv/source/w_res/res_loader/cnn_text.h"
#include "zuv/source/w_res/res_loader/mlp_header.h"
#include "zuv/source/w_res/res_log.h"
#include "zuv/source/w_res/util/packed.h"

namespace ZUV {

namespace {

// A several-channel model carries a sound-location head of 14 records (its layers named "dire_..."), so its
// exit and multitask head sit 14 records higher than a single-channel model's.
constexpr int kLocationHeadRecords = 14;

enum class Family { kFloatPlain, kFloatShuffle, kFloatShuffleV2, kFix, kFixV2 };

bool Begins(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
bool Contains(const std::string& s, const char* p) { return s.find(p) != std::string::npos; }

enum class LayerKind { kConv, kPrj, kPool, kSum, kRelu, kShuffle, kConcat, kSplit, kNone };

LayerKind Classify(Family f, const std::string& n, bool after_conv) {
  const bool plain = f == Family::kFloatPlain, v2 = f == Family::kFloatShuffleV2 || f == Family::kFixV2;
  if (plain ? Contains(n, "conv") : Begins(n, "conv")) return LayerKind::kConv;
  if (f == Family::kFixV2 && (Begins(n, "DNN_") || Begins(n, "dire_") || Begins(n, "linear")))
    return LayerKind::kConv;
  if (!after_conv) return LayerKind::kNone;
  if (!v2 && (plain ? Contains(n, "prj") : Begins(n, "prj"))) return LayerKind::kPrj;
  if (plain ? Contains(n, "pool") : Begins(n, "pool")) return LayerKind::kPool;
  if (!v2 && (plain ? Contains(n, "sum") : Begins(n, "sum"))) return LayerKind::kSum;
  if (plain) return LayerKind::kNone;
  if (Begins(n, "relu")) return LayerKind::kRelu;
  if (Begins(n, "shuffle")) return LayerKind::kShuffle;
  if (Begins(n, f == Family::kFloatShuffleV2 ? "concat" : "concate")) return LayerKind::kConcat;
  if (v2 && Begins(n, "split")) return LayerKind::kSplit;
  return LayerKind::kNone;
}

template <typename Record>
struct Build {
  using Layer = std::remove_reference_t<decltype(std::declval<Record&>().layers[0])>;
  using W = typename decltype(Layer::weights)::value_type;
  using B = typename decltype(Layer::bias)::value_type;

  Family family;
  const MlpResHeaderParserV3& parser;
  Record& record;
  ModelBlockWriter& writer;
  int C = 0, P = 0, D = 0;

  bool CopyWeights(Layer& slot, const std::string& name) {
    slot.bias = writer.template packed<B>(parser, name + "_bias");
    const auto [cols, rows] = parser.register_noalign_dim(name + "_weight");
    slot.weight_rows = rows;
    slot.weight_cols = cols;
    if constexpr (std::is_same_v<W, std::int8_t>) {
      if (Contains(name, "conv0")) {
        slot.wide_weights = writer.template packed<std::int16_t>(parser, name + "_weight");
        return writer.ok();
      }
    }
    slot.weights = writer.template packed<W>(parser, name + "_weight");
    return writer.ok();
  }

  void Geometry(Layer& slot, const Tnet& d, int index) {
    slot.pad_h = d.pad_h, slot.pad_w = d.pad_w, slot.kernel_w = d.kernel_w, slot.kernel_h = d.kernel_h;
    slot.stride_w = d.stride_w, slot.stride_h = d.stride_h, slot.dilation_w = d.dilation_w;
    slot.dilation_h = d.dilation_h, slot.right_context = d.right_context, slot.num_output = d.num_output;
    slot.name = d.name;
    if (family != Family::kFloatPlain) slot.depthwise = d.depthwise, slot.group = d.group;
    const bool v2 = family == Family::kFloatShuffleV2 || family == Family::kFixV2;
    if (v2) slot.slice_point = d.slice_point;
    if (!v2) {
      slot.in_channels = d.in_channels;
      return;
    }
    const Layer* before = index > 0 ? &record.layers[index - 1] : nullptr;
    slot.in_channels = !before                             ? 1
                       : before->concate && !before->split ? 2 * before->num_output
                                                           : slot.num_output;
    if (index >= C || !before) return;
    auto raise = [&slot] { slot.num_output = (slot.num_output + 8) & ~7; };
    if (family == Family::kFloatShuffleV2) {
      if (index == C - 1 || index == C - 2) slot.in_channels = before->num_output;
    } else if ((D > 0 ? C - kLocationHeadRecords : C) > 60) {
      if (index == C - 1 || index == C - 2 || index == C - 4 || index == C - 5)
        slot.in_channels = before->num_output;
      if (index == C - 6) slot.in_channels = 2 * before->num_output;
      if (index == C - 3) slot.in_channels = record.layers[C - 5].num_output;
      if (index == C - 1 || index == C - 4) raise();
    } else {
      if (index == C - 1) slot.in_channels = before->num_output, raise();
      if (index == C - 2) slot.in_channels = before->num_output;
      if (index == C - 3) slot.in_channels = 2 * before->num_output;
    }
  }

  // Walks the descriptions; false when a layer needs a slot beyond the record or a table is missing.
  bool Layers(const std::vector<Tnet>& descriptions) {
    const bool v2 = family == Family::kFloatShuffleV2 || family == Family::kFixV2;
    const int P_slots = v2 ? 0 : P;
    int j = 0, k = 0, m = 0;
    for (const Tnet& d : descriptions) {
      const LayerKind kind = Classify(family, d.name, j > 0);
      Layer* prev = j > 0 ? &record.layers[j - 1] : nullptr;
      int slot = -1;
      bool weights = false;
      switch (kind) {
        case LayerKind::kConv:
          slot = j++, weights = slot < (v2 ? C : C + P_slots);
          break;
        case LayerKind::kPrj:
          slot = C + k++, weights = slot < C + P_slots;
          if (family != Family::kFloatPlain) prev->prj = 1;
          break;
        case LayerKind::kPool:
          slot = C + P_slots + m++, prev->pool = 1;
          break;
        case LayerKind::kSum:
          prev->sum = 1;
          break;
        case LayerKind::kRelu:
          prev->relu = 1;
          break;
        case LayerKind::kConcat:
          prev->concate = 1;
          break;
        case LayerKind::kSplit:
          prev->split = 1;
          break;
        case LayerKind::kShuffle: {
          std::string table = d.name;
          if ((family == Family::kFloatShuffle || family == Family::kFix) && table.size() > 7) table[7] = '_';
          prev->shuffle = 1;
          prev->shuffle_index = writer.template padded<std::int16_t>(parser, table);
          if (!writer.ok()) return false;
          for (std::int16_t v : prev->shuffle_index)
            if (v < 0) return false;
          break;
        }
        case LayerKind::kNone:
          break;
      }
      if (slot < 0) continue;
      if (slot >= kCnnMaxLayers) return false;
      Layer& target = record.layers[slot];
      if (weights && !CopyWeights(target, d.name)) return false;
      Geometry(target, d, slot);
    }
    record.pool_num = m;
    return true;
  }
};

std::unique_ptr<ZuvMemResBase> BuildFloat(Family family, const MlpResHeaderParserV3& parser,
                                          std::string_view text) {
  auto record = std::make_unique<CNNMemResFloat>();
  record->kind = family == Family::kFloatPlain     ? CNNMemResFloat::Kind::kCnn
                 : family == Family::kFloatShuffle ? CNNMemResFloat::Kind::kShuffle
                                                   : CNNMemResFloat::Kind::kShuffleV2;
  const int C = parser.parse_var_layer_count("conv") / 2, P = parser.parse_nlayers("prj*_bias");
  record->conv_num = C, record->prj_num = P;
  const auto descriptions = family == Family::kFloatPlain ? parser_TNet(text) : parser_shuffle_TNet(text);
  const std::size_t size =
      static_cast<std::size_t>(double(parser.get_none_vec_align_element_count() * 4) * 1.1) +
      32 * (parser.variables().size() + 1);
  AlignedBlock block(uxMemalign(size));
  if (!block) return nullptr;
  ModelBlockWriter writer(block.get(), size);
  record->mean = writer.padded<float>(parser, "mean");
  record->var = writer.padded<float>(parser, "var");
  record->pri = writer.padded<float>(parser, "pri");
  if (!writer.ok()) return nullptr;
  record->fea_dim = parser.register_noalign_dim("mean").first;
  record->in_planes = record->fea_dim == 0 ? 0 : 1;
  record->outdim = record->fea_dim == 0 ? 0 : parser.register_noalign_dim("pri").first;
  Build<CNNMemResFloat> build{family, parser, *record, writer, C, P};
  if (!build.Layers(descriptions)) return nullptr;
  record->set_block(std::move(block));
  return record;
}

std::unique_ptr<ZuvMemResBase> BuildFix(Family family, const MlpResHeaderParserV3& parser,
                                        std::string_view text) {
  const char* fn = family == Family::kFix ? "generate_fix_cnn_res" : "generate_fix_cnn_shuffleV2_res";
  auto record = std::make_unique<CNNMemResFix>();
  record->kind = family == Family::kFix ? CNNMemResFix::Kind::kCnnFix : CNNMemResFix::Kind::kShuffleV2;
  int C = 0, P = 0, D = parser.parse_var_layer_count_regular("dire*_bias");
  std::size_t size = 0;
  if (family == Family::kFix) {
    C = parser.parse_var_layer_count_regular("conv*_bias");
    P = parser.parse_var_layer_count_regular("prj*_bias");
    size = static_cast<std::size_t>(double(parser.get_none_vec_align_element_count() * 4) * 1.1);
  } else {
    for (const char* p : {"conv*_bias", "DNN*_bias", "dire*_bias", "linear*_bias"})
      C += parser.parse_var_layer_count_regular(p);
    double bytes = 0;
    for (const auto& v : parser.variables())
      bytes += double(Padded(v.run_length) * Padded(v.run_count)) * v.element_size;
    size = static_cast<std::size_t>(bytes * 1.1);
  }
  size += 32 * (parser.variables().size() + 1);  // alignment of each table
  record->conv_num = C;
  if (family == Family::kFix) record->prj_num = P;
  const auto descriptions = parser_shuffle_TNet(text);
  AlignedBlock block(uxMemalign(size));
  if (!block) {
    reslog::Fail(fn, 0, " | malloc size ", size, " Failed");
    return nullptr;
  }
  ModelBlockWriter writer(block.get(), size);
  record->mean = writer.padded<std::int32_t>(parser, "mean");
  record->var = writer.padded<std::int32_t>(parser, "var");
  record->pri = writer.padded<std::int32_t>(parser, "pri");
  record->QBias = writer.padded<std::int8_t>(parser, "QBias");
  record->QWeight = writer.padded<std::int32_t>(parser, "QWeight");
  if (family == Family::kFix) record->QBiasOut = writer.padded<std::int32_t>(parser, "QBiasOut");
  if (!writer.ok()) return nullptr;
  record->fea_dim = parser.register_noalign_dim("mean").first;
  record->outdim = parser.register_noalign_dim("pri").first;
  Build<CNNMemResFix> build{family, parser, *record, writer, C, P, D};
  if (!build.Layers(descriptions)) return nullptr;
  record->set_block(std::move(block));
  return record;
}

}  // namespace

std::unique_ptr<ZuvMemResBase> generate_res_cnn(std::span<const std::uint8_t> container) {
  const auto blocks = ReadSubBlocks(container);
  const SubBlock *param = nullptr, *model = nullptr;
  for (const SubBlock& b : blocks ? *blocks : std::span<const SubBlock>{}) {
    if (b.header.name == "ENN_PARAM") param = &b;
    if (b.header.name == "ENN_MODEL") model = &b;
  }
  if (param == nullptr || model == nullptr) {
    reslog::Fail("generate_res_cnn", 0, " | Res MLP_ENN is InValid");
    return nullptr;
  }
  const auto parser = MlpResHeaderParserV3::Parse(param->data, MlpResFileHeaderV3CNN);
  if (!parser) {
    reslog::Fail("generate_res_cnn", 0, " | Res MLP_ENN parameters are damaged");
    return nullptr;
  }
  const std::string_view text(reinterpret_cast<const char*>(model->data.data()), model->data.size());
  const std::string& type = parser->type_text();
  if (type == "MLP_RES_CNN_FLOAT") return BuildFloat(Family::kFloatPlain, *parser, text);
  if (type == "MLP_RES_CNN_SHUFFLE_FLOAT") return BuildFloat(Family::kFloatShuffle, *parser, text);
  if (type == "MLP_RES_CNN_SHUFFLE_FLOAT_V2") return BuildFloat(Family::kFloatShuffleV2, *parser, text);
  if (type == "MLP_RES_CNN_FIX") return BuildFix(Family::kFix, *parser, text);
  if (type == "MLP_RES_CNN_FIX_V2") return BuildFix(Family::kFixV2, *parser, text);
  return nullptr;
}

}  // namespace ZUV
