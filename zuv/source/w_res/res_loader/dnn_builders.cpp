// Builders of the fully connected model records. Layer i (from 1) uses "weights<i><i+1>" and
// "bias<i+1>"; the layer count is the number of variables named "bias" and one digit.
#include "zuv/source/w_res/res_loader/dnn_builders.h"

#include <string>

#include "zuv/include/util/ini_section.h"
#include "zuv/source/w_res/res_loader/mlp_header.h"
#include "zuv/source/w_res/res_log.h"

namespace ZUV {

namespace {

// The joined numbers are the source and target of a layer, so layer 1 has "weights12" and "bias2".
// Callers loop from 0 and pass i + 1.
std::string WeightName(int layer) { return "weights" + std::to_string(layer) + std::to_string(layer + 1); }
std::string BiasName(int layer) { return "bias" + std::to_string(layer + 1); }

// Checks the layer count against the record and the chain of weight shapes; fills the padded sizes.
template <typename Record>
bool Shape(const MlpResHeaderParserV3& parser, Record& r, int capacity) {
  const char* fn = "generate_res_dnn";
  r.nlayers = parser.parse_nlayers("bias*");
  // The pair's first member is the run count, which for these tables is the width used. A missing
  // table gives -1 and is caught by the test below 1.
  r.fea_dim = parser.register_noalign_dim("mean").first;
  r.outdim = parser.register_noalign_dim("pri").first;
  // This must pass before the loop, which writes in_dim[i] and out_dim[i] for each layer up to
  // nlayers.
  if (r.nlayers < 1 || r.nlayers > capacity) {
    reslog::Fail(fn, 0, " | layer count ", r.nlayers, " not in 1..", capacity);
    return false;
  }
  if (r.fea_dim < 1 || r.outdim < 1 || parser.find("var") == nullptr) {
    reslog::Fail(fn, 0, " | mean, var or pri missing");
    return false;
  }
  for (int i = 0; i < r.nlayers; ++i) {
    const auto* w = parser.find(WeightName(i + 1));
    const auto* b = parser.find(BiasName(i + 1));
    // A weight table has one run per output, and each run is as long as the layer's input. The
    // bias may lie in either direction, since just its element count has to equal the number of
    // outputs. The product is taken in 64 bits because both factors are 32-bit values from the
    // file.
    if (w == nullptr || b == nullptr || w->run_length < 1 || w->run_count < 1 ||
        std::int64_t(b->run_length) * b->run_count != w->run_count) {
      reslog::Fail(fn, 0, " | layer ", i + 1, " weights or bias missing or misshapen");
      return false;
    }
    // WeightName(i) is the layer before, already found and checked on the previous pass, so the
    // lookup can't give null. With 512 runs in "weights12", each run of "weights23" must hold 512
    // elements.
    if (i > 0 && w->run_length != parser.find(WeightName(i))->run_count) {
      reslog::Fail(fn, 0, " | layer ", i + 1, " input does not match the layer before");
      return false;
    }
    r.in_dim[i] = static_cast<std::int32_t>(Padded(w->run_length));
    r.out_dim[i] = static_cast<std::int32_t>(Padded(w->run_count));
  }
  // At least one layer has passed the loop, so both lookups from here on succeed. The first layer
  // may take more inputs than mean has entries, but not fewer, while the last layer must give
  // exactly as many outputs as pri has.
  r.input_width = parser.find(WeightName(1))->run_length;
  if (r.input_width < r.fea_dim || r.outdim != parser.find(WeightName(r.nlayers))->run_count) {
    reslog::Fail(fn, 0, " | input or output width does not match mean or pri");
    return false;
  }
  return true;
}

// The fixed-point pairs of the 8-bit records, (-1, -1) for a table that is not there.
template <typename Record>
void FixedPoints(const MlpResHeaderParserV3& parser, Record& r) {
  // Call this only once nlayers has been checked, as it indexes the record's per-layer arrays.
  r.mean_q = parser.get_fixQ_char("mean");
  r.pri_q = parser.get_fixQ_char("pri");
  r.var_q = parser.get_fixQ_char("var");
  for (int i = 0; i < r.nlayers; ++i) {
    r.weights_q[i] = parser.get_fixQ_char(WeightName(i + 1));
    r.bias_q[i] = parser.get_fixQ_char(BiasName(i + 1));
  }
}

// Four bytes are allowed for each padded element, the widest type the builders here write, so
// narrower tables fit as well. The extra 32 bytes per variable, and one more, leave room for
// aligning the start of each table.
std::size_t BlockSize(const MlpResHeaderParserV3& parser) {
  return static_cast<std::size_t>(parser.get_none_vec_align_element_count() * 4) +
         32 * (parser.variables().size() + 1);
}

}  // namespace

std::unique_ptr<ZuvMemResBase> generate_float_res(const MlpResHeaderParserV3& parser) {
  auto r = std::make_unique<DNNMemResZuv>();
  if (!Shape(parser, *r, kDnnFloatMaxLayers)) return nullptr;
  const std::size_t size = BlockSize(parser);
  AlignedBlock block(uxMemalign(size));
  if (!block) return nullptr;
  ModelBlockWriter w(block.get(), size);
  // The writer hands out spans into the block in call order. A failed table gives an empty span
  // and clears ok(), so one test after the last table covers them all.
  r->mean = w.padded<float>(parser, "mean");
  r->var = w.padded<float>(parser, "var");
  r->pri = w.padded<float>(parser, "pri");
  for (int i = 0; i < r->nlayers; ++i) {
    r->weights[i] = w.padded<float>(parser, WeightName(i + 1));
    r->bias[i] = w.padded<float>(parser, BiasName(i + 1));
  }
  if (!w.ok()) return reslog::Fail("generate_float_res", 0, " | a table is not float"), nullptr;
  // The record's spans point into the block, so the record has to own it from here on. Until this
  // step an early return drops record and block together.
  r->set_block(std::move(block));
  return r;
}

std::unique_ptr<ZuvMemResBase> generate_char_res(const MlpResHeaderParserV3& parser) {
  auto r = std::make_unique<DNNMemResZuvFix>();
  if (!Shape(parser, *r, kDnnFixMaxLayers)) return nullptr;
  const std::size_t size = BlockSize(parser);
  AlignedBlock block(uxMemalign(size));
  if (!block) return nullptr;
  ModelBlockWriter w(block.get(), size);
  // The fixed-point pairs come from the parser's variables and take no room in the block.
  FixedPoints(parser, *r);
  r->mean = w.padded<std::int16_t>(parser, "mean");
  r->var = w.padded<std::int16_t>(parser, "var");
  r->pri = w.padded<std::int16_t>(parser, "pri");
  // The first layer has 16-bit weights and its own field, while later layers are 8-bit. The loop
  // therefore starts at 1 and weights[0] is not set here.
  r->weights12 = w.padded<std::int16_t>(parser, WeightName(1));
  r->bias[0] = w.padded<std::int16_t>(parser, BiasName(1));
  for (int i = 1; i < r->nlayers; ++i) {
    r->weights[i] = w.padded<std::int8_t>(parser, WeightName(i + 1));
    r->bias[i] = w.padded<std::int16_t>(parser, BiasName(i + 1));
  }
  if (!w.ok()) return reslog::Fail("generate_char_res", 0, " | a table has the wrong element type"), nullptr;
  r->set_block(std::move(block));
  return r;
}

// Shape is not used here: this record takes each layer's width from its bias table, and each
// weight table needs an "_index" table beside it.
std::unique_ptr<ZuvMemResBase> generate_sparse_dnn_res(const MlpResHeaderParserV3& parser) {
  const char* fn = "generate_sparse_dnn_res";
  auto r = std::make_unique<DNNMemResZuvSparseFix>();
  r->nlayers = parser.parse_nlayers("bias*");
  r->fea_dim = parser.register_noalign_dim("mean").first;
  r->outdim = parser.register_noalign_dim("pri").first;
  const std::string* win = parser.get_param_value("nwinsize");
  r->nwinsize = win ? spZuv::strtoT<int>(win->c_str()) : 0;  // 0 unless the whole text is the number
  if (r->nwinsize < 1 || r->nwinsize > 64)
    return reslog::Fail(fn, 0, " | nwinsize missing or invalid"), nullptr;
  if (r->nlayers < 1 || r->nlayers > kDnnSparseMaxLayers || r->fea_dim < 1 || r->outdim < 1)
    return reslog::Fail(fn, 0, " | layer count, mean or pri invalid"), nullptr;
  for (int i = 0; i < r->nlayers; ++i) {
    const auto* b = parser.find(BiasName(i + 1));
    if (b == nullptr || parser.find(WeightName(i + 1)) == nullptr ||
        parser.find(WeightName(i + 1) + "_index") == nullptr)
      return reslog::Fail(fn, 0, " | layer ", i + 1, " tables missing"), nullptr;
    // The element count of the bias is the layer's output width, whichever way the table lies: 1
    // by 256 and 256 by 1 both give 256.
    r->layer_dim[i] = b->run_length * b->run_count;
  }
  if (r->layer_dim[r->nlayers - 1] != r->outdim)
    return reslog::Fail(fn, 0, " | output width does not match pri"), nullptr;
  const std::size_t size = BlockSize(parser);
  AlignedBlock block(uxMemalign(size));
  if (!block) return reslog::Fail(fn, 0, " | malloc size ", size, " Failed"), nullptr;
  ModelBlockWriter w(block.get(), size);
  FixedPoints(parser, *r);
  r->mean = w.padded<std::int32_t>(parser, "mean");
  r->var = w.padded<std::int32_t>(parser, "var");
  r->pri = w.padded<std::int16_t>(parser, "pri");
  // The writer has no unsigned 8-bit form, so the index bytes are read as signed ones of the same
  // size and viewed as unsigned. The view still points into the block.
  auto bytes = [&](const std::string& name) {
    const auto v = w.packed<std::int8_t>(parser, name);
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
  };
  // Weights and indexes are copied packed, without padding between runs, so their elements keep
  // the positions they have in the file. The bias tables are padded as in the dense records.
  r->weights12 = w.packed<std::int16_t>(parser, WeightName(1));
  r->bias[0] = w.padded<std::int32_t>(parser, BiasName(1));
  r->index[0] = bytes(WeightName(1) + "_index");
  for (int i = 1; i < r->nlayers; ++i) {
    r->weights[i] = w.packed<std::int8_t>(parser, WeightName(i + 1));
    r->bias[i] = w.padded<std::int32_t>(parser, BiasName(i + 1));
    r->index[i] = bytes(WeightName(i + 1) + "_index");
  }
  if (!w.ok()) return reslog::Fail(fn, 0, " | a table has the wrong element type"), nullptr;
  r->set_block(std::move(block));
  return r;
}

std::unique_ptr<ZuvMemResBase> generate_res_dnn(std::span<const std::uint8_t> table) {
  const auto parser = MlpResHeaderParserV3::Parse(table, MlpResFileHeaderV3);
  if (!parser) return reslog::Fail("generate_res_dnn", 0, " | variable table damaged"), nullptr;
  const std::string& type = parser->type_text();
  if (type == "MLP_RES_DNN_SPARSE") return generate_sparse_dnn_res(*parser);
  if (type == "MLP_RES_DNN_FLOAT") return generate_float_res(*parser);
  if (type == "MLP_RES_DNN_CHAR") return generate_char_res(*parser);
  // The plain kind does not tell its element type, so the type name of mean decides. Without a
  // mean the 8-bit builder is called, and its Shape check refuses the table.
  if (type == "MLP_RES_DNN") {
    const auto* mean = parser->find("mean");
    return mean != nullptr && mean->type_name == "float" ? generate_float_res(*parser)
                                                         : generate_char_res(*parser);
  }
  reslog::Fail("generate_res_dnn", 0, " | pResParserV3.verifyType failed");
  return nullptr;
}

}  // namespace ZUV
