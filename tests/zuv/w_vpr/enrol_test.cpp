// Enrolment from audio in engine mode 2, through the whole engine over the linked modules: speakers
// enrolled from synthetic speech (with the tempo-changed copies), saved, deleted, added again from the
// saved bytes, and recognised from other sentences by cosine and by PLDA.
//
// The speaker network (type 1) is designed, not trained: a profile of spectral texture over time (see
// vpr_files::TextureModel), centred by the mean embedding of other voices saying other sentences; its PLDA
// back end is seeded. Nothing in it is fitted to the voices that are enrolled and recognised.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/fixtures/speech.h"
#include "tests/zuv/base/test_files.h"
#include "tests/zuv/w_vpr/speaker_files.h"
#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/include/util/cfg_zuv.h"
#include "zuv/include/zuv_interface.h"
#include "zuv/source/w_vpr/cfg_vpr.h"
#include "zuv/source/w_zuv/zuv_res_helper.h"

namespace {

using vpr_files::Bytes;

constexpr int kEmb = vpr_files::kTextureDim;

std::vector<char> Pcm(const std::vector<float>& x) {
  std::vector<char> b(2 * x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const auto s = std::int16_t(std::clamp(std::lrint(x[i]), -32768L, 32767L));
    std::memcpy(b.data() + 2 * i, &s, 2);
  }
  return b;
}

// Three voices of the synthesiser that differ clearly (a low male, a female, an American male).
constexpr int kVoices[3] = {0, 1, 4};
// Other voices, saying other sentences: the background whose mean embedding centres the model's.
constexpr int kBackground[5] = {2, 3, 5, 6, 7};
const char* const kEnrolText[] = {"Please turn on the kitchen lights and set a timer for twenty minutes.",
                                  "Seven large boxes of fresh oranges arrived at the market this morning."};
const char* const kBackgroundText[] = {
    "She sells sea shells by the sea shore while the waves roll slowly in.",
    "A gentle breeze moved the curtains as the music played in the next room."};
const char* const kTestText[] = {"How far is it from the old railway station to the centre of the town?",
                                 "The children laughed and ran across the wide green field after school."};

// The sentences in one voice, a fifth of a second of silence after each; empty without the synthesiser.
std::vector<char> Speech(const char* const (&sentences)[2], int voice) {
  std::vector<float> x;
  for (const char* s : sentences) {
    const auto part = qel::test::Spoken(s, voice);
    if (part.empty()) return {};
    x.insert(x.end(), part.begin(), part.end());
    x.insert(x.end(), 3200, 0.0f);
  }
  return Pcm(x);
}

ZUV_RES_SET Set(std::int32_t id, const char* type) {
  ZUV_RES_SET s{};
  s.id = id;
  std::strncpy(s.type, type, sizeof s.type - 1);
  return s;
}

const ZUV_RES_SET kModel = Set(1, "ZUV_VPR_MLP"), kKeyword = Set(2, "ZUV_KEYWORD");
ZUV_RES_SET Speaker(int k) { return Set(10 + k, "ZUV_IVECTOR"); }

// A score piece of the result text: the enrolled id and its score, or id -1 without a match.
struct Verdict {
  int id = -1;
  float score = 0.0f;
};
Verdict Parse(const std::string& text) {
  Verdict v;
  const auto id = text.find("\"ivectorId\":\""), score = text.find("\"score\":\"");
  if (id == std::string::npos || score == std::string::npos) return v;
  v.id = std::atoi(text.c_str() + id + 13);
  v.score = std::strtof(text.c_str() + score + 9, nullptr);
  return v;
}

class Enrolment : public testing::Test {
 protected:
  void SetUp() override {
    *CFG_ZUV::get_inst() = CFG_ZUV();
    *CFG_VPR::get_inst() = CFG_VPR();
    const std::string cfg = dir_.write("zuv_g.cfg", "[vpr]\nwvpr_param_nIvectorType = 1\n");
    ASSERT_EQ(wZuvInitialize(&mgr_, cfg.c_str()), 0);
    ASSERT_EQ(mgr_->wZuvSetParam("wzuv_param_mode", "2"), 0);
    const Bytes model = vpr_files::TextureModel(std::vector<float>(kEmb, 0.0f));
    ASSERT_EQ(Add(kModel, model), 0);
    const Bytes keyword = vpr_files::KeywordResource("computer");
    ASSERT_EQ(Add(kKeyword, keyword), 0);
  }
  void TearDown() override {
    CFG_RES::get_inst().set_para_value("wres_param_convert_wav_num", "0");
    CFG_VPR::get_inst()->set_para_value("wvpr_param_plda", "0");
    if (mgr_ != nullptr) {
      EXPECT_EQ(wZuvUninitialize(mgr_), 0);
    }
    *CFG_ZUV::get_inst() = CFG_ZUV();
    *CFG_VPR::get_inst() = CFG_VPR();
  }
  int Add(const ZUV_RES_SET& s, const Bytes& b) {
    return mgr_->wZuvResourceAdd(s, reinterpret_cast<const char*>(b.data()), ZUV_RES_MEMORY,
                                 unsigned(b.size()), nullptr, 0, 0);
  }
  int Enrol(const ZUV_RES_SET& s, const std::vector<char>& pcm) {
    const ZUV_RES_SET deps[] = {kModel, kKeyword};
    return mgr_->wZuvResourceUpdate(s, pcm.data(), unsigned(pcm.size()), deps, 2);
  }
  Bytes Save(const ZUV_RES_SET& s) {
    std::vector<char> buf(65536);
    unsigned n = 0;
    EXPECT_EQ(mgr_->wZuvResourceSave(s, buf.data(), unsigned(buf.size()), n), 0);
    return Bytes(buf.begin(), buf.begin() + n);
  }
  // Runs audio through a mode-2 instance started on the model, the keyword and the given speakers;
  // the score text and the embedding.
  std::string Listen(const std::vector<char>& pcm, const std::vector<ZUV_RES_SET>& speakers,
                     std::vector<float>* embedding = nullptr) {
    ZuvInstBase* inst = nullptr;
    EXPECT_EQ(mgr_->wZuvCreate(&inst), 0);
    std::vector<ZUV_RES_SET> list = {kModel, kKeyword};
    list.insert(list.end(), speakers.begin(), speakers.end());
    std::string text;
    if (inst->wZuvStart(list.data(), int(list.size())) == 0) {
      for (std::size_t at = 0; at < pcm.size(); at += 320)
        EXPECT_EQ(inst->wZuvWrite(pcm.data() + at, int(std::min<std::size_t>(320, pcm.size() - at)), 0), 0);
      EXPECT_EQ(inst->wZuvWrite(pcm.data(), 0, 1), 0);
      std::vector<char> buf(4096);
      int n = 0;
      EXPECT_EQ(inst->wZuvGetResult(kZuvRltVprScore, buf.data(), int(buf.size()), n), 0);
      text.assign(buf.data(), std::size_t(n));
      if (embedding != nullptr) {
        EXPECT_EQ(inst->wZuvGetResult(kZuvRltVprIvec, buf.data(), int(buf.size()), n), 0);
        embedding->assign(std::size_t(n) / 4, 0.0f);
        std::memcpy(embedding->data(), buf.data(), embedding->size() * 4);
      }
      EXPECT_EQ(inst->wZuvStop(), 0);
    } else {
      ADD_FAILURE() << "the mode-2 instance did not start";
    }
    EXPECT_EQ(mgr_->wZuvDestroy(inst), 0);
    return text;
  }

  zuv_test::ScratchDir dir_{"enrol"};
  ZuvInterface* mgr_ = nullptr;
};

TEST_F(Enrolment, ThreeSpeakersAreRecognisedAfterSaveAndReloadByCosineAndByPlda) {
  std::vector<char> enrol[3], test[3];
  for (int k = 0; k < 3; ++k) {
    enrol[k] = Speech(kEnrolText, kVoices[k]);
    test[k] = Speech(kTestText, kVoices[k]);
    if (enrol[k].empty() || test[k].empty()) GTEST_SKIP() << "espeak-ng and sox are needed";
  }
  // The speaker layer's bias subtracts the background's mean embedding.
  std::vector<float> mean(kEmb, 0.0f);
  ASSERT_EQ(Add(Speaker(9), {}), 0);  // mode 2 starts with an enrolment, here an empty one
  for (int b : kBackground) {
    std::vector<float> e;
    Listen(Speech(kBackgroundText, b), {Speaker(9)}, &e);
    ASSERT_EQ(e.size(), std::size_t(kEmb));
    for (int i = 0; i < kEmb; ++i) mean[i] -= e[i] / 5;
  }
  ASSERT_EQ(mgr_->wZuvResourceDelete(kModel), 0);
  ASSERT_EQ(Add(kModel, vpr_files::TextureModel(mean)), 0);
  ASSERT_EQ(mgr_->wZuvSetParam("wzuv_param_bUseRegisSimulation", "true"), 0);
  // Each enrolment holds three embeddings side by side: as recorded, slowed, sped up.
  CFG_RES::get_inst().set_para_value("wres_param_convert_wav_num", "3");
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(Add(Speaker(k), {}), 0);
    ASSERT_EQ(Enrol(Speaker(k), enrol[k]), 0) << k;
  }
  for (int k = 0; k < 3; ++k) {
    const Bytes saved = Save(Speaker(k));
    EXPECT_EQ(saved.size(), 128u + 128u + 3u * kEmb * 4u);
    ASSERT_EQ(mgr_->wZuvResourceDelete(Speaker(k)), 0);
    ASSERT_EQ(Add(Speaker(k), saved), 0);
  }
  for (const char* plda : {"0", "1"}) {
    SCOPED_TRACE(std::string("plda ") + plda);
    CFG_VPR::get_inst()->set_para_value("wvpr_param_plda", plda);
    // score[s][k]: test speech of speaker s against the enrolment of speaker k alone.
    float score[3][3];
    for (int s = 0; s < 3; ++s) {
      for (int k = 0; k < 3; ++k) {
        const Verdict v = Parse(Listen(test[s], {Speaker(k)}));
        ASSERT_EQ(v.id, Speaker(k).id) << s << " " << k;
        score[s][k] = v.score;
      }
      std::printf("plda %s, speaker %d: %.4f %.4f %.4f\n", plda, s, score[s][0], score[s][1], score[s][2]);
      for (int k = 0; k < 3; ++k) {
        if (k != s) {
          EXPECT_GT(score[s][s], score[s][k]) << "speaker " << s << " against " << k;
        }
      }
      // With all three enrolled, the best match is the speaker's own.
      EXPECT_EQ(Parse(Listen(test[s], {Speaker(0), Speaker(1), Speaker(2)})).id, Speaker(s).id) << s;
    }
  }
}

}  // namespace

namespace {

std::vector<float> Floats(const char* p, std::size_t n) {
  std::vector<float> v(n);
  std::memcpy(v.data(), p, 4 * n);
  return v;
}

// The three passes run in order over the whole of their audio, and their embeddings are concatenated:
// each third of the collected data equals the embedding that a plain mode-2 instance computes from the
// same audio (as recorded, then 50 % slower, then 50 % faster). Without the copies one pass runs.
TEST_F(Enrolment, PassesRunAsRecordedSlowerAndFasterInThatOrder) {
  const std::vector<char> pcm = Speech(kEnrolText, kVoices[1]);
  if (pcm.empty()) GTEST_SKIP() << "espeak-ng and sox are needed";
  ASSERT_EQ(Add(Speaker(0), {}), 0);
  std::vector<std::int16_t> samples(pcm.size() / 2);
  std::memcpy(samples.data(), pcm.data(), pcm.size());
  std::vector<std::vector<float>> plain;
  for (int tempo : {0, -50, 50}) {
    std::vector<char> audio = pcm;
    if (tempo != 0) {
      const auto copy = ZUV::ConvertTempo(samples.data(), samples.size(), 16000, tempo);
      // Half speed is about twice as long, one and a half about two thirds.
      EXPECT_NEAR(double(copy.size()) / double(samples.size()), 100.0 / (100 + tempo), 0.05) << tempo;
      audio.assign(reinterpret_cast<const char*>(copy.data()),
                   reinterpret_cast<const char*>(copy.data() + copy.size()));
    }
    plain.emplace_back();
    Listen(audio, {Speaker(0)}, &plain.back());
    ASSERT_EQ(plain.back().size(), std::size_t(kEmb));
  }
  EXPECT_NE(plain[0], plain[1]);
  const ZUV_RES_SET deps[] = {kModel, kKeyword};
  for (const char* copies : {"false", "true"}) {
    SCOPED_TRACE(copies);
    ASSERT_EQ(mgr_->wZuvSetParam("wzuv_param_bUseRegisSimulation", copies), 0);
    ZUV::ZuvResHelperMgr helper(kZuvRltVprIvec);
    char* data = nullptr;
    int length = 0;
    ASSERT_EQ(helper.process(mgr_, {}, Speaker(0), pcm.data(), pcm.size(), data, length, deps, 2), 0);
    const std::size_t passes = std::strcmp(copies, "true") == 0 ? 3 : 1;
    ASSERT_EQ(std::size_t(length), passes * kEmb * 4);
    for (std::size_t p = 0; p < passes; ++p) EXPECT_EQ(Floats(data + p * kEmb * 4, kEmb), plain[p]) << p;
  }
}

// A failed update reaches no resource: the saved enrolment is the same bytes afterwards.
TEST_F(Enrolment, FailedUpdatesLeaveTheResourceAsItWas) {
  const std::vector<char> pcm = Speech(kEnrolText, kVoices[2]);
  if (pcm.empty()) GTEST_SKIP() << "espeak-ng and sox are needed";
  ASSERT_EQ(Add(Speaker(0), {}), 0);
  ASSERT_EQ(Enrol(Speaker(0), pcm), 0);
  const Bytes before = Save(Speaker(0));
  ASSERT_EQ(before.size(), 128u + 128u + kEmb * 4u);
  // Too short to make a feature frame: no embedding, so no result.
  EXPECT_EQ(Enrol(Speaker(0), std::vector<char>(pcm.begin(), pcm.begin() + 64)), WZUV_ERROR_NO_RESULT);
  // Not loaded: the temporary instance cannot start on it.
  EXPECT_EQ(Enrol(Speaker(5), pcm), WZUV_ERROR_RES_FAIL);
  // A sample rate too low to cut 10 ms writes from is refused before any instance is made.
  ASSERT_EQ(mgr_->wZuvSetParam("wzuv_param_sampleRate", "40"), 0);
  EXPECT_EQ(Enrol(Speaker(0), pcm), WZUV_ERROR_INVALID_PARA_VALUE);
  ASSERT_EQ(mgr_->wZuvSetParam("wzuv_param_sampleRate", "16000"), 0);
  EXPECT_EQ(Enrol(Set(3, "ZUV_VID"), pcm), WZUV_ERROR_NOT_SUPPORT);
  EXPECT_EQ(Save(Speaker(0)), before);
}

}  // namespace
