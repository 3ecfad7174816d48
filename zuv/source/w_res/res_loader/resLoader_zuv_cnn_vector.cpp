// The speaker-network loader: a packed, digest-checked container of keyword sub-networks (and an optional
// PLDA block), built into the record of its network kind that the voiceprint module evaluates; the 8-bit
// ShuffleNet kind has a 40-band form (8-bit first layer) and a 64-band form (16-bit first layer).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/include/res_loader/text_code.h"
#include "zuv/include/util/ini_section.h"
#include "zuv/include/vpr/vpr_cnn_res.h"
#include "zuv/include/vpr/vpr_fully_fix_res.h"
#include "zuv/include/vpr/vpr_shuffle_res.h"
#include "zuv/source/w_res/res_loader/loaders.h"
#include "zuv/source/w_res/res_loader/mlp_header.h"
#include "zuv/source/w_res/res_log.h"
#include "zuv/source/w_res/util/packed.h"

namespace ZUV {
namespace {

constexpr std::size_t kModelHeader = 84;
constexpr std::size_t kTrailer = 384;  // 96 int32: pooling layers, pooling pairs, concatenation layers
constexpr int kTrailerEntries = 32;

// Table type names in the order they are compared; the index is the network type.
constexpr const char* kKinds[] = {"MLP_RES_CNN_VETOR_FLOAT", "MLP_RES_CNN_VECTOR_FIX",
                                  "MLP_RES_FULLYCNN_VECTOR", "MLP_RES_FULLYFIXCNN_VECTOR",
                                  "MLP_RES_SHUFFLE_FLOAT",   "MLP_RES_SHUFFLE_FIX"};
constexpr int kCnnFloat = 0;
constexpr int kFullyCnnFloat = 2;
constexpr int kFullyCnnFix = 3;
constexpr int kShuffleFloat = 4;
constexpr int kShuffleFix = 5;

int NetworkType(const std::string& kind) {
  if (kind == kKinds[kShuffleFix]) return kShuffleFix;
  for (int t = 0; t < 5; ++t)
    if (kind == kKinds[t]) return t;
  return -1;
}

// The layout of a sub-network's variable table: the larger one for the 8-bit ShuffleNet, the smaller one
// for the convolutional kinds. The float ShuffleNet is stored in the smaller one, except that a 52-layer
// network (six variables a layer) has more variables than it has slots: its table is the larger layout
// exactly when it declares more than 128 variables. The count lies at byte 48 in both layouts, so it is
// read before either layout is chosen, and a table is only ever read in the one layout its count names.
const MlpHeaderLayout& TableLayout(int type, std::span<const std::uint8_t> table) {
  if (type == kShuffleFix) return MlpResFileHeaderV5;
  if (type != kShuffleFloat) return MlpResFileHeaderV3;
  qel::ByteReader r(table);
  r.Seek(48);
  const auto count = r.Get<std::int32_t>();
  return r.ok() && count > MlpResFileHeaderV3.slots ? MlpResFileHeaderV5 : MlpResFileHeaderV3;
}

std::size_t KeywordRoom(const std::string& utf8) { return (utf8.size() + 1 + 31) / 32 * 32; }

struct Sub {
  std::span<const std::uint8_t> data;  // table, variables, trailer
  std::optional<MlpResHeaderParserV3> table;
};

std::size_t BlockSize(const std::vector<Sub>& subs, const MlpResHeaderParserV3* plda) {
  double total = 0;
  for (const Sub& s : subs) {
    double elements = 0;
    for (const auto& v : s.table->variables())
      elements += double(Padded(v.run_length)) * double(Padded(v.run_count)) * v.element_size;
    total = std::trunc(total + 1.1 * elements);
    const std::string* kw = s.table->get_param_value("keyword");
    total += double(KeywordRoom(kw ? gbk2utf8(kw->c_str()) : std::string()));
  }
  if (plda != nullptr) total += std::trunc(4 * 1.1 * double(plda->get_none_vec_align_element_count()));
  // Alignment gaps between the copies (each at most one element of 8 bytes).
  std::size_t copies = 0;
  for (const Sub& s : subs) copies += std::max<std::size_t>(s.table->variables().size(), 64);
  return std::size_t(total) + 8 * copies + 1024;
}

// The trailer of a ShuffleNet sub-network: the layers a pooling follows (-1: none), the pooling strides
// as (frames, bands) pairs, and the layers whose output is concatenated with their input.
using ShuffleTrailer = std::array<std::int32_t, 3 * kTrailerEntries>;

ShuffleTrailer ReadTrailer(const Sub& s) {
  ShuffleTrailer trailer;
  std::memcpy(trailer.data(), s.data.data() + s.data.size() - kTrailer, kTrailer);
  return trailer;
}

// Calls pool(layer, k, frame stride, band stride) for the k-th pooling, which follows `layer` and is kept
// as record n + k; the number of poolings, or -1 when a layer or the record count is out of range.
template <class Pool>
int ForEachPool(const ShuffleTrailer& trailer, int n, int max_records, Pool pool) {
  int pools = 0;
  for (int a = 0; a < kTrailerEntries; ++a) {
    const int layer = trailer[a];
    if (layer < 0) continue;
    if (layer >= n || pools >= kTrailerEntries / 2 || n + pools >= max_records) return -1;
    pool(layer, pools, trailer[kTrailerEntries + 2 * pools], trailer[kTrailerEntries + 2 * pools + 1]);
    ++pools;
  }
  return pools;
}

// The pooling records of an 8-bit ShuffleNet sub-network of n layers (records n and on) and the marks of
// the layers they follow; the number of poolings, or -1 as ForEachPool gives it.
template <typename W, typename B, std::size_t N>
int MarkPools(const ShuffleTrailer& trailer, int n, VprShuffleLayer<W, B> (&layers)[N]) {
  return ForEachPool(trailer, n, int(N), [&](int layer, int k, int frames, int bands) {
    layers[layer].flags[0] = 1;
    VprShuffleLayer<W, B>& q = layers[n + k];
    q.kernel_frames = q.stride_frames = frames;
    q.kernel_bands = q.stride_bands = bands;
    std::snprintf(q.name, sizeof q.name, "Pooling%d", k);
  });
}

// Fills layer j of an n-layer ShuffleNet sub-network: its shape follows from its place, its channels from
// its bias and weights; false when a variable is missing or the sizes disagree.
bool BindShuffleLayer(const MlpResHeaderParserV3& t, int j, int n, ModelBlockWriter& w,
                      VprShuffleLayerShort& l) {
  const char* kind = j == n - 3 ? "dconv" : j >= n - 2 ? "fc" : "conv";
  const std::string name = kind + std::to_string(j);
  std::snprintf(l.name, sizeof l.name, "%s", name.c_str());
  if (j == n - 3) {
    l.kernel_frames = 2, l.kernel_bands = 1, l.stride_frames = 2, l.stride_bands = 1;
  } else if (j == 0 || (j % 2 == 1 && j < n - 2)) {
    l.kernel_frames = 7, l.kernel_bands = 3, l.pad_frames = 3, l.pad_bands = 1;
  } else {
    l.kernel_frames = l.kernel_bands = 1;
  }
  const auto bias = w.padded<std::int16_t>(t, name + "_bias");
  const auto weight = w.packed<std::int8_t>(t, name + "_weight");
  if (!w.ok() || bias.empty() || weight.empty()) return false;
  l.bias = bias.data();
  l.weight = reinterpret_cast<const signed char*>(weight.data());
  l.out_channels = std::int32_t(t.register_noalign_dim(name + "_bias").first *
                                t.register_noalign_dim(name + "_bias").second);
  if (l.out_channels <= 0) return false;
  const std::string bn = "bn" + std::to_string(j);
  if (t.find(bn + "_weight") != nullptr) {
    l.bn_scale = w.padded<float>(t, bn + "_weight").data();
    l.bn_shift = w.padded<float>(t, bn + "_bias").data();
    if (!w.ok()) return false;
  }
  // Input channels follow from the weights: a depthwise layer has one 7 x 3 kernel per channel.
  const std::int64_t taps = std::int64_t(l.kernel_frames) * l.kernel_bands;
  const bool depthwise = j != 0 && taps == 21 && std::int64_t(weight.size()) == taps * l.out_channels;
  l.in_channels = j == 0      ? 1
                  : depthwise ? l.out_channels
                              : std::int32_t(weight.size() / (taps * l.out_channels));
  return depthwise || std::int64_t(weight.size()) == taps * l.in_channels * l.out_channels;
}

// Fills one sub-network from its table; false when a variable the network needs is missing or its size
// does not fit the layer it belongs to.
bool BuildShuffleFix(const Sub& s, bool age_gender, ModelBlockWriter& w, CnnVectorShuffleFixRes_Short& net) {
  const MlpResHeaderParserV3& t = *s.table;
  const int n = t.parse_var_layer_count_regular("conv*weight") +
                t.parse_var_layer_count_regular("dconv*weight") +
                t.parse_var_layer_count_regular("fc*weight");
  if (n < 3 || n > CnnVectorShuffleFixRes_Short::kMaxRecords) return false;
  net.layer_count = net.layer_count2 = n;
  const auto mean = w.padded<std::int32_t>(t, "mean");
  const auto var = w.padded<std::int32_t>(t, "var");
  const auto qbias = w.padded<std::int8_t>(t, "QBias");
  const auto qweight = w.padded<std::int32_t>(t, "QWeight");
  const auto qout = w.padded<std::int8_t>(t, "QOut");
  const auto qfc = w.padded<std::int8_t>(t, "Qfc");
  if (!w.ok() || mean.size() < 40 || var.size() < 40 || qbias.size() < std::size_t(n) ||
      qweight.size() < std::size_t(n) || qout.size() < std::size_t(n) || qfc.size() < 2)
    return false;
  net.mean = mean.data();
  net.var = var.data();
  net.QBias = reinterpret_cast<const std::uint8_t*>(qbias.data());
  net.QWeight = qweight.data();
  net.QOut = reinterpret_cast<const std::uint8_t*>(qout.data());
  net.Qfc = reinterpret_cast<const std::uint8_t*>(qfc.data());

  // Pooling records and marks from the trailer.
  const int pools = MarkPools(ReadTrailer(s), n, net.layers);
  if (pools < 0) return false;
  net.pool_count = pools;

  for (int j = 0; j < n; ++j)
    if (!BindShuffleLayer(t, j, n, w, net.layers[j])) return false;
  // The first fully connected layer of a head has fixed sizes.
  const VprShuffleLayerShort& f1 = net.layers[n - 2];
  if (age_gender && (f1.in_channels != 256 || f1.out_channels != 128)) return false;
  net.out_size = net.layers[n - 1].out_channels;
  return true;
}

// The 64-band form of the 8-bit ShuffleNet (its "conv0_weight" is 16-bit): layer 0 and the depthwise
// layers are 3 x 3 with padding 1, the pointwise and fully connected layers 1 x 1, the transposed
// convolution two taps along the bands with stride 2; input channels chain from the layer before, doubled
// after a layer the trailer marks as joined with its input. The first fully connected layer has the
// fixed sizes `fc_in` and `fc_out`. False when a variable the network needs is missing or a layer's
// weights do not fit its shape.
bool BuildShuffleFix64(const Sub& s, int fc_in, int fc_out, ModelBlockWriter& w,
                       CnnVectorShuffleFixRes& net) {
  const MlpResHeaderParserV3& t = *s.table;
  const int n = t.parse_var_layer_count_regular("conv*weight") +
                t.parse_var_layer_count_regular("dconv*weight") +
                t.parse_var_layer_count_regular("fc*weight");
  if (n < 3 || n > CnnVectorShuffleFixRes::kMaxRecords) return false;
  net.nlayers = n;
  const auto mean = w.padded<std::int32_t>(t, "mean");
  const auto var = w.padded<std::int32_t>(t, "var");
  const auto qbias = w.padded<std::int8_t>(t, "QBias");
  const auto qweight = w.padded<std::int32_t>(t, "QWeight");
  if (!w.ok() || mean.size() < std::size_t(CnnVectorShuffleFixRes::kBands) ||
      var.size() < std::size_t(CnnVectorShuffleFixRes::kBands) || qbias.size() < std::size_t(n) ||
      qweight.size() < std::size_t(n))
    return false;
  net.mean = mean.data();
  net.var = var.data();
  net.qbias = reinterpret_cast<const std::uint8_t*>(qbias.data());
  net.qweight = qweight.data();
  if (t.find("QOut") != nullptr)
    net.qout = reinterpret_cast<const std::uint8_t*>(w.padded<std::int8_t>(t, "QOut").data());
  if (t.find("Qfc") != nullptr)
    net.qfc = reinterpret_cast<const std::uint8_t*>(w.padded<std::int8_t>(t, "Qfc").data());

  const ShuffleTrailer trailer = ReadTrailer(s);
  const int pools = MarkPools(trailer, n, net.layers);
  if (pools < 0) return false;
  net.npool = pools;
  for (int c = 2 * kTrailerEntries; c < 3 * kTrailerEntries; ++c) {
    if (trailer[c] >= n) return false;
    if (trailer[c] >= 0) net.layers[trailer[c]].flags[1] = 1;
  }

  auto floats = [&](const std::string& name) {
    return t.find(name) != nullptr ? w.padded<float>(t, name).data() : nullptr;
  };
  for (int j = 0; j < n; ++j) {
    auto& l = net.layers[j];
    const char* kind = j == n - 3 ? "dconv" : j >= n - 2 ? "fc" : "conv";
    const std::string name = kind + std::to_string(j), bn = "bn" + std::to_string(j);
    std::snprintf(l.name, sizeof l.name, "%s", name.c_str());
    const bool square = j == 0 || (j % 2 == 1 && j < n - 3);
    if (j == n - 3) {
      l.kernel_frames = 1, l.kernel_bands = 2, l.stride_bands = 2;
    } else if (square) {
      l.kernel_frames = l.kernel_bands = 3;
      l.pad_frames = l.pad_bands = 1;
    } else {
      l.kernel_frames = l.kernel_bands = 1;
    }
    const auto bias = w.padded<std::int32_t>(t, name + "_bias");
    std::size_t weights = 0;
    if (j == 0) {
      const auto w16 = w.packed<std::int16_t>(t, name + "_weight");
      net.first_weights = w16.data();
      weights = w16.size();
    } else {
      const auto w8 = w.packed<std::int8_t>(t, name + "_weight");
      l.weight = reinterpret_cast<const signed char*>(w8.data());
      weights = w8.size();
    }
    l.bias = bias.data();
    l.bn_scale = w.padded<float>(t, bn + "_weight").data();
    l.bn_shift = w.padded<float>(t, bn + "_bias").data();
    if (!w.ok() || bias.empty() || weights == 0) return false;
    l.bn_mean = floats(bn + "_moving_mean");
    l.bn_var = floats(bn + "_moving_var");
    if (t.find(name + "_gamma") != nullptr) {
      l.gamma = w.padded<float>(t, name + "_gamma").data();
      l.scale_kind = 8;
    }
    if (!w.ok()) return false;
    const auto [runs, length] = t.register_noalign_dim(name + "_weight");
    l.w_rows = runs;
    l.w_cols = length;
    l.out_channels = std::int32_t(bias.size());
    const auto& prev = net.layers[j > 0 ? j - 1 : 0];
    l.in_channels = j == 0 ? 1 : prev.out_channels * (prev.flags[1] ? 2 : 1);
    if (j == n - 2) l.in_channels = fc_in, l.out_channels = fc_out;
    if (l.out_channels < 1 || bias.size() < std::size_t(l.out_channels)) return false;
    // What the kernels read of the weights: nine per channel for a depthwise layer (and per output for
    // layer 0), two taps of every input for the transposed convolution, a row of inputs otherwise.
    const auto out = std::size_t(l.out_channels), in = std::size_t(l.in_channels);
    const std::size_t want = square ? 9 * out : j == n - 3 ? 2 * in * out : in * out;
    if (weights != want) return false;
  }
  net.emb_dim = net.layers[n - 1].out_channels;
  return true;
}

// A float variable the table may leave out: empty when it does.
std::span<const float> OptionalFloats(const MlpResHeaderParserV3& t, ModelBlockWriter& w,
                                      const std::string& name) {
  return t.find(name) != nullptr ? w.packed<float>(t, name) : std::span<const float>();
}

// The speaker layer of a type 0 network and its optional PLDA back end; false when a size does not fit.
bool BindSpeakerLayer(const MlpResHeaderParserV3& t, ModelBlockWriter& w, CnnVectorRes_Float& net) {
  net.factor = OptionalFloats(t, w, "factor");
  net.fc_weight = w.packed<float>(t, "speaker_weight");
  net.fc_bias = w.padded<float>(t, "speaker_bias");
  const auto [runs, length] = t.register_noalign_dim("speaker_weight");
  net.spk_rows = net.fc_in = length;
  net.spk_cols = runs;
  if (!w.ok() || net.spk_cols < 1 || net.fc_bias.size() < std::size_t(net.spk_cols) ||
      net.fc_weight.size() != std::size_t(net.spk_rows) * std::size_t(net.spk_cols))
    return false;
  const auto mat0 = OptionalFloats(t, w, "mat0_0"), mu = OptionalFloats(t, w, "mu_0"),
             P = OptionalFloats(t, w, "P_0"), mean = OptionalFloats(t, w, "pldamean_0"),
             Q = OptionalFloats(t, w, "Q_0"), vv = OptionalFloats(t, w, "vv_0");
  if (mat0.empty() || mu.empty() || P.empty() || mean.empty() || Q.empty() || vv.empty()) return true;
  // The scoring reads D values of the vectors and D x D of the matrices, D the embedding size.
  const auto D = std::size_t(net.spk_cols);
  if (mu.size() < D || mean.size() < D || P.size() < D * D || Q.size() < D * D || vv.size() < D * D)
    return false;
  net.plda = {mat0.data(), mean.data(), mu.data(), P.data(), Q.data(), vv.data(), net.spk_cols};
  return true;
}

// Convolution i (from 1) of a float network of n, with square kernels of `kernel` taps padded by `pad`;
// the last of a type 2 network is the two-tap transposed convolution. False when a size does not fit.
bool BindFloatLayer(const MlpResHeaderParserV3& t, int i, int n, bool fully, int kernel, int pad,
                    ModelBlockWriter& w, CnnVectorRes_Float& net) {
  CnnFloatLayer& l = net.layers[i - 1];
  const bool last = fully && i == n;
  const std::string name = (last ? "dconv" : "conv") + std::to_string(i);
  const std::string bn = "bn" + std::to_string(i);
  l.kernel_h = l.kernel_w = kernel;
  l.pad_h = l.pad_w = pad;
  l.bias = w.padded<float>(t, name + "_bias");
  l.bn_beta = w.padded<float>(t, bn + "_beta");
  l.bn_gamma = w.padded<float>(t, bn + "_gamma");
  l.bn_mean = w.padded<float>(t, bn + "_moving_mean");
  l.bn_var = fully && t.find(bn + "_moving_var") == nullptr ? std::span<const float>()
                                                            : w.padded<float>(t, bn + "_moving_var");
  l.weight = w.packed<float>(t, name + "_weight");
  if (!w.ok()) return false;
  const auto [runs, length] = t.register_noalign_dim(name + "_weight");
  l.w_rows = runs;
  l.w_cols = length;
  l.out_ch = std::int32_t(l.bias.size());
  l.in_ch = i == 1 ? 1 : net.layers[i - 2].out_ch;
  const auto oc = std::size_t(l.out_ch);
  if (l.out_ch < 1 || l.bn_beta.size() < oc || l.bn_gamma.size() < oc || l.bn_mean.size() < oc ||
      (!fully && l.bn_var.size() < oc))
    return false;
  // The two taps of each output channel: 2 x out_ch rows of w_cols weights.
  if (last)
    return std::int64_t(l.w_rows) == 2 * std::int64_t(l.out_ch) && l.w_cols >= 1 &&
           l.weight.size() == std::size_t(l.w_rows) * std::size_t(l.w_cols);
  return kernel == 2 * pad + 1 && l.weight.size() == oc * std::size_t(l.in_ch) * std::size_t(kernel * kernel);
}

// The float convolutional kinds (types 0 and 2): false when a variable the network needs is missing or its
// size does not fit its layer.
bool BuildCnnFloat(const MlpResHeaderParserV3& t, int type, ModelBlockWriter& w, CnnVectorRes_Float& net) {
  const bool fully = type == kFullyCnnFloat;
  const int n = t.parse_var_layer_count_regular("conv*weight") +
                (fully ? t.parse_var_layer_count_regular("dconv*weight") : 0);
  if (n < 1 || n > CnnVectorRes_Float::kMaxLayers) return false;
  net.nlayers = n;
  if (!fully && !BindSpeakerLayer(t, w, net)) return false;
  // Type 1 normalises each position of its 128 x 40 window, type 2 each band.
  net.mean = w.packed<float>(t, "mean");
  net.var = w.packed<float>(t, "var");
  const std::size_t norm = fully ? 40 : 128 * 40;
  if (!w.ok() || net.mean.size() < norm || net.var.size() < norm) return false;
  const int kernel = CFG_RES::get_inst().get_int(CFG_RES::kKernelSize);
  const int pad = CFG_RES::get_inst().get_int(CFG_RES::kPadSize);
  for (int i = 1; i <= n; ++i)
    if (!BindFloatLayer(t, i, n, fully, kernel, pad, w, net)) return false;
  if (fully) {
    net.fc_in = net.layers[n - 1].out_ch;
    if (t.parse_var_layer_count_regular("fc*weight") > 0) {
      net.fc_weight = w.packed<float>(t, "fc7_weight");
      net.fc_bias = w.packed<float>(t, "fc7_bias");
      if (!w.ok() || net.fc_weight.size() != 2 * std::size_t(net.fc_in) || net.fc_bias.size() < 2)
        return false;
    }
  }
  return true;
}

// Sub-network k's PLDA arrays for embeddings of `dim` values; false when they are all there but too
// short for it.
bool BindPlda(const MlpResHeaderParserV3& plda, int k, int dim, ModelBlockWriter& w, PldaRes& out) {
  auto get = [&](const char* base) {
    const std::string name = base + std::to_string(k);
    return plda.find(name) != nullptr ? w.packed<float>(plda, name) : std::span<const float>();
  };
  const auto mat0 = get("mat0_"), mean = get("pldamean_"), mu = get("mu_"), P = get("P_"), Q = get("Q_"),
             vv = get("vv_");
  if (mat0.empty() || mean.empty() || mu.empty() || P.empty() || Q.empty() || vv.empty()) return true;
  const auto D = std::size_t(std::max(dim, 0));
  if (mu.size() < D || mean.size() < D || P.size() < D * D || Q.size() < D * D || vv.size() < D * D)
    return false;
  out = {mat0.data(), mean.data(), mu.data(), P.data(), Q.data(), vv.data(), dim};
  return true;
}

// Allocates the model's block and builds each sub-network into it with its keyword and threshold; null
// (with the reason logged) when the block cannot be had, a table lacks either text or a sub-network does
// not fit its layout.
template <class Model, class Build>
std::unique_ptr<ResObject> LoadSubnets(const std::vector<Sub>& subs, const MlpResHeaderParserV3* plda,
                                       std::unique_ptr<Model> model, Build build) {
  const char* fn = "load_res";
  const std::size_t size = BlockSize(subs, plda);
  model->block.reset(uxMemalign(size));
  if (!model->block) {
    reslog::Fail(fn, 0, " | malloc size ", size, " Failed");
    return nullptr;
  }
  ModelBlockWriter w(model->block.get(), size);
  model->keywords.reserve(subs.size());
  for (std::size_t k = 0; k < subs.size(); ++k) {
    const MlpResHeaderParserV3& t = *subs[k].table;
    const std::string* kw = t.get_param_value("keyword");
    const std::string* thresh = t.get_param_value("thresh");
    if (kw == nullptr || thresh == nullptr) {
      reslog::Fail(fn, 0, " | sub-network ", k, " has no keyword or thresh");
      return nullptr;
    }
    if (!build(subs[k], int(k), w, model->subnets[k])) {
      reslog::Fail(fn, 0, " | sub-network ", k, " does not fit the network layout");
      return nullptr;
    }
    // The whole text must be the number: "0.5x" is not one and gives 0.
    model->thresh[k] = spZuv::strtoT<float>(thresh->c_str());
    model->keywords.push_back(gbk2utf8(kw->c_str()));
  }
  for (std::size_t k = 0; k < subs.size(); ++k) model->keyword[k] = model->keywords[k].c_str();
  model->subnet_count = std::int32_t(subs.size());
  return model;
}

std::unique_ptr<ResObject> LoadCnnFloat(const std::vector<Sub>& subs, int type) {
  auto model = std::make_unique<CnnFloatModelRes>();
  model->kind = type;
  return LoadSubnets(subs, nullptr, std::move(model),
                     [type](const Sub& s, int, ModelBlockWriter& w, CnnVectorRes_Float& net) {
                       return BuildCnnFloat(*s.table, type, w, net);
                     });
}

// The float ShuffleNet kind (type 4): layers named by position, pooling records and concatenation marks
// from the trailer; false when a variable is missing or a layer's weights do not fit its shape.
bool BuildShuffleFloat(const Sub& s, ModelBlockWriter& w, CnnVectorShuffleRes& net) {
  const MlpResHeaderParserV3& t = *s.table;
  const int n = t.parse_var_layer_count_regular("conv*weight") +
                t.parse_var_layer_count_regular("dconv*weight") +
                t.parse_var_layer_count_regular("fc*weight");
  if (n < 3 || n > CnnVectorShuffleRes::kMaxRecords) return false;
  net.nlayers = n;
  net.mean = w.padded<float>(t, "mean");
  net.var = w.padded<float>(t, "var");
  if (!w.ok() || net.mean.size() < 64 || net.var.size() < 64) return false;
  const ShuffleTrailer trailer = ReadTrailer(s);
  const int pools =
      ForEachPool(trailer, n, CnnVectorShuffleRes::kMaxRecords, [&](int layer, int k, int frames, int bands) {
        net.layers[layer].pool_after = 1;
        ShuffleFloatLayer& q = net.layers[n + k];
        q.kernel_w = q.stride_w = frames;
        q.kernel_h = q.stride_h = bands;
        std::snprintf(q.name, sizeof q.name, "Pooling%d", k);
      });
  if (pools < 0) return false;
  net.npool = pools;
  for (int c = 2 * kTrailerEntries; c < 3 * kTrailerEntries; ++c) {
    if (trailer[c] >= n) return false;
    if (trailer[c] >= 0) net.layers[trailer[c]].concat = 1;
  }
  const int kernel = CFG_RES::get_inst().get_int(CFG_RES::kKernelSize);
  const int pad = CFG_RES::get_inst().get_int(CFG_RES::kPadSize);
  for (int j = 0; j < n; ++j) {
    ShuffleFloatLayer& l = net.layers[j];
    const char* kind = j == n - 3 ? "dconv" : j >= n - 2 ? "fc" : "conv";
    const std::string name = kind + std::to_string(j), bn = "bn" + std::to_string(j);
    std::snprintf(l.name, sizeof l.name, "%s", name.c_str());
    if (j == n - 3) {
      l.kernel_h = 1, l.kernel_w = 2, l.stride_h = 1, l.stride_w = 2;
    } else if (j == 0 || (j % 2 == 1 && j < n - 2)) {
      l.kernel_h = l.kernel_w = kernel;
      l.pad_h = l.pad_w = pad;
    }
    l.bias = w.padded<float>(t, name + "_bias");
    l.bn_weight = w.padded<float>(t, bn + "_weight");
    l.bn_bias = w.padded<float>(t, bn + "_bias");
    l.bn_mean = w.padded<float>(t, bn + "_moving_mean");
    l.bn_var = w.padded<float>(t, bn + "_moving_var");
    l.weight = w.packed<float>(t, name + "_weight");
    if (!w.ok()) return false;
    const auto [runs, length] = t.register_noalign_dim(name + "_weight");
    l.w_rows = runs;
    l.w_cols = length;
    l.out_ch = std::int32_t(l.bias.size());
    l.in_ch = j == 0 ? 1 : net.layers[j - 1].out_ch * (net.layers[j - 1].concat ? 2 : 1);
    const auto oc = std::size_t(l.out_ch);
    if (l.out_ch < 1 || l.bn_weight.size() < oc || l.bn_bias.size() < oc || l.bn_mean.size() < oc ||
        l.bn_var.size() < oc)
      return false;
  }
  // The two fully connected layers have fixed sizes.
  net.layers[n - 2].in_ch = 1024, net.layers[n - 2].out_ch = 512;
  net.layers[n - 1].in_ch = 512, net.layers[n - 1].out_ch = 256;
  for (int j = n - 2; j < n; ++j) {
    const ShuffleFloatLayer& l = net.layers[j];
    if (l.weight.size() != std::size_t(l.in_ch) * std::size_t(l.out_ch) ||
        l.bias.size() < std::size_t(l.out_ch))
      return false;
  }
  net.emb_dim = net.layers[n - 1].out_ch;
  return true;
}

std::unique_ptr<ResObject> LoadShuffleFloat(const std::vector<Sub>& subs) {
  return LoadSubnets(subs, nullptr, std::make_unique<ShuffleFloatModelRes>(),
                     [](const Sub& s, int, ModelBlockWriter& w, CnnVectorShuffleRes& net) {
                       return BuildShuffleFloat(s, w, net);
                     });
}

// The 8-bit fully convolutional kind (type 3): layer 1 with 16-bit weights, later layers with 8-bit ones
// in groups of eight output channels; an inner 3 x 3 layer's weights are unpacked to plain kernels and
// transformed for the Winograd path. False when a variable is missing or does not fit its layer.
bool BuildFullyCnnFix(const MlpResHeaderParserV3& t, ModelBlockWriter& w, FullyCnnVectorFixRes& net) {
  const int n =
      t.parse_var_layer_count_regular("conv*weight") + t.parse_var_layer_count_regular("dconv*weight");
  if (n < 2 || n > FullyCnnVectorFixRes::kMaxLayers) return false;
  net.nlayers = n;
  net.mean = w.padded<std::int32_t>(t, "mean");
  net.var = w.padded<std::int32_t>(t, "var");
  if (!w.ok() || net.mean.size() < 40 || net.var.size() < 40) return false;
  net.mean_q = t.get_fixQ_char("mean");
  net.var_q = t.get_fixQ_char("var");
  if (t.parse_var_layer_count_regular("fc*weight") > 0) {
    net.fc_weight = w.packed<std::int8_t>(t, "fc7_weight");
    net.fc_bias = w.packed<std::int32_t>(t, "fc7_bias");
    if (!w.ok()) return false;
  }
  const int kernel = CFG_RES::get_inst().get_int(CFG_RES::kKernelSize);
  const int pad = CFG_RES::get_inst().get_int(CFG_RES::kPadSize);
  for (int i = 1; i <= n; ++i) {
    FullyFixLayer& l = net.layers[i - 1];
    const std::string name = (i == n ? "dconv" : "conv") + std::to_string(i), bn = "bn" + std::to_string(i);
    l.kernel_h = l.kernel_w = kernel;
    l.pad_h = l.pad_w = pad;
    l.bias = w.padded<std::int32_t>(t, name + "_bias");
    l.bn_beta = w.padded<float>(t, bn + "_beta");
    l.bn_gamma = w.padded<float>(t, bn + "_gamma");
    l.bn_mean = w.padded<float>(t, bn + "_moving_mean");
    if (i == 1)
      l.weight16 = w.packed<std::int16_t>(t, name + "_weight");
    else
      l.weight8 = w.packed<std::int8_t>(t, name + "_weight");
    if (!w.ok()) return false;
    const int k = i - 1;
    net.bias_q[k] = t.get_fixQ_char(name + "_bias");
    net.weights_q[k] = t.get_fixQ_char(name + "_weight");
    net.gamma_q[k] = t.get_fixQ_char(bn + "_gamma");
    net.beta_q[k] = t.get_fixQ_char(bn + "_beta");
    net.bn_mean_q[k] = t.get_fixQ_char(bn + "_moving_mean");
    const auto [runs, length] = t.register_noalign_dim(name + "_weight");
    l.w_rows = runs;
    l.w_cols = length;
    l.out_ch = std::int32_t(l.bias.size());
    l.in_ch = i == 1 ? 1 : net.layers[i - 2].out_ch;
    if (l.out_ch < 1) return false;
    if (i > 1 && i < n && kernel == 3) {
      // Groups of eight output channels, each 9 x in_ch x 8 bytes with the channels interleaved, become
      // plain [out][in][3][3] kernels.
      const std::size_t per = 9 * std::size_t(l.in_ch);
      if (l.out_ch % 8 != 0 || l.weight8.size() != per * std::size_t(l.out_ch)) return false;
      std::vector<std::int8_t> plain(l.weight8.size());
      for (int g = 0; g < l.out_ch / 8; ++g) {
        for (std::size_t p = 0; p < per; ++p) {
          for (int z = 0; z < 8; ++z)
            plain[std::size_t(g) * 8 * per + std::size_t(z) * per + p] =
                l.weight8[std::size_t(g) * 8 * per + 8 * p + std::size_t(z)];
        }
      }
      conv3x3s1_winograd23_transform_kernel_int8_neon(plain.data(), l.winograd, l.in_ch, l.out_ch);
    }
  }
  const FullyFixLayer& last = net.layers[n - 1];
  net.fc_in = last.w_cols;
  net.emb_dim = last.w_rows;
  return true;
}

std::unique_ptr<ResObject> LoadFullyCnnFix(const std::vector<Sub>& subs) {
  return LoadSubnets(subs, nullptr, std::make_unique<FullyFixModelRes>(),
                     [](const Sub& s, int, ModelBlockWriter& w, FullyCnnVectorFixRes& net) {
                       return BuildFullyCnnFix(*s.table, w, net);
                     });
}

std::unique_ptr<ResObject> LoadRes(std::span<const std::uint8_t> inner,
                                   std::span<const std::uint8_t> second) {
  const char* fn = "load_res";
  qel::ByteReader reader(inner);
  Res_Header_V3 head;
  if (!head.Read(reader) || head.header_size < Res_Header_V3::kSize || head.header_size > inner.size() ||
      head.data_length > inner.size() - head.header_size) {
    reslog::Fail(fn, 0, " | Res has desrupt.");
    return nullptr;
  }
  const auto blocks = ReadSubBlocks(inner);
  if (!blocks || blocks->empty() || head.sub_blocks == 0) {
    reslog::Fail(fn, 0, " | keywordNum = ", 0);
    return nullptr;
  }
  if (blocks->size() > std::size_t(ShuffleFixModel::kMaxSubnets) || head.sub_blocks != blocks->size()) {
    reslog::Fail(fn, 0, " | keywordNum = ", head.sub_blocks, " is more than the model holds");
    return nullptr;
  }
  // The type name sits at the same place in both table layouts.
  const auto& first = blocks->front().data;
  const std::string kind = first.size() >= 48 ? FieldText(first, 16, 32) : std::string();
  const int type = NetworkType(kind);
  if (type != kShuffleFix && type != kCnnFloat && type != kFullyCnnFloat && type != kFullyCnnFix &&
      type != kShuffleFloat) {
    reslog::Fail(fn, 0, " | ResType is inValied (", kind, " builds no model here)");
    return nullptr;
  }
  const std::size_t trailer = type == kShuffleFix || type == kShuffleFloat ? kTrailer : 0;
  std::vector<Sub> subs;
  for (const SubBlock& b : *blocks) {
    const MlpHeaderLayout& layout = TableLayout(type, b.data);
    Sub s{b.data, MlpResHeaderParserV3::Parse(b.data, layout)};
    if (!s.table || b.data.size() < layout.size + trailer) {
      reslog::Fail(fn, 0, " | ResType is inValied");
      return nullptr;
    }
    subs.push_back(std::move(s));
  }
  if (type == kShuffleFloat) return LoadShuffleFloat(subs);
  if (type == kFullyCnnFix) return LoadFullyCnnFix(subs);
  if (type != kShuffleFix) return LoadCnnFloat(subs, type);
  std::optional<MlpResHeaderParserV3> plda;
  if (!second.empty()) {
    qel::ByteReader r2(second);
    Res_Header_V3 h2;
    if (h2.Read(r2) && h2.header_size >= Res_Header_V3::kSize && h2.header_size <= second.size())
      plda = MlpResHeaderParserV3::Parse(second.subspan(h2.header_size), MlpResFileHeaderV3);
    if (plda && plda->type_text() != "VPR_RES") plda.reset();
  }
  const bool age_gender = head.name.rfind("V2_AGEGDR", 0) == 0;
  const MlpResHeaderParserV3* pl = plda ? &*plda : nullptr;
  const auto* first_weights = subs.front().table->find("conv0_weight");
  if (first_weights != nullptr && first_weights->element_size == 2) {
    const int fc_in = age_gender ? 256 : 1024, fc_out = age_gender ? 128 : 512;
    return LoadSubnets(subs, pl, std::make_unique<ShuffleFix64ModelRes>(),
                       [&](const Sub& s, int k, ModelBlockWriter& w, CnnVectorShuffleFixRes& net) {
                         return BuildShuffleFix64(s, fc_in, fc_out, w, net) &&
                                (pl == nullptr || BindPlda(*pl, k, net.emb_dim, w, net.plda));
                       });
  }
  return LoadSubnets(subs, pl, std::make_unique<ShuffleFixModelRes>(),
                     [&](const Sub& s, int k, ModelBlockWriter& w, CnnVectorShuffleFixRes_Short& net) {
                       if (!BuildShuffleFix(s, age_gender, w, net)) return false;
                       // A PLDA block too short for the sub-network's embedding is refused.
                       return pl == nullptr || BindPlda(*pl, k, net.out_size, w, net.plda);
                     });
}

}  // namespace

int ResLoader_ZuvCnnVector::load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set,
                                     ResDeps /*deps*/, int /*flag*/) {
  const char* fn = "load_imp";
  if (data.size() <= 4)
    return reslog::Fail(fn, RES_MGR_ERROR_INVALID_PARA_VALUE, "resType ", set.szResType_, " is NULL");
  const auto unpacked = ZuvUnzip(data);
  const std::size_t n = unpacked ? unpacked->size() : 0;
  if (n <= kModelHeader) return reslog::Fail(nullptr, WRES_ERROR_UNPACK, "data_size = ", n);
  char rate[32];
  std::snprintf(rate, sizeof(rate), "%.1f", static_cast<double>(float(data.size()) / float(n)));
  WRES_LOG_INFO(fn) << " | Zip rate = " << rate;
  const std::span<const std::uint8_t> bytes(*unpacked);
  if (FieldText(bytes, 0, 10) != "morvane")
    return reslog::Fail(nullptr, WRES_ERROR_INVALID_RES, "Res ", set.szResType_, " Head Error!");
  if (STDMD5::Md5Hex(bytes.subspan(kModelHeader)) != FieldText(bytes, 20, 33))
    return reslog::Fail(nullptr, WRES_ERROR_INVALID_RES, "Res ", set.szResType_, " is InValid");
  qel::ByteReader reader(bytes.subspan(kModelHeader));
  Res_Header_V3 outer;
  if (!outer.Read(reader) || outer.header_size < Res_Header_V3::kSize ||
      outer.header_size > n - kModelHeader || n - kModelHeader - outer.header_size != outer.data_length)
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | Res has desrupt.");
  const auto body = bytes.subspan(kModelHeader + outer.header_size);
  std::span<const std::uint8_t> second;
  if (outer.name == "VPR_PLDA") {
    qel::ByteReader inner_reader(body);
    Res_Header_V3 inner;
    if (inner.Read(inner_reader) && inner.header_size <= body.size() &&
        inner.data_length <= body.size() - inner.header_size)
      second = body.subspan(inner.header_size + inner.data_length);
  }
  auto model = LoadRes(body, second);
  // A resource that builds no model is refused rather than kept as an empty link.
  if (model == nullptr)
    return reslog::Fail(fn, WRES_ERROR_INVALID_RES, " | Res ", set.szResType_, " builds no model");
  res.set_built(std::move(model));
  return 0;
}

}  // namespace ZUV
