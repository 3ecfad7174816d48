// The default network on a random model built by the test: every score of 1,000 streamed frames against
// an evaluation of the same model over the whole sequence at once, written here from the definitions of
// the layers (zero history before the first row of every layer, windows over time and features, the
// requantising rules and the 16-bit block sums of the products).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/fixtures/alloc_counter.h"
#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/res_loader/mem_res.h"
#include "zuv/include/zuv_interface.h"
#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_mlp/shuffle_executor.h"
#include "zuv/source/w_mlp/shuffle_net.h"
#include "zuv/source/w_mlp/w_mlp.h"

namespace ZUV {
namespace {

constexpr int kFea = 16;
constexpr int kBase = 8;  // channels after the entry layer
constexpr int kEmbed = 16, kDeconv = 16, kStates = 20;
constexpr int kRecords = 60;
constexpr int kHeadRecords = 63;  // with the three pointwise records of the multitask head
constexpr int kHidden = 16;
// With several channels records 0 - 12 hold a set per channel and records 13 - 26 the sound-location head.
constexpr int kGroupRecords = 13, kLocationRecords = 14;
constexpr int kLocationQ = 10;  // fraction bits of the head's scores

using Layer = CnnLayer<std::int8_t, std::int32_t>;

// ---- the model ----

// Depthwise records that look one row ahead, as in a trained model: the time-strided ones and the first
// records of the two split units that own a pass-through delay.
constexpr int kLookahead[] = {1, 3, 9, 11, 21, 23, 33, 35};
constexpr int kPooled = 40;  // last record of a two-stage split unit: its map is pooled over feature pairs

struct Spec {
  enum Kind {
    kEntry,
    kDepthwise,
    kPointwise,
    kExit,
    kDeconv,
    kScores,
    kHead5,
    kHead53,
    kHeadUp,
    kHeadFc
  } kind;
  int in, out, stride_w = 1, stride_h = 1, slice = 0, shuffle = 0;
};

struct RandomModel {
  int records;
  int channels = 1;
  int offset = 0;  // record index shift of the units after the channel fusion
  int exit_cols;   // feature columns left at the exit
  CNNMemResFix model;
  std::vector<std::vector<std::int8_t>> weights, plain;  // packed as the model stores them, and [out][in]
  std::vector<std::vector<std::int16_t>> wide;
  std::vector<std::vector<std::int32_t>> bias;
  std::vector<std::vector<std::int16_t>> shuffles;
  std::vector<std::int32_t> mean, var, pri, qweight;
  std::vector<std::int8_t> qbias;
  std::vector<Spec> specs;
  const CNNMemResFix* file = nullptr;  // a model loaded from a file, in place of `model`

  const CNNMemResFix& net() const { return file ? *file : model; }

  int sets(int k) const { return channels > 1 && k < kGroupRecords ? channels : 1; }

  explicit RandomModel(std::uint32_t seed, bool head = false, bool lookahead = false, bool pool = false,
                       int nchannel = 1)
      : records((head ? kHeadRecords : kRecords) + (nchannel > 1 ? kLocationRecords : 0)),
        channels(nchannel),
        offset(nchannel > 1 ? kLocationRecords : 0),
        exit_cols(pool ? 1 : 2) {
    std::mt19937 rng(seed);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    BuildSpecs();
    if (channels > 1) InsertLocationHead();
    if (head) {
      specs.push_back({Spec::kPointwise, kDeconv, kHidden});
      specs.push_back({Spec::kPointwise, kHidden, kHidden});
      specs.push_back({Spec::kScores, kHidden, kStates});
    }
    weights.resize(records), plain.resize(records), wide.resize(records), bias.resize(records);
    shuffles.resize(records);
    for (int k = 0; k < records; ++k) {
      const Spec& s = specs[k];
      Layer& l = model.layers[k];
      l.in_channels = s.in, l.num_output = s.out, l.slice_point = s.slice;
      l.stride_w = static_cast<std::uint8_t>(s.stride_w), l.stride_h = static_cast<std::uint8_t>(s.stride_h);
      const int single = k >= kGroupRecords + offset ? k - offset : k;
      l.right_context =
          lookahead && (k < kGroupRecords || k >= kGroupRecords + offset) &&
          std::find(std::begin(kLookahead), std::end(kLookahead), single) != std::end(kLookahead);
      bias[k].resize(s.out * sets(k));
      for (auto& b : bias[k]) b = uni(-200, 200);
      l.bias = bias[k];
      switch (s.kind) {
        case Spec::kEntry:
          l.kernel_w = l.kernel_h = 3, l.pad_h = 1;
          wide[k].resize(9 * s.out * sets(k));
          for (auto& w : wide[k]) w = static_cast<std::int16_t>(uni(-20, 20));
          l.wide_weights = wide[k];
          break;
        case Spec::kDepthwise:
          // Time padding is declared as in a trained model; the rings stand in for it when streaming.
          l.kernel_w = l.kernel_h = 3, l.pad_h = 1, l.pad_w = 1;
          weights[k].resize(9 * s.out * sets(k));
          for (auto& w : weights[k]) w = static_cast<std::int8_t>(uni(-16, 16));
          plain[k] = weights[k];
          break;
        case Spec::kHead5:
        case Spec::kHead53:
          l.kernel_w = 5, l.kernel_h = s.kind == Spec::kHead5 ? 5 : 3, l.pad_h = l.kernel_h / 2;
          weights[k].resize(l.kernel_w * l.kernel_h * s.out);
          for (auto& w : weights[k]) w = static_cast<std::int8_t>(uni(-10, 10));
          plain[k] = weights[k];
          break;
        case Spec::kHeadUp:  // two positions from one: [output channel * 2 + position][input]
          l.kernel_h = 2;
          weights[k].resize(2 * s.out * s.in);
          for (auto& w : weights[k]) w = static_cast<std::int8_t>(uni(-16, 16));
          plain[k] = weights[k];
          break;
        case Spec::kHeadFc:
          weights[k].resize(s.out * s.in);
          for (auto& w : weights[k]) w = static_cast<std::int8_t>(uni(-24, 24));
          plain[k] = weights[k];
          break;
        case Spec::kPointwise:
        case Spec::kScores:
          for (int set = 0; set < sets(k); ++set) {
            std::vector<std::int8_t> w(s.in * s.out);
            for (auto& x : w) x = static_cast<std::int8_t>(uni(-16, 16));
            const auto packed = PackColumns(w, s.out, s.in);
            plain[k].insert(plain[k].end(), w.begin(), w.end());
            weights[k].insert(weights[k].end(), packed.begin(), packed.end());
          }
          break;
        case Spec::kExit:
          l.kernel_w = 1, l.kernel_h = static_cast<std::uint8_t>(exit_cols);
          plain[k].resize(s.out * s.in * exit_cols);
          for (auto& w : plain[k]) w = static_cast<std::int8_t>(uni(-6, 6));
          weights[k] = plain[k];
          break;
        case Spec::kDeconv:
          l.kernel_w = 1, l.kernel_h = 8;
          plain[k].resize(s.in * s.out * 8);  // [k][n], n = channel * 8 + frame
          for (auto& w : plain[k]) w = static_cast<std::int8_t>(uni(-16, 16));
          weights[k] = PackBy32(plain[k], s.in, s.out * 8);
          break;
      }
      l.weights = weights[k];
      if (s.shuffle) {
        // Units run per channel shuffle the channels of every group together (all but the fusion's).
        const int n = s.shuffle * (k < kGroupRecords - 1 ? sets(k) : 1);
        shuffles[k].resize(n);
        for (int j = 0; j < n; ++j) shuffles[k][j] = static_cast<std::int16_t>(j);
        std::shuffle(shuffles[k].begin(), shuffles[k].end(), rng);
        l.shuffle = 1;
        l.shuffle_index = shuffles[k];
      }
    }
    // Shifts that keep the activations spread over the 8-bit range: step k narrows record k.
    qbias.assign(records + 1, 0);
    qweight.assign(records + 1, 0);
    for (int k = 0; k < records; ++k) {
      const Spec& s = specs[k];
      const int base = s.kind == Spec::kEntry       ? 10
                       : s.kind == Spec::kDepthwise ? 4
                       : s.kind == Spec::kPointwise ? (s.in >= 32 ? 6 : 5)
                       : s.kind == Spec::kExit      ? 6
                       : s.kind == Spec::kDeconv    ? 4
                       : s.kind == Spec::kHead5     ? 3
                       : s.kind == Spec::kHead53    ? 3
                       : s.kind == Spec::kHeadUp    ? 5
                                                    : 0;
      qweight[k + 1] = s.kind == Spec::kScores || s.kind == Spec::kHeadFc ? 0 : base + uni(0, 1);
    }
    if (channels > 1) {
      // The head's scores carry fraction bits of their own; the step before keeps its shift.
      qbias[kGroupRecords + 13] = kLocationQ;
      qweight[kGroupRecords + 13] += kLocationQ;
    }
    if (pool) {
      model.layers[kPooled + offset].pool = 1;
      Layer& p = model.layers[records];
      p.kernel_w = 1, p.kernel_h = 2, p.stride_w = 1, p.stride_h = 2;
      model.pool_num = 1;
    }
    mean.resize(kFea), var.resize(kFea), pri.resize(kStates);
    for (auto& m : mean) m = uni(-3000, 3000);
    for (auto& v : var) v = uni(2000, 9000);
    for (auto& p : pri) p = uni(-4000, 0);
    model.kind = CNNMemResFix::Kind::kShuffleV2;
    model.fea_dim = kFea, model.outdim = kStates, model.conv_num = records;
    model.mean = mean, model.var = var, model.pri = pri, model.QBias = qbias, model.QWeight = qweight;
  }

  // The plain tables of a model that the loader built from a file: the packed weights unpacked and the
  // shift of each step worked out from the two tables of fraction bits.
  explicit RandomModel(const CNNMemResFix& loaded)
      : records(kRecords), exit_cols(loaded.layers[57].kernel_h) {
    file = &loaded;
    BuildSpecs();
    weights.resize(records), plain.resize(records), wide.resize(records), bias.resize(records);
    shuffles.resize(records);
    for (int k = 0; k < records; ++k) {
      const Spec& s = specs[k];
      const Layer& l = loaded.layers[k];
      bias[k].assign(l.bias.begin(), l.bias.end());
      wide[k].assign(l.wide_weights.begin(), l.wide_weights.end());
      shuffles[k].assign(l.shuffle_index.begin(), l.shuffle_index.end());
      const std::vector<std::int8_t> stored(l.weights.begin(), l.weights.end());
      switch (s.kind) {
        case Spec::kPointwise:
        case Spec::kScores:
          plain[k] = UnpackColumns(stored, l.num_output, s.in, s.out);
          break;
        case Spec::kDeconv:
          plain[k] = UnpackBy32(stored, s.in, s.out * 8);
          break;
        default:
          plain[k] = stored;
      }
    }
    qbias.assign(records + 1, 0);
    qweight.assign(records + 1, 0);
    for (int step = 0; step < records; ++step)
      qweight[step + 1] = static_cast<std::uint8_t>(loaded.QBias[step]) + loaded.QWeight[step + 1] -
                          static_cast<std::uint8_t>(loaded.QBias[step + 1]);
    mean.assign(loaded.mean.begin(), loaded.mean.end());
    var.assign(loaded.var.begin(), loaded.var.end());
  }

  void BuildSpecs() {
    auto entry = [&] { specs.push_back({Spec::kEntry, 1, kBase}); };
    auto dbl = [&](int c, int sw, int sh) {
      specs.push_back({Spec::kDepthwise, c, c, sw, sh});
      specs.push_back({Spec::kPointwise, c, c});
      specs.push_back({Spec::kDepthwise, c, c, sw, sh});
      specs.push_back({Spec::kPointwise, c, c, 1, 1, 0, 2 * c});
    };
    auto single = [&](int half) {
      specs.push_back({Spec::kDepthwise, half, half, 1, 1, half});
      specs.push_back({Spec::kPointwise, half, half, 1, 1, 0, 2 * half});
    };
    auto twice = [&](int half) {
      specs.push_back({Spec::kDepthwise, half, half, 1, 1, half});
      specs.push_back({Spec::kPointwise, half, half});
      specs.push_back({Spec::kDepthwise, half, half, 1, 1, half});
      specs.push_back({Spec::kPointwise, half, half, 1, 1, 0, 2 * half});
    };
    const int c1 = kBase, c2 = 2 * c1, c3 = 2 * c2, c4 = 2 * c3;
    entry();
    dbl(c1, 2, 1), single(c1), single(c1);
    dbl(c2, 2, 2), single(c2), twice(c2), single(c2);
    dbl(c3, 2, 2), single(c3), single(c3), twice(c3), single(c3), single(c3), twice(c3);
    for (int i = 0; i < 5; ++i) single(c3);
    dbl(c4, 1, 2), single(c4);
    specs.push_back({Spec::kExit, 2 * c4, kEmbed});
    specs.push_back({Spec::kDeconv, kEmbed, kDeconv});
    specs.push_back({Spec::kScores, kDeconv, kStates});
  }

  // The sound-location head after record 12: five 5 x 5 stages (the first strided in time), a 5 x 3 stage,
  // a transposed convolution to two positions and one output per channel; the last record also carries the
  // shuffle of the fused map.
  void InsertLocationHead() {
    const int fused = specs[kGroupRecords - 1].shuffle, h = 16;
    std::vector<Spec> head;
    for (int i = 0; i < 5; ++i) {
      head.push_back({Spec::kHead5, h, h, i == 0 ? 2 : 1, 2});
      head.push_back({Spec::kPointwise, h, h, 1, 1, 0, h});
    }
    head.push_back({Spec::kHead53, h, h});
    head.push_back({Spec::kPointwise, h, h, 1, 1, 0, h});
    head.push_back({Spec::kHeadUp, h, 8});
    head.push_back({Spec::kHeadFc, 8, channels, 1, 1, 0, fused});
    specs.insert(specs.begin() + kGroupRecords, head.begin(), head.end());
  }

  static std::vector<std::int8_t> PackColumns(const std::vector<std::int8_t>& w, int N, int K) {
    std::vector<std::int8_t> packed;
    for (int j = 0; j < N / 8; ++j)
      for (int k = 0; k < K; ++k)
        for (int n = 0; n < 8; ++n) packed.push_back(w[(8 * j + n) * K + k]);
    for (int n = N / 8 * 8; n < N; ++n)
      for (int k = 0; k < K; ++k) packed.push_back(w[n * K + k]);
    return packed;
  }
  // The first `rows` of N column-packed rows of K.
  static std::vector<std::int8_t> UnpackColumns(const std::vector<std::int8_t>& p, int N, int K, int rows) {
    std::vector<std::int8_t> w(static_cast<std::size_t>(rows) * K);
    for (int n = 0; n < rows; ++n) {
      for (int k = 0; k < K; ++k)
        w[n * K + k] =
            n < N / 8 * 8 ? p[((n / 8) * K + k) * 8 + n % 8] : p[N / 8 * 8 * K + (n - N / 8 * 8) * K + k];
    }
    return w;
  }
  static std::vector<std::int8_t> UnpackBy32(const std::vector<std::int8_t>& p, int K, int N) {
    std::vector<std::int8_t> w(static_cast<std::size_t>(K) * N);
    for (int k = 0; k < K; ++k)
      for (int n = 0; n < N; ++n) w[k * N + n] = p[((n / 32) * 4 + (n % 32) / 8) * K * 8 + k * 8 + n % 8];
    return w;
  }
  static std::vector<std::int8_t> PackBy32(const std::vector<std::int8_t>& w, int K, int N) {
    std::vector<std::int8_t> packed((N + 31) / 32 * 32 * K, 0);
    for (int k = 0; k < K; ++k)
      for (int n = 0; n < N; ++n)
        packed[((n / 32) * 4 + (n % 32) / 8) * K * 8 + k * 8 + n % 8] = w[k * N + n];
    return packed;
  }
};

// ---- the whole-sequence evaluation ----

int Shift(const RandomModel& m, int step) {
  return static_cast<std::uint8_t>(m.qbias[step]) + m.qweight[step + 1] -
         static_cast<std::uint8_t>(m.qbias[step + 1]);
}
std::int32_t Sh(std::int32_t v, int s) { return v >> s; }
std::int8_t Sat8(std::int64_t v) { return static_cast<std::int8_t>(std::clamp<std::int64_t>(v, -128, 127)); }

// A sequence of maps over time: [t][channel][column].
struct Seq {
  int T = 0, C = 0, W = 0;
  std::vector<std::int8_t> v;
  Seq(int t, int c, int w) : T(t), C(c), W(w), v(static_cast<std::size_t>(t) * c * w, 0) {}
  std::int8_t& at(int t, int c, int x) { return v[(static_cast<std::size_t>(t) * C + c) * W + x]; }
  std::int8_t get(int t, int c, int x) const {
    if (t < 0 || x < 0 || x >= W) return 0;  // zero history before the first row, zero padding columns
    return v[(static_cast<std::size_t>(t) * C + c) * W + x];
  }
};

struct Reference {
  const RandomModel& m;
  int step = 0;
  int set = 0;  // the weight and bias set of the channel being evaluated
  std::vector<std::vector<std::int8_t>> deconv_frames;  // per exit time step, channel * 8 + frame

  // The multitask head on one exit step's transposed-convolution result: 8 frames of scores.
  std::vector<std::vector<std::int32_t>> Head(int t) const {
    Seq x(8, kDeconv, 1);
    for (int f = 0; f < 8; ++f)
      for (int c = 0; c < kDeconv; ++c) x.at(f, c, 0) = deconv_frames[t][c * 8 + f];
    for (int k = 60; k < 62; ++k) {
      Seq y(8, m.specs[k].out, 1);
      for (int f = 0; f < 8; ++f) {
        for (int n = 0; n < m.specs[k].out; ++n) {
          // Position-major narrowing; in the first layer negative values become 0.
          const std::int8_t v = Sat8(Sh(Product(Seq(x), f, 0, k, n) + m.bias[k][n], Shift(m, k)));
          y.at(f, n, 0) = k == 60 ? std::max<std::int8_t>(0, v) : v;
        }
      }
      x = y;
    }
    std::vector<std::vector<std::int32_t>> frames(8, std::vector<std::int32_t>(kStates));
    for (int f = 0; f < 8; ++f)
      for (int n = 0; n < kStates; ++n) frames[f][n] = Product(x, f, 0, 62, n) + m.bias[62][n];
    return frames;
  }

  // Depthwise 3 x 3 over channels [0, channels) of x, with `history` zero rows before the first one.
  Seq Depthwise(const Seq& x, int k, int channels, int history) {
    const Spec& s = m.specs[k];
    const int T = ((x.T + history - 3) >> (s.stride_w - 1)) + 1;
    const int W = ((x.W + 2 - 3) >> (s.stride_h - 1)) + 1;
    Seq out(T, channels, W);
    const int sh = Shift(m, step++);
    for (int t = 0; t < T; ++t) {
      for (int c = 0; c < channels; ++c) {
        for (int j = 0; j < W; ++j) {
          std::int32_t sum = 0;
          for (int r = 0; r < 3; ++r) {
            for (int q = 0; q < 3; ++q)
              sum += x.get(t * s.stride_w + r - history, c, j * s.stride_h + q - 1) *
                     m.plain[k][(set * 9 + r * 3 + q) * s.out + c];
          }
          out.at(t, c, j) = Sat8(Sh(sum + m.bias[k][set * s.out + c], sh));
        }
      }
    }
    return out;
  }
  // Pointwise product with 16-bit block sums, then bias and shift; relu16 selects the ring writer's rule.
  Seq Pointwise(const Seq& x, int k, bool ring_rule) {
    const Spec& s = m.specs[k];
    Seq out(x.T, s.out, x.W);
    const int sh = Shift(m, step++);
    for (int t = 0; t < x.T; ++t) {
      for (int j = 0; j < x.W; ++j) {
        for (int n = 0; n < s.out; ++n) {
          const std::int32_t v = Product(x, t, j, k, n);
          const std::int32_t shifted = Sh(v + m.bias[k][set * s.out + n], sh);
          out.at(t, n, j) =
              ring_rule ? std::max<std::int8_t>(0, Sat8(static_cast<std::int16_t>(shifted))) : Sat8(shifted);
        }
      }
    }
    return out;
  }
  std::int32_t Product(const Seq& x, int t, int j, int k, int n) const {
    const Spec& s = m.specs[k];
    std::int32_t total = 0, block = 0;
    const bool wraps = n < s.out / 8 * 8;
    for (int c = 0; c < s.in; ++c) {
      block += x.get(t, c, j) * m.plain[k][(set * s.out + n) * s.in + c];
      if (c % 8 == 7 || c == s.in - 1) {
        total += wraps && c % 8 == 7 ? static_cast<std::int16_t>(block) : block;
        block = 0;
      }
    }
    return total;
  }
  // Rectifies the first `activated` channels and moves channel j to slot index[j].
  Seq Shuffle(const Seq& x, int k, int activated) {
    Seq out(x.T, x.C, x.W);
    for (int t = 0; t < x.T; ++t) {
      for (int c = 0; c < x.C; ++c) {
        for (int j = 0; j < x.W; ++j) {
          const std::int8_t v = x.get(t, c, j);
          out.at(t, m.shuffles[k][c], j) = c < activated ? std::max<std::int8_t>(0, v) : v;
        }
      }
    }
    return out;
  }
  static Seq Concat(const Seq& a, const Seq& b, int b_first) {
    Seq out(a.T, a.C + (b.C - b_first), a.W);
    for (int t = 0; t < a.T; ++t) {
      for (int j = 0; j < a.W; ++j) {
        for (int c = 0; c < a.C; ++c) out.at(t, c, j) = a.get(t, c, j);
        for (int c = b_first; c < b.C; ++c) out.at(t, a.C + c - b_first, j) = b.get(t, c, j);
      }
    }
    return out;
  }

  // Zero rows before the first row that record k sees: its window less its stride (less one more row after a
  // shuffle that feeds a strided layer without look-ahead), less the rows it looks ahead, at least one.
  int History(int k, bool after_shuffle) const {
    const int s = m.specs[k].stride_w, ahead = m.net().layers[k].right_context;
    const int kept = after_shuffle && ahead == 0 && s >= 2 ? 2 : 3 - s;
    return std::max(kept - ahead, 1);
  }
  // Maximum over pairs of feature columns (an odd last column stands alone).
  static Seq PoolPairs(const Seq& x) {
    Seq out(x.T, x.C, (x.W + 1) / 2);
    for (int t = 0; t < x.T; ++t) {
      for (int c = 0; c < x.C; ++c) {
        for (int j = 0; j < out.W; ++j)
          out.at(t, c, j) =
              2 * j + 1 < x.W ? std::max(x.get(t, c, 2 * j), x.get(t, c, 2 * j + 1)) : x.get(t, c, 2 * j);
      }
    }
    return out;
  }

  Seq Entry(const std::vector<std::vector<std::int16_t>>& rows) {
    const int T = static_cast<int>(rows.size()) - 2;
    Seq out(T, kBase, kFea);
    const int sh = Shift(m, step++);
    for (int t = 0; t < T; ++t) {
      for (int o = 0; o < kBase; ++o) {
        for (int j = 0; j < kFea; ++j) {
          std::int32_t sum = 0;
          for (int r = 0; r < 3; ++r) {
            for (int q = 0; q < 3; ++q) {
              const int x = j + q - 1;
              if (x >= 0 && x < kFea) sum += rows[t + r][x] * m.wide[0][(set * kBase + o) * 9 + r * 3 + q];
            }
          }
          out.at(t, o, j) = std::max<std::int8_t>(
              0, Sat8(static_cast<std::int16_t>(Sh(sum + m.bias[0][set * kBase + o], sh))));
        }
      }
    }
    return out;
  }

  // Runs the whole network; returns 8 frames of kStates scores for every time step of the exit.
  std::vector<std::vector<std::int32_t>> Run(const std::vector<std::vector<std::int16_t>>& rows) {
    return Tail(Entry(rows), 1, 1);
  }

  // ---- several channels ----

  static Seq Slice(const Seq& x, int first, int count) {
    Seq out(x.T, count, x.W);
    for (int t = 0; t < x.T; ++t)
      for (int c = 0; c < count; ++c)
        for (int j = 0; j < x.W; ++j) out.at(t, c, j) = x.get(t, c + first, j);
    return out;
  }
  static Seq Join(const std::vector<Seq>& groups) {
    Seq out(groups[0].T, groups[0].C * static_cast<int>(groups.size()), groups[0].W);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (int t = 0; t < out.T; ++t) {
        for (int c = 0; c < groups[g].C; ++c)
          for (int j = 0; j < out.W; ++j)
            out.at(t, static_cast<int>(g) * groups[g].C + c, j) = groups[g].get(t, c, j);
      }
    }
    return out;
  }
  // The shuffle of the units run per channel over all groups; split units (leaky) scale the negative values
  // of each group's first `leaky` channels by 1/8, two-branch units (leaky 0) zero every negative value.
  std::vector<Seq> ShuffleGroups(const std::vector<Seq>& groups, int k, int leaky) {
    Seq x = Join(groups);
    const int g = groups[0].C;
    for (int t = 0; t < x.T; ++t) {
      for (int c = 0; c < x.C; ++c) {
        for (int j = 0; j < x.W; ++j) {
          std::int8_t& v = x.at(t, c, j);
          if (leaky == 0)
            v = std::max<std::int8_t>(0, v);
          else if (c % g < leaky && v < 0)
            v = static_cast<std::int8_t>(v >> 3);
        }
      }
    }
    x = Shuffle(x, k, 0);
    std::vector<Seq> out;
    for (std::size_t i = 0; i < groups.size(); ++i) out.push_back(Slice(x, static_cast<int>(i) * g, g));
    return out;
  }
  // A depthwise stage of the location head: 5 rows of time with 4 rows of history, kernel_h columns.
  Seq HeadDepthwise(const Seq& x, int k) {
    const Spec& s = m.specs[k];
    const Layer& l = m.net().layers[k];
    const int kh = l.kernel_h, pad = l.pad_h;
    const int T = (x.T + s.stride_w - 1) / s.stride_w;
    const int W = (x.W + 2 * pad - (kh - 1) + s.stride_h - 1) / s.stride_h;
    Seq out(T, s.out, W);
    const int sh = Shift(m, step++);
    for (int t = 0; t < T; ++t) {
      for (int c = 0; c < s.out; ++c) {
        for (int j = 0; j < W; ++j) {
          std::int32_t sum = 0;
          for (int r = 0; r < 5; ++r) {
            for (int q = 0; q < kh; ++q)
              sum += x.get(t * s.stride_w + r - 4, c, j * s.stride_h + q - pad) *
                     m.plain[k][(r * kh + q) * s.out + c];
          }
          out.at(t, c, j) = Sat8(Sh(sum + m.bias[k][c], sh));
        }
      }
    }
    return out;
  }
  // The location head on the fused map: for each of its time steps the smoothed weights, two rows of
  // `channels`.
  std::vector<std::vector<std::int8_t>> Location(const Seq& fused) {
    Seq x = fused;
    int k = kGroupRecords;
    for (; k < kGroupRecords + 12; k += 2)
      x = Shuffle(Pointwise(HeadDepthwise(x, k), k + 1, false), k + 1, m.specs[k + 1].out);
    const int C = m.channels, K = m.specs[k - 1].out, N25 = m.specs[k].out;
    std::vector<std::vector<std::int8_t>> weights;
    std::vector<std::int8_t> state(2 * C, 0);
    const float c1 = std::bit_cast<float>(0x3F7AE148u), c2 = std::bit_cast<float>(0x3CA3D700u);
    for (int t = 0; t < x.T; ++t) {
      std::vector<std::int8_t> up(2 * N25);  // position-major
      for (int n = 0; n < 2 * N25; ++n) {
        std::int32_t acc = 0;
        for (int q = 0; q < K; ++q) acc += x.get(t, q, 0) * m.plain[k][n * K + q];
        up[(n % 2) * N25 + n / 2] = Sat8(Sh(static_cast<std::int16_t>(acc) + m.bias[k][n / 2], Shift(m, k)));
      }
      std::vector<float> p(2 * C);
      for (int pos = 0; pos < 2; ++pos) {
        std::vector<float> v(C);
        for (int c = 0; c < C; ++c) {
          std::int32_t sum = m.bias[k + 1][c];
          for (int j = 0; j < N25; ++j) sum += up[pos * N25 + j] * m.plain[k + 1][c * N25 + j];
          v[c] = std::ldexp(static_cast<float>(sum), -(static_cast<std::uint8_t>(m.qbias[k + 1]) % 32));
        }
        const float top = *std::max_element(v.begin(), v.end());
        float total = 0.0f;
        for (int c = 0; c < C; ++c) total += (p[pos * C + c] = std::exp(v[c] - top));
        for (int c = 0; c < C; ++c) p[pos * C + c] /= total;
      }
      for (int c = 0; c < C; ++c) {
        const float w0 = std::fma(state[C + c] * 0.0078125f, c2, p[c] * c1);
        const float w1 = std::fma(w0, c2, p[C + c] * c1);
        state[c] = Sat8(static_cast<std::int32_t>(w0 * 128.0f));
        state[C + c] = Sat8(static_cast<std::int32_t>(w1 * 128.0f));
      }
      weights.push_back(state);
    }
    return weights;
  }

  // Several channels, rows[c] those of channel c; the location weights of every pass go to `locations`.
  std::vector<std::vector<std::int32_t>> RunChannels(
      const std::vector<std::vector<std::vector<std::int16_t>>>& rows,
      std::vector<std::vector<std::int8_t>>& locations) {
    const int C = m.channels;
    std::vector<Seq> x;
    for (set = 0; set < C; ++set) {
      step = 0;
      x.push_back(Entry(rows[set]));
    }
    auto per_channel = [&](auto unit) {
      const int first = step;
      std::vector<Seq> out;
      for (set = 0; set < C; ++set) {
        step = first;
        out.push_back(unit(x[set]));
      }
      set = 0;
      return out;
    };
    auto dbl = [&](int k) {
      return [this, k](const Seq& in) {
        const int c = m.specs[k].out, history = History(k, k > 1);
        // The steps run in order: branch A, then branch B.
        Seq a = Pointwise(Depthwise(in, k, c, history), k + 1, false);
        Seq b = Pointwise(Depthwise(in, k + 2, c, history), k + 3, false);
        return Concat(a, b, 0);
      };
    };
    x = ShuffleGroups(per_channel(dbl(1)), 4, 0);
    for (const int a : {5, 7}) {
      const int half = m.specs[a].slice;
      x = ShuffleGroups(per_channel([&](const Seq& in) {
                          return Concat(Pointwise(Depthwise(in, a, half, History(a, true)), a + 1, false), in,
                                        half);
                        }),
                        a + 1, half);
    }
    std::vector<Seq> branches = per_channel(dbl(9));
    Seq sum(branches[0].T, branches[0].C, branches[0].W);
    for (auto& b : branches)
      for (auto& v : b.v) v = std::max<std::int8_t>(0, v);
    for (std::size_t i = 0; i < sum.v.size(); ++i) {
      std::int32_t acc = 0;
      for (int g = 0; g < C; ++g) acc = Sat8(acc + branches[g].v[i]);
      sum.v[i] = static_cast<std::int8_t>(acc);
    }
    step = kGroupRecords;
    locations = Location(Shuffle(sum, kGroupRecords - 1, 0));
    for (int t = 0; t < sum.T; ++t) {
      for (int c = 0; c < sum.C; ++c) {
        for (int j = 0; j < sum.W; ++j) {
          std::int32_t acc = 0;
          for (int g = 0; g < C; ++g)
            acc = Sat8(acc + Sat8((locations[t / 2][(t % 2) * C + g] * branches[g].get(t, c, j)) >> 7));
          sum.at(t, c, j) = static_cast<std::int8_t>(acc);
        }
      }
    }
    step = kGroupRecords + kLocationRecords;
    return Tail(Shuffle(sum, step - 1, 0), step, 5);
  }

  // Units `first_unit` on from record k, and the exit.
  std::vector<std::vector<std::int32_t>> Tail(Seq x, int k, int first_unit) {
    for (int u = first_unit; u < 22; ++u) {
      const bool is_double = u == 1 || u == 4 || u == 8 || u == 20;
      const bool is_twice = u == 6 || u == 11 || u == 14;
      const int history = History(k, u > 1);
      if (is_double) {
        const int c = m.specs[k].out;
        Seq a = Pointwise(Depthwise(x, k, c, history), k + 1, false);
        Seq b = Pointwise(Depthwise(x, k + 2, c, history), k + 3, false);
        x = Shuffle(Concat(a, b, 0), k + 3, 2 * c);
        k += 4;
      } else if (is_twice) {
        const int half = m.specs[k].slice;
        Seq stage = Pointwise(Depthwise(x, k, half, history), k + 1, true);
        Seq conv = Pointwise(Depthwise(stage, k + 2, half, History(k + 2, false)), k + 3, false);
        Seq joined = Concat(conv, x, half);
        x = Shuffle(m.net().layers[k + 3].pool ? PoolPairs(joined) : joined, k + 3, half);
        k += 4;
      } else {
        const int half = m.specs[k].slice;
        Seq conv = Pointwise(Depthwise(x, k, half, history), k + 1, false);
        x = Shuffle(Concat(conv, x, half), k + 1, half);
        k += 2;
      }
    }
    return Exit(x);
  }

  std::vector<std::vector<std::int32_t>> Exit(const Seq& map) {
    std::vector<std::vector<std::int32_t>> frames;
    const int exit_step = step;
    const int e = 57 + m.offset;
    for (int t = 0; t < map.T; ++t) {
      const int K = map.C * map.W;
      std::vector<std::int8_t> embed(kEmbed), wide(kDeconv * 8);
      for (int n = 0; n < kEmbed; ++n) {
        std::int32_t s[8] = {};
        for (int q = 0; q < K / 8 * 8; ++q)
          s[q % 8] += map.get(t, q / map.W, q % map.W) * m.plain[e][n * K + q];
        std::int32_t v = 0;
        for (int j = 0; j < 4; ++j)
          v += static_cast<std::int32_t>(
              std::clamp<std::int64_t>(std::int64_t{s[j]} + s[j + 4], INT32_MIN, INT32_MAX));
        embed[n] = Sat8(Sh(v + m.bias[e][n], Shift(m, exit_step)));
      }
      for (int n = 0; n < kDeconv * 8; ++n) {
        std::int32_t acc = 0;
        for (int q = 0; q < kEmbed; ++q)
          acc = std::clamp(acc + embed[q] * m.plain[e + 1][q * kDeconv * 8 + n], -32768, 32767);
        wide[n] = Sat8(Sh(acc + m.bias[e + 1][n / 8], Shift(m, exit_step + 1)));  // n = channel * 8 + frame
      }
      deconv_frames.push_back(wide);
      for (int f = 0; f < 8; ++f) {
        Seq in(1, kDeconv, 1);
        for (int c = 0; c < kDeconv; ++c) in.at(0, c, 0) = wide[c * 8 + f];
        std::vector<std::int32_t> scores(kStates);
        for (int n = 0; n < kStates; ++n) scores[n] = Product(in, 0, 0, e + 2, n) + m.bias[e + 2][n];
        frames.push_back(scores);
      }
    }
    return frames;
  }
};

std::int16_t NormalizedValue(const RandomModel& m, std::int32_t x, int i) {
  return static_cast<std::int16_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(x - m.mean[i]) *
                                                             static_cast<std::uint32_t>(m.var[i])) >>
                                   13);
}

class ShuffleModelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(wZuvMLPParamSet("wmlp_param_do_softmax", "0"), 0); }
  void TearDown() override { CFG_MLP::get_inst().reset_defaults(); }
};

// The models tried: the plain one, and one that looks ahead (with its pass-through delays) and pools inside
// a two-stage split unit.
struct Variant {
  const char* name;
  bool lookahead, pool;
  int empty_passes;  // passes after a reset that give no scores: one for each delayed split unit
};
constexpr Variant kVariants[] = {{"plain", false, false, 0}, {"look-ahead and pooling", true, true, 2}};

// Scores of the network pushed the given frames one at a time and then flushed, as the reader takes them.
std::vector<std::vector<std::int16_t>> Streamed(const RandomModel& rm,
                                                const std::vector<std::vector<std::int32_t>>& features) {
  ZUV::MlpInst inst(std::make_unique<DecoderCNNFixShuffleV2>(1));
  const MLP_RES_SET set{const_cast<ResObject*>(static_cast<const ResObject*>(&rm.net())), 3};
  EXPECT_EQ(inst.start(&set, 1), 0);
  std::vector<std::vector<std::int16_t>> got;
  const std::int16_t* out[64];
  auto take = [&] {
    for (int n; (n = inst.read_mlp_fea(out, 64)) > 0;)
      for (int i = 0; i < n; ++i) got.emplace_back(out[i], out[i] + kStates);
  };
  for (const auto& f : features) {
    inst.decode({0, f.data()});
    take();
  }
  inst.flush();
  take();
  return got;
}

// The same frames evaluated at once: 33 zero rows before the first frame (the warm-up, the first block's
// left context included), then the frames and zeros beyond the last.
std::vector<std::vector<std::int32_t>> WholeSequence(const RandomModel& rm,
                                                     const std::vector<std::vector<std::int32_t>>& features) {
  std::vector<std::vector<std::int16_t>> rows(33, std::vector<std::int16_t>(kFea, 0));
  for (const auto& f : features) {
    std::vector<std::int16_t> row(kFea);
    for (int i = 0; i < kFea; ++i) row[i] = NormalizedValue(rm, f[i], i);
    rows.push_back(row);
  }
  rows.resize(rows.size() + 160, std::vector<std::int16_t>(kFea, 0));
  return Reference{rm}.Run(rows);
}

// Streamed scores against the whole sequence after its 32 warm-up outputs (a score is the raw value times
// 256 in 16 bits): the first ten differences are reported, and the count is returned.
int ScoreMismatches(const std::vector<std::vector<std::int16_t>>& got,
                    const std::vector<std::vector<std::int32_t>>& want, int frames) {
  int mismatches = 0;
  for (int q = 0; q < frames; ++q) {
    for (int j = 0; j < kStates; ++j) {
      const auto expected = static_cast<std::int16_t>(static_cast<std::uint32_t>(want[q + 32][j]) * 256u);
      if (got[q][j] != expected && mismatches++ < 10)
        ADD_FAILURE() << "frame " << q << " state " << j << ": " << got[q][j] << " vs " << expected;
    }
  }
  return mismatches;
}

TEST_F(ShuffleModelTest, StreamedScoresEqualTheWholeSequenceEvaluation) {
  for (const Variant& v : kVariants) {
    const RandomModel rm(11, false, v.lookahead, v.pool);
    for (const int frames : {1000, 1, 7, 8, 9, 17, 30}) {
      SCOPED_TRACE(testing::Message() << v.name << ", " << frames << " frames");
      std::mt19937 rng(5 + frames);
      std::uniform_int_distribution<int> d(-6000, 6000);
      std::vector<std::vector<std::int32_t>> features(frames, std::vector<std::int32_t>(kFea));
      for (auto& f : features)
        for (auto& x : f) x = d(rng);
      const auto got = Streamed(rm, features);
      const auto want = WholeSequence(rm, features);
      ASSERT_EQ(static_cast<int>(got.size()), frames);
      ASSERT_GE(static_cast<int>(want.size()), frames + 32);
      EXPECT_EQ(ScoreMismatches(got, want, frames), 0);
    }
  }
}

// ---- several channels ----

struct ChannelScores {
  std::vector<std::vector<std::int16_t>> frames;
  std::vector<std::vector<std::int32_t>> locations;  // the record after each block of frames
};

// Pushes `steps` time steps of every channel (channel after channel) one frame at a time, flushes, and
// splits what the reader gets into score frames and the location record that follows each block of 8.
ChannelScores StreamedChannels(const RandomModel& rm,
                               const std::vector<std::vector<std::vector<std::int32_t>>>& features) {
  const int C = rm.channels, steps = static_cast<int>(features[0].size());
  ZUV::MlpInst inst(std::make_unique<DecoderCNNFixShuffleV2>(C));
  const MLP_RES_SET set{const_cast<ResObject*>(static_cast<const ResObject*>(&rm.net())), 3};
  EXPECT_EQ(inst.start(&set, 1), 0);
  ChannelScores got;
  int in_block = 0;
  const std::int16_t* out[64];
  auto take = [&] {
    for (int n; (n = inst.read_mlp_fea(out, 64)) > 0;) {
      for (int i = 0; i < n; ++i) {
        const int done = static_cast<int>(got.frames.size());
        if (in_block == std::min(8, steps - (done - in_block))) {
          const auto* record = reinterpret_cast<const std::int32_t*>(out[i]);
          got.locations.emplace_back(record, record + 2 * C);
          in_block = 0;
        } else {
          got.frames.emplace_back(out[i], out[i] + kStates);
          ++in_block;
        }
      }
    }
  };
  for (int t = 0; t < steps; ++t) {
    for (int c = 0; c < C; ++c) {
      inst.decode({0, features[c][t].data()});
      take();
    }
  }
  inst.flush();
  take();
  return got;
}

// The same steps evaluated at once, each channel with the zero rows of the warm-up before it.
std::vector<std::vector<std::int32_t>> WholeSequenceChannels(
    const RandomModel& rm, const std::vector<std::vector<std::vector<std::int32_t>>>& features,
    std::vector<std::vector<std::int8_t>>& locations) {
  std::vector<std::vector<std::vector<std::int16_t>>> rows;
  for (const auto& channel : features) {
    std::vector<std::vector<std::int16_t>> r(33, std::vector<std::int16_t>(kFea, 0));
    for (const auto& f : channel) {
      std::vector<std::int16_t> row(kFea);
      for (int i = 0; i < kFea; ++i) row[i] = NormalizedValue(rm, f[i], i);
      r.push_back(row);
    }
    r.resize(r.size() + 160, std::vector<std::int16_t>(kFea, 0));
    rows.push_back(r);
  }
  return Reference{rm}.RunChannels(rows, locations);
}

std::vector<std::vector<std::vector<std::int32_t>>> RandomChannels(int channels, int steps,
                                                                   std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-6000, 6000);
  std::vector<std::vector<std::vector<std::int32_t>>> f(
      channels, std::vector<std::vector<std::int32_t>>(steps, std::vector<std::int32_t>(kFea)));
  for (auto& channel : f)
    for (auto& frame : channel)
      for (auto& x : frame) x = d(rng);
  return f;
}

// Two and three channels of different input: every score and every location record of the stream equal
// the whole-sequence evaluation, so the location head weighs the channels the scores are made from.
TEST_F(ShuffleModelTest, SeveralChannelsAreWeighedByTheLocationHead) {
  for (const int channels : {2, 3}) {
    const RandomModel rm(31 + channels, false, false, false, channels);
    for (const int steps : {400, 5, 8, 13}) {
      SCOPED_TRACE(testing::Message() << channels << " channels, " << steps << " steps");
      const auto features = RandomChannels(channels, steps, 7 + steps);
      const ChannelScores got = StreamedChannels(rm, features);
      std::vector<std::vector<std::int8_t>> locations;
      const auto want = WholeSequenceChannels(rm, features, locations);
      ASSERT_EQ(static_cast<int>(got.frames.size()), steps);
      ASSERT_EQ(static_cast<int>(got.locations.size()), (steps + 7) / 8);
      int mismatches = ScoreMismatches(got.frames, want, steps);
      std::set<std::int32_t> weights;
      for (std::size_t b = 0; b < got.locations.size(); ++b) {
        for (int i = 0; i < 2 * channels; ++i) {
          // Block b is scored in pass b + 4 (the first four passes are the warm-up).
          weights.insert(got.locations[b][i]);
          if (got.locations[b][i] != locations[b + 4][i] && mismatches++ < 10)
            ADD_FAILURE() << "record " << b << " value " << i << ": " << got.locations[b][i] << " vs "
                          << int(locations[b + 4][i]);
        }
      }
      EXPECT_EQ(mismatches, 0);
      if (steps == 400) {
        EXPECT_GT(weights.size(), 20u);  // the weights move with the input
      }
    }
  }
}

// The model file of a seeded model as a trained model is exported: a layer per record ("conv" and its index,
// the location head's records "dire_" and theirs) with the shuffle after it, and the states records widened
// to whole groups of 8 with zero rows, as the loader reads them.
restest::Bytes ModelFileOf(const RandomModel& rm) {
  using restest::MakeVar;
  auto ints = [](const std::string& n, const std::vector<std::int32_t>& v) {
    return MakeVar<std::int32_t>(n, "int", 1, static_cast<int>(v.size()), v);
  };
  std::vector<restest::Var> vars = {ints("mean", rm.mean), ints("var", rm.var), ints("pri", rm.pri),
                                    MakeVar<std::int8_t>("QBias", "char", 1, rm.records + 1, rm.qbias),
                                    ints("QWeight", rm.qweight)};
  std::string text;
  for (int k = 0; k < rm.records; ++k) {
    const Spec& s = rm.specs[k];
    const Layer& l = rm.model.layers[k];
    const bool location = rm.channels > 1 && k >= kGroupRecords && k < kGroupRecords + kLocationRecords;
    const std::string name = (location ? "dire_" : "conv") + std::to_string(k);
    std::vector<std::int32_t> bias = rm.bias[k];
    if (k == 0) {
      vars.push_back(MakeVar<std::int16_t>(name + "_weight", "short", 1, static_cast<int>(rm.wide[k].size()),
                                           rm.wide[k]));
    } else if (s.kind == Spec::kScores) {
      const int wide = (s.out + 8) & ~7;
      std::vector<std::int8_t> rows(rm.plain[k]);
      rows.resize(static_cast<std::size_t>(wide) * s.in, 0);
      bias.resize(wide, 0);
      const auto packed = RandomModel::PackColumns(rows, wide, s.in);
      vars.push_back(
          MakeVar<std::int8_t>(name + "_weight", "char", 1, static_cast<int>(packed.size()), packed));
    } else {
      vars.push_back(MakeVar<std::int8_t>(name + "_weight", "char", 1, static_cast<int>(rm.weights[k].size()),
                                          rm.weights[k]));
    }
    vars.push_back(ints(name + "_bias", bias));
    text += "layer { name: " + name + " num_output: " + std::to_string(s.out) +
            " kernel_w: " + std::to_string(l.kernel_w) + " kernel_h: " + std::to_string(l.kernel_h) +
            " stride_w: " + std::to_string(l.stride_w) + " stride_h: " + std::to_string(l.stride_h) +
            " pad_h: " + std::to_string(l.pad_h) + " pad_w: " + std::to_string(l.pad_w) +
            " right_context: " + std::to_string(l.right_context) +
            " slice_point: " + std::to_string(s.slice) + " }\n";
    if (!rm.shuffles[k].empty()) {
      const std::string table = "shuffle" + std::to_string(k);
      text.append("layer { name: ").append(table).append(" bottom: ").append(name).append(" }\n");
      vars.push_back(
          MakeVar<std::int16_t>(table, "short", 1, static_cast<int>(rm.shuffles[k].size()), rm.shuffles[k]));
    }
  }
  return restest::ModelFile("MLP_RES_CNN_FIX_V2", vars, text);
}

// Models of one and two channels, with and without the multitask head, written to their file and loaded
// by the resource manager: every record reads the channel counts it was made with, and the loaded model's
// stream equals the whole-sequence evaluation of the seeded one.
TEST_F(ShuffleModelTest, ModelFilesOfOneAndSeveralChannelsLoadAsTheyWereWritten) {
  for (const int channels : {1, 2}) {
    for (const bool head : {false, true}) {
      SCOPED_TRACE(testing::Message() << channels << " channels" << (head ? ", multitask head" : ""));
      RandomModel rm(41 + channels, head, false, false, channels);
      const auto file = ModelFileOf(rm);
      auto* mgr = createResMgr("/nonexistent/zuv_g.cfg");
      const WREC_RES_SET set = MakeResSet(1, "ZUV_MLP");
      ASSERT_EQ(mgr->Res_addM(set, file.data(), file.size(), nullptr, 0, 0), 0);
      const auto* loaded = mgr->Res_query(set)->built<CNNMemResFix>();
      ASSERT_NE(loaded, nullptr);
      ASSERT_EQ(loaded->conv_num, rm.records);
      for (int k = 0; k < rm.records; ++k) {
        const Spec& s = rm.specs[k];
        if (s.kind == Spec::kPointwise || s.kind == Spec::kScores || s.kind == Spec::kExit ||
            s.kind == Spec::kDeconv) {
          EXPECT_EQ(loaded->layers[k].in_channels, s.in) << "record " << k;
        }
        EXPECT_EQ(loaded->layers[k].num_output, s.kind == Spec::kScores ? (s.out + 8) & ~7 : s.out)
            << "record " << k;
      }
      rm.file = loaded;
      const int steps = 60;
      int mismatches = 0;
      if (channels == 1) {
        const auto features = RandomChannels(1, steps, 3)[0];
        const auto got = Streamed(rm, features);
        const auto want = WholeSequence(rm, features);
        ASSERT_EQ(static_cast<int>(got.size()), steps);
        for (int q = 0; q < steps; ++q) {
          for (int j = 0; j < kStates; ++j)
            mismatches +=
                got[q][j] != static_cast<std::int16_t>(static_cast<std::uint32_t>(want[q + 32][j]) * 256u);
        }
      } else {
        const auto features = RandomChannels(channels, steps, 3);
        const ChannelScores got = StreamedChannels(rm, features);
        std::vector<std::vector<std::int8_t>> locations;
        const auto want = WholeSequenceChannels(rm, features, locations);
        ASSERT_EQ(static_cast<int>(got.frames.size()), steps);
        for (int q = 0; q < steps; ++q) {
          for (int j = 0; j < kStates; ++j)
            mismatches += got.frames[q][j] !=
                          static_cast<std::int16_t>(static_cast<std::uint32_t>(want[q + 32][j]) * 256u);
        }
        for (std::size_t b = 0; b < got.locations.size(); ++b)
          for (int i = 0; i < 2 * channels; ++i) mismatches += got.locations[b][i] != locations[b + 4][i];
      }
      EXPECT_EQ(mismatches, 0);
      EXPECT_EQ(destroyResMgr(mgr), 0);
    }
  }
}

// Equal location scores give each of two channels half: 62 and 63 after a reset, 63 and 63 from then on.
// Scores that would overflow the exponential (no fraction bits, large sums) still give weights that sum
// to one.
TEST_F(ShuffleModelTest, LocationWeightsAreSmoothedAndNeverOverflow) {
  RandomModel even(41, false, false, false, 2);
  const int fc = kGroupRecords + 13;
  std::fill(even.plain[fc].begin(), even.plain[fc].end(), 0);
  std::fill(even.bias[fc].begin(), even.bias[fc].end(), 0);
  even.model.layers[fc].weights = even.plain[fc];
  even.model.layers[fc].bias = even.bias[fc];
  const auto features = RandomChannels(2, 40, 3);
  const ChannelScores got = StreamedChannels(even, features);
  ASSERT_EQ(got.locations.size(), 5u);
  // Records follow the warm-up, so even the first one shows the state after four passes.
  for (const auto& record : got.locations) EXPECT_EQ(record, (std::vector<std::int32_t>{63, 63, 63, 63}));
  CNNShuffleV2ConvFunc exec;
  ASSERT_TRUE(exec.start(&even.net(), 2));
  int bytes = 0;
  exec.try_alloc_mem(bytes);
  std::vector<std::int32_t> a(bytes / 4 + 64, 0), b(bytes / 4 + 64, 0);
  for (int pass = 0; pass < 2; ++pass) {
    exec.reset_index();
    int layer = 0, rows = 10, cols = kFea;
    void* x = a.data();
    void* y = b.data();
    for (int u = 0; u < 5; ++u, std::swap(x, y)) exec.convolution(x, y, u, layer, rows, cols);
    const std::int8_t* w = exec.sound_location();
    EXPECT_EQ(std::vector<int>(w, w + 4),
              pass == 0 ? (std::vector<int>{62, 62, 63, 63}) : (std::vector<int>{63, 63, 63, 63}));
  }

  RandomModel loud(42, false, false, false, 2);
  loud.qbias[fc] = 0;
  loud.qweight[fc] -= kLocationQ;
  for (auto& w : loud.plain[fc]) w = static_cast<std::int8_t>(w < 0 ? -127 : 127);
  loud.model.layers[fc].weights = loud.plain[fc];
  loud.model.QBias = loud.qbias;
  loud.model.QWeight = loud.qweight;
  const ChannelScores big = StreamedChannels(loud, RandomChannels(2, 200, 4));
  std::vector<std::vector<std::int8_t>> locations;
  WholeSequenceChannels(loud, RandomChannels(2, 200, 4), locations);
  ASSERT_EQ(big.locations.size(), 25u);
  for (std::size_t r = 0; r < big.locations.size(); ++r) {
    for (int row = 0; row < 2; ++row) {
      const int sum = big.locations[r][2 * row] + big.locations[r][2 * row + 1];
      EXPECT_GE(sum, 124) << "record " << r;
      EXPECT_LE(sum, 128) << "record " << r;
      EXPECT_EQ(big.locations[r][2 * row], locations[r + 4][2 * row]);
    }
  }
}

std::vector<std::vector<std::int16_t>> RandomRows(const RandomModel& rm, int frames, int zeros_before,
                                                  std::uint32_t seed,
                                                  std::vector<std::vector<std::int32_t>>* raw) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-6000, 6000);
  std::vector<std::vector<std::int16_t>> rows(zeros_before, std::vector<std::int16_t>(kFea, 0));
  for (int t = 0; t < frames; ++t) {
    std::vector<std::int32_t> f(kFea);
    std::vector<std::int16_t> row(kFea);
    for (int i = 0; i < kFea; ++i) f[i] = d(rng), row[i] = NormalizedValue(rm, f[i], i);
    if (raw) raw->push_back(f);
    rows.push_back(row);
  }
  return rows;
}

// One pass of the executor over rows 8p .. 8p + 9 as the network lays them out; the scores, or null when a
// unit found too little history.
const std::int32_t* RunPass(CNNShuffleV2ConvFunc& exec, const std::vector<std::vector<std::int16_t>>& rows,
                            int p, std::vector<std::int32_t>& a, std::vector<std::int32_t>& b, int& layer) {
  const int width = kFea + 2;
  auto* block = reinterpret_cast<std::int16_t*>(a.data());
  for (int r = 0; r < 10; ++r) {
    std::fill(block + r * width, block + (r + 1) * width, 0);
    std::copy(rows[8 * p + r].begin(), rows[8 * p + r].end(), block + r * width + 1);
  }
  exec.reset_index();
  layer = 0;
  int nrows = 10, cols = kFea;
  void* x = a.data();
  void* y = b.data();
  for (int u = 0; u < ShuffleExecutor::kUnits; ++u) {
    exec.convolution(x, y, u, layer, nrows, cols);
    if (nrows <= 0 || cols <= 0) return nullptr;
    std::swap(x, y);
  }
  return static_cast<const std::int32_t*>(x);
}

// Every 32-bit score of the executor's passes over the rows against the whole-sequence evaluation.
void ExpectPassesEqual(const RandomModel& rm, const std::vector<std::vector<std::int16_t>>& rows,
                       int empty_passes) {
  CNNShuffleV2ConvFunc exec;
  ASSERT_TRUE(exec.start(&rm.net(), 1));
  int bytes = 0;
  exec.try_alloc_mem(bytes);
  const int passes = (static_cast<int>(rows.size()) - 2) / 8;
  const auto want = Reference{rm}.Run(rows);
  ASSERT_EQ(static_cast<int>(want.size()), 8 * (passes - empty_passes));
  std::vector<std::int32_t> a(bytes / 4 + 64), b(bytes / 4 + 64);
  const int dim8 = (kStates + 7) / 8 * 8;
  int mismatches = 0, scored = 0;
  std::set<std::int32_t> distinct;
  for (int p = 0; p < passes; ++p) {
    int layer = 0;
    const std::int32_t* scores = RunPass(exec, rows, p, a, b, layer);
    // Units that look ahead hold the first rows back, and the units after them have nothing to do.
    if (p < empty_passes) {
      EXPECT_EQ(scores, nullptr) << "pass " << p;
      continue;
    }
    ASSERT_NE(scores, nullptr) << "pass " << p;
    ASSERT_EQ(layer, kRecords);  // the exit's scores: record 59 done
    for (int f = 0; f < 8; ++f, ++scored) {
      for (int j = 0; j < kStates; ++j) {
        distinct.insert(scores[f * dim8 + j]);
        if (scores[f * dim8 + j] != want[scored][j] && mismatches++ < 10)
          ADD_FAILURE() << "pass " << p << " frame " << f << " state " << j << ": " << scores[f * dim8 + j]
                        << " vs " << want[scored][j];
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(distinct.size(), 500u);  // the scores move with the input
}

TEST_F(ShuffleModelTest, ExecutorPassesEqualTheWholeSequenceEvaluation) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    const RandomModel rm(21, false, v.lookahead, v.pool);
    constexpr int kPasses = 125;  // 1,000 frames
    ExpectPassesEqual(rm, RandomRows(rm, 8 * kPasses + 2, 0, 9, nullptr), v.empty_passes);
  }
}

#ifdef QEL_EXPORTED_MODEL
// A seeded model written by the Python exporter as a model file (the look-ahead layout of a trained model),
// loaded by the resource manager and bound through Res_acquire: its streamed scores equal the whole-sequence
// evaluation of the tables the file holds, over 1,000 frames and over every push count modulo 8.
TEST_F(ShuffleModelTest, ExportedModelFileEqualsTheWholeSequenceEvaluation) {
  auto* mgr = createResMgr("/nonexistent/zuv_g.cfg");
  const WREC_RES_SET set = MakeResSet(1, "ZUV_MLP");
  ASSERT_EQ(mgr->Res_add(set, QEL_EXPORTED_MODEL, 0, nullptr, 0), 0);
  Res* res = mgr->Res_acquire(set);
  ASSERT_NE(res, nullptr);
  const auto* loaded = res->built<CNNMemResFix>();
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(loaded->conv_num, kRecords);
  ASSERT_EQ(loaded->fea_dim, kFea);
  ASSERT_EQ(loaded->outdim, kStates);
  const RandomModel rm(*loaded);
  for (const int frames : {1000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) {
    SCOPED_TRACE(testing::Message() << frames << " frames");
    std::mt19937 rng(40 + frames);
    std::normal_distribution<double> z(0.0, 1.5);
    std::vector<std::vector<std::int32_t>> features(frames, std::vector<std::int32_t>(kFea));
    for (auto& f : features)
      for (int i = 0; i < kFea; ++i)  // log energies in Q14 about the model's mean, some sigmas wide
        f[i] = rm.mean[i] + static_cast<std::int32_t>(z(rng) * (512.0 / rm.var[i]) * 16384.0);
    const auto got = Streamed(rm, features);
    const auto want = WholeSequence(rm, features);
    ASSERT_EQ(static_cast<int>(got.size()), frames);
    EXPECT_EQ(ScoreMismatches(got, want, frames), 0);
    if (frames == 1000) {
      // The streamed scores keep only the low 8 bits of each score: the passes compare all 32.
      std::vector<std::vector<std::int16_t>> rows(2, std::vector<std::int16_t>(kFea, 0));
      for (const auto& f : features) {
        std::vector<std::int16_t> row(kFea);
        for (int i = 0; i < kFea; ++i) row[i] = NormalizedValue(rm, f[i], i);
        rows.push_back(row);
      }
      ExpectPassesEqual(rm, rows, 2);
    }
  }
  res->dec_ref_count();
  EXPECT_EQ(destroyResMgr(mgr), 0);
}
#endif

TEST_F(ShuffleModelTest, MultitaskHeadScoresTheCachedFrames) {
  const RandomModel rm(31, true);
  CNNShuffleV2ConvFunc exec;
  ASSERT_TRUE(exec.start(&rm.model, 1));
  ASSERT_TRUE(exec.has_multitask_head());
  int bytes = 0;
  exec.try_alloc_mem(bytes);
  constexpr int kPasses = 12;
  const auto rows = RandomRows(rm, 8 * kPasses + 2, 0, 4, nullptr);
  Reference ref{rm};
  const auto want = ref.Run(rows);
  std::vector<std::int32_t> a(bytes / 4 + 64), b(bytes / 4 + 64), head(8 * 24);
  const int dim8 = 24;
  for (int p = 0; p < kPasses; ++p) {
    int layer = 0;
    const std::int32_t* scores = RunPass(exec, rows, p, a, b, layer);
    ASSERT_NE(scores, nullptr) << "pass " << p;
    ASSERT_EQ(layer, kHeadRecords - 3);  // a normal pass leaves the head alone
    for (int f = 0; f < 8; ++f) ASSERT_EQ(scores[f * dim8 + 3], want[8 * p + f][3]) << p;
    for (int which = 0; which < 2 && p > 0; ++which) {
      exec.multitask_calc(head.data(), which);
      const auto expected = ref.Head(p - 1 + which);
      for (int f = 0; f < 8; ++f)
        for (int j = 0; j < kStates; ++j) ASSERT_EQ(head[f * dim8 + j], expected[f][j]) << p << " " << which;
    }
  }
}

TEST_F(ShuffleModelTest, MultitaskSwitchAddsSixteenFramesAndSkipsTwoPasses) {
  const RandomModel rm(32, true);
  ZUV::MlpInst inst(std::make_unique<DecoderCNNFixShuffleV2>(1));
  const MLP_RES_SET set{const_cast<ResObject*>(static_cast<const ResObject*>(&rm.net())), 3};
  ASSERT_EQ(inst.start(&set, 1), 0);
  std::vector<std::int32_t> frame(kFea, 300);
  const std::int16_t* out[64];
  auto push = [&](int n) {
    int read = 0;
    for (int i = 0; i < n; ++i) {
      inst.decode({0, frame.data()});
      read += inst.read_mlp_fea(out, 64);
    }
    return read;
  };
  EXPECT_EQ(push(17), 16);
  inst.multiTaskSwitch(1);  // the head on the two latest blocks: 16 frames beyond the pushes
  EXPECT_EQ(inst.read_mlp_fea(out, 64), 16);
  inst.multiTaskSwitch(2);  // the next two passes give nothing, as if their frames had been read
  EXPECT_EQ(push(16), 0);
  EXPECT_EQ(push(8), 8);
}

TEST_F(ShuffleModelTest, FramesAllocateNothing) {
  ASSERT_EQ(wZuvMLPParamSet("wmlp_param_do_softmax", "1"), 0);
  const RandomModel rm(14);
  ZUV::MlpInst inst(std::make_unique<DecoderCNNFixShuffleV2>(1));
  const MLP_RES_SET set{const_cast<ResObject*>(static_cast<const ResObject*>(&rm.net())), 3};
  ASSERT_EQ(inst.start(&set, 1), 0);
  std::vector<std::int32_t> frame(kFea, 40);
  const std::int16_t* out[64];
  for (int i = 0; i < 100; ++i) inst.decode({0, frame.data()}), inst.read_mlp_fea(out, 64);
  const long before = qel::test::Allocations();
  int read = 0;
  for (int i = 0; i < 1000; ++i) {
    frame[i % kFea] = i * 13 % 4000;
    inst.decode({0, frame.data()});
    read += inst.read_mlp_fea(out, 64);
  }
  EXPECT_EQ(qel::test::Allocations(), before);
  EXPECT_EQ(read, 1000);
}

TEST_F(ShuffleModelTest, EveryPushCountGetsItsFramesAfterAFlush) {
  const RandomModel rm(12);
  ZUV::MlpInst inst(std::make_unique<DecoderCNNFixShuffleV2>(1));
  const MLP_RES_SET set{const_cast<ResObject*>(static_cast<const ResObject*>(&rm.net())), 3};
  std::vector<std::int32_t> frame(kFea, 100);
  const std::int16_t* out[64];
  for (int pushes = 1; pushes <= 17; ++pushes) {
    ASSERT_EQ(inst.start(&set, 1), 0);
    int count = 0;
    for (int i = 0; i < pushes; ++i) {
      inst.decode({0, frame.data()});
      count += inst.read_mlp_fea(out, 64);
    }
    inst.flush();
    count += inst.read_mlp_fea(out, 64);
    EXPECT_EQ(count, pushes);
    inst.stop();
  }
}

TEST_F(ShuffleModelTest, DamagedModelsAreRefused) {
  struct Damage {
    const char* what;
    void (*apply)(RandomModel&);
  };
  const Damage damages[] = {
      {"short weights",
       [](RandomModel& m) { m.model.layers[10].weights = m.model.layers[10].weights.first(5); }},
      {"shuffle repeats a slot", [](RandomModel& m) { m.shuffles[4][1] = m.shuffles[4][0]; }},
      {"short shift table", [](RandomModel& m) { m.model.QWeight = m.model.QWeight.first(20); }},
      {"wrong record count", [](RandomModel& m) { m.model.conv_num = 59; }},
      {"odd channel count", [](RandomModel& m) { m.model.layers[13].slice_point = 12; }},
  };
  for (const Damage& dmg : damages) {
    RandomModel rm(13);
    dmg.apply(rm);
    ZUV::MlpInst inst(std::make_unique<DecoderCNNFixShuffleV2>(1));
    const MLP_RES_SET set{static_cast<ResObject*>(&rm.model), 3};
    EXPECT_EQ(inst.start(&set, 1), WMLP_ERROR_INVALID_PARA_VALUE) << dmg.what;
  }
  // Several channels: a model without the location head, a head whose output is not one value per channel,
  // a channel's weight set cut short, and more channels than a block of pending tasks can hold.
  const struct {
    const char* what;
    int channels, nets;
    void (*apply)(RandomModel&);
  } multi[] = {
      {"single-channel model", 1, 2, [](RandomModel&) {}},
      {"head output per channel", 2, 2,
       [](RandomModel& m) { m.model.layers[kGroupRecords + 13].num_output = 3; }},
      {"short weight set", 2, 2,
       [](RandomModel& m) { m.model.layers[10].weights = m.model.layers[10].weights.first(16 * 16 + 3); }},
      {"too many channels", 5, 5, [](RandomModel&) {}},
  };
  for (const auto& dmg : multi) {
    RandomModel rm(14, false, false, false, dmg.channels);
    dmg.apply(rm);
    ZUV::MlpInst inst(std::make_unique<DecoderCNNFixShuffleV2>(dmg.nets));
    const MLP_RES_SET set{static_cast<ResObject*>(&rm.model), 3};
    EXPECT_EQ(inst.start(&set, 1), WMLP_ERROR_INVALID_PARA_VALUE) << dmg.what;
  }
}

#ifdef QEL_EXPORTED_MODEL
// A copy of the record with every table still in the random model's vectors, for a resource to own.
std::unique_ptr<CNNMemResFix> Copy(const CNNMemResFix& m) {
  auto c = std::make_unique<CNNMemResFix>();
  c->kind = m.kind, c->fea_dim = m.fea_dim, c->conv_num = m.conv_num, c->prj_num = m.prj_num;
  c->pool_num = m.pool_num, c->outdim = m.outdim, c->mean = m.mean, c->var = m.var, c->pri = m.pri;
  c->QBias = m.QBias, c->QWeight = m.QWeight, c->QBiasOut = m.QBiasOut, c->layers = m.layers;
  return c;
}

// The whole wake-up engine over two microphones: the feature module makes frames of both, the default
// network runs its per-channel units and the sound-location head, and the keyword search wakes on the
// fused scores. The head's last record is biased towards one channel, and that channel is the location
// the wake-up text reports. The scores are held on one state by the output layer (its weights zero), so
// that a keyword of that state wakes whatever the random layers before it make of the audio.
TEST_F(ShuffleModelTest, TheLocationOfTheHeadReachesTheWakeUpText) {
  constexpr int kChannels = 2, kWinner = 5;
  RandomModel rm(51, false, false, false, kChannels);
  const int scores = rm.records - 1, fc = kGroupRecords + 13;
  std::fill(rm.weights[scores].begin(), rm.weights[scores].end(), std::int8_t{0});
  std::fill(rm.bias[scores].begin(), rm.bias[scores].end(), 0);
  rm.bias[scores][kWinner] = 20000;  // 10 fraction bits: about 20 nats above the others

  ZuvInterface* engine = nullptr;
  ASSERT_EQ(wZuvInitialize(&engine, "/nonexistent/zuv_g.cfg"), 0);
  ASSERT_EQ(engine->wZuvSetParam("wzuv_param_nChannel", "2"), 0);
  const auto keyword =
      restest::KeywordFile(restest::KeywordLine("5 5 5,\"CM\":-20000,\"ID\":1,\"Keyword\":probe"));
  std::string filler_text = "0,512\n";
  for (int s = 1; s < kStates; ++s) filler_text += std::to_string(s) + "\n";
  const auto filler = restest::FillerFile(filler_text);
  std::ifstream in(QEL_EXPORTED_MODEL, std::ios::binary);
  const std::vector<char> model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ZUV_RES_SET res[] = {{1, "ZUV_KEYWORD"}, {2, "ZUV_FILLER"}, {3, "ZUV_MLP"}};
  ASSERT_EQ(engine->wZuvResourceAdd(res[0], reinterpret_cast<const char*>(keyword.data()), ZUV_RES_MEMORY,
                                    unsigned(keyword.size()), nullptr, 0, 0),
            0);
  ASSERT_EQ(engine->wZuvResourceAdd(res[1], reinterpret_cast<const char*>(filler.data()), ZUV_RES_MEMORY,
                                    unsigned(filler.size()), nullptr, 0, 0),
            0);
  ASSERT_EQ(
      engine->wZuvResourceAdd(res[2], model.data(), ZUV_RES_MEMORY, unsigned(model.size()), nullptr, 0, 0),
      0);
  // The loaded single-channel model gives way to the two-channel one.
  Res* mlp = pGlobalResMgr->Res_query(MakeResSet(3, "ZUV_MLP"));
  ASSERT_NE(mlp, nullptr);
  mlp->set_built(Copy(rm.model));

  // Two seconds of different noise on each microphone, in blocks of 10 ms of both.
  std::mt19937 rng(8);
  std::normal_distribution<double> noise(0.0, 2000.0);
  std::vector<std::int16_t> pcm(2 * 160 * 200);
  for (auto& v : pcm) v = static_cast<std::int16_t>(std::clamp(noise(rng), -32768.0, 32767.0));
  for (std::size_t i = 0; i < pcm.size(); ++i)
    if ((i / 160) % 2 == 1) pcm[i] = static_cast<std::int16_t>(pcm[i] / 8);  // the second one quieter

  static std::vector<std::string> wakes;
  for (const int target : {1, 0}) {
    SCOPED_TRACE(testing::Message() << "head biased towards channel " << target);
    std::fill(rm.bias[fc].begin(), rm.bias[fc].end(), 0);
    rm.bias[fc][target] = 8000;  // its softmax reads 10 fraction bits: about 8 nats
    ZuvInstBase* inst = nullptr;
    ASSERT_EQ(engine->wZuvCreate(&inst), 0);
    wakes.clear();
    ASSERT_EQ(inst->wZuvRegisterCallBacks(
                  "func_wake_up", [](void*, const char* t) { return wakes.emplace_back(t), 0; }, nullptr),
              0);
    ASSERT_EQ(inst->wZuvStart(res, 3), 0);
    for (std::size_t at = 0; at < pcm.size(); at += 2 * 160) {
      ASSERT_EQ(inst->wZuvWrite(reinterpret_cast<const char*>(pcm.data() + at), 2 * 320,
                                at + 2 * 160 >= pcm.size() ? 1 : 0),
                0);
    }
    ASSERT_EQ(inst->wZuvStop(), 0);
    ASSERT_FALSE(wakes.empty());
    for (const std::string& w : wakes)
      EXPECT_NE(w.find("\"soundLocation\":" + std::to_string(target)), std::string::npos) << w;
    EXPECT_EQ(engine->wZuvDestroy(inst), 0);
  }
  EXPECT_EQ(wZuvUninitialize(engine), 0);
}
#endif

}  // namespace
}  // namespace ZUV
