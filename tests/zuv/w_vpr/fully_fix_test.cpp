// The 8-bit fully convolutional network (type 3) from its stored form, against a plain integer
// evaluation written from the network's definition: direct 3 x 3 sums (the Winograd layers must give the
// same integers), the aligned bias, the folded requantisation and the pooling rules. Weights are small
// enough that no 16-bit partial sum of the thread pool wraps, so the exact sums stand for the pool's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/zuv/w_vpr/speaker_files.h"
#include "zuv/include/vpr/vpr_fully_fix_res.h"
#include "zuv/source/w_vpr/vpr_codes.h"
#include "zuv/source/w_vpr/vpr_fully_cnn_fix.h"

namespace {

using namespace vpr_files;
using Plane = std::vector<std::int64_t>;
using Map = std::vector<Plane>;

// One layer in the form shared by Stored and Reference, so both work from the same integers. The
// exponents are counts of fractional bits: b - p is the shift from weighted sum to bias scale, and
// b less the next layer's a is the scale-down of the output. mean is stored but stays at zero,
// because Reference does not subtract it.
struct Layer {
  int in, out;
  std::vector<int> w;  // [out][in][3][3], or the last layer's M x K
  std::vector<std::int32_t> bias;
  std::vector<float> gamma, beta, mean;
  int a, p, b;  // input, product and sum exponents
};

// The last entry of layers is the dense layer; those before it are 3 x 3 convolutions. fc_w and
// fc_b stay empty for a net without classes, and Stored then leaves the head out. Reference stops
// at the embedding and does not read them.
struct Net {
  std::vector<Layer> layers;
  std::vector<std::int32_t> mean, var;
  std::vector<std::int8_t> fc_w;
  std::vector<std::int32_t> fc_b;
  int emb = 0;
};

// H follows the band count through the pooling, because the dense layer's input size depends on
// it: channels {8, 8, 16} take 40 bands to 20, 10 and 5, so the dense layer has 16 * 5 = 80
// inputs. The pooling rule here must stay the same as in Reference.
Net MakeNet(std::uint32_t seed, const std::vector<int>& channels, int emb, int classes) {
  std::mt19937 g(seed);
  auto ri = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); };
  auto rf = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(g); };
  Net n;
  int in = 1, H = 40;
  const int count = int(channels.size()) + 1;
  for (std::size_t l = 0; l < channels.size(); ++l) {
    Layer L{in, channels[l], {}, {}, {}, {}, {}, l == 0 ? 0 : 5, l == 0 ? 20 : 11, 0};
    // The second layer shifts its sums right by 1 and the third left by 2, while the others before
    // the dense layer need no shift, so a net of three convolutions takes each branch of Align.
    L.b = L.p + (l == 1 ? -1 : l == 2 ? 2 : 0);
    L.w.resize(std::size_t(L.out) * in * 9);
    for (auto& v : L.w) v = l == 0 ? ri(-60, 60) : ri(-3, 3);
    for (int o = 0; o < L.out; ++o) {
      L.bias.push_back(ri(-3000, 3000));
      L.gamma.push_back(rf(0.5f, 1.5f));
      L.beta.push_back(rf(-2.0f, 4.0f));
      L.mean.push_back(0);
    }
    n.layers.push_back(L);
    in = L.out;
    if (!(count == 8 && (l == 2 || l == 4))) H /= 2;
  }
  Layer last{in * H, emb, {}, {}, {}, {}, {}, 5, 11, 12};
  last.w.resize(std::size_t(emb) * last.in);
  for (auto& v : last.w) v = ri(-3, 3);
  for (int o = 0; o < emb; ++o) {
    last.bias.push_back(ri(-2000, 2000));
    last.gamma.push_back(rf(50, 200));
    last.beta.push_back(rf(-100, 400));
    last.mean.push_back(0);
  }
  n.layers.push_back(last);
  n.emb = emb;
  // mean and var act on the input bands: Reference computes (x - mean) * var >> 13, so var = 512
  // would scale by 1/16.
  for (int b = 0; b < 40; ++b) n.mean.push_back(ri(0, 20000)), n.var.push_back(ri(400, 900));
  if (classes > 0) {
    n.fc_w.resize(std::size_t(classes) * emb);
    for (auto& v : n.fc_w) v = std::int8_t(ri(-20, 20));
    for (int c = 0; c < classes; ++c) n.fc_b.push_back(ri(-3000, 3000));
  }
  return n;
}

// Element (k, G g + c) at [(g K + k) G + c]; a last partial group zero-padded.
template <typename T>
std::vector<T> Packed(const Layer& l, int G) {
  const int K = l.in * 9, N = l.out, groups = (N + G - 1) / G;
  // Starting from zeros is what pads the last group: 6 outputs with G = 4 make 2 groups, and the
  // places of outputs 6 and 7 are never written. With in = 8 (K = 72) and G = 8, weight k = 2 of
  // output 9 lands at (1 * 72 + 2) * 8 + 1 = 593.
  std::vector<T> out(std::size_t(groups) * G * K, 0);
  for (int n = 0; n < N; ++n)
    for (int k = 0; k < K; ++k)
      out[(std::size_t(n / G) * K + k) * G + n % G] = T(l.w[std::size_t(n) * K + k]);
  return out;
}

// Writes the net as a table of named variables. Numbering runs on into the dense layer, so four
// layers give conv1 to conv3 and then dconv4, each with its own bn entries.
Bytes Stored(const Net& n, const std::string& keyword) {
  std::vector<Var> v = {TypedVar("mean", "int", 40, 1, n.mean), TypedVar("var", "int", 40, 1, n.var)};
  if (!n.fc_w.empty()) {
    v.push_back(TypedVar("fc7_weight", "char", n.emb, int(n.fc_b.size()), n.fc_w));
    v.push_back(TypedVar("fc7_bias", "int", int(n.fc_b.size()), 1, n.fc_b));
  }
  const int count = int(n.layers.size());
  for (int i = 1; i <= count; ++i) {
    const Layer& l = n.layers[std::size_t(i - 1)];
    const std::string name = (i == count ? "dconv" : "conv") + std::to_string(i),
                      bn = "bn" + std::to_string(i);
    // The first layer has 16-bit weights in groups of four outputs, the inner ones 8-bit weights
    // in groups of eight, and the dense layer 8-bit weights in plain row order. The column count
    // is rounded up to whole groups to agree with the padding from Packed.
    if (i == 1) {
      v.push_back(TypedVar(name + "_weight", "short", l.in * 9, 4 * ((l.out + 3) / 4),
                           Packed<std::int16_t>(l, 4), l.a, l.p));
    } else if (i < count) {
      v.push_back(TypedVar(name + "_weight", "char", l.in * 9, 8 * ((l.out + 7) / 8),
                           Packed<std::int8_t>(l, 8), l.a, l.p));
    } else {
      std::vector<std::int8_t> w(l.w.begin(), l.w.end());
      v.push_back(TypedVar(name + "_weight", "char", l.in, l.out, w, l.a, l.p));
    }
    v.push_back(TypedVar(name + "_bias", "int", l.out, 1, l.bias, l.b, 0));
    v.push_back(Var{bn + "_beta", l.out, 1, l.beta});
    v.push_back(Var{bn + "_gamma", l.out, 1, l.gamma});
    v.push_back(Var{bn + "_moving_mean", l.out, 1, l.mean});
  }
  return Table("MLP_RES_FULLYFIXCNN_VECTOR", v, keyword, false);
}

// Keeps the low 32 bits, as a 32-bit accumulator would: 3000000000 becomes -1294967296.
std::int32_t Wrap(std::int64_t v) { return std::int32_t(std::uint32_t(v)); }
// Moves a sum by s bits, left when s is positive. The right shift rounds towards minus infinity,
// so -5 with s = -1 gives -3, not -2.
std::int32_t Align(std::int64_t v, int s) {
  // NOLINTNEXTLINE(bugprone-misplaced-widening-cast): the shift wraps in 32 bits as the kernel's does
  return s >= 0 ? Wrap(std::int64_t(std::uint32_t(Wrap(v)) << s)) : Wrap(v) >> -s;
}

// Computes the embedding of frames first to end, of which only the first 256 count. It needs at
// least two frames: one frame leaves T = 0 after the mean pooling, and the closing division would
// be 0 / 0.
std::vector<float> Reference(const Net& n, const ZUV::VprLPCC& store, int first, int end) {
  int T = std::min(end - first, 256), H = 40;
  const int count = int(n.layers.size());
  Map x(1, Plane(std::size_t(T) * H));
  for (int t = 0; t < T; ++t) {
    for (int b = 0; b < 40; ++b) {
      const std::int32_t v = Wrap((std::int64_t(store.get_fb_frame(first + t)[b]) - n.mean[b]) * n.var[b]);
      // The shifted value can still need more than 16 bits, and the casts wrap it instead of
      // clamping: 40000 becomes -25536.
      x[0][std::size_t(t) * H + b] = std::int16_t(std::uint16_t(std::uint32_t(v >> 13)));
    }
  }
  for (int l = 0; l + 1 < count; ++l) {
    const Layer& L = n.layers[std::size_t(l)];
    // Brings a sum with b fractional bits to the next layer's input exponent: b = 10 and a = 5
    // give a factor of 1/32.
    const float f = float(1.0 / std::ldexp(1.0, L.b - n.layers[std::size_t(l) + 1].a));
    Map y(std::size_t(L.out), Plane(std::size_t(T) * H));
    for (int o = 0; o < L.out; ++o) {
      for (int t = 0; t < T; ++t) {
        for (int h = 0; h < H; ++h) {
          std::int64_t s = 0;
          for (int c = 0; c < L.in; ++c) {
            for (int i = 0; i < 3; ++i) {
              for (int j = 0; j < 3; ++j) {
                const int tt = t + i - 1, hh = h + j - 1;
                // Neighbours outside the plane count as zero, which keeps the output at T x H.
                if (tt >= 0 && tt < T && hh >= 0 && hh < H)
                  s += std::int64_t(L.w[(std::size_t(o) * L.in + c) * 9 + i * 3 + j]) *
                       x[c][std::size_t(tt) * H + hh];
              }
            }
          }
          // The bias is stored at exponent b, so the sum has to be aligned before the two are
          // added.
          const std::int32_t v = Wrap(std::int64_t(L.bias[o]) + Align(s, L.b - L.p));
          // The rectifier comes before gamma and beta, so a negative beta can still give a
          // negative output. fmaf rounds once; a separate multiply and add could differ in the
          // last bit and tip the rounding below. With v = 1000, gamma = 1, beta = 2 and f = 1/32,
          // q is 31.3125 and 31 is stored.
          const float q = std::fmaf(L.gamma[o], float(std::max(v, 0)), L.beta[o]) * f;
          y[o][std::size_t(t) * H + h] = std::int64_t(std::clamp(std::round(q), -128.0f, 127.0f));
        }
      }
    }
    // The last convolution averages 2 x 2 blocks and so halves time as well; the others take the
    // larger of two neighbouring bands. An odd last frame is dropped by the averaging: 37 frames
    // become 18.
    const bool none = count == 8 && (l == 2 || l == 4), mean = l == count - 2;
    if (!none) {
      const int ot = mean ? T / 2 : T, oh = H / 2;
      for (auto& p : y) {
        Plane q(std::size_t(ot) * oh);
        for (int t = 0; t < ot; ++t) {
          for (int h = 0; h < oh; ++h) {
            // Integer division truncates towards zero, so a block sum of -7 gives -1 where an
            // arithmetic shift would give -2.
            q[std::size_t(t) * oh + h] =
                mean ? (p[std::size_t(2 * t) * H + 2 * h] + p[std::size_t(2 * t + 1) * H + 2 * h] +
                        p[std::size_t(2 * t) * H + 2 * h + 1] + p[std::size_t(2 * t + 1) * H + 2 * h + 1]) /
                           4
                     : std::max(p[std::size_t(t) * H + 2 * h], p[std::size_t(t) * H + 2 * h + 1]);
          }
        }
        p = q;
      }
      T = ot, H = oh;
    }
    x = y;
  }
  // The planes are joined as they lie, frame by frame, and the dense layer reads the run at k * T
  // + t without transposing it. With T = 2 and H = 5, k = 0 and t = 1 pick frame 0, band 1.
  std::vector<std::int64_t> flat;
  for (const auto& p : x) flat.insert(flat.end(), p.begin(), p.end());
  const Layer& L = n.layers.back();
  std::vector<float> out(std::size_t(L.out));
  for (int m = 0; m < L.out; ++m) {
    std::int64_t total = 0;
    for (int t = 0; t < T; ++t) {
      std::int64_t s = 0;
      for (int k = 0; k < L.in; ++k)
        s += std::int64_t(L.w[std::size_t(m) * L.in + k]) * flat[std::size_t(k) * T + t];
      const std::int32_t v = Wrap(std::int64_t(L.bias[m]) + Align(s, L.b - L.p));
      const float y = std::fmaf(L.gamma[m], float(std::max(v, 0)), L.beta[m]) * 0x1p-11f;
      total += std::int64_t(std::clamp(std::round(y), -32768.0f, 32767.0f));
    }
    // Averages over the T steps and removes 10 fractional bits: 512 at every step gives 0.5.
    out[m] = float(double(Wrap(total)) / (double(T) * 1024.0));
  }
  return out;
}

ZUV::VprLPCC Store(int frames, std::uint32_t seed) {
  return vpr_files::SeededStore(40, 3, frames, seed, 0.7, 0.01, 0.5);
}

// Embeddings are compared for exact equality, since both sides should reach the same integers. The
// heads are checked only through their scores summing to 1 and the layout of their text.
TEST(FullyCnnFix, StoredModelEqualsThePlainIntegerEvaluationOnAnyThreadCount) {
  const Net spk = MakeNet(1, {8, 8, 16}, 12, 0), gender = MakeNet(2, {8, 8}, 6, 2),
            age = MakeNet(3, {8, 16}, 6, 3);
  const Link s = Load("ZUV_VPR_MLP", File({Stored(spk, "computer")}));
  const Link g = Load("ZUV_GENDER_MLP", File({Stored(gender, "gender")}));
  const Link a = Load("ZUV_CNN_AGE", File({Stored(age, "age")}));
  ASSERT_EQ(s.code, 0);
  ASSERT_EQ(g.code, 0);
  ASSERT_EQ(a.code, 0);
  for (int threads : {0, 1, 3, 8}) {
    SCOPED_TRACE(threads);
    ZUV::FulllyCnnFix_iVector net(threads);
    const ZUV_VPR_SET sets[] = {Entry("ZUV_VPR_MLP", s.built()), Entry("ZUV_GENDER_MLP", g.built()),
                                Entry("ZUV_CNN_AGE", a.built())};
    ASSERT_EQ(net.start(sets, 3), 0);
    EXPECT_EQ(net.get_dim(), 12);
    // 2 is the shortest segment that survives the time pooling, 37 leaves an odd frame over, and
    // 300 exceeds the 256-frame limit.
    for (int frames : {2, 37, 300}) {
      SCOPED_TRACE(frames);
      const auto store = Store(frames, std::uint32_t(frames));
      // The -1 fill and the index of -2 make outputs that flush did not write show up as failures.
      std::vector<float> e(12, -1.0f);
      int index = -2;
      ASSERT_EQ(net.flush(&store, "computer", 8, 0, frames, &index, e.data()), 0);
      EXPECT_EQ(index, 0);
      const auto want = Reference(spk, store, 0, frames);
      EXPECT_EQ(e, want);
      EXPECT_NE(want, std::vector<float>(12, 0.0f));
      const float* gs = net.scores(ZUV::FulllyCnnFix_iVector::kGenderHead);
      const float* as = net.scores(ZUV::FulllyCnnFix_iVector::kAgeHead);
      EXPECT_NEAR(gs[0] + gs[1], 1.0f, 1e-5);
      EXPECT_NEAR(as[0] + as[1] + as[2], 1.0f, 1e-5);
    }
    char text[256];
    net.get_age_gender_rlt(text, sizeof text);
    EXPECT_EQ(std::string(text).find(",{\"age\":[{\"child\":\""), 0u);
    EXPECT_NE(std::string(text).find("}]},{\"gender\":[{\"female\":\""), std::string::npos);
  }
}

TEST(FullyCnnFix, WinogradTablesAndRefusals) {
  // A kernel with 1 at its centre gives G[i][1] G[j][1]: 1 where i, j are 1 or 2, -1 where one is 2.
  std::vector<std::int8_t> centre(9 * 13, 0);
  for (int k = 0; k < 13; ++k) centre[std::size_t(k) * 9 + 4] = 1;
  std::vector<std::vector<std::int16_t>> tables;
  ZUV::conv3x3s1_winograd23_transform_kernel_int8_neon(centre.data(), tables, 1, 13);
  // The 13 outputs split into 8 + 4 + 1, and each block takes 32 entries, so the short blocks
  // occupy as much room as the full one.
  ASSERT_EQ(tables.size(), 4u);
  EXPECT_EQ(tables[0].size(), 3u * 32);  // blocks of 8, 4 and 1 output channels
  const int g1[4] = {0, 1, -1, 0};
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(tables[std::size_t(j)][std::size_t(i)], g1[i] * g1[j]);
  // Entry [1][1] adds all nine weights, so the lowest weight everywhere gives -1152.
  std::vector<std::int8_t> low(9, -128);
  tables.clear();
  ZUV::conv3x3s1_winograd23_transform_kernel_int8_neon(low.data(), tables, 1, 1);
  EXPECT_EQ(tables[1][1], -128 * 9 * 1);  // within 16 bits
  // A one-frame segment does not survive the time pooling; nothing is given; a mismatched model.
  const Net spk = MakeNet(4, {8, 8}, 4, 0);
  const Link s = Load("ZUV_VPR_MLP", File({Stored(spk, "computer")}));
  ASSERT_EQ(s.code, 0);
  ZUV::FulllyCnnFix_iVector net(1);
  const ZUV_VPR_SET set = Entry("ZUV_VPR_MLP", s.built());
  ASSERT_EQ(net.start(&set, 1), 0);
  const auto one = Store(1, 1);
  std::vector<float> e(4, 9.0f);
  int index = 0;
  EXPECT_EQ(net.flush(&one, "computer", 8, 0, 1, &index, e.data()), ZUV::WVPR_ERROR_NO_FEATURE);
  EXPECT_EQ(net.start(nullptr, 0), ZUV::WVPR_ERROR_START_FAIL);
  const ZUV_VPR_SET null_age = Entry("ZUV_CNN_AGE", nullptr);
  EXPECT_EQ(net.start(&null_age, 1), ZUV::WVPR_ERROR_START_FAIL);
  // A gender model offered as the three-class age head.
  const Net gender = MakeNet(5, {8, 8}, 4, 2);
  const Link g = Load("ZUV_GENDER_MLP", File({Stored(gender, "gender")}));
  const ZUV_VPR_SET swapped = Entry("ZUV_CNN_AGE", g.built());
  EXPECT_EQ(net.start(&swapped, 1), ZUV::WVPR_ERROR_START_FAIL);
  // An inner 3 x 3 layer whose channels are no whole groups of eight is refused by the loader.
  EXPECT_NE(Load("ZUV_VPR_MLP", File({Stored(MakeNet(6, {8, 6, 8}, 4, 0), "computer")})).code, 0);
}

}  // namespace
