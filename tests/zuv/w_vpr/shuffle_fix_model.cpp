/*
 * Builds seeded random speaker networks and evaluates them with plain loops, so that tests can
 * compare a second implementation against the result. MakeModel draws the weights and wires the
 * resource's pointers into arrays owned by the same Model. Reference then walks the layers in the
 * order in which MakeModel added them, with Eval holding the current map size as pooling shrinks
 * it. PackedFile serialises the same arrays into stored form. MakeModel, Reference and PackedFile
 * share one layer numbering, so a change to the layer order in one has to be made in the others.
 */
#include "tests/zuv/w_vpr/shuffle_fix_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "tests/zuv/w_res/res_fixtures.h"
#include "tests/zuv/w_vpr/speaker_files.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/source/w_res/util/packed.h"

namespace vpr_test {
namespace {

using Layer = ZUV::VprShuffleLayerShort;
using Plane = std::vector<std::int32_t>;  // one channel, frames x bands
using Map = std::vector<Plane>;

// Split units per stage. Each unit takes two layers and each stage opens with four, so the layers
// come to 1 + (8 + 12 + 20 + 8) + 3 = 52, the count used throughout MakeModel.
const int kStageSplits[4] = {2, 4, 8, 2};
const int kPoolStrideFrames[4] = {1, 2, 1, 1};

// W16 and W32 keep the low bits, as a register that wraps does, while S16 clamps. For 33167, W16
// gives -32369 and S16 gives 32767, so swapping one for the other changes results only on
// overflow.
std::int32_t W16(std::int64_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); }
std::int32_t W32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }
std::int32_t S16(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

// Appends layers in network order, with r as the index of the next one. All values come from one
// generator, so an extra draw anywhere changes every value drawn after it for the same seed.
struct Builder {
  Model& m;
  std::mt19937 rng;
  int range;
  int r = 0;

  int Rand(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

  Layer& Add(int kf, int kb, int in, int out, int weights) {
    Layer& l = m.res->subnets[0].layers[r];
    l.kernel_frames = kf;
    l.kernel_bands = kb;
    l.pad_frames = kf == 7 ? 3 : 0;
    l.pad_bands = kb == 3 ? 1 : 0;
    l.stride_frames = kf == 2 ? 2 : 1;
    l.in_channels = in;
    l.out_channels = out;
    auto& w = m.logical[r];
    w.resize(weights);
    for (auto& v : w) v = static_cast<std::int8_t>(Rand(-range, range));
    // The layer keeps a raw pointer to this array, so the array must not be resized after Add
    // returns.
    m.bias.emplace_back(out);
    for (auto& b : m.bias.back()) b = static_cast<short>(Rand(-300, 300));
    l.weight = reinterpret_cast<const signed char*>(w.data());
    l.bias = m.bias.back().data();
    m.qweight[r] = 6;
    // Later layers take input with 4 fractional bits and weights with 6, which makes products of
    // 10. A bias of 12 or 8 bits lies on either side of that, so both shift directions in Requant
    // get used.
    m.qbias[r] = static_cast<std::uint8_t>(Rand(0, 1) ? 12 : 8);
    // One value for every layer matters: interleaving mixes channels from different layers, and
    // Reference then reads the whole map with a single layer's qout.
    m.qout[r] = 4;
    ++r;
    return l;
  }

  // 1 x 1 layers keep their logical [out][in] copy and point at the packed form.
  void Pack(Layer& l, int layer) {
    const auto& w = m.logical[layer];
    const int K = l.in_channels, N = l.out_channels;
    m.packed.emplace_back();
    auto& p = m.packed.back();
    // Full blocks of eight outputs store, for each input k, the eight weights of that input side
    // by side. Outputs beyond the last full block follow as plain rows. With N = 12, outputs 0 to
    // 7 form one block and 8 to 11 are rows; with N = 4 the packed form equals the logical one.
    for (int b = 0; b < N / 8; ++b) {
      for (int k = 0; k < K; ++k) {
        for (int j = 0; j < 8; ++j) p.push_back(w[(b * 8 + j) * K + k]);
      }
    }
    for (int n = N / 8 * 8; n < N; ++n) {
      for (int k = 0; k < K; ++k) p.push_back(w[n * K + k]);
    }
    l.weight = reinterpret_cast<const signed char*>(p.data());
  }
};

}  // namespace

// The returned Model owns every array its resource points to, so it must outlive any user of the
// resource.
std::unique_ptr<Model> MakeModel(const Options& o) {
  auto model = std::make_unique<Model>();
  Model& m = *model;
  m.bias.reserve(64);
  m.packed.reserve(64);
  m.qweight.assign(52, 0);
  m.qbias.assign(52, 0);
  m.qout.assign(52, 0);
  Builder b{m, std::mt19937(o.seed), o.weight_range};
  auto& net = m.res->subnets[0];
  b.Add(7, 3, 1, o.first_channels, o.first_channels * 21);
  int c = o.first_channels;
  int pools = 0;
  for (int stage = 0; stage < 4; ++stage) {
    // The first stage keeps the channel count and the later ones double it, because c becomes 2 *
    // n after the two branches. Starting from 8, the stages end with 8, 16, 32 and 64 channels.
    const int n = stage == 0 ? c / 2 : c;
    for (int branch = 0; branch < 2; ++branch) {
      b.Add(7, 3, c, c, c * 21);
      Layer& p = b.Add(1, 1, c, n, n * c);
      // Add has already advanced r, hence r - 1 for the layer just made.
      b.Pack(p, b.r - 1);
    }
    c = 2 * n;
    for (int s = 0; s < kStageSplits[stage]; ++s) {
      b.Add(7, 3, c / 2, c / 2, c / 2 * 21);
      Layer& p = b.Add(1, 1, c / 2, c / 2, c / 2 * c / 2);
      b.Pack(p, b.r - 1);
      if (s == kStageSplits[stage] - 1) {
        // The flag on the stage's last 1 x 1 layer says that pooling follows it. The pooling
        // records sit behind the 52 real layers, in the order in which the flags occur, and
        // readers count flags to find them.
        p.flags[0] = 1;
        Layer& q = net.layers[52 + pools++];
        q.stride_frames = q.kernel_frames = kPoolStrideFrames[stage];
        q.stride_bands = q.kernel_bands = 2;
      }
    }
  }
  b.Add(2, 1, c, c, c * 2 * c);
  const int hidden = 24;
  Layer& f1 = b.Add(1, 1, 2 * c, hidden, hidden * 2 * c);
  Layer& f2 = b.Add(1, 1, hidden, o.out_size, o.out_size * hidden);
  // The last bias array belongs to the output layer only because that layer was added last. Drawn
  // biases lie within 300 of zero, so -30000 still fits in a short.
  for (auto& v : m.bias.back()) v = static_cast<short>(v + o.fc_bias);
  m.bn.emplace_back(hidden);
  m.bn.emplace_back(hidden);
  for (int k = 0; k < hidden; ++k) {
    m.bn[0][k] = 0.5f + 0.01f * static_cast<float>(b.Rand(0, 100));
    m.bn[1][k] = 0.02f * static_cast<float>(b.Rand(-50, 50));
  }
  f1.bn_scale = m.bn[0].data();
  f1.bn_shift = m.bn[1].data();
  (void)f2;
  m.qfc = {5, 4};
  m.mean.resize(40);
  m.var.resize(40);
  for (int k = 0; k < 40; ++k) {
    m.mean[k] = b.Rand(8000, 12000);
    m.var[k] = b.Rand(2048, 6000);
  }
  net.layer_count = net.layer_count2 = 52;
  net.pool_count = pools;
  net.out_size = o.out_size;
  net.mean = m.mean.data();
  net.var = m.var.data();
  net.QBias = m.qbias.data();
  net.QWeight = m.qweight.data();
  net.QOut = m.qout.data();
  net.Qfc = m.qfc.data();
  m.res->subnet_count = 1;
  m.res->keyword[0] = "computer";
  m.res->thresh[0] = 0.5f;
  return model;
}

// ---- the plain evaluation -------------------------------------------------------------------------------

namespace {

// frames and bands describe the maps being processed and must match their size at every call. Pool
// updates them itself; Reference doubles frames after the transposed layer.
struct Eval {
  const Model& m;
  bool wrap;
  int frames = 0, bands = 40;

  int Qo(int r) const { return m.qout[r]; }

  // Requantised value of one 32-bit sum: biased to max(qb, a + qw) bits, shifted down to qo.
  std::int32_t Requant(std::int32_t v, short beta, int r, int a, int qo, bool relu) const {
    const int qb = m.qbias[r], qw = m.qweight[r];
    // g aligns the two operands: the one with fewer fractional bits is shifted up. With v = 1000,
    // beta = 100, a = 4, qw = 6 and qo = 4, qb = 12 gives (4000 + 100) >> 8 = 16, while qb = 8
    // gives (1000 + 400) >> 6 = 21.
    const int g = qb - a - qw;
    const int mm = std::max(qb, a + qw);
    const std::int32_t s = g > 0 ? W32(static_cast<std::int64_t>(W32(std::int64_t{v} * (1LL << g))) + beta)
                                 : W32(std::int64_t{v} + std::int64_t{beta} * (1LL << -g));
    std::int32_t t = s >> (mm - qo);
    return relu ? std::clamp(t, 0, 127) : std::clamp(t, -128, 127);
  }

  // 7 x 3 window sums of one plane against one kernel, zero outside the plane.
  Plane Conv(const Plane& in, const std::int8_t* k) const {
    Plane out(frames * bands, 0);
    for (int y = 0; y < frames; ++y) {
      for (int x = 0; x < bands; ++x) {
        std::int64_t g[3] = {0, 0, 0};
        for (int r = 0; r < 7; ++r) {
          for (int t = 0; t < 3; ++t) {
            const int yy = y + r - 3, xx = x + t - 1;
            if (yy < 0 || yy >= frames || xx < 0 || xx >= bands) continue;
            // Kernel rows 0 to 2, 3 to 5 and row 6 are summed apart, since each group wraps on its
            // own. Weights up to 20 keep a group within 9 * 128 * 20 = 23040, so it can't wrap;
            // weights up to 127 can exceed 16 bits.
            g[r < 3 ? 0 : r < 6 ? 1 : 2] += in[yy * bands + xx] * k[r * 3 + t];
          }
        }
        // Wrapping applies only to whole pairs of frames and whole blocks of eight bands; the rest
        // is summed in 32 bits. With 33 frames and 20 bands, frame 32 and bands 16 to 19 are
        // exact.
        const bool grouped = wrap && y < frames / 2 * 2 && x < bands / 8 * 8;
        out[y * bands + x] = grouped ? W16(g[0]) + W16(g[1]) + W16(g[2]) : W32(g[0] + g[1] + g[2]);
      }
    }
    return out;
  }

  Map Depthwise(const Map& in, int r, int a) const {
    Map out(in.size());
    const auto& w = m.logical[r];
    for (std::size_t c = 0; c < in.size(); ++c) {
      Plane s = Conv(in[c], &w[c * 21]);
      // No ReLU here, so negative values reach the 1 x 1 layer that follows.
      for (auto& v : s) v = Requant(v, m.bias[r][c], r, a, Qo(r), false);
      out[c] = s;
    }
    return out;
  }

  Map Pointwise(const Map& in, int r, int a) const {
    const Layer& l = m.res->subnets[0].layers[r];
    const int K = l.in_channels, N = l.out_channels, P = frames * bands;
    const auto& w = m.logical[r];
    Map out(N, Plane(P));
    for (int n = 0; n < N; ++n) {
      for (int p = 0; p < P; ++p) {
        std::int64_t total = 0, group = 0;
        for (int k = 0; k < K; ++k) {
          const std::int64_t prod = in[k][p] * w[n * K + k];
          // Only full blocks of eight outputs and eight inputs use 16-bit groups. The grouped
          // inputs always end on a multiple of eight, so no partial group is left unflushed.
          const bool grouped = wrap && n < N / 8 * 8 && k < K / 8 * 8;
          if (!grouped) {
            total += prod;
            continue;
          }
          group += prod;
          if (k % 8 == 7) {
            total += W16(group);
            group = 0;
          }
        }
        out[n][p] = Requant(W32(total), m.bias[r][n], r, a, Qo(r), true);
      }
    }
    return out;
  }

  // Channel shuffle: a0, b0, a1, b1 and so on. Both maps must have the same number of channels.
  static Map Interleave(const Map& a, const Map& b) {
    Map out;
    for (std::size_t i = 0; i < a.size(); ++i) {
      out.push_back(a[i]);
      out.push_back(b[i]);
    }
    return out;
  }

  Map Pool(const Map& in, const Layer& q) {
    // Integer division drops an incomplete window at the end: 33 frames with stride 2 give 16, and
    // 5 bands give 2.
    const int f2 = frames / q.stride_frames, b2 = bands / 2;
    Map out(in.size(), Plane(f2 * b2));
    for (std::size_t c = 0; c < in.size(); ++c) {
      for (int i = 0; i < f2; ++i) {
        for (int j = 0; j < b2; ++j) {
          std::int32_t best = -128;
          for (int y = i * q.stride_frames; y < (i + 1) * q.stride_frames; ++y) {
            for (int x = 2 * j; x < 2 * j + 2; ++x) best = std::max(best, in[c][y * bands + x]);
          }
          out[c][i * b2 + j] = best;
        }
      }
    }
    // Updated only after the loops, which still index the input by its old width.
    frames = f2;
    bands = b2;
    return out;
  }
};

}  // namespace

std::vector<float> Reference(const Model& m, const std::vector<std::vector<std::int32_t>>& frames, bool head,
                             int padding_frames, bool wrap) {
  const auto& net = m.res->subnets[0];
  Eval e{m, wrap};
  // Input beyond 256 frames is ignored.
  e.frames = static_cast<int>(std::min<std::size_t>(frames.size(), 256));
  Map x(1, Plane(e.frames * 40));
  for (int t = 0; t < e.frames; ++t) {
    for (int b = 0; b < 40; ++b) {
      const std::int64_t prod = std::int64_t{frames[t][b] - m.mean[b]} * m.var[b];
      // Normalised features carry 5 fractional bits, the input scale passed to layer 0 below. A
      // value of 20000 with mean 10000 and var 4096 gives 40960000 >> 20 = 39.
      const std::int32_t y = W32(prod) >> 20;
      x[0][t * 40 + b] = std::clamp(W16(y), -128, 127);
    }
  }
  // Full convolution.
  {
    const Layer& l = net.layers[0];
    Map out(l.out_channels);
    for (int o = 0; o < l.out_channels; ++o) {
      Plane s = e.Conv(x[0], &m.logical[0][o * 21]);
      for (auto& v : s) v = e.Requant(v, m.bias[0][o], 0, 5, e.Qo(0), true);
      out[o] = s;
    }
    x = out;
  }
  int r = 1, pools = 0;
  for (int stage = 0; stage < 4; ++stage) {
    // Both branches read the same map, so they share the scale of the layer before the stage,
    // taken before r moves on.
    const int a = m.qout[r - 1];
    Map b1 = e.Pointwise(e.Depthwise(x, r, a), r + 1, m.qout[r]);
    Map b2 = e.Pointwise(e.Depthwise(x, r + 2, a), r + 3, m.qout[r + 2]);
    x = Eval::Interleave(b1, b2);
    r += 4;
    for (int s = 0; s < kStageSplits[stage]; ++s) {
      const std::size_t c = x.size() / 2;
      Map first(x.begin(), x.begin() + c), second(x.begin() + c, x.end());
      Map branch = e.Pointwise(e.Depthwise(first, r, m.qout[r - 1]), r + 1, m.qout[r]);
      // The untouched half goes to the even channels and the processed half to the odd ones. The
      // next unit therefore sends a mix of both through its convolutions.
      x = Eval::Interleave(second, branch);
      if (net.layers[r + 1].flags[0]) x = e.Pool(x, net.layers[52 + pools++]);
      r += 2;
    }
  }
  // Transposed convolution, 16-bit saturating lanes.
  {
    const int C = static_cast<int>(x.size()), P = e.frames * e.bands;
    const auto& w = m.logical[r];
    Map out(C, Plane(2 * P));
    for (int c = 0; c < C; ++c) {
      for (int p = 0; p < P; ++p) {
        for (int t = 0; t < 2; ++t) {
          std::int32_t lane[8] = {};
          for (int k = 0; k < C; ++k) {
            const std::int32_t prod = x[k][p] * w[(c * 2 + t) * C + k];
            // Input channel k adds to lane k % 8, clamped after each addition, so the order of the
            // channels matters once a lane saturates.
            lane[k % 8] = wrap ? S16(lane[k % 8] + prod) : lane[k % 8] + prod;
          }
          std::int64_t sum = 0;
          for (int j = 0; j < 4; ++j) sum += wrap ? S16(lane[j] + lane[j + 4]) : lane[j] + lane[j + 4];
          // The total is clamped even when wrap is false; that flag frees only the lanes and their
          // pairwise sums.
          const std::int32_t v = S16(sum);
          const int qb = m.qbias[r], qw = m.qweight[r], a = m.qout[r - 1];
          const int g = qb - a - qw, mm = std::max(qb, a + qw);
          const short beta = m.bias[r][c];
          const std::int32_t s =
              g > 0 ? W16(W16(std::int64_t{v} << g) + beta) : W16(v + W16(std::int64_t{beta} << -g));
          // The two outputs of position p lie side by side at 2p and 2p + 1. This order decides
          // which positions the padding removes below.
          out[c][2 * p + t] = std::clamp(s >> (mm - m.qout[r]), 0, 127);
        }
      }
    }
    x = out;
    e.frames *= 2;
    r += 1;
  }
  // Statistics pooling and the fully connected tail.
  const int C = static_cast<int>(x.size());
  // Padding counts flat positions, not frames, and must leave at least one. For 300 input frames,
  // 256 are used, 128 remain after pooling and 256 after the transposed layer; times 2 bands that
  // is 512, or 508 with a padding of 2.
  const int T = e.frames * e.bands, n = T - 2 * padding_frames;
  const float scale = std::ldexp(1.0f, m.qfc[0] - m.qout[r - 1]);
  std::vector<std::int32_t> pooled(2 * C);
  for (int c = 0; c < C; ++c) {
    double sum = 0;
    for (int i = padding_frames; i < padding_frames + n; ++i) sum += x[c][i];
    const float mu = static_cast<float>(sum / n);
    // The squares are added in float and in index order, as the tests compare results for exact
    // equality; a double or another order could change the last bits. The divisor is n, so a
    // single position gives a deviation of 0.
    float sq = 0;
    for (int i = padding_frames; i < padding_frames + n; ++i) sq += (x[c][i] - mu) * (x[c][i] - mu);
    const float sd = std::sqrt(sq / static_cast<float>(n));
    float vm = mu * scale, vs = sd * scale;
    if (vm < 0) vm -= 1;
    pooled[c] = std::clamp(static_cast<std::int32_t>(vm), -128, 127);
    // Means fill the first C inputs of the next layer and deviations the second C, matching its 2
    // * C weights per output.
    pooled[C + c] = std::clamp(static_cast<std::int32_t>(vs), -128, 127);
  }
  const Layer& f1 = net.layers[r];
  const Layer& f2 = net.layers[r + 1];
  const int H = f1.out_channels, O = f2.out_channels;
  std::vector<std::int32_t> s1(H);
  for (int h = 0; h < H; ++h) {
    std::int64_t acc = 0;
    for (int k = 0; k < 2 * C; ++k) acc += pooled[k] * m.logical[r][h * 2 * C + k];
    s1[h] = W32(acc);
  }
  std::vector<float> out(O);
  // The embedding path requantises the hidden layer to 0 to 127 and skips the scale and shift
  // arrays. The head path further down keeps the full sums, applies those arrays in float and has
  // no ReLU.
  if (!head) {
    std::vector<std::int32_t> hid(H);
    for (int h = 0; h < H; ++h) hid[h] = e.Requant(s1[h], m.bias[r][h], r, m.qfc[0], m.qfc[1], true);
    for (int o = 0; o < O; ++o) {
      std::int64_t acc = 0;
      for (int h = 0; h < H; ++h) acc += hid[h] * m.logical[r + 1][o * H + h];
      const int qb = m.qbias[r + 1], qw = m.qweight[r + 1], a = m.qfc[1];
      const int g = qb - a - qw, mm = std::max(qb, a + qw);
      const std::int32_t s = g > 0 ? W32(W32(acc * (1LL << g)) + std::int64_t{m.bias[r + 1][o]})
                                   : W32(acc + std::int64_t{m.bias[r + 1][o]} * (1LL << -g));
      // The last sum isn't shifted down, so it still has mm fractional bits: with mm = 10, 2048
      // becomes 2.0.
      out[o] = static_cast<float>(s) * static_cast<float>(1.0 / std::ldexp(1.0, mm));
    }
    return out;
  }
  const int qb = m.qbias[r], qw = m.qweight[r], a = m.qfc[0];
  const int g = qb - a - qw;
  std::vector<float> z(H);
  for (int h = 0; h < H; ++h) {
    const std::int32_t s = g > 0 ? W32(W32(std::int64_t{s1[h]} * (1LL << g)) + std::int64_t{m.bias[r][h]})
                                 : W32(std::int64_t{s1[h]} + std::int64_t{m.bias[r][h]} * (1LL << -g));
    // fma rounds once; a separate multiply and add could differ in the last bit.
    z[h] = std::fma(static_cast<float>(s), (1.0f / std::ldexp(1.0f, qb)) * m.bn[0][h], m.bn[1][h]);
  }
  // Entry i is a rounded e^(i - 10), except that entries 0 to 3 are exactly zero. Every logit
  // below -7 therefore contributes nothing.
  static const float kTab[21] = {0,        0,         0,         0,       0.0025f, 0.0067f, 0.0183f,
                                 0.0498f,  0.1353f,   0.3679f,   1,       2.7183f, 7.3891f, 20.0855f,
                                 54.5982f, 148.4132f, 403.4288f, 1096.6f, 2981,    8103.1f, 22026};
  float total = 0;
  for (int o = 0; o < O; ++o) {
    float acc = 0;
    const float f = 1.0f / std::ldexp(1.0f, m.qweight[r + 1]);
    for (int h = 0; h < H; ++h)
      acc = std::fma(z[h], static_cast<float>(m.logical[r + 1][o * H + h]) * f, acc);
    const float logit = static_cast<float>(m.bias[r + 1][o]) / std::ldexp(1.0f, m.qbias[r + 1]) + acc;
    // Clamping before the cast keeps huge logits within int range. Logits 0.4 and 2.7 pick entries
    // 11 and 13, that is 2.7183 and 20.0855, and normalise to about 0.119 and 0.881.
    const int idx = static_cast<int>(std::clamp(std::trunc(logit + 11.0f), 0.0f, 20.0f));
    out[o] = kTab[idx];
    total += out[o];
  }
  // When every logit falls on a zero entry, the classes share the score equally, 0.5 each for two,
  // instead of dividing zero by zero.
  for (auto& v : out) v = total > 0 ? v / total : 1.0f / static_cast<float>(O);
  return out;
}

}  // namespace vpr_test

// ---- the stored form ------------------------------------------------------------------------------------

namespace vpr_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies n values into a 1 x n variable. The type text has to agree with T: QWeight holds 32-bit
// values and is stored as int, while QBias and QOut are bytes.
template <typename T>
vpr_files::Var V(const std::string& name, const char* type, const T* values, std::size_t n) {
  return vpr_files::TypedVar(name, type, 1, static_cast<int>(n), std::vector<T>(values, values + n));
}

}  // namespace

Bytes PackedFile(const Model& m) {
  const auto& net = m.res->subnets[0];
  const int L = net.layer_count;
  std::vector<vpr_files::Var> vars = {V("mean", "int", net.mean, 40),    V("var", "int", net.var, 40),
                                      V("QBias", "uchar", net.QBias, L), V("QWeight", "int", net.QWeight, L),
                                      V("QOut", "uchar", net.QOut, L),   V("Qfc", "uchar", net.Qfc, 2)};
  // Slots 0 to 31 hold the layers that pooling follows, and slots 32 to 95 hold a frame and band
  // stride for each; unused slots stay -1. MakeModel's network gives 8, 20, 40 and 48, with
  // strides 1 2, 2 2, 1 2 and 1 2.
  std::int32_t trailer[96];
  std::fill(trailer, trailer + 96, -1);
  int pools = 0;
  for (int r = 0; r < L; ++r) {
    const auto& l = net.layers[r];
    const std::string name = (r == L - 3 ? "dconv" : r >= L - 2 ? "fc" : "conv") + std::to_string(r);
    vars.push_back(
        V(name + "_weight", "char", reinterpret_cast<const std::int8_t*>(l.weight), m.logical[r].size()));
    vars.push_back(V(name + "_bias", "short", l.bias, static_cast<std::size_t>(l.out_channels)));
    if (l.bn_scale != nullptr) {
      vars.push_back(V("bn" + std::to_string(r) + "_weight", "float", l.bn_scale, l.out_channels));
      vars.push_back(V("bn" + std::to_string(r) + "_bias", "float", l.bn_shift, l.out_channels));
    }
    if (l.flags[0] != 0) {
      const auto& q = net.layers[L + pools];
      trailer[pools] = r;
      trailer[32 + 2 * pools] = q.stride_frames;
      trailer[33 + 2 * pools] = q.stride_bands;
      ++pools;
    }
  }
  // Keyword and threshold are literals here and in MakeModel, so change them together. The
  // trailer's raw bytes must follow the table, in the machine's own byte order.
  Bytes sub = vpr_files::Table("MLP_RES_SHUFFLE_FIX", vars, "computer", true, "0.5");
  const auto* t = reinterpret_cast<const std::uint8_t*>(trailer);
  sub.insert(sub.end(), t, t + sizeof trailer);
  return vpr_files::File({sub});
}

}  // namespace vpr_test
