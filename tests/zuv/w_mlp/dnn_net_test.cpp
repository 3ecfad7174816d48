// The fully connected networks against naive evaluations written here: seeded models are written as
// variable tables, built by the model builder and scored through an acoustic-model instance.
#include "zuv/source/w_mlp/dnn_net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/zuv/w_mlp/drive.h"
#include "tests/zuv/w_mlp/model_tables.h"
#include "tests/zuv/w_res/res_fixtures.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/include/res_loader/res_set.h"
#include "zuv/source/w_mlp/log_add.h"
#include "zuv/source/w_mlp/w_mlp.h"
#include "zuv/source/w_res/res_loader/dnn_builders.h"
#include "zuv/source/w_res/res_loader/lstm_builder.h"
#include "zuv/source/w_res/util/packed.h"

namespace ZUV {
namespace {

using namespace ZUV::test;

// The first two sizes are padded when the model is built: the manager test below finds 40 inputs
// and 48 hidden units both stored as 64, while the 20 states stay 20. The evaluations here use the
// unpadded sizes.
constexpr int kFea = 40, kHidden = 48, kStates = 20;

// Feature frames with 14 fraction bits.
std::vector<std::vector<std::int32_t>> Frames(int count) {
  // The generator is seeded anew on each call, so two calls with the same count give the same
  // frames. The values reach 40000 / 16384, about 2.44 in real terms.
  std::mt19937 g(7);
  std::vector<std::vector<std::int32_t>> f(count);
  for (auto& x : f) x = Seeded<std::int32_t>(g, kFea, -40000, 40000);
  return f;
}

// The parameters set here by name outlive a test, so SetUp turns the softmax on and TearDown puts
// the stride back to 1; a test that changes either would otherwise alter the scores of the next
// one.
class DnnNetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(wZuvMLPParamSet("wmlp_param_do_softmax", "1"), 0); }
  void TearDown() override { wZuvMLPParamSet("wmlp_param_nframe_stride", "1"); }
  // The type has to match the model: 0 for float, 2 for 8-bit, 3 for sparse. The set holds a bare
  // pointer and the caller keeps ownership, so the tests declare the model before the instance and
  // it is destroyed after it. A failed start is reported with EXPECT because ASSERT cannot be used
  // in a function that returns a value.
  std::unique_ptr<MlpInst> Start(int type, const ZuvMemResBase* model) {
    auto inst = test::MakeInstance(type);
    const MLP_RES_SET set{const_cast<ZuvMemResBase*>(model), 1};
    EXPECT_EQ(inst->start(set), 0);
    return inst;
  }
};

// Tests pick these tables by position, from 0 for the mean to 6 for the last bias, so the order
// must stay. Elements of a braced list are evaluated left to right, which also fixes which random
// draws go to which table. Weights are declared inputs by outputs, but the data holds one run of
// input weights per output unit.
std::vector<Var> FloatVars() {
  std::mt19937 g(11);
  return {MakeVar("mean", "float", 1, kFea, Seeded<float>(g, kFea, -1, 1)),
          MakeVar("var", "float", 1, kFea, Seeded<float>(g, kFea, 0.5, 1.5)),
          MakeVar("pri", "float", 1, kStates, Seeded<float>(g, kStates, -3, 0)),
          MakeVar("weights12", "float", kFea, kHidden, Seeded<float>(g, kFea * kHidden, -0.3, 0.3)),
          MakeVar("bias2", "float", 1, kHidden, Seeded<float>(g, kHidden, -0.5, 0.5)),
          MakeVar("weights23", "float", kHidden, kStates, Seeded<float>(g, kHidden * kStates, -2, 2)),
          MakeVar("bias3", "float", 1, kStates, Seeded<float>(g, kStates, -0.5, 0.5))};
}

// The table keeps its values as raw bytes, so they are copied out rather than read through a float
// pointer, which would need the right alignment.
std::vector<float> Floats(const Var& v) {
  std::vector<float> f(v.data.size() / 4);
  std::memcpy(f.data(), v.data.data(), v.data.size());
  return f;
}

// The 13 frames make one full batch of 8 and a rest of 5, so both the batch path and the flush are
// compared with the reference.
TEST_F(DnnNetTest, FloatNetworkIsNearANaiveEvaluationFrameByFrame) {
  const auto vars = FloatVars();
  auto model = generate_res_dnn(Table("MLP_RES_DNN", vars));
  ASSERT_NE(dynamic_cast<DNNMemResZuv*>(model.get()), nullptr);
  const auto mean = Floats(vars[0]), var = Floats(vars[1]), pri = Floats(vars[2]), w1 = Floats(vars[3]),
             b1 = Floats(vars[4]), w2 = Floats(vars[5]), b2 = Floats(vars[6]);
  const auto frames = Frames(13);
  auto inst = Start(0, model.get());
  const auto got = Drive(*inst, frames, kStates);
  ASSERT_EQ(got.size(), frames.size());
  for (std::size_t f = 0; f < frames.size(); ++f) {
    std::vector<double> h(kHidden), o(kStates);
    for (int u = 0; u < kHidden; ++u) {
      double a = b1[u];
      // The stored variance is used as a factor, not a divisor: a raw value of 16384 stands for
      // 1.0, has the mean taken off and is then multiplied by var.
      for (int k = 0; k < kFea; ++k) a += w1[u * kFea + k] * var[k] * (frames[f][k] / 16384.0 - mean[k]);
      h[u] = 1 / (1 + std::exp(-a));
    }
    // The largest output is taken off before the exponentials, so no exponent is above 0 and the
    // sum lies between 1 and the number of states. The expected score is the natural log-posterior
    // plus prior times 256, so the tolerance of 2 is under 0.01 in log units.
    double top = -1e30, sum = 0;
    for (int s = 0; s < kStates; ++s) {
      o[s] = b2[s];
      for (int u = 0; u < kHidden; ++u) o[s] += w2[s * kHidden + u] * h[u];
      top = std::max(top, o[s]);
    }
    for (int s = 0; s < kStates; ++s) sum += std::exp(o[s] - top);
    for (int s = 0; s < kStates; ++s)
      EXPECT_NEAR(got[f][s], (o[s] - top - std::log(sum) + pri[s]) * 256, 2)
          << "frame " << f << " state " << s;
  }
}

// Without the softmax a float network scores the low 16 bits of the integer part of 256 x its output,
// however large, and 0 for an output that is not a number.
TEST_F(DnnNetTest, FloatScoresKeepTheLowBitsOfLargeOutputs) {
  ASSERT_EQ(wZuvMLPParamSet("wmlp_param_do_softmax", "0"), 0);
  auto vars = FloatVars();
  // Scaled by 256, 1e7 becomes 2560000000, too large for 32 bits; its remainder modulo 65536 is
  // 32768, which reads as -32768 in 16 bits. 3e12 as a float is a multiple of 2^18, so its low 16
  // bits after scaling are 0. 2.5 gives plainly 640.
  const float outputs[] = {1e7f, -1e7f, 3e12f, std::nanf(""), 2.5f};
  std::vector<float> bias = Floats(vars[6]);
  std::copy(std::begin(outputs), std::end(outputs), bias.begin());
  // With all output weights zero, each output equals its bias whatever the frame holds, so the
  // five chosen values reach the conversion unchanged.
  vars[5] = MakeVar("weights23", "float", kHidden, kStates, std::vector<float>(kHidden * kStates, 0.0f));
  vars[6] = MakeVar("bias3", "float", 1, kStates, bias);
  auto model = generate_res_dnn(Table("MLP_RES_DNN", vars));
  ASSERT_NE(model, nullptr);
  auto inst = Start(0, model.get());
  const auto got = Drive(*inst, Frames(8), kStates);
  // The softmax is switched back on before the first check that can leave the test early.
  wZuvMLPParamSet("wmlp_param_do_softmax", "1");
  ASSERT_FALSE(got.empty());
  for (int s = 0; s < 5; ++s) {
    const double scaled = std::trunc(double(outputs[s]) * 256.0);
    // A value that is not a number is caught first, since converting it to an integer is
    // undefined. The remainder keeps the sign of the scaled value and is small enough for the
    // 64-bit cast; going through the unsigned 16-bit type then wraps it.
    const auto want = std::isnan(scaled)
                          ? std::int16_t(0)
                          : std::int16_t(std::uint16_t(std::int64_t(std::fmod(scaled, 65536.0))));
    EXPECT_EQ(got[0][s], want) << outputs[s];
  }
}

// 8-bit model: 16-bit first layer with bias fraction bits 12, sigmoid into 7 fraction bits, 8-bit output
// layer with 10 fraction bits.
struct CharModel {
  // The arrays are the same values that vars holds as tables: the builder reads vars, the naive
  // evaluation reads the arrays, so a change to one must be made in both.
  std::vector<std::int16_t> mean, var, pri, w1, b1, b2;
  std::vector<std::int8_t> w2;
  std::vector<Var> vars;
};

CharModel MakeChar() {
  std::mt19937 g(5);
  CharModel m;
  m.mean = Seeded<std::int16_t>(g, kFea, -3000, 3000);
  m.var = Seeded<std::int16_t>(g, kFea, 100, 300);
  m.pri = Seeded<std::int16_t>(g, kStates, -3000, 0);
  m.w1 = Seeded<std::int16_t>(g, kFea * kHidden, -300, 300);
  m.b1 = Seeded<std::int16_t>(g, kHidden, -2000, 2000);
  m.w2 = Seeded<std::int8_t>(g, kHidden * kStates, -100, 100);
  m.b2 = Seeded<std::int16_t>(g, kStates, -2000, 2000);
  // The two numbers after the data give the shift between a bias and its sums, as first minus
  // second. 12 and 14 mean the first layer's sums go down by 2 bits; 12 and 11 mean the output
  // sums go up by 1.
  m.vars = {MakeVar("mean", "short", 1, kFea, m.mean),
            MakeVar("var", "short", 1, kFea, m.var),
            MakeVar("pri", "short", 1, kStates, m.pri),
            MakeVar("weights12", "short", kFea, kHidden, m.w1, 0, 0),
            MakeVar("bias2", "short", 1, kHidden, m.b1, 12, 14),
            MakeVar("weights23", "char", kHidden, kStates, m.w2, 0, 7),
            MakeVar("bias3", "short", 1, kStates, m.b2, 12, 11)};
  return m;
}

TEST_F(DnnNetTest, EightBitNetworkEqualsANaiveIntegerEvaluation) {
  const CharModel m = MakeChar();
  auto model = generate_res_dnn(Table("MLP_RES_DNN", m.vars));  // "mean" is not float: 8-bit model
  ASSERT_NE(dynamic_cast<DNNMemResZuvFix*>(model.get()), nullptr);
  const auto frames = Frames(11);
  auto inst = Start(2, model.get());
  const auto got = Drive(*inst, frames, kStates);
  ASSERT_EQ(got.size(), frames.size());
  const std::int32_t* sig = SigmoidTable();
  for (std::size_t f = 0; f < frames.size(); ++f) {
    std::int64_t x[kFea];
    // A difference of at most 43000 times a factor of at most 300 stays below 13 million, so it
    // fits 32 bits, and after the shift by 13 it is at most 1574, well inside 16 bits. The shift
    // rounds negative values down, which exact equality depends on.
    for (int k = 0; k < kFea; ++k)
      x[k] = std::int16_t(std::int32_t((frames[f][k] - m.mean[k]) * m.var[k]) >> 13);
    std::uint8_t h[kHidden];
    for (int u = 0; u < kHidden; ++u) {
      std::int64_t a = 0;
      for (int k = 0; k < kFea; ++k) a += m.w1[u * kFea + k] * x[k];
      const std::int64_t s = m.b1[u] + (a >> 2);  // bias bits 14 over product bits 12
      // The table covers -16 to 16 in steps of 1/256, and the added 1 << 16 moves -16 to index 0.
      // A sum of 0 gives index 4096, whose entry 2^29 divided by 2^23 is 64, one half in 7
      // fraction bits. Sums past the ends take 128 or 0; 128 is why the value is held unsigned.
      const std::int64_t index = ((1 << 16) + s) >> 4;
      // NOLINTNEXTLINE(bugprone-incorrect-roundings): the engine rounds the table value so
      h[u] = index > 8191 ? 128 : index < 1 ? 0 : std::uint8_t(float(sig[index]) / float(1 << 23) + 0.5f);
    }
    // The maximum starts at 0, not at the first state, so when every output is negative nothing is
    // taken off before the log-add. The running sum starts from the logarithmic zero.
    std::int32_t v[kStates], top = 0, lse = kLogZero;
    for (int s = 0; s < kStates; ++s) {
      std::int32_t a = 0;
      for (int u = 0; u < kHidden; ++u) a += m.w2[s * kHidden + u] * h[u];
      // These sums saturate at 16 bits, unlike those of the sparse network further down, which
      // wrap: 40000 becomes 32767 here and -25536 there.
      a = std::clamp(a, -32768, 32767);
      v[s] = (m.b2[s] + a * 2) >> 2;  // sums raised by one bit to the bias, then 12 fraction bits down to 10
      top = std::max(top, v[s]);
    }
    for (int s = 0; s < kStates; ++s) lse = LAdd_DNN(lse, v[s] - top);
    // Score and prior are each brought from 10 to 8 fraction bits before they are added. Adding
    // first could differ by one: 3 and 1 give 0 + 0 here, but 4 >> 2 is 1.
    for (int s = 0; s < kStates; ++s)
      EXPECT_EQ(got[f][s], std::int16_t(((v[s] - top - lse) >> 2) + (m.pri[s] >> 2))) << f << "/" << s;
  }
}

// Sparse model: 3 frames of 8 values per input (32 inputs padded), 16 hidden units with groups of four
// 16-bit weights, 10 states with 8-bit weights; unit 0 of each layer has no weights.
TEST_F(DnnNetTest, SparseNetworkEqualsANaiveIntegerEvaluation) {
  constexpr int kDim = 8, kWin = 3, kIn = kDim * kWin, kHid = 16, kOut = 10;
  std::mt19937 g(3);
  const auto mean = Seeded<std::int32_t>(g, kDim, -3000, 3000), var = Seeded<std::int32_t>(g, kDim, 100, 300);
  const auto pri = Seeded<std::int16_t>(g, kOut, -3000, 0);
  const auto b1 = Seeded<std::int32_t>(g, kHid, -2000, 2000), b2 = Seeded<std::int32_t>(g, kOut, -2000, 2000);
  // Per unit: the sorted nonzero positions and their weights.
  auto positions = [&](int width, int count) {
    // Taking the front of a shuffled list gives distinct positions, and sorting them makes every
    // step from one to the next positive, as the index stream needs.
    std::vector<int> all(width);
    for (int i = 0; i < width; ++i) all[i] = i;
    std::shuffle(all.begin(), all.end(), g);
    std::vector<int> p(all.begin(), all.begin() + count);
    std::sort(p.begin(), p.end());
    return p;
  };
  std::vector<std::vector<int>> p1(kHid), p2(kOut);
  std::vector<std::int16_t> w1;
  std::vector<std::int8_t> w2;
  std::vector<std::uint8_t> i1, i2;
  for (int u = 0; u < kHid; ++u) {
    // Hidden units get 4, 8, 12 or 16 weights of the 24 inputs, since this layer is stored in
    // groups of four. The output layer below takes any count from 1 to 16.
    p1[u] = positions(kIn, u == 0 ? 0 : 4 * int(1 + g() % 4));
    // The stream stores steps, not positions: 2, 5, 9 is written as 2, 3, 4. The previous position
    // restarts at 0 for each unit, and weights are appended in the same order as their steps.
    for (std::size_t k = 0, last = 0; k < p1[u].size(); ++k) {
      i1.push_back(std::uint8_t(p1[u][k] - last));
      last = p1[u][k];
      w1.push_back(std::int16_t(int(g() % 401) - 200));
    }
    // The value 255 ends a unit's steps and cannot be mistaken for one, as a step here is at most
    // 23. A unit without weights still writes this ending, which keeps the units in the stream
    // countable.
    i1.insert(i1.end(), {255, 0, 0, 0});
  }
  for (int s = 0; s < kOut; ++s) {
    p2[s] = positions(kHid, s == 0 ? 0 : int(1 + g() % kHid));
    for (std::size_t k = 0, last = 0; k < p2[s].size(); ++k) {
      i2.push_back(std::uint8_t(p2[s][k] - last));
      last = p2[s][k];
      w2.push_back(std::int8_t(int(g() % 255) - 127));
    }
    i2.insert(i2.end(), {255, 0, 0, 0});
  }
  // The damaged copy below changes entry 5, the first index table, so that position matters. The
  // equal pairs 12, 12 and 10, 10 mean that neither layer shifts its sums against the bias.
  const std::vector<Var> vars = {MakeVar("mean", "int", 1, kDim, mean),
                                 MakeVar("var", "int", 1, kDim, var),
                                 MakeVar("pri", "short", 1, kOut, pri),
                                 MakeVar("weights12", "short", int(w1.size()), 1, w1),
                                 MakeVar("bias2", "int", kHid, 1, b1, 12, 12),
                                 MakeVar("weights12_index", "uchar", int(i1.size()), 1, i1),
                                 MakeVar("weights23", "char", int(w2.size()), 1, w2, 0, 7),
                                 MakeVar("bias3", "int", kOut, 1, b2, 10, 10),
                                 MakeVar("weights23_index", "uchar", int(i2.size()), 1, i2)};
  auto model = generate_res_dnn(Table("MLP_RES_DNN_SPARSE", vars, {{"nwinsize", "3"}}));
  ASSERT_NE(dynamic_cast<DNNMemResZuvSparseFix*>(model.get()), nullptr);
  // Each frame has 40 values, but the network takes only the first 24: a window of 3 times the 8
  // values of the mean, which is applied again for each frame of the window.
  const auto frames = Frames(13);
  auto inst = Start(3, model.get());
  const auto got = Drive(*inst, frames, kOut);
  ASSERT_EQ(got.size(), frames.size());
  const std::int32_t* sig = SigmoidTable();
  for (std::size_t f = 0; f < frames.size(); ++f) {
    std::int32_t x[kIn];
    for (int k = 0; k < kIn; ++k)
      x[k] = std::int16_t(std::int32_t((frames[f][k] - mean[k % kDim]) * var[k % kDim]) >> 13);
    std::int32_t h[kHid];
    // The weight position runs on across units, because the weights of all units lie one after
    // another without padding; restarting it per unit would read the wrong weights. The hidden
    // value is shifted down by 64 to lie between -64 and 64, so a sum of 0 gives 0.
    for (int u = 0, w = 0; u < kHid; ++u) {
      std::int32_t a = b1[u];
      for (int p : p1[u]) a += w1[w++] * x[p];
      const std::int32_t index = ((1 << 16) + a) >> 4;
      // NOLINTNEXTLINE(bugprone-incorrect-roundings): the engine rounds the table value so
      h[u] = (index > 8191 ? 128 : index < 1 ? 0 : int(float(sig[index]) / float(1 << 23) + 0.5f)) - 64;
    }
    std::int32_t v[kOut], top = 0, lse = kLogZero;
    for (int s = 0, w = 0; s < kOut; ++s) {
      std::int32_t a = 0;
      for (int p : p2[s]) a += w2[w++] * h[p];
      v[s] = b2[s] + std::int16_t(a);  // the 8-bit layer's sums wrap in 16 bits
      top = std::max(top, v[s]);
    }
    for (int s = 0; s < kOut; ++s) lse = LAdd_DNN(lse, v[s] - top);
    for (int s = 0; s < kOut; ++s)
      EXPECT_EQ(got[f][s], std::int16_t(((v[s] - top - lse) >> 2) + (pri[s] >> 2))) << f << "/" << s;
  }
  // An index stream that steps past the input is refused at start.
  auto bad = vars;
  // Unit 0 has no weights, so the first byte is its end mark. As 200 it becomes a step to input
  // 200, far past the 24 there are. The builder still returns a model; only the start checks the
  // stream.
  bad[5].data[0] = 200;
  auto damaged = generate_res_dnn(Table("MLP_RES_DNN_SPARSE", bad, {{"nwinsize", "3"}}));
  ASSERT_NE(damaged, nullptr);
  const MLP_RES_SET set{damaged.get(), 1};
  EXPECT_NE(test::MakeInstance(3)->start(set), 0);
  EXPECT_EQ(generate_res_dnn(Table("MLP_RES_DNN_SPARSE", vars)), nullptr);  // no nwinsize
  // "nwinsize" is a number only when its whole text is one: the others read as 0 and are refused.
  for (const char* text : {"3x", "3 ", " 3", "3.0", "x3", "0", "65"})
    EXPECT_EQ(generate_res_dnn(Table("MLP_RES_DNN_SPARSE", vars, {{"nwinsize", text}})), nullptr) << text;
  // A leading plus sign is accepted. In the list above, 0 and 65 are whole numbers too, so those
  // two are refused for their value and not for their form.
  EXPECT_NE(generate_res_dnn(Table("MLP_RES_DNN_SPARSE", vars, {{"nwinsize", "+3"}})), nullptr);
}

// A model file of a fully connected kind: model header, container header and the variable table.
Bytes DnnModelFile(const std::string& kind, const Bytes& table) {
  // The container header must know the table's length before it is written. The digest is set only
  // once header, container and table are all in place, and before packing, because a later change
  // to the bytes would no longer match it.
  Res_Header_V3 outer;
  outer.name = "MLP_DNN";
  outer.data_length = table.size();
  Bytes out(84, 0);
  Put(out, 0, "morvane", 7);
  Put(out, 10, kind.data(), kind.size());
  const auto h = outer.Write();
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), table.begin(), table.end());
  restest::FixModelDigest(out);
  return restest::PackModel(out);
}

TEST_F(DnnNetTest, ModelFilesOfTheFullyConnectedKindsLoadThroughTheManager) {
  auto* mgr = createResMgr("/nonexistent/zuv_g.cfg");
  const auto file = DnnModelFile("MLP_DNN", Table("MLP_RES_DNN", MakeChar().vars));
  const auto set = MakeResSet(1, "ZUV_MLP");
  ASSERT_EQ(mgr->Res_addM(set, file.data(), file.size(), nullptr, 0, 0), 0);
  // The manager owns the built model, so the pointer is used only before the manager is destroyed.
  const auto* m = mgr->Res_query(set)->built<DNNMemResZuvFix>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->nlayers, 2);
  EXPECT_EQ(m->in_dim[0], 64);
  EXPECT_EQ(m->out_dim[0], 64);
  EXPECT_EQ(m->outdim, kStates);
  // A table the builders refuse fails the load.
  const auto bad = DnnModelFile("MLP_DNN", Table("MLP_RES_DNN_X", MakeChar().vars));
  EXPECT_NE(mgr->Res_addM(MakeResSet(2, "ZUV_MLP"), bad.data(), bad.size(), nullptr, 0, 0), 0);
  destroyResMgr(mgr);
}

// Only outdim is free; the other shapes are fixed, and the builder refuses a table that is too
// small. The layers chain: 160 inputs are 4 times the 40 features, 1024 is 4 times the 256 rows of
// the h2p tables, and dnn1 takes 256, twice the 128 columns of those tables. The last layer gives
// 4 * outdim values. Tests address entries 7, 12 and 18 by position.
std::vector<Var> LstmVars(int outdim) {
  std::mt19937 g(9);
  auto bytes = [&](const char* name, int rows, int cols) {
    return MakeVar(name, "char", rows, cols, Seeded<std::int8_t>(g, std::size_t(rows) * cols, -50, 50));
  };
  auto ints = [&](const char* name, int n) {
    return MakeVar(name, "int", 1, n, Seeded<std::int32_t>(g, n, -1000, 1000));
  };
  return {ints("mean", 40),
          ints("var", 40),
          ints("pri", outdim),
          ints("QWeight", 6),
          MakeVar("QBias", "char", 1, 6, std::vector<std::int8_t>{8, 8, 8, 8, 8, 8}),
          bytes("LSTM1_i2h", 160, 1024),
          bytes("LSTM1_h2h", 128, 1024),
          bytes("LSTM1_h2p", 256, 128),
          ints("LSTM1_bias", 1024),
          bytes("UBLSTM_i2h", 128, 1024),
          bytes("UBLSTM_i2hb", 128, 1024),
          bytes("UBLSTM_h2h", 128, 1024),
          bytes("UBLSTM_h2hb", 128, 1024),
          bytes("UBLSTM_h2p", 256, 128),
          bytes("UBLSTM_h2pb", 256, 128),
          ints("UBLSTM_bias", 1024),
          ints("UBLSTM_biasb", 1024),
          bytes("dnn1_weight", 256, 512),
          ints("dnn1_bias", 512),
          bytes("dnn2_weight", 512, 128),
          ints("dnn2_bias", 128),
          bytes("convout_weight", 128, 4 * outdim),
          ints("convout_bias", 4 * outdim)};
}

// A container that is a default header and nothing after it.
Bytes NoBlocks() {
  const auto h = Res_Header_V3().Write();
  Bytes out(h.size());
  std::memcpy(out.data(), h.data(), h.size());
  return out;
}

TEST_F(DnnNetTest, LstmBuilderTakesTheParameterBlockWhereverItLies) {
  const auto vars = LstmVars(9);
  auto built = generate_res_lstm(LstmContainer(vars));
  const auto* m = dynamic_cast<const BLSTMMemResFix*>(built.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->fea_dim, 40);
  EXPECT_EQ(m->outdim, 9);
  EXPECT_EQ(m->layers[0].size.input_dim, 160);
  EXPECT_EQ(m->layers[1].size.bwd_frames, 4);
  // Four times the 9 states. The first layer has no second set of tables, so its backward part has
  // to stay empty.
  EXPECT_EQ(m->dnn_out[2], 36);
  EXPECT_TRUE(m->layers[0].backward.i2h.empty());
  // The bytes are copied into signed values to compare them with the built weights. Only the
  // length of the source table is compared, so anything the builder may keep after it goes
  // unchecked.
  std::vector<std::int8_t> h2p(vars[7].data.size());
  std::memcpy(h2p.data(), vars[7].data.data(), h2p.size());
  EXPECT_TRUE(std::equal(h2p.begin(), h2p.end(), m->layers[0].forward.h2p.begin()));
  // Refused: no parameter block, a missing table, a table smaller than its fixed shape.
  auto missing = vars;
  // Entry 12 is UBLSTM_h2hb; entry 18 below is dnn1_bias, cut from 512 values to 100.
  missing.erase(missing.begin() + 12);
  auto small = vars;
  small[18] = MakeVar("dnn1_bias", "int", 1, 100, std::vector<std::int32_t>(100));
  EXPECT_EQ(generate_res_lstm(NoBlocks()), nullptr);
  EXPECT_EQ(generate_res_lstm(LstmContainer(missing)), nullptr);
  EXPECT_EQ(generate_res_lstm(LstmContainer(small)), nullptr);
}

// The table has 30 fraction bits: the middle entry is exactly one half, 2^29, and the ends are
// close to 0 and to 2^30 without reaching them.
TEST_F(DnnNetTest, SigmoidTableHasItsTellingValues) {
  const std::int32_t* sig = SigmoidTable();
  EXPECT_NEAR(sig[0], 120, 41);
  EXPECT_EQ(sig[4096], 536870912);
  EXPECT_NEAR(sig[8191], 1073741696, 41);
}

TEST_F(DnnNetTest, BatchesWaitForEightFramesAndFlushScoresTheRest) {
  const CharModel m = MakeChar();
  auto model = generate_res_dnn(Table("MLP_RES_DNN_CHAR", m.vars));
  auto inst = Start(2, model.get());
  // Pushed frames must outlive their scoring, so both parts are kept.
  const auto frames = Frames(8 + 3);
  // The first part is one frame short of a batch, so it yields nothing. The first frame of the
  // second part completes the batch of 8, and the last 3 wait until the flush.
  const std::vector head(frames.begin(), frames.begin() + 7), tail(frames.begin() + 7, frames.end());
  EXPECT_EQ(Drive(*inst, head, kStates, false).size(), 0u);
  EXPECT_EQ(Drive(*inst, tail, kStates, false).size(), 8u);
  inst->flush();
  const std::int16_t* got[16];
  EXPECT_EQ(inst->read_mlp_fea(got, 16), 3);
  inst->flush();  // nothing pending
  EXPECT_EQ(inst->read_mlp_fea(got, 16), 0);
  // A stop leaves nothing behind: the same frames score the same after a restart.
  const auto first = Drive(*inst, frames, kStates);
  inst->stop();
  const MLP_RES_SET set{model.get(), 1};
  ASSERT_EQ(inst->start(set), 0);
  EXPECT_EQ(Drive(*inst, frames, kStates), first);
  // With stride 2 every second frame is scored and each score frame is handed out twice.
  wZuvMLPParamSet("wmlp_param_nframe_stride", "2");
  const auto strided = Frames(16);
  // The stride is changed on an instance that is already running. Of 16 frames 8 are scored,
  // exactly one batch, and the doubling brings the count back to 16.
  const auto twice = Drive(*inst, strided, kStates);
  ASSERT_EQ(twice.size(), 16u);
  for (int i = 0; i < 16; i += 2) EXPECT_EQ(twice[i], twice[i + 1]);
}

TEST_F(DnnNetTest, BuilderRefusesDamagedTables) {
  const auto good = FloatVars();
  auto without = [&](const std::string& name) {
    std::vector<Var> v;
    for (const auto& x : good)
      if (x.name != name) v.push_back(x);
    return v;
  };
  // Only the last digit goes into the name, so the 17 added tables are called bias4 to bias9, then
  // bias0 to bias9, then bias0 again. With the two of the good model there are 19 bias tables.
  auto with_bias9 = good;
  for (int d = 4; d <= 20; ++d)
    with_bias9.push_back(MakeVar("bias" + std::to_string(d % 10), "float", 1, 1, std::vector<float>{0}));
  const struct {
    const char* what;
    Bytes table;
  } cases[] = {
      {"unknown type", Table("MLP_RES_DNN_X", good)},
      {"missing weights", Table("MLP_RES_DNN_FLOAT", without("weights23"))},
      {"missing pri", Table("MLP_RES_DNN_FLOAT", without("pri"))},
      {"layer count beyond the record", Table("MLP_RES_DNN_CHAR", with_bias9)},
      {"float model read as 8-bit", Table("MLP_RES_DNN_CHAR", good)},
      {"short table", Bytes(100, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(generate_res_dnn(c.table), nullptr) << c.what;
  // A model of the other kind does not start.
  auto model = generate_res_dnn(Table("MLP_RES_DNN_FLOAT", good));
  // The model itself builds; the mismatch between a float model and an 8-bit instance is found
  // only at start.
  ASSERT_NE(model, nullptr);
  const MLP_RES_SET set{model.get(), 1};
  EXPECT_NE(test::MakeInstance(2)->start(set), 0);
}

}  // namespace
}  // namespace ZUV
