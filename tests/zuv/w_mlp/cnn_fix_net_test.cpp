// The plain 8-bit network loaded from its file, against a whole-sequence integer evaluation written here
// from the layer definitions. The seeded model: a 3 x 3 entry convolution with a projection and a 2 x 2
// pooling; depthwise, pointwise and grouped layers, the first grouped one concatenating the projection and
// pooling the result, the second concatenating that pooled map and pooling it into the shortcut that the
// final grouped layer averages with; a 2 x 2 pooling that collapses each block to one position, which the
// transposed convolution expands to 8 frames for the output layer.
//
// In the whole sequence every depthwise layer sees its input with zero rows before the first (two at
// stride 1, one at stride 2), and the shortcuts are one block late: the projection concatenated in block
// p is block p - 1's (block 0's own in block 0), the pooled map block p - 1's (zeros in block 0). The
// stream sees 33 zero rows before the first frame and drops its first 32 outputs.
#include "zuv/source/w_mlp/cnn_fix_net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/zuv/w_mlp/drive.h"
#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/source/w_mlp/cfg_mlp.h"
#include "zuv/source/w_mlp/requant.h"
#include "zuv/source/w_mlp/w_mlp.h"

namespace ZUV {
namespace {

constexpr int kFea = 8, kStates = 6, kOut8 = 8;
constexpr int kLeadingZeros = 33, kDropped = 32;
constexpr int kSteps = 12;  // requantisation steps: 11 layers and the projection

std::int32_t Wrap(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }
std::int32_t Sh(std::int32_t x, int s) { return s >= 0 ? x >> s : Wrap(static_cast<std::uint32_t>(x) << -s); }
std::int8_t Sat8(std::int64_t v) { return static_cast<std::int8_t>(std::clamp<std::int64_t>(v, -128, 127)); }
std::int16_t Sat16(std::int64_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}
std::int8_t Leak(std::int8_t v) { return v < 0 ? static_cast<std::int8_t>(v >> 3) : v; }

// The seeded model in its own terms: logical weight layouts, packed only when written.
struct Model {
  // Channels: entry and projection, first grouped layer, second grouped layer (before the concatenations),
  // final grouped layer, transposed convolution.
  int c0 = 8, cp = 8, c4 = 8, c6 = 16, c8 = 32, c9 = 8;
  int group4 = 2, group6 = 2, group8 = 4;
  // Geometry that damage tests change.
  int prj_stride = 2, pool3_kernel = 2, deconv_rows = 8, dw5_stride = 2;
  // The entry pooling keeps every row (1 x 2 windows) and the first depthwise layer halves them instead:
  // that layer reads 10 rows a pass from the entry's ring.
  bool entry_keeps_rows = false;
  bool consumer_layer = true;                   // a layer after the output layer ends the text
  std::vector<std::int16_t> w0;                 // [o][3][3]
  std::vector<std::int8_t> wp;                  // [o][k][tap]
  std::vector<std::int8_t> dw1, dw3, dw5, dw7;  // [tap][c]
  std::vector<std::int8_t> w2;                  // [o][k]
  std::vector<std::int8_t> g4, g6, g8;          // [group][o][k]
  std::vector<std::int8_t> wd;                  // [n][k], n = channel x 8 + row
  std::vector<std::int8_t> wo;                  // [n][k]
  std::vector<std::vector<std::int32_t>> bias;  // by layer 0..10, then the projection (11)
  std::vector<std::int16_t> shuffle4, shuffle6, shuffle8;
  std::vector<std::int8_t> qbias;
  std::vector<std::int32_t> qweight, qbiasout;
  std::vector<std::int32_t> mean, var, pri;

  explicit Model(unsigned seed) {
    std::mt19937 g(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); };
    auto bytes = [&](std::size_t n, int r) {
      std::vector<std::int8_t> v(n);
      for (auto& x : v) x = static_cast<std::int8_t>(pick(-r, r));
      return v;
    };
    auto perm = [&](int n) {
      std::vector<std::int16_t> p(n);
      std::iota(p.begin(), p.end(), std::int16_t{0});
      std::shuffle(p.begin(), p.end(), g);
      return p;
    };
    w0.resize(std::size_t(c0) * 9);
    for (auto& x : w0) x = static_cast<std::int16_t>(pick(-60, 60));
    wp = bytes(std::size_t(cp) * c0 * 4, 20);
    dw1 = bytes(9 * std::size_t(c0), 30), dw3 = bytes(9 * std::size_t(c0), 30);
    dw5 = bytes(9 * std::size_t(2 * c4), 30), dw7 = bytes(9 * std::size_t(2 * c6), 30);
    w2 = bytes(std::size_t(c0) * c0, 30);
    g4 = bytes(std::size_t(c4) * (c4 / group4), 30), g6 = bytes(std::size_t(c6) * (c6 / group6), 30);
    g8 = bytes(std::size_t(c8) * (c8 / group8), 30);
    wd = bytes(std::size_t(c9) * 8 * c8, 25), wo = bytes(std::size_t(kOut8) * c9, 30);
    const int outs[] = {c0, c0, c0, c0, c4, 2 * c4, c6, 2 * c6, c8, c9, kOut8, cp};
    for (int n : outs) {
      std::vector<std::int32_t> b(n);
      for (auto& x : b) x = pick(-300, 300);
      bias.push_back(b);
    }
    shuffle4 = perm(2 * c4), shuffle6 = perm(2 * c6), shuffle8 = perm(c8);
    // Steps in execution order: entry, projection, then layers 1 to 10. The entry, the transposed
    // convolution and the output take (pre-shift, shift, multiplier); the others (multiplier, shift).
    qweight = {pick(6, 8), pick(1, 3), 1, 1, 1, 1, 1, 1, 1, 1, pick(1, 3), 0};
    qbias = {7, 8, 7, 7, 7, 7, 7, 7, 7, 7, 5, 1};
    qbiasout = {pick(2, 4), 0, 0, 0, 0, 0, 0, 0, 0, 0, pick(2, 4), pick(150, 400)};
    for (int i = 0; i < kFea; ++i) mean.push_back(pick(-500, 500)), var.push_back(pick(3000, 9000));
    for (int s = 0; s < kStates; ++s) pri.push_back(pick(-2000, 0));
  }

  // The weights as the kernels read them.
  std::vector<std::int8_t> PackedDeconv() const {
    const int N = c9 * deconv_rows, K = c8;
    std::vector<std::int8_t> p(std::size_t((N + 7) / 8 * 8) * K, 0);
    for (int n = 0; n < N; ++n) {
      for (int k = 0; k < K; ++k)
        p[(std::size_t(n / 32) * 4 + (n % 32) / 8) * K * 8 + std::size_t(k) * 8 + n % 8] =
            wd[std::size_t(n % (c9 * 8)) * K + k];
    }
    return p;
  }
  std::vector<std::int8_t> PackedOut() const {
    std::vector<std::int8_t> p(std::size_t(kOut8) * c9);
    for (int n = 0; n < kOut8; ++n)
      for (int k = 0; k < c9; ++k)
        p[std::size_t(n / 8) * c9 * 8 + std::size_t(k) * 8 + n % 8] = wo[n * c9 + k];
    return p;
  }

  std::vector<std::uint8_t> File() const { return restest::ModelFile("MLP_RES_CNN_FIX", Vars(), Text()); }
  std::vector<std::uint8_t> Unpacked() const {
    return restest::ModelUnpacked("MLP_RES_CNN_FIX", Vars(), Text());
  }

  std::vector<restest::Var> Vars() const {
    using restest::MakeVar;
    auto ints = [](const std::string& n, const std::vector<std::int32_t>& v) {
      return MakeVar<std::int32_t>(n, "int", 1, int(v.size()), v);
    };
    auto chars = [](const std::string& n, const std::vector<std::int8_t>& v) {
      return MakeVar<std::int8_t>(n, "char", 1, int(v.size()), v);
    };
    auto shorts = [](const std::string& n, const std::vector<std::int16_t>& v) {
      return MakeVar<std::int16_t>(n, "short", 1, int(v.size()), v);
    };
    std::vector<restest::Var> vars = {ints("mean", mean),
                                      ints("var", var),
                                      ints("pri", pri),
                                      chars("QBias", qbias),
                                      ints("QWeight", qweight),
                                      ints("QBiasOut", qbiasout),
                                      shorts("conv0_weight", w0),
                                      chars("prj0_weight", wp),
                                      chars("conv1_weight", dw1),
                                      chars("conv2_weight", w2),
                                      chars("conv3_weight", dw3),
                                      chars("conv4_weight", g4),
                                      chars("conv5_weight", dw5),
                                      chars("conv6_weight", g6),
                                      chars("conv7_weight", dw7),
                                      chars("conv8_weight", g8),
                                      chars("conv9_weight", PackedDeconv()),
                                      chars("conv10_weight", PackedOut()),
                                      shorts("shuffle_4", shuffle4),
                                      shorts("shuffle_6", shuffle6),
                                      shorts("shuffle_8", shuffle8)};
    for (int k = 0; k <= 10; ++k) vars.push_back(ints("conv" + std::to_string(k) + "_bias", bias[k]));
    vars.push_back(ints("prj0_bias", bias[11]));
    return vars;
  }

  std::string Text() const {
    auto n = [](int v) { return std::to_string(v); };
    auto dw = [&](int k, int c, int s, const char* bottom) {
      return "layer { name: conv" + n(k) + " bottom: " + bottom + " num_output: " + n(c) +
             " kernel_h: 3 kernel_w: 3 pad_h: 1 stride_h: " + n(s) + " stride_w: " + n(s) +
             " right_context: 0 }\n";
    };
    auto pw = [&](int k, int c, int groups, const char* bottom) {
      return "layer { name: conv" + n(k) + " bottom: " + bottom + " num_output: " + n(c) +
             " group: " + n(groups) + " }\n";
    };
    auto pool = [&](int k, int kernel, const char* bottom) {
      return "layer { name: pool" + n(k) + " bottom: " + bottom + " kernel_h: " + n(kernel) +
             " kernel_w: " + n(kernel) + " stride_h: " + n(kernel) + " stride_w: " + n(kernel) + " }\n";
    };
    std::string text = "layer { name: conv0 num_output: " + n(c0) + " kernel_h: 3 kernel_w: 3 pad_h: 1 }\n";
    text += "layer { name: prj0 bottom: conv0 num_output: " + n(cp) +
            " kernel_h: 2 kernel_w: 2 stride_h: " + n(prj_stride) + " stride_w: " + n(prj_stride) + " }\n";
    if (entry_keeps_rows) {
      text += "layer { name: pool0 bottom: conv0 kernel_h: 2 kernel_w: 1 stride_h: 2 stride_w: 1 }\n";
      text += "layer { name: conv1 bottom: pool0 num_output: " + n(c0) +
              " kernel_h: 3 kernel_w: 3 pad_h: 1 stride_h: 1 stride_w: 2 right_context: 0 }\n";
    } else {
      text += pool(0, 2, "conv0") + dw(1, c0, 1, "pool0");
    }
    text += pw(2, c0, 1, "conv1") + dw(3, c0, 1, "conv2");
    text += pw(4, c4, group4, "conv3") + "layer { name: concate4 bottom: prj0 bottom: conv4 }\n" +
            pool(1, 2, "concate4") + "layer { name: shuffle_4 bottom: concate4 }\n";
    text += dw(5, 2 * c4, dw5_stride, "shuffle_4") + pw(6, c6, group6, "conv5");
    text += "layer { name: concate6 bottom: pool1 bottom: conv6 }\n" + pool(2, 1, "concate6") +
            "layer { name: shuffle_6 bottom: concate6 }\n";
    text += dw(7, 2 * c6, 1, "shuffle_6") + pw(8, c8, group8, "conv7") +
            "layer { name: shuffle_8 bottom: conv8 }\n" + pool(3, pool3_kernel, "shuffle_8");
    text += "layer { name: conv9 bottom: pool3 num_output: " + n(c9) + " kernel_h: " + n(deconv_rows) +
            " kernel_w: 1 }\n";
    text += "layer { name: conv10 bottom: conv9 num_output: " + n(kStates) + " }\n";
    // The last layer of a text keeps its input channels unresolved: the scores' consumer ends it.
    if (consumer_layer) text += "layer { name: prob bottom: conv10 }\n";
    return text;
  }
};

// ---- the whole-sequence evaluation ----

// Channel-major int8 maps over the whole sequence.
struct Map {
  int C = 0, R = 0, W = 0;
  std::vector<std::int8_t> v;
  Map(int c, int r, int w) : C(c), R(r), W(w), v(std::size_t(c) * r * w, 0) {}
  std::int8_t& at(int c, int r, int x) { return v[(std::size_t(c) * R + r) * W + x]; }
  // Zero outside the map.
  int get(int c, int r, int x) const {
    return r < 0 || r >= R || x < 0 || x >= W ? 0 : v[(std::size_t(c) * R + r) * W + x];
  }
};

// A 3 x 3 depthwise layer whose input has `zeros` zero rows before its first, one zero column each side;
// sums add with 16-bit saturation after the first product.
Map Depthwise(const Map& in, const std::vector<std::int8_t>& w, const std::vector<std::int32_t>& b,
              int stride, int zeros, std::int32_t m, int s, int col_stride = 0) {
  if (col_stride == 0) col_stride = stride;
  const int rows = (in.R + zeros - 3) / stride + 1, cols = (in.W + 2 - 3) / col_stride + 1;
  Map out(in.C, rows, cols);
  for (int c = 0; c < in.C; ++c) {
    for (int r = 0; r < rows; ++r) {
      for (int x = 0; x < cols; ++x) {
        std::int32_t acc = 0;
        for (int t = 0; t < 9; ++t) {
          const int p = in.get(c, r * stride + t / 3 - zeros, x * col_stride + t % 3 - 1) * w[t * in.C + c];
          acc = t == 0 ? p : Sat16(acc + p);
        }
        out.at(c, r, x) = Sat8(Sh(Wrap(b[c] + std::int64_t(m) * acc), s));
      }
    }
  }
  return out;
}

// A grouped pointwise layer: products of channel pairs add exactly, then saturate into the 16-bit sum.
Map Grouped(const Map& in, const std::vector<std::int8_t>& w, const std::vector<std::int32_t>& b, int groups,
            std::int32_t m, int s) {
  Map out(in.C, in.R, in.W);
  const int gs = in.C / groups;
  for (int c = 0; c < in.C; ++c) {
    const int grp = c / gs, o = c % gs;
    for (int r = 0; r < in.R; ++r) {
      for (int x = 0; x < in.W; ++x) {
        std::int16_t acc = 0;
        for (int k = 0; k < gs; k += 2) {
          const int pair = in.get(grp * gs + k, r, x) * w[(std::size_t(grp) * gs + o) * gs + k] +
                           in.get(grp * gs + k + 1, r, x) * w[(std::size_t(grp) * gs + o) * gs + k + 1];
          acc = Sat16(acc + Sat16(pair));
        }
        out.at(c, r, x) = Sat8(Sh(Wrap(b[c] + std::int64_t(m) * acc), s));
      }
    }
  }
  return out;
}

// Channels placed by a shuffle (channel j to slot shuffle[j]), activated or not.
Map Shuffled(const Map& in, const std::vector<std::int16_t>& shuffle, bool activate) {
  Map out(in.C, in.R, in.W);
  for (int j = 0; j < in.C; ++j) {
    for (int r = 0; r < in.R; ++r) {
      for (int x = 0; x < in.W; ++x) {
        const std::int8_t v = static_cast<std::int8_t>(in.get(j, r, x));
        out.at(shuffle[j], r, x) = activate ? Leak(v) : v;
      }
    }
  }
  return out;
}

// The maximum over windows of kr rows and 2 columns, strides the same.
Map Pool2(const Map& in, int kr = 2) {
  Map out(in.C, in.R / kr, in.W / 2);
  for (int c = 0; c < in.C; ++c) {
    for (int r = 0; r < out.R; ++r) {
      for (int x = 0; x < out.W; ++x) {
        int v = -128;
        for (int dr = 0; dr < kr; ++dr)
          v = std::max({v, in.get(c, kr * r + dr, 2 * x), in.get(c, kr * r + dr, 2 * x + 1)});
        out.at(c, r, x) = static_cast<std::int8_t>(v);
      }
    }
  }
  return out;
}

// Two maps' channels, a in front, a's rows `delay` rows late; rows before its start are a's own first rows
// (repeat_first) or zeros.
Map Concatenated(const Map& a, const Map& b, int delay, bool repeat_first) {
  Map out(a.C + b.C, b.R, b.W);
  for (int r = 0; r < b.R; ++r) {
    for (int x = 0; x < b.W; ++x) {
      const int from = r >= delay ? r - delay : repeat_first ? r : -1;
      for (int c = 0; c < a.C; ++c) out.at(c, r, x) = static_cast<std::int8_t>(a.get(c, from, x));
      for (int c = 0; c < b.C; ++c) out.at(a.C + c, r, x) = static_cast<std::int8_t>(b.get(c, r, x));
    }
  }
  return out;
}

// The 32-bit scores of every output frame for the input rows (normalised, without borders).
std::vector<std::vector<std::int32_t>> Reference(const Model& m,
                                                 const std::vector<std::vector<std::int16_t>>& x) {
  const int passes = (int(x.size()) - 2) / 8, F = kFea;
  const auto& q = m.qweight;
  const auto& qs = m.qbias;
  const auto& qo = m.qbiasout;
  // Entry: 3 x 3 over the rows, one zero column each side, exact sums.
  Map y0(m.c0, 8 * passes, F);
  for (int o = 0; o < m.c0; ++o) {
    for (int j = 0; j < y0.R; ++j) {
      for (int c = 0; c < F; ++c) {
        std::int64_t s = 0;
        for (int t = 0; t < 9; ++t) {
          const int col = c + t % 3 - 1;
          if (col >= 0 && col < F) s += std::int64_t(x[j + t / 3][col]) * m.w0[o * 9 + t];
        }
        const std::int32_t v = Wrap(std::int64_t(m.bias[0][o]) + Sh(Wrap(s), q[0]));
        y0.at(o, j, c) = Sat8(Sh(Wrap(std::int64_t(qo[0]) * v), qs[0]));
      }
    }
  }
  // Projection: 2 x 2, stride 2, sums over channels then taps with 16-bit saturation.
  Map prj(m.cp, y0.R / 2, F / 2);
  for (int o = 0; o < m.cp; ++o) {
    for (int r = 0; r < prj.R; ++r) {
      for (int c = 0; c < prj.W; ++c) {
        std::int16_t acc = 0;
        for (int k = 0; k < m.c0; ++k) {
          for (int t = 0; t < 4; ++t)
            acc = Sat16(acc +
                        y0.get(k, 2 * r + t / 2, 2 * c + t % 2) * m.wp[(std::size_t(o) * m.c0 + k) * 4 + t]);
        }
        prj.at(o, r, c) = Sat8(Sh(Wrap(m.bias[11][o] + std::int64_t(q[1]) * acc), qs[1]));
      }
    }
  }
  // Entry pooling, activated.
  Map p0 = Pool2(y0, m.entry_keeps_rows ? 1 : 2);
  for (auto& v : p0.v) v = Leak(v);
  Map d1 = m.entry_keeps_rows ? Depthwise(p0, m.dw1, m.bias[1], 2, 2, q[2], qs[2], 1)
                              : Depthwise(p0, m.dw1, m.bias[1], 1, 2, q[2], qs[2]);
  // Pointwise: 16-bit saturating sums, (b + x m) >> s kept to 16 bits, saturated, activated.
  Map p2(m.c0, d1.R, d1.W);
  for (int o = 0; o < m.c0; ++o) {
    for (int r = 0; r < d1.R; ++r) {
      for (int c = 0; c < d1.W; ++c) {
        std::int16_t acc = 0;
        for (int k = 0; k < m.c0; ++k) acc = Sat16(acc + d1.get(k, r, c) * m.w2[o * m.c0 + k]);
        const auto v = static_cast<std::int16_t>(Sh(Wrap(m.bias[2][o] + std::int64_t(acc) * q[3]), qs[3]));
        p2.at(o, r, c) = Leak(Sat8(v));
      }
    }
  }
  Map d3 = Depthwise(p2, m.dw3, m.bias[3], 1, 2, q[4], qs[4]);
  // First grouped layer, after the projection of the block before (a block is 4 rows here).
  Map cat4 = Concatenated(prj, Grouped(d3, m.g4, m.bias[4], m.group4, q[5], qs[5]), 4, true);
  Map pool1 = Pool2(cat4);
  Map d5 = Depthwise(Shuffled(cat4, m.shuffle4, true), m.dw5, m.bias[5], 2, 1, q[6], qs[6]);
  // Second grouped layer, after the pooled map of the block before (2 rows a block), zeros in the first.
  Map cat6 = Concatenated(pool1, Grouped(d5, m.g6, m.bias[6], m.group6, q[7], qs[7]), 2, false);
  Map d7 = Depthwise(Shuffled(cat6, m.shuffle6, true), m.dw7, m.bias[7], 1, 2, q[8], qs[8]);
  // Final grouped layer averaged with the second one's concatenation, then collapsed.
  Map g8 = Grouped(d7, m.g8, m.bias[8], m.group8, q[9], qs[9]);
  for (std::size_t j = 0; j < g8.v.size(); ++j)
    g8.v[j] = Leak(static_cast<std::int8_t>(std::clamp((g8.v[j] + cat6.v[j]) / 2, -127, 127)));
  const Map v = Pool2(Shuffled(g8, m.shuffle8, false));
  std::vector<std::vector<std::int32_t>> scores;
  for (int p = 0; p < passes; ++p) {
    // Transposed convolution of the block's vector: 16-bit saturating sums in input order, channel-major.
    std::vector<std::int8_t> up(std::size_t(m.c9) * 8);
    for (int n = 0; n < m.c9 * 8; ++n) {
      std::int16_t acc = 0;
      for (int k = 0; k < m.c8; ++k) acc = Sat16(acc + v.get(k, p, 0) * m.wd[std::size_t(n) * m.c8 + k]);
      const std::int32_t y =
          Sh(Wrap(std::int64_t(Wrap(std::int64_t(Sh(acc, q[10])) + m.bias[9][n / 8])) * qo[10]), qs[10]);
      up[n] = static_cast<std::int8_t>(std::clamp(y, -127, 127));
    }
    for (int pos = 0; pos < 8; ++pos) {
      std::vector<std::int32_t> frame(kOut8);
      for (int n = 0; n < kOut8; ++n) {
        std::int16_t acc = 0;
        for (int k = 0; k < m.c9; ++k) acc = Sat16(acc + up[k * 8 + pos] * m.wo[n * m.c9 + k]);
        frame[n] =
            Sh(Wrap(std::int64_t(qo[11]) * Wrap(std::int64_t(m.bias[10][n]) + Sh(acc, q[11]))), qs[11]);
      }
      scores.push_back(frame);
    }
  }
  return scores;
}

std::int16_t Normalized(const Model& m, std::int32_t x, int i) {
  return static_cast<std::int16_t>(Wrap(std::int64_t(Wrap(std::int64_t(x) - m.mean[i])) * m.var[i]) >> 13);
}

// The score frames the stream should give for the frames: the reference over 33 zero rows, the frames and
// zeros after them, its first 32 outputs dropped, each through the log-softmax and the prior.
std::vector<std::vector<std::int16_t>> Want(const Model& m,
                                            const std::vector<std::vector<std::int32_t>>& frames,
                                            bool softmax) {
  const int n = int(frames.size());
  const int passes = (kDropped + n + 7) / 8;
  std::vector<std::vector<std::int16_t>> rows(std::size_t(8 * passes + 2),
                                              std::vector<std::int16_t>(kFea, 0));
  for (int t = 0; t < n; ++t)
    for (int i = 0; i < kFea; ++i) rows[kLeadingZeros + t][i] = Normalized(m, frames[t][i], i);
  const auto all = Reference(m, rows);
  std::vector<std::vector<std::int16_t>> want;
  for (int t = 0; t < n; ++t) {
    const auto& v = all[kDropped + t];
    std::vector<std::int32_t> logp(kStates);
    vec_softmax_int_fix(v.data(), 20, logp.data(), kStates);
    std::vector<std::int16_t> s(kStates);
    for (int j = 0; j < kStates; ++j)
      s[j] = static_cast<std::int16_t>(softmax ? Wrap(std::int64_t(logp[j]) + (m.pri[j] >> 2))
                                               : Wrap(v[j] * 256LL));
    want.push_back(s);
  }
  return want;
}

test::FeatureFrames Frames(int n, unsigned seed) { return test::SeededFrames(n, seed, kFea, 4000); }

class CnnFixNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    res_ = Load(model_);
    ASSERT_NE(res_, nullptr);
    ASSERT_EQ(res_->conv_num, 11);
    ASSERT_EQ(res_->prj_num, 1);
    ASSERT_EQ(res_->pool_num, 4);
    ASSERT_EQ(net_.Restart(res_), 0);
  }
  const CNNMemResFix* Load(const Model& m) { return net_.Load(m.File()); }

  test::Rig<CNNMemResFix> net_{5, kStates};
  Model model_{5};
  const CNNMemResFix* res_ = nullptr;
};

// Every score of every frame equals the whole-sequence evaluation, for pushes that end anywhere in a block,
// with one score frame a push after the flush.
TEST_F(CnnFixNetTest, ScoresEqualTheWholeSequenceEvaluation) {
  for (const int count : {300, 1, 7, 8, 9, 17, 31}) {
    SCOPED_TRACE(count);
    const auto frames = Frames(count, unsigned(count));
    ASSERT_EQ(net_.Restart(res_), 0);
    const auto got = net_.Drive(frames);
    ASSERT_EQ(got.size(), frames.size());
    const auto want = Want(model_, frames, true);
    EXPECT_EQ(got, want);
    if (count == 300) {
      std::set<std::int16_t> seen;
      for (const auto& f : got) seen.insert(f[0]);
      EXPECT_GT(seen.size(), 50u);  // the scores follow the input
    }
  }
  // Without the softmax a score is the low 16 bits of the raw score times 256.
  ASSERT_EQ(wZuvMLPParamSet("wmlp_param_do_softmax", "0"), 0);
  ASSERT_EQ(net_.Restart(res_), 0);
  const auto frames = Frames(45, 3);
  EXPECT_EQ(net_.Drive(frames), Want(model_, frames, false));
  net_.inst().flush();  // nothing pushed: nothing scored
  const std::int16_t* got[4];
  EXPECT_EQ(net_.inst().read_mlp_fea(got, 4), 0);
}

// A first layer that keeps all 8 rows of a block hands its successor 10 rows a pass, more than 8: its ring
// holds them all.
TEST_F(CnnFixNetTest, AFirstLayerThatKeepsEveryRowIsScoredExactly) {
  Model m(6);
  m.entry_keeps_rows = true;
  const auto* res = Load(m);
  ASSERT_NE(res, nullptr);
  ASSERT_EQ(net_.Restart(res), 0);
  const auto frames = Frames(90, 8);
  EXPECT_EQ(net_.Drive(frames), Want(m, frames, true));
}

// Stopped in every state of the stream, and reset between blocks: the next stream is scored as the first.
TEST_F(CnnFixNetTest, StartsCleanAfterAStopOrReset) {
  const auto frames = Frames(21, 4);
  const auto want = Want(model_, frames, true);
  for (std::size_t n = 1; n <= frames.size(); ++n) {
    ASSERT_EQ(net_.Restart(res_), 0);
    for (std::size_t t = 0; t < n; ++t) net_.inst().decode({net_.inst().next_index(), frames[t].data()});
  }
  ASSERT_EQ(net_.Restart(res_), 0);
  EXPECT_EQ(net_.Drive(frames), want);
  // Reset where no pushed frame is pending (the warm-up takes one, then blocks of 8), with the frames still
  // inside the model dropped: the next stream has exactly its own frames.
  for (const int before : {1, 9, 17, 33}) {
    ASSERT_EQ(net_.Restart(res_), 0);
    for (int t = 0; t < before; ++t) net_.inst().decode({net_.inst().next_index(), frames[t % 21].data()});
    const std::int16_t* got[64];
    while (net_.inst().read_mlp_fea(got, 64) > 0) {
    }
    net_.inst().reset();
    EXPECT_EQ(net_.Drive(frames), want) << before;
  }
}

// Models whose tables a pass would read beyond their end, or whose shapes a kernel does not compute.
TEST_F(CnnFixNetTest, ModelsThatCannotRunAreRefused) {
  struct Damage {
    const char* what;
    void (*apply)(Model&);
  };
  const Damage damages[] = {
      {"a shuffle repeats a channel", [](Model& m) { m.shuffle4[1] = m.shuffle4[0]; }},
      {"a shuffle table is short", [](Model& m) { m.shuffle6.resize(20); }},
      {"groups of 2 channels", [](Model& m) { m.group4 = 4; }},
      {"short depthwise weights", [](Model& m) { m.dw3.resize(30); }},
      {"short step tables", [](Model& m) { m.qbiasout.resize(kSteps - 1); }},
      {"a projection of stride 1", [](Model& m) { m.prj_stride = 1; }},
      {"a depthwise stride that breaks the shortcut", [](Model& m) { m.dw5_stride = 1; }},
      {"a transposed convolution of an uncollapsed map", [](Model& m) { m.pool3_kernel = 1; }},
      {"an output of 4 positions", [](Model& m) { m.deconv_rows = 4; }},
      {"a text that ends with the output layer", [](Model& m) { m.consumer_layer = false; }},
      {"transposed channels not a multiple of 8",
       [](Model& m) { m.c9 = 6, m.wo.resize(std::size_t(kOut8) * 6), m.bias[9].resize(6); }},
  };
  for (const Damage& d : damages) {
    Model m(5);
    d.apply(m);
    const auto* res = Load(m);
    if (res == nullptr) continue;  // refused by the loader
    EXPECT_EQ(net_.Restart(res), WMLP_ERROR_INVALID_PARA_VALUE) << d.what;
  }
  EXPECT_EQ(net_.Restart(res_), 0);
}

// Files damaged at random bytes (their digest made right again): each is refused, or runs and gives one
// score frame a push.
TEST_F(CnnFixNetTest, DamagedFilesAreRefusedOrRun) {
  std::mt19937 g(91);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); };
  const auto unpacked = model_.Unpacked();
  int ran = 0, refused = 0;
  for (int trial = 0; trial < 80; ++trial) {
    auto bytes = unpacked;
    for (int d = pick(1, 4); d > 0; --d)
      bytes[std::size_t(pick(100, int(bytes.size()) - 1))] = static_cast<std::uint8_t>(pick(0, 255));
    restest::FixModelDigest(bytes);
    const auto* res = net_.Load(restest::PackModel(bytes));
    if (res == nullptr || net_.Restart(res) != 0) {
      ++refused;
      continue;
    }
    ++ran;
    const auto frames = Frames(pick(1, 40), unsigned(trial));
    EXPECT_EQ(net_.Drive(frames).size(), frames.size()) << trial;
  }
  EXPECT_GT(ran, 5);
  EXPECT_GT(refused, 5);
}

}  // namespace
}  // namespace ZUV
