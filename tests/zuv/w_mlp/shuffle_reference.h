// A random model of the default network, built from a seed, and its evaluation over the whole sequence
// at once, written from the definitions of the layers: zero history before the first row of every layer,
// windows over time and features, the requantising rules and the 16-bit block sums of the products.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/zuv/w_mlp/model_tables.h"
#include "zuv/include/res_loader/mem_res.h"

namespace ZUV::shuffle_test {

inline constexpr int kFea = 16;
inline constexpr int kBase = 8;  // channels after the entry layer
inline constexpr int kEmbed = 16, kDeconv = 16, kStates = 20;
inline constexpr int kRecords = 60;
inline constexpr int kHeadRecords = 63;  // with the three pointwise records of the multitask head
inline constexpr int kHidden = 16;
// With several channels records 0 - 12 hold a set per channel and records 13 - 26 the sound-location head.
inline constexpr int kGroupRecords = 13, kLocationRecords = 14;
inline constexpr int kLocationQ = 10;  // fraction bits of the head's scores

using Layer = CnnLayer<std::int8_t, std::int32_t>;

// ---- the model ----

// Depthwise records that look one row ahead, as in a trained model: the time-strided ones and the first
// records of the two split units that own a pass-through delay.
inline constexpr int kLookahead[] = {1, 3, 9, 11, 21, 23, 33, 35};
inline constexpr int kPooled =
    40;  // last record of a two-stage split unit: its map is pooled over feature pairs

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
            const auto packed = test::PackColumns(w, s.out, s.in);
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

inline int Shift(const RandomModel& m, int step) {
  return static_cast<std::uint8_t>(m.qbias[step]) + m.qweight[step + 1] -
         static_cast<std::uint8_t>(m.qbias[step + 1]);
}
inline std::int32_t Sh(std::int32_t v, int s) { return v >> s; }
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
      // NOLINTNEXTLINE(bugprone-signed-char-misuse): 8-bit codes are signed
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
            // NOLINTNEXTLINE(bugprone-signed-char-misuse): 8-bit codes are signed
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

inline std::int16_t NormalizedValue(const RandomModel& m, std::int32_t x, int i) {
  return static_cast<std::int16_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(x - m.mean[i]) *
                                                             static_cast<std::uint32_t>(m.var[i])) >>
                                   13);
}

}  // namespace ZUV::shuffle_test
