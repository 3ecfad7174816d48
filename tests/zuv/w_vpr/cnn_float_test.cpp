// The float convolutional speaker networks (types 1 and 2), loaded from their stored form, against a
// plain evaluation written here from the arithmetic they define: direct convolution sums over
// channel-major maps in double precision, no patch matrices, no thread pool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/zuv/base/logged.h"
#include "tests/zuv/w_vpr/speaker_files.h"
#include "zuv/include/res_loader/state_arc_net.h"
#include "zuv/source/w_vpr/vpr_cnn_float.h"
#include "zuv/source/w_vpr/vpr_codes.h"

namespace {

using namespace vpr_files;
using Vec = std::vector<float>;

// ---- seeded models ------------------------------------------------------------------------------------

struct Layer {
  // For the projection of type 2, in is the channel count of the layer before it and not its input
  // width, which follows from the weights as w.size() / (2 * out).
  int in, out;
  // Convolution weights are ordered by output channel, input channel, frame tap and band tap. The
  // other vectors hold one value per output channel.
  Vec w, bias, beta, gamma, mean, var;
};

struct Net {
  std::vector<Layer> layers;  // type 2: the last is the projection (2 x out rows of `in` weights)
  Vec mean, var;              // type 1: 128 x 40; type 2: 40
  Vec fc_w, fc_b;             // type 1: the speaker layer; type 2: the gender head (may be empty)
  // spk_rows is the input width of the type 1 speaker layer, the channels times the frames and
  // bands left after pooling; it stays 0 for type 2.
  int spk_rows = 0, emb = 0;
};

// One generator feeds a whole model, so adding, removing or reordering a Make call changes the
// values drawn after it. Different standard libraries may draw different values from one seed,
// which is harmless here because the expected results are computed from the same model.
struct Rng {
  std::mt19937 g;
  Vec Make(std::size_t n, float lo, float hi) {
    Vec v(n);
    for (auto& x : v) x = std::uniform_real_distribution<float>(lo, hi)(g);
    return v;
  }
};

// A braced list is evaluated from left to right, so the draws follow the field order of Layer.
// Variances start at 0.5, which keeps the square root in Conv well away from zero.
Layer MakeLayer(Rng& r, int in, int out, std::size_t weights) {
  return {in,
          out,
          r.Make(weights, -0.4f, 0.4f),
          r.Make(std::size_t(out), -0.2f, 0.2f),
          r.Make(std::size_t(out), -0.5f, 0.5f),
          r.Make(std::size_t(out), 0.5f, 1.5f),
          r.Make(std::size_t(out), -0.1f, 0.3f),
          r.Make(std::size_t(out), 0.5f, 2.0f)};
}

// Builds a type 1 model. Each layer is followed by a 2 x 2 pooling, so channels {4, 6} take the
// 128 x 40 map to 64 x 20 and then 32 x 10, and the speaker layer reads 6 * 32 * 10 = 1920 values.
Net CnnNet(std::uint32_t seed, const std::vector<int>& channels, int emb) {
  Rng r{std::mt19937(seed)};
  Net n;
  int in = 1, frames = 128, bands = 40;
  for (int c : channels) {
    n.layers.push_back(MakeLayer(r, in, c, std::size_t(c) * in * 9));
    in = c;
    frames /= 2;
    bands /= 2;
  }
  n.mean = r.Make(128 * 40, -0.2f, 0.2f);
  n.var = r.Make(128 * 40, 0.5f, 1.5f);
  n.spk_rows = in * frames * bands;
  n.emb = emb;
  n.fc_w = r.Make(std::size_t(emb) * n.spk_rows, -0.1f, 0.1f);
  n.fc_b = r.Make(std::size_t(emb), -0.1f, 0.1f);
  return n;
}

// Builds a type 2 model, whose layers halve the bands; the time pooling does not affect any weight
// size. Channels {4, 6, 5} leave 5 bands, so the projection reads d = 5 * 5 = 25 values.
Net FullyNet(std::uint32_t seed, const std::vector<int>& channels, int emb, bool head) {
  Rng r{std::mt19937(seed)};
  Net n;
  int in = 1, bands = 40;
  for (int c : channels) {
    n.layers.push_back(MakeLayer(r, in, c, std::size_t(c) * in * 9));
    in = c;
    bands /= 2;
  }
  const int d = in * bands;
  // Two rows of d weights per output, one for each tap: with 12 outputs and d = 25 that is 600
  // weights.
  n.layers.push_back(MakeLayer(r, in, emb, std::size_t(2 * emb) * d));
  n.mean = r.Make(40, -0.2f, 0.2f);
  n.var = r.Make(40, 0.5f, 1.5f);
  n.emb = emb;
  // Without a head fc_w stays empty, and FullyTable takes that as the sign to store no fc7
  // variables.
  if (head) {
    n.fc_w = r.Make(2 * std::size_t(emb), -1.0f, 1.0f);
    n.fc_b = r.Make(2, -0.5f, 0.5f);
  }
  return n;
}

// Stores a type 1 model as variables, each with a run length, a run count and its values. Entries
// passed in v, such as a PLDA block, come ahead of the network's own.
Bytes CnnTable(const Net& n, const std::string& keyword, std::vector<Var> v = {}) {
  v.insert(v.end(), {{"speaker_weight", n.spk_rows, n.emb, n.fc_w},
                     {"speaker_bias", n.emb, 1, n.fc_b},
                     {"mean", 40, 128, n.mean},
                     {"var", 40, 128, n.var}});
  for (std::size_t i = 0; i < n.layers.size(); ++i) {
    const Layer& l = n.layers[i];
    // Stored layer names count from 1, so layers[0] becomes conv1 and bn1.
    const std::string k = std::to_string(i + 1);
    v.push_back({"conv" + k + "_weight", l.in * 9, l.out, l.w});
    v.push_back({"conv" + k + "_bias", l.out, 1, l.bias});
    v.push_back({"bn" + k + "_beta", l.out, 1, l.beta});
    v.push_back({"bn" + k + "_gamma", l.out, 1, l.gamma});
    v.push_back({"bn" + k + "_moving_mean", l.out, 1, l.mean});
    v.push_back({"bn" + k + "_moving_var", l.out, 1, l.var});
  }
  return Table("MLP_RES_CNN_VETOR_FLOAT", v, keyword, false);
}

// Stores a type 2 model. No moving_var is written, in step with FullyReference, which calls Conv
// without the variance.
Bytes FullyTable(const Net& n, const std::string& keyword) {
  std::vector<Var> v = {{"mean", 40, 1, n.mean}, {"var", 40, 1, n.var}};
  if (!n.fc_w.empty()) {
    v.push_back({"fc7_weight", n.emb, 2, n.fc_w});
    v.push_back({"fc7_bias", 2, 1, n.fc_b});
  }
  for (std::size_t i = 0; i < n.layers.size(); ++i) {
    const Layer& l = n.layers[i];
    const bool last = i + 1 == n.layers.size();
    // The projection carries on the numbering under another prefix: three convolutions give conv1
    // to conv3, then dconv4 with bn4.
    const std::string k = std::to_string(i + 1), name = (last ? "dconv" : "conv") + k;
    // The projection's length is taken from the weights present, so a test that resizes them still
    // writes a record that agrees with itself: 600 weights for 12 outputs give 600 / 24 = 25.
    const int length = last ? int(l.w.size()) / (2 * l.out) : l.in * 9;
    v.push_back({name + "_weight", length, last ? 2 * l.out : l.out, l.w});
    v.push_back({name + "_bias", l.out, 1, l.bias});
    v.push_back({"bn" + k + "_beta", l.out, 1, l.beta});
    v.push_back({"bn" + k + "_gamma", l.out, 1, l.gamma});
    v.push_back({"bn" + k + "_moving_mean", l.out, 1, l.mean});
  }
  return Table("MLP_RES_FULLYCNN_VECTOR", v, keyword, false);
}

// ---- the plain evaluation -----------------------------------------------------------------------------

using Map = std::vector<std::vector<double>>;  // channel planes, frames x bands

// A 3 x 3 convolution that keeps the map size, followed by the rectifier and then the
// normalization. Type 1 divides by the root of the variance; type 2 scales by gamma alone.
Map Conv(const Map& in, const Layer& l, int frames, int bands, bool with_var) {
  Map out(std::size_t(l.out), std::vector<double>(std::size_t(frames) * bands));
  for (int o = 0; o < l.out; ++o) {
    for (int y = 0; y < frames; ++y) {
      for (int x = 0; x < bands; ++x) {
        double s = l.bias[o];
        for (int c = 0; c < l.in; ++c) {
          for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
              // The window is centred on (y, x), and taps outside the map are left out, which
              // equals padding with zeros. With in = 4, the weight for o = 1, c = 2, i = 0, j = 1
              // is number 36 + 18 + 1 = 55.
              const int yy = y + i - 1, xx = x + j - 1;
              if (yy >= 0 && yy < frames && xx >= 0 && xx < bands)
                s += double(l.w[std::size_t(o) * l.in * 9 + (c * 3 + i) * 3 + j]) *
                     in[c][std::size_t(yy) * bands + xx];
            }
          }
        }
        // The rectifier comes before the mean is taken off, so a result can be negative: s = -0.3
        // with mean 0.1 gives r = -0.1. Swapping the two steps would give 0.
        const double r = std::max(s, 0.0) - l.mean[o];
        out[o][std::size_t(y) * bands + x] =
            with_var ? l.gamma[o] * r / std::sqrt(double(l.var[o]) + 1e-5) + l.beta[o]
                     : l.gamma[o] * r + l.beta[o];
      }
    }
  }
  return out;
}

// The windows do not overlap, and a rest shorter than a window is dropped: 57 frames pooled by 2
// give 28.
Map Pool(const Map& in, int frames, int bands, int pf, int pb, bool average) {
  Map out;
  for (const auto& p : in) {
    std::vector<double> o;
    for (int y = 0; y + pf <= frames; y += pf) {
      for (int x = 0; x + pb <= bands; x += pb) {
        // The maximum starts far below any map value, because normalized maps can be negative
        // throughout and a start of 0 would hide that.
        double s = 0, m = -1e300;
        for (int i = 0; i < pf; ++i) {
          for (int j = 0; j < pb; ++j) {
            s += p[std::size_t(y + i) * bands + x + j];
            m = std::max(m, p[std::size_t(y + i) * bands + x + j]);
          }
        }
        o.push_back(average ? s / (pf * pb) : m);
      }
    }
    out.push_back(o);
  }
  return out;
}

// Type 1 embedding of frames first to end - 1, averaged over the windows. The range must hold at
// least one frame, since the sum is divided by the number of windows.
std::vector<double> CnnReference(const Net& n, const ZUV::VprLPCC& store, int first, int end) {
  // Windows of 128 frames: whole ones while more than 128 remain (a rest of up to 9 frames is dropped),
  // then the 127 frames before the end, or a short stretch alone; rows after the copied ones repeat them.
  std::vector<std::pair<int, int>> windows;  // first frame, frames copied
  bool full = false;
  for (int cur = first; cur < end;) {
    const int rest = end - cur;
    // With 133 frames the first window takes 128 and the remaining 5 are dropped, as 133 is not
    // above 137. With 200 the rest of 72 gets a second window.
    if (rest > 128) {
      full = true;
      windows.push_back({cur, 128});
      cur = rest <= 137 ? end : cur + 128;
    } else if (full) {
      // The closing window reaches back over frames already used: for 200 frames it starts at 73.
      // It copies 127 rows, so row 127 repeats row 0 through the modulo below.
      windows.push_back({end - 127, 127});
      cur = end;
    } else {
      windows.push_back({cur, rest});
      cur = end;
    }
  }
  std::vector<double> out(std::size_t(n.emb), 0.0);
  for (auto [from, copied] : windows) {
    Map m(1, std::vector<double>(128 * 40));
    for (int r = 0; r < 128; ++r) {
      for (int b = 0; b < 40; ++b) {
        // Mean and var belong to the row within the window, not to the frame in the store, so a
        // frame covered by two windows is normalized differently in each. The stored var is a
        // factor here, not a divisor.
        m[0][std::size_t(r) * 40 + b] =
            (double(store.get_fb_float(from + r % copied)[b]) - n.mean[std::size_t(r) * 40 + b]) *
            n.var[std::size_t(r) * 40 + b];
      }
    }
    int frames = 128, bands = 40;
    for (std::size_t i = 0; i < n.layers.size(); ++i) {
      // The last layer is pooled by average and the earlier ones by maximum.
      m = Pool(Conv(m, n.layers[i], frames, bands, true), frames, bands, 2, 2, i + 1 == n.layers.size());
      frames /= 2;
      bands /= 2;
    }
    // The speaker weights expect this order: channel by channel, and within a channel frame by
    // frame.
    std::vector<double> flat;
    for (const auto& p : m) flat.insert(flat.end(), p.begin(), p.end());
    for (int e = 0; e < n.emb; ++e) {
      double s = n.fc_b[e];
      for (int k = 0; k < n.spk_rows; ++k) s += flat[k] * n.fc_w[std::size_t(e) * n.spk_rows + k];
      out[e] += s;
    }
  }
  for (auto& v : out) v /= double(windows.size());
  return out;
}

// Type 2 embedding. There are no windows: the first 384 frames are taken and later ones ignored.
// At least two frames are needed, because the time pooling would turn one frame into T = 0, by
// which D is divided.
std::vector<double> FullyReference(const Net& n, const ZUV::VprLPCC& store, int first, int end) {
  int T = std::min(end - first, 384), H = 40;
  Map m(1, std::vector<double>(std::size_t(T) * 40));
  for (int t = 0; t < T; ++t)
    for (int b = 0; b < 40; ++b)
      m[0][std::size_t(t) * 40 + b] = (double(store.get_fb_float(first + t)[b]) - n.mean[b]) * n.var[b];
  const std::size_t convs = n.layers.size() - 1;
  for (std::size_t l = 0; l < convs; ++l) {
    const bool last = l + 1 == convs;
    // Every convolution halves the bands, but only the last one also halves the time, and it
    // averages where the others take the maximum. T and H must change after this line, which still
    // needs the old sizes.
    m = Pool(Conv(m, n.layers[l], T, H, false), T, H, last ? 2 : 1, 2, last);
    if (last) T /= 2;
    H /= 2;
  }
  std::vector<double> x;  // read as D rows of T
  // The planes are laid out frame by frame, yet the projection reads the same memory as D rows of
  // T without transposing it. With T = 28 and 5 bands, x[1] is frame 0, band 1, but is used as row
  // 0 at time 1. Putting the values in order of time here would compute a different network.
  for (const auto& p : m) x.insert(x.end(), p.begin(), p.end());
  const Layer& p = n.layers.back();
  const int D = int(x.size()) / T;
  std::vector<double> out(std::size_t(p.out));
  for (int q = 0; q < p.out; ++q) {
    double sum = 0;
    for (int t = 0; t < T; ++t) {
      // The two taps have their own weight rows, 2q and 2q + 1, but share bias, mean, gamma and
      // beta. Each passes the rectifier separately, so one time step adds two values to the sum
      // and the average divides by 2 * T.
      for (int tap = 0; tap < 2; ++tap) {
        double s = p.bias[q];
        for (int j = 0; j < D; ++j)
          s += double(p.w[std::size_t(2 * q + tap) * D + j]) * x[std::size_t(j) * T + t];
        sum += p.gamma[q] * (std::max(s, 0.0) - p.mean[q]) + p.beta[q];
      }
    }
    out[q] = sum / (2 * T);
  }
  return out;
}

ZUV::VprLPCC Store(int type, int frames, std::uint32_t seed) {
  return vpr_files::SeededStore(40, type, frames, seed, 1.0, 0.02, 0.5);
}

// The tolerance is relative above 1 and absolute below it: an expected 20 may be off by 0.002, an
// expected 0.01 by 0.0001.
void ExpectNear(const Vec& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  bool nonzero = false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-4 * std::max(1.0, std::abs(want[i]))) << i;
    nonzero = nonzero || std::abs(want[i]) > 1e-3;
  }
  // Guards the comparison itself: if the expected values were all near zero, a network that
  // computed nothing would pass.
  EXPECT_TRUE(nonzero);
}

TEST(CnnFloatNetwork, WindowsOfTheStoredModelMatchThePlainEvaluation) {
  const Net a = CnnNet(1, {4, 6}, 16), b = CnnNet(2, {3, 5, 4}, 24);
  const Link link = Load("ZUV_VPR_MLP", File({CnnTable(a, "computer"), CnnTable(b, "hello")}));
  ASSERT_EQ(link.code, 0);
  ZUV::Cnn_iVector net;
  const ZUV_VPR_SET set = Entry("ZUV_VPR_MLP", link.res->built<ZUV::ResObject>());
  ASSERT_EQ(net.start(&set, 1), 0);
  // The two models have 16 and 24 outputs, and the reported dimension must leave room for the
  // larger.
  EXPECT_EQ(net.get_dim(), 24);
  // One short window with repeated rows, exactly one, one with a dropped rest, two, three.
  for (int frames : {1, 60, 128, 133, 200, 300}) {
    SCOPED_TRACE(frames);
    const auto store = Store(1, frames, std::uint32_t(frames));
    for (auto [keyword, model, index] : {std::tuple{"computer", &a, 0}, {"hello", &b, 1}}) {
      // The buffer has the size of the chosen model's own embedding, 16 for "computer", and starts
      // at -9 so that a value left unwritten shows up in the comparison.
      Vec e(std::size_t(model->emb), -9.0f);
      // -2 differs from both a valid index and the -1 that stands for no matching model, so an
      // index left unset is noticed.
      int got = -2;
      ASSERT_EQ(net.flush(&store, keyword, int(std::strlen(keyword)), 0, frames, &got, e.data()), 0);
      EXPECT_EQ(got, index);
      ExpectNear(e, CnnReference(*model, store, 0, frames));
    }
  }
  const char* name = nullptr;
  float threshold = 0;
  net.get_keyword_info(1, &name, &threshold);
  EXPECT_STREQ(name, "hello");
  EXPECT_FLOAT_EQ(threshold, 0.7f);
}

TEST(FullyCnnFloatNetwork, StoredModelMatchesThePlainEvaluationOnAnyThreadCount) {
  const Net spk = FullyNet(3, {4, 6, 5}, 12, false), gender = FullyNet(4, {3, 4}, 8, true);
  const Link s = Load("ZUV_VPR_MLP", File({FullyTable(spk, "computer")}));
  const Link g = Load("ZUV_GENDER_MLP", File({FullyTable(gender, "gender")}));
  ASSERT_EQ(s.code, 0);
  ASSERT_EQ(g.code, 0);
  const auto store = Store(2, 450, 9);  // more than the 384 frames taken
  for (int threads : {0, 1, 3, 8}) {
    SCOPED_TRACE(threads);
    // The reference does not depend on the thread count, so each count, 0 included, has to reach
    // the same embedding.
    ZUV::FulllyCnn_iVector net(threads);
    const ZUV_VPR_SET sets[] = {Entry("ZUV_VPR_MLP", s.res->built<ZUV::ResObject>()),
                                Entry("ZUV_GENDER_MLP", g.res->built<ZUV::ResObject>())};
    ASSERT_EQ(net.start(sets, 2), 0);
    EXPECT_EQ(net.get_dim(), 12);
    for (int frames : {2, 57, 450}) {
      Vec e(12, -9.0f);
      int index = -2;
      // One network serves the three lengths in turn, so anything left over from an earlier flush
      // would spoil a later result. Two frames are the shortest segment that survives the time
      // pooling.
      ASSERT_EQ(net.flush(&store, "computer", 8, 0, frames, &index, e.data()), 0);
      EXPECT_EQ(index, 0);
      ExpectNear(e, FullyReference(spk, store, 0, frames));
      // The head has its own convolution layers and an embedding of 8 over the same frames; it
      // does not use the speaker embedding.
      const auto ge = FullyReference(gender, store, 0, frames);
      double logit[2];
      for (int i = 0; i < 2; ++i) {
        logit[i] = gender.fc_b[i];
        for (int j = 0; j < 8; ++j) logit[i] += ge[j] * gender.fc_w[std::size_t(i) * 8 + j];
      }
      // The head's table steps by whole nats: compare the step each logit falls in.
      const float* p = net.gender_scores();
      EXPECT_NEAR(p[0] + p[1], 1.0f, 1e-5);
      // For logits 0.4 and -1.3 the steps are trunc(11.4) = 11 and trunc(9.7) = 9, so d = 2 and
      // the scores must stand in the ratio e^2, about 7.39. An exact softmax would give e^1.7,
      // about 5.47.
      const double d = std::trunc(logit[0] + 11) - std::trunc(logit[1] + 11);
      // Further apart, the smaller score can come from the coarsely rounded low end of the table
      // or be zero, so the ratio says nothing.
      if (std::abs(d) <= 9) {
        EXPECT_NEAR(p[0] / p[1], std::exp(d), 0.01 * std::exp(d));
      }
    }
    char text[128];
    net.get_age_gender_rlt(text, sizeof text);
    // The 23 characters end at the quote that opens the female score, so the score's text itself
    // is not compared.
    EXPECT_EQ(std::strncmp(text, ",{\"gender\":[{\"female\":\"", 23), 0);
  }
}

TEST(CnnFloatNetworks, ShortSegmentsAndRefusals) {
  const Net spk = FullyNet(5, {4, 4}, 6, false), gender = FullyNet(6, {2}, 4, true);
  const Link s = Load("ZUV_VPR_MLP", File({FullyTable(spk, "computer")}));
  const Link g = Load("ZUV_GENDER_MLP", File({FullyTable(gender, "gender")}));
  ASSERT_EQ(s.code, 0);
  ZUV::FulllyCnn_iVector net(1);
  const ZUV_VPR_SET both[] = {Entry("ZUV_VPR_MLP", s.res->built<ZUV::ResObject>()),
                              Entry("ZUV_GENDER_MLP", g.res->built<ZUV::ResObject>())};
  ASSERT_EQ(net.start(both, 2), 0);
  const auto store = Store(2, 1, 1);
  // The buffer keeps its 3.0 through the refused flushes and the flush of the head alone, which
  // shows that none of them writes an embedding.
  Vec e(6, 3.0f);
  int index = 0;
  // One frame cannot survive the time pooling: a code, and nothing written.
  EXPECT_EQ(net.flush(&store, "computer", 8, 0, 1, &index, e.data()), ZUV::WVPR_ERROR_NO_FEATURE);
  EXPECT_EQ(e, Vec(6, 3.0f));
  EXPECT_EQ(net.flush(&store, "computer", 8, 0, 0, &index, e.data()), ZUV::WVPR_ERROR_NO_FEATURE);
  // A gender model alone starts and scores; an unknown keyword leaves the embedding alone.
  ZUV::FulllyCnn_iVector head(1);
  // The second entry alone: a start with the gender model and no speaker model, hence the
  // dimension 0.
  ASSERT_EQ(head.start(both + 1, 1), 0);
  EXPECT_EQ(head.get_dim(), 0);
  const auto two = Store(2, 4, 2);
  EXPECT_EQ(head.flush(&two, "computer", 8, 0, 4, &index, e.data()), 0);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(e, Vec(6, 3.0f));
  // Mismatched: a type-2 model offered to type 1, and a null or missing one.
  ZUV::Cnn_iVector cnn;
  EXPECT_EQ(cnn.start(both, 1), ZUV::WVPR_ERROR_START_FAIL);
  const ZUV_VPR_SET null_entry = Entry("ZUV_VPR_MLP", nullptr);
  EXPECT_EQ(cnn.start(&null_entry, 1), ZUV::WVPR_ERROR_START_FAIL);
  EXPECT_EQ(cnn.start(both + 1, 1), ZUV::WVPR_ERROR_START_FAIL);
  EXPECT_EQ(cnn.get_dim(), 0);
  // Damaged stored models give a code: a speaker layer of the wrong size, a projection whose input does
  // not follow from the layers, a cut file.
  Net bad = CnnNet(7, {2}, 4);
  // The record announces 2560 * 4 = 10240 weights and now carries 10239, which the load itself
  // detects.
  bad.fc_w.pop_back();
  EXPECT_NE(Load("ZUV_VPR_MLP", File({CnnTable(bad, "computer")})).code, 0);
  Net wide = FullyNet(8, {2, 2}, 4, false);
  // The layers leave 2 * 10 = 20 inputs, but the 168 weights are stored as 8 rows of 21. The
  // record agrees with itself, so the load succeeds and the mismatch surfaces at start.
  wide.layers.back().w.resize(wide.layers.back().w.size() + 2 * 4);  // D one too large
  const Link w = Load("ZUV_VPR_MLP", File({FullyTable(wide, "computer")}));
  ASSERT_EQ(w.code, 0);
  ZUV::FulllyCnn_iVector wide_net(1);
  const ZUV_VPR_SET wide_set = Entry("ZUV_VPR_MLP", w.res->built<ZUV::ResObject>());
  EXPECT_EQ(wide_net.start(&wide_set, 1), ZUV::WVPR_ERROR_START_FAIL);
  Bytes cut = File({CnnTable(CnnNet(9, {2}, 4), "computer")});
  cut.resize(cut.size() / 2);
  EXPECT_NE(Load("ZUV_VPR_MLP", cut).code, 0);
}

TEST(CnnFloatNetworks, FlushWithoutKeywordRunsTheSubNetworksKeywordLinesName) {
  const Net a = CnnNet(10, {2}, 4), b = CnnNet(11, {2}, 4);
  const Link link = Load("ZUV_VPR_MLP", File({CnnTable(a, "computer"), CnnTable(b, "hello")}));
  ASSERT_EQ(link.code, 0);
  // Declared ahead of the network, so it outlives the network that is given its address.
  ZUV::KeywordNet lines;
  lines.pArc.resize(1);
  // The line refers to the second name; the first stays empty, so taking the line's own number for
  // the name index would not find "computer".
  lines.pArc[0].nNameIdx = 1;
  lines.nArcNum = 1;
  lines.pName.resize(2);
  ZUV::KeywordNet::set_name(lines.pName[1], "computer");
  lines.nNameNum = 2;
  // The null keyword entry is accepted, unlike a null model entry, which makes start fail.
  const ZUV_VPR_SET sets[] = {Entry("ZUV_VPR_MLP", link.res->built<ZUV::ResObject>()),
                              Entry("ZUV_KEYWORD", &lines), Entry("ZUV_KEYWORD", nullptr)};
  ZUV::Cnn_iVector net;
  ASSERT_EQ(net.start(sets, 3), 0);
  const auto store = Store(1, 40, 3);
  Vec e(4, 0.0f);
  int index = -2;
  // "undefine" is the keyword text that stands for none given. Of the two loaded models "hello"
  // has no keyword line, so the result must be that of "computer".
  ASSERT_EQ(net.flush(&store, "undefine", 8, 0, 40, &index, e.data()), 0);
  EXPECT_EQ(index, 0);  // only "computer" has a line, and it is the one that computed
  ExpectNear(e, CnnReference(a, store, 0, 40));
}

// The PLDA scoring reads D values of its vectors and D x D of its matrices: a block made for a smaller
// embedding is refused with the model rather than read past its end.
TEST(CnnFloatNetworks, PldaBlockShorterThanTheEmbeddingIsRefused) {
  // The embedding has 4 values. Both PLDA blocks are consistent in themselves, so comparing their
  // size with the embedding is what separates d = 4, which loads, from d = 3, which does not.
  const Net n = CnnNet(12, {2}, 4);
  for (const int d : {4, 3}) {
    const auto D = std::size_t(d);
    const Vec vec(D, 0.1f), mat(D * D, 0.2f);
    const std::vector<Var> plda = {{"mat0_0", d, d, mat}, {"mu_0", d, 1, vec}, {"pldamean_0", d, 1, vec},
                                   {"P_0", d, d, mat},    {"Q_0", d, d, mat},  {"vv_0", d, d, mat}};
    const Link link = Load("ZUV_VPR_MLP", File({CnnTable(n, "computer", plda)}));
    if (d == 4) {
      ASSERT_EQ(link.code, 0);
      const auto* model = ZUV::AsCnnFloatModel(link.built());
      ASSERT_NE(model, nullptr);
      EXPECT_NE(model->subnets[0].plda.mat0, nullptr);
      EXPECT_EQ(model->subnets[0].plda.dim, 4);
    } else {
      EXPECT_NE(link.code, 0);
    }
  }
}

// A network's life from construction to destruction writes the enter and leave lines of each step in
// the order the steps run: start (which first forgets the previous models), one flush computing one
// embedding window by window and layer by layer, stop, and for type 1 the destructor.
TEST(CnnFloatNetworks, EachStepIsTracedInTheOrderItRuns) {
  const Net cnn = CnnNet(13, {2, 3}, 4), fully = FullyNet(14, {2, 3}, 4, false);
  const Link c = Load("ZUV_VPR_MLP", File({CnnTable(cnn, "computer")}));
  const Link f = Load("ZUV_VPR_MLP", File({FullyTable(fully, "computer")}));
  ASSERT_EQ(c.code, 0);
  ASSERT_EQ(f.code, 0);
  auto pair = [](const char* name) {
    return std::vector<std::string>{std::string(name) + " | enter.", std::string(name) + " | leave."};
  };
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::string start = "start", flush = "flush", calc = "calculate_ivector";
  struct Case {
    const char* name;
    // A factory rather than a finished object, so that the constructor runs while the log is being
    // captured.
    std::function<std::unique_ptr<ZUV::IVectorBase>()> make;
    const Link* link;
    int type;
    std::vector<std::string> want;  // in this order, other lines may come between
  };
  const Case cases[] = {
      {"type 1", [] { return std::make_unique<ZUV::Cnn_iVector>(); }, &c, 1,
       join({pair("Cnn_iVector"),
             {start + " | enter."},
             pair("stop"),
             {start + " | leave."},
             {flush + " | enter.", calc + " | enter."},
             pair("buildInput"),
             pair("normalize"),
             pair("cal_conv"),
             pair("cal_conv"),
             {calc + " | leave.", flush + " | leave."},
             pair("stop"),
             pair("~Cnn_iVector")})},
      {"type 2", [] { return std::make_unique<ZUV::FulllyCnn_iVector>(1); }, &f, 2,
       join({{start + " | enter."},
             pair("stop"),
             {start + " | leave."},
             {flush + " | enter.", calc + " | enter."},
             pair("cal_conv"),
             pair("cal_conv"),
             {calc + " | leave.", flush + " | leave."},
             pair("stop")})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto store = Store(k.type, 40, 5);
    const std::string log = zuv_test::Logged([&] {
      // The network is destroyed when this function returns, still inside the capture, which is
      // how the destructor's lines and the second stop of type 1 get into the log.
      auto net = k.make();
      const ZUV_VPR_SET set = Entry("ZUV_VPR_MLP", k.link->res->built<ZUV::ResObject>());
      ASSERT_EQ(net->start(&set, 1), 0);
      Vec e(4, 0.0f);
      int index = -2;
      ASSERT_EQ(net->flush(&store, "computer", 8, 0, 40, &index, e.data()), 0);
      ASSERT_EQ(net->stop(), 0);
    });
    const auto traces = zuv_test::Traces(log);
    // Finds the wanted lines as a subsequence: each trace line is compared with the next one still
    // wanted, and others are passed over. Wanted A, B is met by A, X, B, while B, A stops at one
    // match.
    std::size_t at = 0;
    for (const std::string& line : traces)
      if (at < k.want.size() && line == k.want[at]) ++at;
    // The first wanted line without a match is printed; when everything matched, the index would
    // be past the end, so an empty text takes its place.
    EXPECT_EQ(at, k.want.size()) << "missing from here: " << (at < k.want.size() ? k.want[at] : "")
                                 << "\nin\n"
                                 << log;
  }
}

// The heads' table softmax: e^(k - 10) to four places for k = trunc(logit + 11) from 4 to 20, 0 below it,
// the end of the table above it, and 0 for a logit that is not a number.
TEST(HeadWeight, FollowsTheExponentialTable) {
  for (int k = 4; k <= 20; ++k) {
    const double e = std::exp(k - 10.0);
    // Half a step above the lower edge: k = 12 gives the logit 1.5, trunc(12.5) = 12 and the
    // weight e^2, about 7.389. The 5e-5 allows for rounding to four places.
    EXPECT_NEAR(ZUV::HeadWeight(float(k) - 10.5f), e, 5e-5 + 1e-4 * e) << k;
    // Both ends of a step give the same weight: for k = 12 the logits 1.0 and 1.99 lead to 12 and
    // 12.99, which truncate alike.
    EXPECT_EQ(ZUV::HeadWeight(float(k) - 11.0f), ZUV::HeadWeight(float(k) - 10.01f)) << k;
  }
  // The ends are compared exactly. -7.5 falls in step 3, just below the table, and 9.5 in step 20,
  // its last, whose value infinity gets too.
  const struct {
    float logit, weight;
  } ends[] = {{-7.5f, 0.0f}, {-1e30f, 0.0f},   {-INFINITY, 0.0f},
              {NAN, 0.0f},   {9.5f, 22026.0f}, {INFINITY, 22026.0f}};
  for (const auto& c : ends) EXPECT_EQ(ZUV::HeadWeight(c.logit), c.weight) << c.logit;
}

}  // namespace
