// The default network on a random model built by the test: every score of 1,000 streamed frames against
// an evaluation of the same model over the whole sequence at once, written here from the definitions of
// the layers (zero history before the first row of every layer, windows over time and features, the
// requantising rules and the 16-bit block sums of the products).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "tests/fixtures/alloc_counter.h"
#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/res_loader/mem_res.h"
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

using Layer = CnnLayer<std::int8_t, std::int32_t>;

// ---- the model ----

// Depthwise records that look one row ahead, as in a trained model: the time-strided ones and the first
// records of the two split units that own a pass-through delay.
constexpr int kLookahead[] = {1, 3, 9, 11, 21, 23, 33, 35};
constexpr int kPooled = 40;  // last record of a two-stage split unit: its map is pooled over feature pairs

struct Spec {
  enum Kind { kEntry, kDepthwise, kPointwise, kExit, kDeconv, kScores } kind;
  int in, out, stride_w = 1, stride_h = 1, slice = 0, shuffle = 0;
};

struct RandomModel {
  int records;
  int exit_cols;  // feature columns left at the exit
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

  explicit RandomModel(std::uint32_t seed, bool head = false, bool lookahead = false, bool pool = false)
      : records(head ? kHeadRecords : kRecords), exit_cols(pool ? 1 : 2) {
    std::mt19937 rng(seed);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    BuildSpecs();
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
      l.right_context =
          lookahead && std::find(std::begin(kLookahead), std::end(kLookahead), k) != std::end(kLookahead);
      bias[k].resize(s.out);
      for (auto& b : bias[k]) b = uni(-200, 200);
      l.bias = bias[k];
      switch (s.kind) {
        case Spec::kEntry:
          l.kernel_w = l.kernel_h = 3, l.pad_h = 1;
          wide[k].resize(9 * s.out);
          for (auto& w : wide[k]) w = static_cast<std::int16_t>(uni(-20, 20));
          l.wide_weights = wide[k];
          break;
        case Spec::kDepthwise:
          // Time padding is declared as in a trained model; the rings stand in for it when streaming.
          l.kernel_w = l.kernel_h = 3, l.pad_h = 1, l.pad_w = 1;
          weights[k].resize(9 * s.out);
          for (auto& w : weights[k]) w = static_cast<std::int8_t>(uni(-16, 16));
          plain[k] = weights[k];
          break;
        case Spec::kPointwise:
        case Spec::kScores:
          plain[k].resize(s.in * s.out);
          for (auto& w : plain[k]) w = static_cast<std::int8_t>(uni(-16, 16));
          weights[k] = PackColumns(plain[k], s.out, s.in);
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
        shuffles[k].resize(s.shuffle);
        for (int j = 0; j < s.shuffle; ++j) shuffles[k][j] = static_cast<std::int16_t>(j);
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
                                                    : 0;
      qweight[k + 1] = s.kind == Spec::kScores ? 0 : base + uni(0, 1);
    }
    if (pool) {
      model.layers[kPooled].pool = 1;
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
    for (int n = 0; n < rows; ++n)
      for (int k = 0; k < K; ++k)
        w[n * K + k] =
            n < N / 8 * 8 ? p[((n / 8) * K + k) * 8 + n % 8] : p[N / 8 * 8 * K + (n - N / 8 * 8) * K + k];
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

int Shift(const RandomModel& m, int step) { return m.qweight[step + 1]; }  // QBias is 0 throughout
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
  std::vector<std::vector<std::int8_t>> deconv_frames;  // per exit time step, channel * 8 + frame

  // The multitask head on one exit step's transposed-convolution result: 8 frames of scores.
  std::vector<std::vector<std::int32_t>> Head(int t) const {
    Seq x(8, kDeconv, 1);
    for (int f = 0; f < 8; ++f)
      for (int c = 0; c < kDeconv; ++c) x.at(f, c, 0) = deconv_frames[t][c * 8 + f];
    for (int k = 60; k < 62; ++k) {
      Seq y(8, m.specs[k].out, 1);
      for (int f = 0; f < 8; ++f)
        for (int n = 0; n < m.specs[k].out; ++n) {
          // Position-major narrowing; in the first layer negative values become 0.
          const std::int8_t v = Sat8(Sh(Product(Seq(x), f, 0, k, n) + m.bias[k][n], Shift(m, k)));
          y.at(f, n, 0) = k == 60 ? std::max<std::int8_t>(0, v) : v;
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
    for (int t = 0; t < T; ++t)
      for (int c = 0; c < channels; ++c)
        for (int j = 0; j < W; ++j) {
          std::int32_t sum = 0;
          for (int r = 0; r < 3; ++r)
            for (int q = 0; q < 3; ++q)
              sum += x.get(t * s.stride_w + r - history, c, j * s.stride_h + q - 1) *
                     m.plain[k][(r * 3 + q) * channels + c];
          out.at(t, c, j) = Sat8(Sh(sum + m.bias[k][c], sh));
        }
    return out;
  }
  // Pointwise product with 16-bit block sums, then bias and shift; relu16 selects the ring writer's rule.
  Seq Pointwise(const Seq& x, int k, bool ring_rule) {
    const Spec& s = m.specs[k];
    Seq out(x.T, s.out, x.W);
    const int sh = Shift(m, step++);
    for (int t = 0; t < x.T; ++t)
      for (int j = 0; j < x.W; ++j)
        for (int n = 0; n < s.out; ++n) {
          const std::int32_t v = Product(x, t, j, k, n);
          const std::int32_t shifted = Sh(v + m.bias[k][n], sh);
          out.at(t, n, j) =
              ring_rule ? std::max<std::int8_t>(0, Sat8(static_cast<std::int16_t>(shifted))) : Sat8(shifted);
        }
    return out;
  }
  std::int32_t Product(const Seq& x, int t, int j, int k, int n) const {
    const Spec& s = m.specs[k];
    std::int32_t total = 0, block = 0;
    const bool wraps = n < s.out / 8 * 8;
    for (int c = 0; c < s.in; ++c) {
      block += x.get(t, c, j) * m.plain[k][n * s.in + c];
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
    for (int t = 0; t < x.T; ++t)
      for (int c = 0; c < x.C; ++c)
        for (int j = 0; j < x.W; ++j) {
          const std::int8_t v = x.get(t, c, j);
          out.at(t, m.shuffles[k][c], j) = c < activated ? std::max<std::int8_t>(0, v) : v;
        }
    return out;
  }
  static Seq Concat(const Seq& a, const Seq& b, int b_first) {
    Seq out(a.T, a.C + (b.C - b_first), a.W);
    for (int t = 0; t < a.T; ++t)
      for (int j = 0; j < a.W; ++j) {
        for (int c = 0; c < a.C; ++c) out.at(t, c, j) = a.get(t, c, j);
        for (int c = b_first; c < b.C; ++c) out.at(t, a.C + c - b_first, j) = b.get(t, c, j);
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
    for (int t = 0; t < x.T; ++t)
      for (int c = 0; c < x.C; ++c)
        for (int j = 0; j < out.W; ++j)
          out.at(t, c, j) =
              2 * j + 1 < x.W ? std::max(x.get(t, c, 2 * j), x.get(t, c, 2 * j + 1)) : x.get(t, c, 2 * j);
    return out;
  }

  Seq Entry(const std::vector<std::vector<std::int16_t>>& rows) {
    const int T = static_cast<int>(rows.size()) - 2;
    Seq out(T, kBase, kFea);
    const int sh = Shift(m, step++);
    for (int t = 0; t < T; ++t)
      for (int o = 0; o < kBase; ++o)
        for (int j = 0; j < kFea; ++j) {
          std::int32_t sum = 0;
          for (int r = 0; r < 3; ++r)
            for (int q = 0; q < 3; ++q) {
              const int x = j + q - 1;
              if (x >= 0 && x < kFea) sum += rows[t + r][x] * m.wide[0][o * 9 + r * 3 + q];
            }
          out.at(t, o, j) =
              std::max<std::int8_t>(0, Sat8(static_cast<std::int16_t>(Sh(sum + m.bias[0][o], sh))));
        }
    return out;
  }

  // Runs the whole network; returns 8 frames of kStates scores for every time step of the exit.
  std::vector<std::vector<std::int32_t>> Run(const std::vector<std::vector<std::int16_t>>& rows) {
    Seq x = Entry(rows);
    int k = 1;
    for (int u = 1; u < 22; ++u) {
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
    for (int t = 0; t < map.T; ++t) {
      const int K = map.C * map.W;
      std::vector<std::int8_t> embed(kEmbed), wide(kDeconv * 8);
      for (int n = 0; n < kEmbed; ++n) {
        std::int32_t s[8] = {};
        for (int q = 0; q < K / 8 * 8; ++q)
          s[q % 8] += map.get(t, q / map.W, q % map.W) * m.plain[57][n * K + q];
        std::int32_t v = 0;
        for (int j = 0; j < 4; ++j)
          v += static_cast<std::int32_t>(
              std::clamp<std::int64_t>(std::int64_t{s[j]} + s[j + 4], INT32_MIN, INT32_MAX));
        embed[n] = Sat8(Sh(v + m.bias[57][n], Shift(m, exit_step)));
      }
      for (int n = 0; n < kDeconv * 8; ++n) {
        std::int32_t acc = 0;
        for (int q = 0; q < kEmbed; ++q)
          acc = std::clamp(acc + embed[q] * m.plain[58][q * kDeconv * 8 + n], -32768, 32767);
        wide[n] = Sat8(Sh(acc + m.bias[58][n / 8], Shift(m, exit_step + 1)));  // n = channel * 8 + frame
      }
      deconv_frames.push_back(wide);
      for (int f = 0; f < 8; ++f) {
        Seq in(1, kDeconv, 1);
        for (int c = 0; c < kDeconv; ++c) in.at(0, c, 0) = wide[c * 8 + f];
        std::vector<std::int32_t> scores(kStates);
        for (int n = 0; n < kStates; ++n) scores[n] = Product(in, 0, 0, 59, n) + m.bias[59][n];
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
      int mismatches = 0;
      for (int q = 0; q < frames; ++q)
        for (int j = 0; j < kStates; ++j) {
          // The first 32 outputs (the warm-up) are dropped; scores are the raw values times 256 in 16 bits.
          const auto expected = static_cast<std::int16_t>(static_cast<std::uint32_t>(want[q + 32][j]) * 256u);
          if (got[q][j] != expected && mismatches++ < 10)
            ADD_FAILURE() << "frame " << q << " state " << j << ": " << got[q][j] << " vs " << expected;
        }
      EXPECT_EQ(mismatches, 0);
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
    for (int f = 0; f < 8; ++f, ++scored)
      for (int j = 0; j < kStates; ++j) {
        distinct.insert(scores[f * dim8 + j]);
        if (scores[f * dim8 + j] != want[scored][j] && mismatches++ < 10)
          ADD_FAILURE() << "pass " << p << " frame " << f << " state " << j << ": " << scores[f * dim8 + j]
                        << " vs " << want[scored][j];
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
    int mismatches = 0;
    for (int q = 0; q < frames; ++q)
      for (int j = 0; j < kStates; ++j) {
        const auto expected = static_cast<std::int16_t>(static_cast<std::uint32_t>(want[q + 32][j]) * 256u);
        if (got[q][j] != expected && mismatches++ < 10)
          ADD_FAILURE() << "frame " << q << " state " << j << ": " << got[q][j] << " vs " << expected;
      }
    EXPECT_EQ(mismatches, 0);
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
}

}  // namespace
}  // namespace ZUV
