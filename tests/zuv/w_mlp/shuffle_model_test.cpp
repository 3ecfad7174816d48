// The default network on a random model built by the test: every score of 1,000 streamed frames against
// an evaluation of the same model over the whole sequence at once (shuffle_reference.h).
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
#include "tests/zuv/w_mlp/shuffle_reference.h"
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

using namespace shuffle_test;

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
  EXPECT_EQ(inst.start(set), 0);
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
  EXPECT_EQ(inst.start(set), 0);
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
      const auto packed = test::PackColumns(rows, wide, s.in);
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
  ASSERT_EQ(inst.start(set), 0);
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
  ASSERT_EQ(inst.start(set), 0);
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
    ASSERT_EQ(inst.start(set), 0);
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
    EXPECT_EQ(inst.start(set), WMLP_ERROR_INVALID_PARA_VALUE) << dmg.what;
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
    EXPECT_EQ(inst.start(set), WMLP_ERROR_INVALID_PARA_VALUE) << dmg.what;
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
