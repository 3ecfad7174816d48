/*
 * Turns the variable table inside an LSTM container into one model record whose tables share a
 * single aligned block. Unlike the fully connected builders, it doesn't derive the layer shapes
 * from the table: they are constants here, and apart from the feature and output widths nothing is
 * read from the header to size a layer. All tables are therefore copied first and then measured
 * against those constants. The record is given the block, and returned, only when each table is
 * large enough.
 */
#include "zuv/source/w_res/res_loader/lstm_builder.h"

#include <string>

#include "zuv/source/w_res/res_loader/mlp_header.h"
#include "zuv/source/w_res/res_log.h"
#include "zuv/source/w_res/util/packed.h"

namespace ZUV {

namespace {

constexpr std::size_t kTableOffset = 104;
constexpr LstmSize kLayer0{160, 256, 128, 4, 0};
constexpr LstmSize kLayer1{128, 256, 128, 2, 4};

bool Holds(std::span<const std::int8_t> s, std::size_t n) { return s.size() >= n; }
bool Holds(std::span<const std::int32_t> s, std::size_t n) { return s.size() >= n; }

// Input, recurrent and bias tables hold four gates' worth of rows for each cell, while the
// projection holds one row per cell. For 160 inputs, 256 cells and a projection of 128, i2h needs
// 4 * 256 * 160 = 163840 elements and h2p needs 256 * 128 = 32768.
bool Fits(const LstmpParameter<std::int8_t, std::int32_t>& p, const LstmSize& z) {
  const std::size_t gates = 4 * std::size_t(z.cell_dim);
  return Holds(p.i2h, gates * z.input_dim) && Holds(p.h2h, gates * z.proj_dim) &&
         Holds(p.h2p, std::size_t(z.cell_dim) * z.proj_dim) && Holds(p.bias, gates);
}

}  // namespace

std::unique_ptr<ZuvMemResBase> generate_res_lstm(std::span<const std::uint8_t> container) {
  const char* fn = "generate_res_lstm";
  const auto blocks = ReadSubBlocks(container);
  const SubBlock* param = nullptr;
  // With several "ENN_PARAM" sub-blocks the last one wins. param points into blocks, so blocks has
  // to stay alive while param is used.
  for (const SubBlock& b : blocks ? *blocks : std::span<const SubBlock>{})
    if (b.header.name == "ENN_PARAM") param = &b;
  // The size test comes before subspan, which must not be given an offset beyond the end.
  if (param == nullptr || param->data.size() < kTableOffset)
    return reslog::Fail(fn, 0, " | Res MLP_ENN is InValid"), nullptr;
  const auto parser = MlpResHeaderParserV3::Parse(param->data.subspan(kTableOffset), MlpResFileHeaderV3);
  if (!parser) return reslog::Fail(fn, 0, " | variable table damaged"), nullptr;
  auto r = std::make_unique<BLSTMMemResFix>();
  r->fea_dim = parser->register_noalign_dim("mean").first;
  r->outdim = parser->register_noalign_dim("pri").first;
  const std::size_t size = static_cast<std::size_t>(parser->get_none_vec_align_element_count() * 4) +
                           32 * (parser->variables().size() + 1);
  AlignedBlock block(uxMemalign(size));
  if (!block) return reslog::Fail(fn, 0, " | malloc size ", size, " Failed"), nullptr;
  ModelBlockWriter w(block.get(), size);
  r->mean = w.padded<std::int32_t>(*parser, "mean");
  r->var = w.padded<std::int32_t>(*parser, "var");
  r->pri = w.padded<std::int32_t>(*parser, "pri");
  r->qweight = w.padded<std::int32_t>(*parser, "QWeight");
  r->qbias = w.padded<std::int8_t>(*parser, "QBias");
  // The first layer runs forward only. The second has a backward direction too, whose tables have
  // the same names with a "b" at the end.
  auto& l0 = r->layers[0].forward;
  l0.i2h = w.padded<std::int8_t>(*parser, "LSTM1_i2h");
  l0.h2h = w.padded<std::int8_t>(*parser, "LSTM1_h2h");
  l0.h2p = w.padded<std::int8_t>(*parser, "LSTM1_h2p");
  l0.bias = w.padded<std::int32_t>(*parser, "LSTM1_bias");
  auto &f1 = r->layers[1].forward, &b1 = r->layers[1].backward;
  f1.i2h = w.padded<std::int8_t>(*parser, "UBLSTM_i2h");
  b1.i2h = w.padded<std::int8_t>(*parser, "UBLSTM_i2hb");
  f1.h2h = w.padded<std::int8_t>(*parser, "UBLSTM_h2h");
  b1.h2h = w.padded<std::int8_t>(*parser, "UBLSTM_h2hb");
  f1.h2p = w.padded<std::int8_t>(*parser, "UBLSTM_h2p");
  b1.h2p = w.padded<std::int8_t>(*parser, "UBLSTM_h2pb");
  f1.bias = w.padded<std::int32_t>(*parser, "UBLSTM_bias");
  b1.bias = w.padded<std::int32_t>(*parser, "UBLSTM_biasb");
  for (int k = 0; k < 3; ++k) {
    const std::string name = k < 2 ? "dnn" + std::to_string(k + 1) : std::string("convout");
    r->dnn_weights[k] = w.padded<std::int8_t>(*parser, name + "_weight");
    r->dnn_bias[k] = w.padded<std::int32_t>(*parser, name + "_bias");
  }
  r->layers[0].size = kLayer0;
  r->layers[1].size = kLayer1;
  r->dnn_in = {256, 512, 128};
  // Each stage's input is the output of the stage before: 256 to 512, 512 to 128, then 128 to four
  // values per model output.
  r->dnn_out = {512, 128, 4 * r->outdim};
  // Sizes are compared with "at least" because padded tables may report more elements than the
  // shape needs. The tests for widths below 1 come first, so a missing mean or pri, which gives
  // -1, stops the chain before that value is cast to an unsigned size.
  bool fits = w.ok() && r->fea_dim >= 1 && r->outdim >= 1 && Holds(r->qbias, 6) && Holds(r->qweight, 6) &&
              Fits(l0, kLayer0) && Fits(f1, kLayer1) && Fits(b1, kLayer1) &&
              r->mean.size() >= std::size_t(r->fea_dim) && r->var.size() >= std::size_t(r->fea_dim) &&
              r->pri.size() >= std::size_t(r->outdim);
  // The first pass asks for 256 * 512 = 131072 weights and 512 biases. Once fits is false, the
  // remaining Holds calls are skipped.
  for (int k = 0; k < 3; ++k)
    fits = fits && Holds(r->dnn_weights[k], std::size_t(r->dnn_in[k]) * r->dnn_out[k]) &&
           Holds(r->dnn_bias[k], std::size_t(r->dnn_out[k]));
  if (!fits) return reslog::Fail(fn, 0, " | a table is missing or smaller than its fixed shape"), nullptr;
  r->set_block(std::move(block));
  return r;
}

}  // namespace ZUV
