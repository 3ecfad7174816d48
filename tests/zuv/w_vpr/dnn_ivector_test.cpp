// The i-vector network against the textbook i-vector, computed here in double precision with a plain
// Gaussian elimination: w = (I + sum_g N_g T_g' S_g^-1 T_g)^-1 sum_g T_g' S_g^-1 (F_g - N_g m_g).
#include "zuv/source/w_vpr/dnn_ivector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "zuv/include/res_loader/dnn_res.h"
#include "zuv/include/res_loader/state_arc_net.h"
#include "zuv/source/w_vpr/vpr_codes.h"

namespace {

constexpr int kFd = 39, kD = 6, kStates = 20;

// Owns the buffers that the model and the resource list point into, so it must outlive the network
// under test, and a copy would still point at the original's vectors.
struct Fixture {
  std::mt19937 rng{11};
  std::vector<std::int16_t> prior = std::vector<std::int16_t>(kStates);
  ZUV::DNNMemResZuvFix mlp;
  ZUV::KeywordNet keywords;
  ZUV::VidResZuv vid;
  std::vector<std::int16_t> states = {3, 7, 7, 11, 2};  // four distinct, one listed twice
  // Must equal the number of distinct entries in states; start refuses the model otherwise.
  int G = 4;
  // Row-major per component: t is 39 x 6, t_var is 6 x 39 and tt is 6 x 6.
  std::vector<float> weight, mean, var, t, t_var, tt;
  ZUV::VprLPCC store{24, 0};
  std::vector<std::vector<std::int16_t>> scores;

  float U(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }

  Fixture() {
    for (auto& p : prior) p = static_cast<std::int16_t>(U(-2000, 2000));
    mlp.pri = prior;
    ZUV::KeyWord_Arc arc;
    for (std::size_t i = 0; i < states.size(); ++i) arc.stateId[i] = states[i];
    arc.nStateNum = static_cast<std::int16_t>(states.size());
    arc.nNameIdx = 1;
    keywords.pArc = {arc};
    keywords.nArcNum = 1;
    keywords.pName.resize(2);
    ZUV::KeywordNet::set_name(keywords.pName[0], "-");
    ZUV::KeywordNet::set_name(keywords.pName[1], "computer");
    keywords.nNameNum = 2;
    weight.resize(G);
    // Textbook never reads these weights, so the match also shows that values from 0.1 to 1 do not
    // scale the result.
    for (auto& w : weight) w = U(0.1f, 1.0f);
    mean.resize(std::size_t(G) * kFd);
    var.resize(mean.size());
    t.resize(std::size_t(G) * kFd * kD);
    for (auto& m : mean) m = U(-2, 2);
    for (auto& v : var) v = U(0.5f, 3.0f);
    for (auto& x : t) x = U(-0.3f, 0.3f);
    t_var.assign(std::size_t(G) * kD * kFd, 0.0f);
    tt.assign(std::size_t(G) * kD * kD, 0.0f);
    // Precomputes T' S^-1 and T' S^-1 T for each component with a diagonal S, which turns the
    // inverse into a division by var.
    for (int g = 0; g < G; ++g) {
      auto T = [&](int l, int j) { return double(t[(std::size_t(g) * kFd + l) * kD + j]); };
      for (int j = 0; j < kD; ++j) {
        for (int l = 0; l < kFd; ++l)
          t_var[(std::size_t(g) * kD + j) * kFd + l] = float(T(l, j) / var[std::size_t(g) * kFd + l]);
        for (int i = 0; i < kD; ++i) {
          double s = 0;
          for (int l = 0; l < kFd; ++l) s += T(l, j) * T(l, i) / var[std::size_t(g) * kFd + l];
          tt[(std::size_t(g) * kD + j) * kD + i] = float(s);
        }
      }
    }
    vid.fea_dim = kFd;
    vid.ivec_dim = kD;
    vid.count = 1;
    auto& m = vid.models[0];
    m.name = "computer";
    m.threshold = 0.6f;
    m.components = G;
    m.weight = weight.data();
    m.mean = mean.data();
    m.var = var.data();
    m.t = t.data();
    m.t_var = t_var.data();
    m.t_var_t_trans = tt.data();
  }

  // The keyword entry comes last so that a caller can leave it out by passing a count of 2.
  std::vector<ZUV_VPR_SET> Sets() {
    return {{&mlp, "ZUV_MLP", 1}, {&vid, "ZUV_VID", 2}, {&keywords, "ZUV_KEYWORD", 3}};
  }

  // Keeps the scores for both the network and Textbook, and builds the features only once all n
  // frames are in the store. A failed ASSERT here leaves this helper, not the calling test.
  void Frames(int n) {
    for (int f = 0; f < n; ++f) {
      std::vector<float> bands(24);
      for (int j = 0; j < 24; ++j) bands[j] = std::pow(10.0f, U(2, 6));
      store.push(reinterpret_cast<const std::int32_t*>(bands.data()));
      scores.emplace_back(kStates);
      for (auto& s : scores.back()) s = static_cast<std::int16_t>(U(-3000, 3000));
    }
    ASSERT_EQ(store.build_plp(0, n), 0);
  }

  std::vector<double> Textbook(int first, int end) const {
    // Component g belongs to the g-th smallest distinct state, whatever the order in the arc. This
    // list is written by hand and has to follow any change to states.
    const std::vector<std::int16_t> comp = {2, 3, 7, 11};  // ascending distinct states
    std::vector<double> N(G, 0), F(std::size_t(G) * kFd, 0);
    for (int f = first; f < end; ++f) {
      double z = 0, p[kStates];
      // A softmax over the four listed states only; the rest of p stays unset and is not read. A
      // score of 512 with a prior of 1024 gives (512 - 256) / 256 = 1, so e^1 before dividing by
      // z.
      for (auto s : comp) z += p[s] = std::exp((scores[f][s] - 0.25 * prior[s]) / 256.0);
      const float* x = store.get_plp_at(f - first);
      for (int g = 0; g < G; ++g) {
        const double gamma = p[comp[g]] / z;
        N[g] += gamma;
        for (int l = 0; l < kFd; ++l) F[std::size_t(g) * kFd + l] += gamma * x[l];
      }
    }
    std::vector<double> L(kD * kD, 0), b(kD, 0);
    // The identity is the prior term: it keeps L invertible even when a component gathers no
    // frames.
    for (int i = 0; i < kD; ++i) L[i * kD + i] = 1;
    for (int g = 0; g < G; ++g) {
      auto T = [&](int l, int j) { return double(t[(std::size_t(g) * kFd + l) * kD + j]); };
      for (int j = 0; j < kD; ++j) {
        for (int i = 0; i < kD; ++i) {
          double s = 0;
          for (int l = 0; l < kFd; ++l) s += T(l, j) * T(l, i) / var[std::size_t(g) * kFd + l];
          L[j * kD + i] += N[g] * s;
        }
        for (int l = 0; l < kFd; ++l)
          b[j] += T(l, j) / var[std::size_t(g) * kFd + l] *
                  (F[std::size_t(g) * kFd + l] - N[g] * mean[std::size_t(g) * kFd + l]);
      }
    }
    // Elimination needs no row swaps, because L is the identity plus positive semidefinite terms
    // and its pivots stay at 1 or above.
    for (int c = 0; c < kD; ++c) {
      for (int r = c + 1; r < kD; ++r) {
        const double f = L[r * kD + c] / L[c * kD + c];
        for (int k = c; k < kD; ++k) L[r * kD + k] -= f * L[c * kD + k];
        b[r] -= f * b[c];
      }
    }
    std::vector<double> w(kD);
    // Runs upwards, since row r needs the entries of w below it.
    for (int r = kD - 1; r >= 0; --r) {
      double s = b[r];
      for (int k = r + 1; k < kD; ++k) s -= L[r * kD + k] * w[k];
      w[r] = s / L[r * kD + r];
    }
    return w;
  }
};

TEST(DnnIVector, MatchesTheTextbookIVector) {
  Fixture fx;
  fx.Frames(60);
  ZUV::DNN_iVector net;
  const auto sets = fx.Sets();
  ASSERT_EQ(net.start(sets.data(), 3), 0);
  EXPECT_EQ(net.get_dim(), kD);
  for (const auto& s : fx.scores) ASSERT_EQ(net.push(s.data()), 0);
  // The name "undefine" matches no model name, yet it must select model 0 and give the same
  // vector.
  for (const char* keyword : {"computer", "undefine"}) {
    std::vector<float> w(kD, 99.0f);
    int index = -5;
    ASSERT_EQ(net.flush(&fx.store, keyword, int(std::strlen(keyword)), 0, 60, &index, w.data()), 0);
    EXPECT_EQ(index, 0);
    const auto ref = fx.Textbook(0, 60);
    // The tolerance is relative above magnitude 1 and absolute below it: 5e-4 for a reference of
    // 5, 1e-4 for 0.2.
    for (int i = 0; i < kD; ++i) EXPECT_NEAR(w[i], ref[i], 1e-4 * std::max(1.0, std::abs(ref[i]))) << keyword;
    // The flush dropped the frames; push them again for the next keyword.
    for (const auto& s : fx.scores) ASSERT_EQ(net.push(s.data()), 0);
  }
  const char* name = nullptr;
  float threshold = 0;
  net.get_keyword_info(0, &name, &threshold);
  EXPECT_STREQ(name, "computer");
  EXPECT_FLOAT_EQ(threshold, 0.6f);
  const ZUV::PldaRes* plda = nullptr;
  net.get_plda_res(&plda, 0);
  EXPECT_EQ(plda, nullptr);  // the model has no PLDA back end
}

TEST(DnnIVector, SmallWeightsAddNothingAndExtremeScoresStayFinite) {
  Fixture fx;
  fx.Frames(3);
  // Written in place, so the model's weight pointer stays valid and start sees the new values.
  for (auto& w : fx.weight) w = 1e-5f;
  ZUV::DNN_iVector net;
  const auto sets = fx.Sets();
  ASSERT_EQ(net.start(sets.data(), 3), 0);
  // A plain float softmax would break on these: 32767 / 256 is about 128, and e^128 overflows a
  // float while e^-128 underflows to zero, leaving a zero sum to divide by.
  std::vector<std::int16_t> loud(kStates, 32767), quiet(kStates, -32768);
  ASSERT_EQ(net.push(loud.data()), 0);
  ASSERT_EQ(net.push(quiet.data()), 0);
  std::vector<float> w(kD, 5.0f);
  int index = -1;
  ASSERT_EQ(net.flush(&fx.store, "computer", 8, 0, 3, &index, w.data()), 0);
  // With no statistics the right-hand side is zero, so the solution is exactly zero; a NaN would
  // fail this comparison too.
  for (float v : w) EXPECT_EQ(v, 0.0f);
}

TEST(DnnIVector, RefusalsAndUnknownKeywords) {
  Fixture fx;
  fx.Frames(10);
  const auto sets = fx.Sets();
  {
    ZUV::DNN_iVector net;
    ASSERT_EQ(net.start(sets.data(), 3), 0);
    std::vector<float> w(kD, 7.0f);
    int index = 0;
    // Nothing pushed: nothing to gather.
    EXPECT_EQ(net.flush(&fx.store, "computer", 8, 0, 10, &index, w.data()), ZUV::WVPR_ERROR_NO_FEATURE);
    EXPECT_EQ(net.push(nullptr), ZUV::WVPR_ERROR_INVALID_PARA_VALUE);
    ASSERT_EQ(net.push(fx.scores[0].data()), 0);
    // An unknown keyword is not an error: the call returns 0, sets the index to -1 and leaves the
    // vector alone, so callers have to check the index.
    EXPECT_EQ(net.flush(&fx.store, "hello", 5, 0, 10, &index, w.data()), 0);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(w[0], 7.0f);
  }
  ZUV::DNN_iVector net;
  EXPECT_EQ(net.start(sets.data(), 2), ZUV::WVPR_ERROR_START_FAIL);  // no keyword entry
  std::vector<ZUV_VPR_SET> no_mlp = {{nullptr, "ZUV_MLP", 1}, sets[1], sets[2]};
  EXPECT_EQ(net.start(no_mlp.data(), 3), ZUV::WVPR_ERROR_START_FAIL);
  // The list points at the fixture, so each edit below reaches the next start; a field is put back
  // before the next one is tried, to keep one cause per refusal.
  fx.vid.models[0].components = 5;  // the line has four distinct states
  EXPECT_EQ(net.start(sets.data(), 3), ZUV::WVPR_ERROR_RES_MISMATCH);
  fx.vid.models[0].components = 4;
  fx.vid.fea_dim = 24;  // not the PLP width
  EXPECT_EQ(net.start(sets.data(), 3), ZUV::WVPR_ERROR_START_FAIL);
  fx.vid.fea_dim = kFd;
  // Five priors cover states 0 to 4, while the arc also names 7 and 11.
  fx.prior.resize(5);  // a state beyond the acoustic model
  fx.mlp.pri = fx.prior;
  EXPECT_EQ(net.start(sets.data(), 3), ZUV::WVPR_ERROR_RES_MISMATCH);
  // Failed starts must leave no dimension behind.
  EXPECT_EQ(net.get_dim(), 0);
}

TEST(DnnIVector, InverseOfASymmetricPositiveDefiniteMatrix) {
  std::mt19937 rng(5);
  const int n = 7;
  std::vector<float> m(n * n), a, inv(n * n);
  for (auto& v : m) v = std::uniform_real_distribution<float>(-1, 1)(rng);
  a.assign(n * n, 0.0f);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      // The product of m and its transpose plus 0.5 on the diagonal is symmetric with eigenvalues
      // of at least about 0.5, so the inverse stays well conditioned enough for the 1e-3 check.
      for (int k = 0; k < n; ++k) a[i * n + j] += m[i * n + k] * m[j * n + k];
      a[i * n + j] += i == j ? 0.5f : 0.0f;
    }
  }
  // The product check below needs the original values, so the call gets a copy that it may
  // overwrite.
  auto copy = a;
  ASSERT_EQ(ZUV::invert_matrix(copy.data(), inv.data(), n), 0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      double s = 0;
      for (int k = 0; k < n; ++k) s += double(a[i * n + k]) * inv[k * n + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-3);
    }
  }
  // The determinant is 1 - 4 = -3, so one eigenvalue is negative and the call must report 1.
  std::vector<float> bad = {1, 2, 2, 1};  // indefinite
  EXPECT_EQ(ZUV::invert_matrix(bad.data(), inv.data(), 2), 1);
}

}  // namespace
