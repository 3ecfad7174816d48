#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "common/diag.h"
#include "tests/fixtures/alloc_counter.h"
#include "zuv/include/res_loader/dnn_res.h"
#include "zuv/include/res_loader/mem_res.h"
#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_fea/cfg_fea.h"
#include "zuv/source/w_fea/fea_inst.h"

namespace ZUV {
// An acoustic model that scores every pushed frame at once, the score frame holding the push's number; or,
// with a block size, one that holds the pushed frames until a block is complete, checks that none of them
// changed meanwhile, and then hands out block / channels score frames and one location record.
class MlpInst {
 public:
  std::array<std::array<std::int16_t, 2>, 1024> scores{};  // a ring: nothing is allocated per frame
  std::size_t written = 0, read = 0;
  bool started = false;
  int block = 0, channels = 1;
  std::array<const std::int32_t*, 32> held{};
  std::array<std::array<std::int32_t, 40>, 32> pushed{};  // each held frame's values when it was pushed
  int held_count = 0, changed = 0;
  std::array<std::uint64_t, 2048> digests{};  // a digest of every pushed frame, in push order
  std::size_t pushes = 0;
};
}  // namespace ZUV

namespace {

using ZUV::MlpHandle;

int g_block = 0, g_channels = 1;  // the block model's shape for the next instance; 0: score every push
MlpHandle g_mlp = nullptr;        // the instance created last

void Score(MlpHandle h) {
  h->scores[h->written % 1024] = {std::int16_t(h->written), 0};
  ++h->written;
}

ZUV::MlpTable FakeMlp() {
  ZUV::MlpTable t;
  t.wZuvMLPUninitialize_ = [] { return 0; };
  t.wZuvMLPInitialize_ = [](const char*) { return 0; };
  t.wZuvMLPStart_ = [](MlpHandle h, const MLP_RES_SET*, int) { return h->started = true, 0; };
  t.wZuvMLPStop_ = [](MlpHandle h) { return h->started = false, 0; };
  t.wZuvMLPCreate_ = [](MlpHandle* out) {
    g_mlp = *out = new ZUV::MlpInst();
    g_mlp->block = g_block;
    g_mlp->channels = g_channels;
    return 0;
  };
  t.wZuvMLPDestroy_ = [](MlpHandle h) { delete h; };
  t.wZuvMLPParameterSet_ = [](MlpHandle, const char*, const char*) { return 0; };
  t.wZuvMLPParameterGet_ = [](MlpHandle, const char*, char*, int) { return 0; };
  t.wZuvMLPPushTask_ = [](MlpHandle h, const std::int32_t* frame) {
    std::uint64_t digest = 0;
    for (int i = 0; i < 40; ++i) digest = digest * 31 + std::uint64_t(std::int64_t(frame[i]));
    h->digests[h->pushes++ % 2048] = digest;
    if (h->block == 0) return Score(h), 0;
    const auto at = std::size_t(h->held_count++);
    h->held[at] = frame;
    std::copy(frame, frame + 40, h->pushed[at].begin());
    if (h->held_count < h->block) return 0;
    for (int i = 0; i < h->block; ++i)
      h->changed += !std::equal(h->pushed[std::size_t(i)].begin(), h->pushed[std::size_t(i)].end(),
                                h->held[std::size_t(i)]);
    for (int i = 0; i <= h->block / h->channels; ++i) Score(h);
    h->held_count = 0;
    return 0;
  };
  t.wZuvMLPFlushTask_ = [](MlpHandle) { return 0; };
  t.wZuvMLPReadMlpFea_ = [](MlpHandle h, const std::int16_t** out, int n) {
    int k = 0;
    for (; k < n && h->read < h->written; ++k) out[k] = h->scores[h->read++ % 1024].data();
    return k;
  };
  t.wZuvMLPReset_ = [](MlpHandle) {};
  t.wZuvMLPMultiTaskSwitch_ = [](MlpHandle, int) { return 0; };
  t.wZuvMLPHeldFrames_ = [](MlpHandle h, const std::int32_t** out, int n) {
    std::copy_n(h->held.begin(), std::min(n, h->held_count), out);
    return h->held_count;
  };
  t.wZuvMLPParamSet_ = [](const char*, const char*) { return 0; };
  return t;
}

class FeaModule : public testing::Test {
 protected:
  void SetUp() override {
    *CFG_FEA::get_inst() = CFG_FEA();
    g_block = 0;
    g_channels = 1;
    ASSERT_EQ(wZuvFeaInitializeWith("/nonexistent/zuv_g.cfg", FakeMlp()), 0);
  }
  void TearDown() override {
    if (fea_ != nullptr) wZuvFeaDestroyInst(fea_);
    wZuvFeaUninitialize();
    *CFG_FEA::get_inst() = CFG_FEA();
  }
  void Create(int resources = 1) {
    ASSERT_EQ(wZuvFeaCreateInst(&fea_), 0);
    tagZUV_FEA_SET set{nullptr, "MLP_DNN", 3};
    ASSERT_EQ(wZuvFeaStart(fea_, &set, resources), 0);
  }
  // Frames the model got so far, reading the scores as the engine does.
  int Scored() {
    const std::int16_t* frames[8];
    while (int n = wZuvFeaFeatureRead(fea_, frames, 8)) scored_ += n;
    return scored_;
  }
  static std::vector<std::int16_t> Noise(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 3000.0);
    std::vector<std::int16_t> s(static_cast<std::size_t>(n));
    for (auto& v : s) v = std::int16_t(std::clamp(g(rng), -32768.0, 32767.0));
    return s;
  }
  ZUV::FeaHandle fea_ = nullptr;
  int scored_ = 0;
};

TEST_F(FeaModule, SixteenThousandSamplesGive94FramesBeforeTheFlushAnd98AfterHoweverCut) {
  const auto pcm = Noise(16000, 1);
  const char* bytes = reinterpret_cast<const char*>(pcm.data());
  std::mt19937 rng(7);
  const std::vector<std::vector<int>> cuts = {{32000}, {320}, {1024}, {2}, {}};  // the last: random even cuts
  for (const auto& cut : cuts) {
    Create();
    scored_ = 0;
    for (int at = 0; at < 32000;) {
      int n = cut.empty() ? 2 * std::uniform_int_distribution<int>(1, 3000)(rng) : cut[0];
      n = std::min(n, 32000 - at);
      ASSERT_EQ(wZuvFeaAudioWrite(fea_, bytes + at, n), 0);
      at += n;
    }
    EXPECT_EQ(Scored(), 94) << (cut.empty() ? 0 : cut[0]);
    ASSERT_EQ(wZuvFeaFlush(fea_), 0);
    EXPECT_EQ(Scored(), 98) << (cut.empty() ? 0 : cut[0]);
    ASSERT_EQ(wZuvFeaStop(fea_), 0);
    wZuvFeaDestroyInst(fea_);
    fea_ = nullptr;
  }
}

TEST_F(FeaModule, TheWarmRoadAllocatesNothing) {
  CFG_FEA::get_inst()->set_para_value("wfea_param_bStoreHistory", "1");
  Create();
  const auto pcm = Noise(512 * 400, 5);
  const char* bytes = reinterpret_cast<const char*>(pcm.data());
  for (int i = 0; i < 100; ++i) wZuvFeaAudioWrite(fea_, bytes + 1024 * i, 1024);
  Scored();
  const long before = qel::test::Allocations();
  for (int i = 100; i < 400; ++i) {
    ASSERT_EQ(wZuvFeaAudioWrite(fea_, bytes + 1024 * i, 1024), 0);
    Scored();
  }
  EXPECT_EQ(qel::test::Allocations(), before);
  EXPECT_GT(scored_, 1000);
}

TEST_F(FeaModule, HistoryReFeedsTheFramesPushedBefore) {
  CFG_FEA::get_inst()->set_para_value("wfea_param_bStoreHistory", "1");
  Create();
  const auto pcm = Noise(8000, 2);
  wZuvFeaAudioWrite(fea_, reinterpret_cast<const char*>(pcm.data()), 16000);
  const int made = Scored();
  ASSERT_GT(made, 10);
  ASSERT_EQ(wZuvFeaRewriteHistory(fea_, 3), 0);
  ASSERT_EQ(wZuvFeaRewriteHistory(fea_, 1), 0);
  EXPECT_EQ(Scored(), made + 2);
  EXPECT_EQ(wZuvFeaRewriteHistory(fea_, 257), WFEA_ERROR_BUFFER_SMALL);
}

TEST_F(FeaModule, WithoutHistoryARewriteIsRefused) {
  Create();
  EXPECT_EQ(wZuvFeaRewriteHistory(fea_, 1), WFEA_ERROR_NULL_HANDLE);
}

TEST_F(FeaModule, UnreadFramesGiveWayToTheNewest) {
  Create(/*resources=*/0);  // no model: every frame waits for a front-feature reader
  const auto pcm = Noise(160 * 400, 3);
  ASSERT_EQ(wZuvFeaAudioWrite(fea_, reinterpret_cast<const char*>(pcm.data()), int(pcm.size() * 2)), 0);
  int waiting = 0;
  const void* frame = nullptr;
  while (wZuvFeaReadFrontFea(fea_, &frame, "fb_40")) ++waiting;
  EXPECT_EQ(waiting, 256);
  EXPECT_EQ(wZuvFeaReadFrontFea(fea_, &frame, "fb_40"), 0);
  EXPECT_EQ(wZuvFeaReadFrontFea(fea_, &frame, "fb_99"), 0);
}

// A read need not stand for a consumed frame: a block of two channels gives 9 reads for 8 time steps. The
// frames of an unfinished block must stay queued, and unchanged, until the model has consumed them.
TEST_F(FeaModule, FramesTheModelStillHoldsStayQueuedWhateverIsRead) {
  CFG_FEA::get_inst()->set_para_value("wfea_param_nChannel", "2");
  g_block = 16;
  g_channels = 2;
  Create();
  const auto* inst = dynamic_cast<const ZUV::FeaInst*>(fea_);
  ASSERT_NE(inst, nullptr);
  const auto pcm = Noise(2 * 160 * 400, 9);
  const char* bytes = reinterpret_cast<const char*>(pcm.data());
  int lost = 0;
  for (int at = 0; at + 2 * 1600 <= int(pcm.size() * 2); at += 2 * 1600) {  // 5 frames a channel a write
    ASSERT_EQ(wZuvFeaAudioWrite(fea_, bytes + at, 2 * 1600), 0);
    Scored();
    for (int i = 0; i < g_mlp->held_count; ++i) lost += !inst->queued(g_mlp->held[std::size_t(i)]);
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(g_mlp->changed, 0);
  EXPECT_GT(scored_, 400);  // 800 frames pushed: 49 blocks of 9 reads
}

// A model that reads wider frames than the configured feature type makes is refused, and the host's log
// says which setting to change.
TEST_F(FeaModule, AModelWiderThanTheFramesIsRefusedNamingTheSetting) {
  struct WideModel final : ZUV::ZuvMemResBase {
    std::int32_t get_outdim() const override { return 1; }
    std::int32_t get_fea_dim() const override { return 64; }
  } model;
  static std::string said;
  said.clear();
  qel::SetDiagSink([](const char*, int, const char* text) { said = text; });
  ASSERT_EQ(wZuvFeaCreateInst(&fea_), 0);
  tagZUV_FEA_SET set{static_cast<ZUV::ResObject*>(&model), "MLP_DNN", 3};
  EXPECT_EQ(wZuvFeaStart(fea_, &set, 1), WFEA_ERROR_INVALID_PARA_VALUE);
  qel::SetDiagSink(nullptr);
  EXPECT_NE(said.find("reads 64 values"), std::string::npos) << said;
  EXPECT_NE(said.find("wfea_param_feaType = 4 makes frames of 40"), std::string::npos) << said;
  CFG_FEA::get_inst()->set_para_value("wfea_param_feaType", "8");
  wZuvFeaDestroyInst(fea_);
  ASSERT_EQ(wZuvFeaCreateInst(&fea_), 0);
  EXPECT_EQ(wZuvFeaStart(fea_, &set, 1), 0);
}

// A fully connected model reads width / fea_dim blocks of fea_dim values from every frame (the sparse one
// nwinsize blocks), not just fea_dim: only the window frames of types 1 and 2 hold 11 frames in one. A model
// whose window outgrows the frame would read the frames after it in the pool, and past the pool's end.
TEST_F(FeaModule, AModelWhoseWindowOutgrowsTheFrameIsRefusedForEveryFullyConnectedKind) {
  ZUV::DNNMemResZuv dense;
  ZUV::DNNMemResZuvFix fix;
  ZUV::DNNMemResZuvSparseFix sparse;
  const std::array<ZUV::ZuvMemResBase*, 3> models{&dense, &fix, &sparse};
  const std::array<const char*, 3> names{"float", "8-bit", "sparse"};
  auto shape = [&](int fea_dim, int width) {
    dense.fea_dim = fix.fea_dim = sparse.fea_dim = fea_dim;
    dense.input_width = fix.input_width = width;
    sparse.nwinsize = width / fea_dim;
  };
  struct Case {
    const char* type;
    bool pitch;
    int fea_dim, width;  // the first layer's input: width / fea_dim blocks
    bool starts;
  };
  const Case cases[] = {
      {"4", false, 40, 40, true},   {"4", false, 40, 45, true},  // padding past the last whole block: zero
      {"4", false, 40, 440, false}, {"5", false, 40, 440, false}, {"4", false, 40, 80, false},
      {"8", false, 64, 64, true},   {"8", false, 64, 128, false}, {"8", false, 40, 440, false},
      {"1", false, 72, 792, true},  {"2", false, 72, 792, true},  {"1", false, 72, 864, false},
      {"1", false, 75, 825, false}, {"1", true, 75, 825, true},
  };
  for (const Case& c : cases) {
    shape(c.fea_dim, c.width);
    CFG_FEA::get_inst()->set_para_value("wfea_param_feaType", c.type);
    CFG_FEA::get_inst()->set_para_value("wfea_param_isPitch", c.pitch ? "1" : "0");
    for (std::size_t m = 0; m < models.size(); ++m) {
      ASSERT_EQ(wZuvFeaCreateInst(&fea_), 0);
      tagZUV_FEA_SET set{static_cast<ZUV::ResObject*>(models[m]), "MLP_DNN", 3};
      EXPECT_EQ(wZuvFeaStart(fea_, &set, 1), c.starts ? 0 : int(WFEA_ERROR_INVALID_PARA_VALUE))
          << "type " << c.type << ", " << c.width << " values in blocks of " << c.fea_dim << ", " << names[m];
      EXPECT_EQ(g_mlp->started, c.starts);
      wZuvFeaDestroyInst(fea_);
      fea_ = nullptr;
    }
  }
}

// The second wake-up level and a feature-type change both come back through a start, which checks again.
TEST_F(FeaModule, ARestartOnAnotherModelOrFeatureTypeChecksTheWindowAgain) {
  ZUV::DNNMemResZuv window, wide;
  window.fea_dim = wide.fea_dim = 72;
  window.input_width = 11 * 72;
  wide.input_width = 12 * 72;
  tagZUV_FEA_SET first{static_cast<ZUV::ResObject*>(&window), "MLP_DNN", 3};
  tagZUV_FEA_SET second{static_cast<ZUV::ResObject*>(&wide), "MLP_DNN", 4};
  CFG_FEA::get_inst()->set_para_value("wfea_param_feaType", "1");
  ASSERT_EQ(wZuvFeaCreateInst(&fea_), 0);
  ASSERT_EQ(wZuvFeaStart(fea_, &first, 1), 0);
  ASSERT_EQ(wZuvFeaStop(fea_), 0);
  EXPECT_EQ(wZuvFeaStart(fea_, &second, 1), WFEA_ERROR_INVALID_PARA_VALUE);
  ASSERT_EQ(wZuvFeaSetParameter(fea_, "wfea_param_feaType", "4"), 0);
  EXPECT_EQ(wZuvFeaStart(fea_, &first, 1), WFEA_ERROR_INVALID_PARA_VALUE);
  EXPECT_FALSE(g_mlp->started);
  ASSERT_EQ(wZuvFeaSetParameter(fea_, "wfea_param_feaType", "1"), 0);
  EXPECT_EQ(wZuvFeaStart(fea_, &first, 1), 0);
}

// The front-frame reader of a speaker network shares the queue with the model: it too must leave the
// frames that the model has still to read.
TEST_F(FeaModule, FrontFramesAreHandedOutOnlyOnceTheModelHasLetGoOfThem) {
  g_block = 16;
  Create();
  const auto* inst = dynamic_cast<const ZUV::FeaInst*>(fea_);
  ASSERT_NE(inst, nullptr);
  const auto pcm = Noise(160 * 400, 11);
  const char* bytes = reinterpret_cast<const char*>(pcm.data());
  int lost = 0, handed = 0;
  const void* frame = nullptr;
  for (int at = 0; at + 1600 <= int(pcm.size() * 2); at += 1600) {  // 5 frames a write
    ASSERT_EQ(wZuvFeaAudioWrite(fea_, bytes + at, 1600), 0);
    while (wZuvFeaReadFrontFea(fea_, &frame, "fb_40")) ++handed;
    for (int i = 0; i < g_mlp->held_count; ++i) lost += !inst->queued(g_mlp->held[std::size_t(i)]);
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(g_mlp->changed, 0);
  EXPECT_EQ(handed, 16 * (g_mlp->pushes / 16));  // every frame of a complete block, none of the open one
}

// A write holds each channel's samples in turn; the model must get the frames of one time step from every
// channel before the next step's, however many frames a write makes.
TEST_F(FeaModule, FramesOfSeveralChannelsArePushedInTimeOrder) {
  CFG_FEA::get_inst()->set_para_value("wfea_param_nChannel", "2");
  constexpr int kSamples = 160 * 40;
  const auto ch0 = Noise(kSamples, 1), ch1 = Noise(kSamples, 2);
  auto pushed = [&](int per_write) {
    Create();
    for (int at = 0; at < kSamples; at += per_write) {
      std::vector<std::int16_t> planar(ch0.begin() + at, ch0.begin() + at + per_write);
      planar.insert(planar.end(), ch1.begin() + at, ch1.begin() + at + per_write);
      EXPECT_EQ(wZuvFeaAudioWrite(fea_, reinterpret_cast<const char*>(planar.data()), 4 * per_write), 0);
    }
    wZuvFeaFlush(fea_);
    std::vector<std::uint64_t> d(g_mlp->digests.begin(),
                                 g_mlp->digests.begin() + std::ptrdiff_t(g_mlp->pushes));
    wZuvFeaDestroyInst(fea_);
    fea_ = nullptr;
    return d;
  };
  const auto stepwise = pushed(160);  // at most one frame a channel a write
  ASSERT_EQ(stepwise.size(), 2u * 38);
  EXPECT_NE(stepwise[0], stepwise[1]);
  EXPECT_EQ(pushed(kSamples), stepwise);
  EXPECT_EQ(pushed(160 * 8), stepwise);

  // Feature input: frame t of channel c holds 1000 c + t; each is pushed after the hold-back.
  CFG_FEA::get_inst()->set_para_value("wfea_param_nInputDataType", "1");
  Create();
  std::vector<std::int32_t> frames(2 * 6 * 40);
  for (int c = 0; c < 2; ++c)
    for (int t = 0; t < 6; ++t) std::fill_n(frames.begin() + (c * 6 + t) * 40, 40, 1000 * c + t);
  ASSERT_EQ(wZuvFeaAudioWrite(fea_, reinterpret_cast<const char*>(frames.data()), 2 * 6 * 160), 0);
  wZuvFeaFlush(fea_);
  ASSERT_EQ(g_mlp->pushes, 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    std::uint64_t want = 0;
    for (int k = 0; k < 40; ++k) want = want * 31 + 1000 * (i % 2) + i / 2;
    EXPECT_EQ(g_mlp->digests[i], want) << i;
  }
}

TEST_F(FeaModule, ParametersAndCodes) {
  EXPECT_EQ(wZuvFeaSetParam("wfea_param_normal_none", "1"), WFEA_ERROR_INVALID_PARA);
  EXPECT_EQ(wZuvFeaSetParam("wfea_param_sid", "x"), WFEA_ERROR_INVALID_PARA);
  EXPECT_EQ(wZuvFeaSetParam("wfea_param_isNoCMN", "TRUE"), 0);
  char buf[16];
  EXPECT_EQ(wZuvFeaGetParam("wfea_param_feaType", buf, 1), WFEA_ERROR_GET_PARAM);
  EXPECT_EQ(wZuvFeaGetParam("wfea_param_feaType", buf, 2), 0);
  EXPECT_STREQ(buf, "4");
  EXPECT_EQ(wZuvFeaCreateInst(nullptr), WFEA_ERROR_NULL_HANDLE);
  ASSERT_EQ(wZuvFeaCreateInst(&fea_), 0);
  EXPECT_EQ(wZuvFeaGetParameter(fea_, "wfea_param_sid", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(wZuvFeaSetParameter(fea_, "wfea_param_sid", "utt"), 0);
  EXPECT_EQ(wZuvFeaGetParameter(fea_, "wfea_param_sid", buf, 3), WFEA_ERROR_BUFFER_SMALL);
  EXPECT_EQ(wZuvFeaSetParameter(fea_, "wfea_param_nosuch", "1"), WFEA_ERROR_INVALID_PARA);
  EXPECT_EQ(wZuvFeaAudioWrite(fea_, nullptr, 2), WFEA_ERROR_INVALID_PARA);
  EXPECT_EQ(wZuvFeaStart(fea_, nullptr, 0), WFEA_ERROR_INVALID_PARA_VALUE);
  tagZUV_FEA_SET set{};
  for (const char* empty : {"-1", "0", "3", "6", "9", "99"}) {  // types that build no front end: refused
    ASSERT_EQ(wZuvFeaSetParameter(fea_, "wfea_param_feaType", empty), 0);
    EXPECT_EQ(wZuvFeaStart(fea_, &set, 1), WFEA_ERROR_INVALID_PARA_VALUE) << empty;
    EXPECT_EQ(wZuvFeaStart(fea_, &set, 0), WFEA_ERROR_INVALID_PARA_VALUE) << empty;
  }
  ASSERT_EQ(wZuvFeaSetParameter(fea_, "wfea_param_feaType", "8"), 0);
  ASSERT_EQ(wZuvFeaSetParameter(fea_, "wfea_param_isNoCMN", "0"), 0);
  ASSERT_EQ(wZuvFeaSetParameter(fea_, "wfea_param_isCMNRecursion", "1"), 0);
  EXPECT_EQ(wZuvFeaStart(fea_, &set, 1), WFEA_ERROR_INVALID_PARA_VALUE);  // 64 bands, recursive: refused
  ASSERT_EQ(wZuvFeaSetParameter(fea_, "wfea_param_feaType", "4"), 0);
  ASSERT_EQ(wZuvFeaStart(fea_, &set, 1), 0);
  EXPECT_EQ(wZuvFeaStart(fea_, &set, 1), WFEA_ERROR_ALREADY_START);
  EXPECT_EQ(wZuvFeaSetParameter(fea_, "wfea_param_feaType", "5"), WFEA_ERROR_ALREADY_START);
  ASSERT_EQ(wZuvFeaStop(fea_), 0);
  EXPECT_EQ(wZuvFeaStop(fea_), WFEA_ERROR_ALREADY_START);
}

TEST_F(FeaModule, FeatureInputIsHeldBackFourFramesAndChecked) {
  CFG_FEA::get_inst()->set_para_value("wfea_param_nInputDataType", "1");
  ASSERT_EQ(wZuvFeaCreateInst(&fea_), 0);
  tagZUV_FEA_SET set{};
  ASSERT_EQ(wZuvFeaStart(fea_, &set, 0), 0);
  std::vector<std::int32_t> frames(40 * 6, 1);
  EXPECT_EQ(wZuvFeaAudioWrite(fea_, reinterpret_cast<const char*>(frames.data()), 160),
            WFEA_ERROR_NO_FEA_INPUT);
  ASSERT_EQ(wZuvFeaStop(fea_), 0);
  ASSERT_EQ(wZuvFeaStart(fea_, &set, 1), 0);
  EXPECT_EQ(wZuvFeaAudioWrite(fea_, reinterpret_cast<const char*>(frames.data()), 161),
            WFEA_ERROR_FRAME_SIZE);
  ASSERT_EQ(wZuvFeaAudioWrite(fea_, reinterpret_cast<const char*>(frames.data()), 6 * 160), 0);
  EXPECT_EQ(Scored(), 2);
  wZuvFeaFlush(fea_);
  EXPECT_EQ(Scored(), 6);
}

TEST_F(FeaModule, SideOnlyTypeServesFloatFramesWithoutAModel) {
  CFG_FEA::get_inst()->set_para_value("wfea_param_feaType", "7");
  ASSERT_EQ(wZuvFeaCreateInst(&fea_), 0);
  tagZUV_FEA_SET set{};
  EXPECT_EQ(wZuvFeaStart(fea_, &set, 1), WFEA_ERROR_INVALID_PARA_VALUE);
  ASSERT_EQ(wZuvFeaStart(fea_, &set, 0), 0);
  const auto pcm = Noise(1600, 4);
  wZuvFeaAudioWrite(fea_, reinterpret_cast<const char*>(pcm.data()), 3200);
  const void* frame = nullptr;
  int n = 0;
  while (wZuvFeaReadFrontFea(fea_, &frame, "fb_40")) ++n;  // any name gives the float side frames
  EXPECT_EQ(n, 8);                                         // (1600 - 400) / 160 + 1
  EXPECT_EQ(wZuvFeaSetParameter(fea_, "wmlp_param_mlp_type", "1"), WFEA_ERROR_ALREADY_START);
  ASSERT_EQ(wZuvFeaStop(fea_), 0);
  EXPECT_EQ(wZuvFeaSetParameter(fea_, "wmlp_param_mlp_type", "1"), WFEA_ERROR_INVALID_PARA);
}

}  // namespace
