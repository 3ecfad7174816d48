// Mode 1 over the linked feature, acoustic-model, voiceprint and resource modules, with a decoder that
// wakes up on a chosen frame: the speaker network (type 1) gets the frames before the wake-up and computes
// the embedding that the identification scores.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/zuv/base/test_files.h"
#include "tests/zuv/w_vpr/speaker_files.h"
#include "zuv/include/util/cfg_zuv.h"
#include "zuv/include/zuv_interface.h"
#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_vpr/cfg_vpr.h"

namespace {

using vpr_files::Bytes;

// The test sends 400 frames of 160 samples, so the wake-up falls well inside the audio and more
// frames follow it.
constexpr int kWakeFrame = 150;  // decoded frames before the wake-up
const char kWakeText[] =
    "{\"rlt\":[{\"sid\":\"s\",\"istart\":20,\"iduration\":120,\"keyword\":\"computer\"}]}";

// Counts the decoded frames and reports one wake-up at kWakeFrame.
class WakingDecoder final : public ZUV::DecInst {
 public:
  int wDecStart(const tagDecResSet*, int count) override { return frames_ = 0, count > 0 ? 0 : 30003; }
  int wDecStop() override { return 0; }
  int wDecSetParameter(const char*, const char*) override { return 0; }
  int wDecGetParameter(const char*, char* b, int) override { return b[0] = 0, 0; }
  int wDecProcessFrame(const std::int16_t*, int) override { return ++frames_, 0; }
  int wDecGetCallBackResult(int, int kind, char* b, int n) override {
    // Reports only for the wake-up kind, when exactly 150 frames have been counted, and only once:
    // told_ then holds 150, so asking again before the next frame gives 0. It starts at -1, a
    // value frames_ never takes.
    if (kind != kDecWakeUp || frames_ != kWakeFrame || told_ == frames_) return 0;
    told_ = frames_;
    // The size passed is n + 1, so the caller's buffer must have room for n characters and the
    // closing zero. The comma then makes the return value 1, whatever length snprintf gives.
    return std::snprintf(b, std::size_t(n) + 1, "%s", kWakeText), 1;
  }
  int wDecFlush() override { return 0; }
  int wDecReset(int) override { return 0; }
  int wDecGetResult(char*, int) override { return 1; }
  int wDecProcessFrameMultitask(const std::int16_t*, int) override { return 0; }
  int wDecGetCallBackResultMultitask(int, int, char*, int) override { return 0; }
  void copyMultitaskTtoT16() override {}
  void copyMultitaskT16toT() override {}
  int get_reset_throw_low_wake_up() override { return 0; }

 private:
  int frames_ = 0, told_ = -1;
};

class WakingFactory final : public ZUV::DecInterface {
 public:
  // The factory hands out a raw pointer whose owner must give it back through wDecDestroy.
  int wDecCreate(ZUV::DecInst** out) override { return *out = new WakingDecoder(), 0; }
  int wDecDestroy(ZUV::DecInst* d) override { return delete d, 0; }
};

ZUV_RES_SET Set(std::int32_t id, const char* type) {
  ZUV_RES_SET s{};
  s.id = id;
  // The structure was zeroed and the last byte is never written, so the type stays terminated even
  // if the name is cut.
  std::strncpy(s.type, type, sizeof s.type - 1);
  return s;
}

std::vector<char> Noise(int samples, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 2000.0);
  std::vector<char> pcm(2 * std::size_t(samples));
  for (int i = 0; i < samples; ++i) {
    // The factor moves between 0.2 and 1.8, so the loudness varies along the signal; the clamp on
    // the next line keeps loud peaks from wrapping in 16 bits.
    const double v = g(rng) * (1.0 + 0.8 * std::sin(i * 2e-4));  // under a slow swell
    const auto s = std::int16_t(std::lrint(std::clamp(v, -32768.0, 32767.0)));
    std::memcpy(pcm.data() + 2 * i, &s, 2);
  }
  return pcm;
}

class ModeOneLinked : public testing::Test {
 protected:
  void SetUp() override {
    *CFG_ZUV::get_inst() = CFG_ZUV();
    *CFG_VPR::get_inst() = CFG_VPR();
    const std::string cfg = dir_.write("zuv_g.cfg", "[vpr]\nwvpr_param_nIvectorType = 1\n");
    // The linked modules' tables, as the library installs them, with the decoder replaced.
    ZuvInterface* linked = nullptr;
    ASSERT_EQ(wZuvInitialize(&linked, cfg.c_str()), 0);
    // The tables are copied after wZuvInitialize has filled them and before the uninitialise call
    // below. Only the decoder slot is left empty, for the two functions set next.
    ZUV::ModuleSet modules{ZUV::g_fea, ZUV::g_res, ZUV::g_vad, ZUV::g_vpr, {}, ZUV::g_aes};
    ASSERT_EQ(wZuvUninitialize(linked), 0);
    modules.dec.wZuvDecInitialize_ = [](ZUV::DecInterface** out, const char*) {
      return *out = new WakingFactory(), 0;
    };
    modules.dec.wZuvDecUninitialize_ = [](ZUV::DecInterface* f) { return delete f, 0; };
    ASSERT_EQ(ZUV::EngineInitialize(&mgr_, cfg.c_str(), modules), 0);
    ASSERT_EQ(Add(Set(1, "ZUV_MLP"), QEL_EXPORTED_MODEL, ZUV_RES_FILE, 0), 0);
    const Bytes filler = restest::FillerFile("1 2,300,sil\n3\n");
    ASSERT_EQ(AddBytes(Set(2, "ZUV_FILLER"), filler), 0);
    ASSERT_EQ(AddBytes(Set(3, "ZUV_KEYWORD"), vpr_files::KeywordResource("computer")), 0);
    ASSERT_EQ(
        AddBytes(Set(4, "ZUV_VPR_MLP"), vpr_files::TextureModel(std::vector<float>(vpr_files::kTextureDim))),
        0);
    // This resource is added with no bytes at all; the id and type still have to exist because the
    // start list in Embedding names them.
    ASSERT_EQ(AddBytes(Set(5, "ZUV_IVECTOR"), {}), 0);
  }
  void TearDown() override {
    // An ASSERT that fails in SetUp can leave no manager, and TearDown still runs.
    if (mgr_ != nullptr) {
      EXPECT_EQ(wZuvUninitialize(mgr_), 0);
    }
    *CFG_ZUV::get_inst() = CFG_ZUV();
    *CFG_VPR::get_inst() = CFG_VPR();
  }
  int Add(const ZUV_RES_SET& s, const char* uri, ZUV_RES_LOCATION where, unsigned n) {
    return mgr_->wZuvResourceAdd(s, uri, where, n, nullptr, 0, 0);
  }
  int AddBytes(const ZUV_RES_SET& s, const Bytes& b) {
    return Add(s, reinterpret_cast<const char*>(b.data()), ZUV_RES_MEMORY, unsigned(b.size()));
  }
  // The embedding of `pcm` from a mode-1 instance, and the voiceprint texts it delivered.
  std::vector<float> Embedding(const std::vector<char>& pcm, std::vector<std::string>* texts) {
    EXPECT_EQ(mgr_->wZuvSetParam("wzuv_param_mode", "1"), 0);
    ZuvInstBase* inst = nullptr;
    EXPECT_EQ(mgr_->wZuvCreate(&inst), 0);
    // The callback is a lambda without captures, so it reaches the caller's vector through this
    // static pointer. It is set again on each call, and two instances running at once would share
    // it.
    static std::vector<std::string>* sink;
    sink = texts;
    inst->wZuvRegisterCallBacks(
        "func_vpr_rlt", [](void*, const char* t) { return sink->push_back(t), 0; }, nullptr);
    // The ids and types repeat those added in SetUp; change them together.
    const ZUV_RES_SET list[] = {Set(1, "ZUV_MLP"), Set(2, "ZUV_FILLER"), Set(3, "ZUV_KEYWORD"),
                                Set(4, "ZUV_VPR_MLP"), Set(5, "ZUV_IVECTOR")};
    std::vector<float> e;
    EXPECT_EQ(inst->wZuvStart(list, 5), 0);
    // 320 bytes are 160 samples of 16 bits, so 64000 samples make 400 writes. The length must be a
    // multiple of 320, or the last write would read past the end of pcm.
    for (std::size_t at = 0; at < pcm.size(); at += 320)
      EXPECT_EQ(inst->wZuvWrite(pcm.data() + at, 320, 0), 0);
    std::vector<char> buf(4096);
    int n = 0;
    // The embedding is fetched before wZuvStop. n comes back in bytes, hence the division by four
    // to get the number of floats.
    EXPECT_EQ(inst->wZuvGetResult(kZuvRltVprIvec, buf.data(), int(buf.size()), n), 0);
    e.resize(std::size_t(n) / 4);
    std::memcpy(e.data(), buf.data(), e.size() * 4);
    EXPECT_EQ(inst->wZuvStop(), 0);
    EXPECT_EQ(mgr_->wZuvDestroy(inst), 0);
    return e;
  }

  zuv_test::ScratchDir dir_{"mode1"};
  ZuvInterface* mgr_ = nullptr;
};

TEST_F(ModeOneLinked, TheSpeakerNetworkComputesItsEmbeddingAtTheWakeUp) {
  std::vector<std::string> texts;
  const std::vector<float> e = Embedding(Noise(160 * 400, 5), &texts);
  ASSERT_EQ(e.size(), std::size_t(vpr_files::kTextureDim));
  double norm = 0;
  for (float v : e) norm += double(v) * v;
  EXPECT_GT(norm, 0.0);
  EXPECT_EQ(texts.size(), 1u);  // one result, at the one wake-up
}

}  // namespace
