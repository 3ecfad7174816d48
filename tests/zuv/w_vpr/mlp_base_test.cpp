/*
 * Runs random frames through the multilayer classifier and compares its class estimates with a
 * reference worked out in double precision from the same weights. Classifier holds both the model
 * given to the network and that reference, and Entry wraps the model as the one resource start
 * takes. A run goes start, flush over a store of frames, then get_out_fea. The second test covers
 * calls out of order, an empty store and models that start must refuse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "zuv/source/w_vpr/vpr_codes.h"
#include "zuv/source/w_vpr/w_vpr_mlp_base.h"

namespace {

// A two-layer classifier over 3 spliced frames of 4 values (h = 1), 5 hidden units, 3 classes; the first
// layer is 13 wide, so its last input is a zero.
struct Classifier {
  std::vector<float> w0, b0, w1, b1, mean, istd, prior;
  ZUV::DNNMemResZuv model;
  explicit Classifier(float scale) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    auto fill = [&](std::vector<float>& v, std::size_t n, float s) {
      v.resize(n);
      for (auto& x : v) x = s * d(rng);
    };
    fill(w0, 5 * 13, scale), fill(b0, 5, 1), fill(w1, 3 * 5, scale), fill(b1, 3, 1), fill(mean, 4, 1);
    istd = {1.0f, 2.0f, 0.5f, 1.5f};
    prior = {0.5f, 0.3f, 0.2f};
    model.nlayers = 2;
    model.in_dim = {13, 5};
    model.out_dim = {5, 3};
    // The model takes views of these vectors, which is why a damage case below can shorten one
    // with first(10). The vectors must therefore outlive the model and keep their storage; a
    // copied Classifier would still point at the original's data.
    model.weights = {w0, w1};
    model.bias = {b0, b1};
    model.mean = mean;
    model.var = istd;
    model.pri = prior;
    model.fea_dim = 4;
    model.outdim = 3;
  }
  // The estimate written straight from its definition, in double precision.
  std::vector<double> Expected(const std::vector<std::vector<float>>& plp) const {
    const int n = static_cast<int>(plp.size());
    std::vector<double> acc(3, 0.0);
    for (int t = 0; t < n; ++t) {
      std::vector<double> x;
      for (int o = -1; o <= 1; ++o) {
        // Frames past either end repeat the edge frame: with n = 21, t = 0 splices frames 0, 0, 1,
        // and with n = 1 all three are frame 0.
        const auto& f = plp[std::clamp(t + o, 0, n - 1)];
        for (int m = 0; m < 4; ++m) x.push_back((f[m] - mean[m]) * istd[m]);
      }
      x.push_back(0.0);
      std::vector<double> hid(5), out(3);
      for (int o = 0; o < 5; ++o) {
        double s = b0[o];
        for (int j = 0; j < 13; ++j) s += w0[o * 13 + j] * x[j];
        hid[o] = 1.0 / (1.0 + std::exp(-s));
      }
      double z = 0;
      for (int c = 0; c < 3; ++c) {
        double s = b1[c];
        for (int j = 0; j < 5; ++j) s += w1[c * 5 + j] * hid[j];
        out[c] = s;
      }
      // Taking the largest score off first keeps every exponent at or below zero, so exp cannot
      // overflow even at scale 400; the ratio to z is unchanged.
      const double top = std::max({out[0], out[1], out[2]});
      for (int c = 0; c < 3; ++c) z += std::exp(out[c] - top);
      for (int c = 0; c < 3; ++c) acc[c] += std::exp(out[c] - top) / z;
    }
    double total = 0;
    // The inner assignment runs first, so total sums the values already divided by their priors,
    // and the next line makes them add up to 1.
    for (int c = 0; c < 3; ++c) total += acc[c] /= prior[c];
    for (auto& v : acc) v /= total;
    return acc;
  }
};

ZUV_VPR_SET Entry(const void* res) {
  ZUV_VPR_SET e{};
  e.res = const_cast<void*>(res);
  std::strcpy(e.type, "ZUV_GENDER");
  return e;
}

TEST(VprMlpClassifier, EstimateOverBatchesOfEightMatchesItsDefinition) {
  for (float scale : {1.0f, 400.0f}) {  // 400: scores far past where exp overflows
    // The counts sit around a batch of eight: less than one, exactly one, one frame over, two
    // full, and two with five left.
    for (int frames : {1, 8, 9, 16, 21}) {
      SCOPED_TRACE(testing::Message() << scale << " " << frames);
      Classifier c(scale);
      ZUV::wVprMlpBase mlp;
      const ZUV_VPR_SET e = Entry(&c.model);
      ASSERT_EQ(mlp.start(&e, 1), 0);
      ZUV::VprLPCC store(24);
      std::mt19937 rng(frames);
      std::uniform_real_distribution<float> d(-2.0f, 2.0f);
      std::vector<std::vector<float>> plp(frames, std::vector<float>(39));
      for (auto& f : plp) {
        for (auto& v : f) v = d(rng);
        store.push_plp(f.data());
      }
      ASSERT_EQ(mlp.flush(&store), 0);
      const auto want = c.Expected(plp);
      double sum = 0;
      for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(std::isfinite(mlp.get_out_fea()[k]));
        EXPECT_NEAR(mlp.get_out_fea()[k], want[k], 1e-4);
        sum += mlp.get_out_fea()[k];
      }
      EXPECT_NEAR(sum, 1.0, 1e-5);
    }
  }
}

TEST(VprMlpClassifier, NoFramesGiveZerosAndBadModelsAreRefused) {
  Classifier c(1.0f);
  ZUV::wVprMlpBase mlp;
  const ZUV_VPR_SET e = Entry(&c.model);
  EXPECT_EQ(mlp.flush(nullptr), ZUV::WVPR_ERROR_NOT_START);
  ASSERT_EQ(mlp.start(&e, 1), 0);
  EXPECT_EQ(mlp.start(&e, 1), ZUV::WVPR_ERROR_ALREADY_START);
  ZUV::VprLPCC empty(24);
  ASSERT_EQ(mlp.flush(&empty), 0);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(mlp.get_out_fea()[k], 0.0f);
  EXPECT_EQ(mlp.stop(), 0);
  EXPECT_EQ(mlp.start(&e, 2), ZUV::WVPR_ERROR_INVALID_PARA_VALUE);

  struct Damage {
    const char* what;
    void (*apply)(ZUV::DNNMemResZuv&);
  } damages[] = {
      {"layer count", [](auto& m) { m.nlayers = 17; }},
      {"chain", [](auto& m) { m.in_dim[1] = 6; }},
      {"short weights", [](auto& m) { m.weights[0] = m.weights[0].first(10); }},
      {"zero prior", [](auto& m) { m.pri = {}; }},
      {"classes past the last layer", [](auto& m) { m.outdim = 4; }},
  };
  // Each case damages a newly built model and starts a new network, so a refusal can only come
  // from that one change.
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    Classifier bad(1.0f);
    d.apply(bad.model);
    ZUV::wVprMlpBase fresh;
    const ZUV_VPR_SET b = Entry(&bad.model);
    EXPECT_EQ(fresh.start(&b, 1), ZUV::WVPR_ERROR_START_FAIL);
  }
}

}  // namespace
