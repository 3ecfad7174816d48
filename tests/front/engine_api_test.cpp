/*
 * Pins down the return codes, size checks and data layouts of the engine's C interface, mostly
 * through a scoped handle. Two tests use KOBEngine_6Mic directly, to see the state before
 * initialisation and the split input buffers. In the argument tests 2 stands for a bad argument, 6
 * for a handle that is not an engine and 1 for a configuration or resource that was refused. Audio
 * tests append one block and then run one step, in that order, for each block.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "front/kob_engine.h"
#include "front/kob_engine_api.h"
#include "front/nn/carried_models.h"

namespace qel::front {
namespace {

// Creates on construction and deletes on scope exit, so an early return from an ASSERT does not
// leak the engine. It suits only configurations that are accepted, because the constructor expects
// code 0.
struct Handle {
  void* h = nullptr;
  explicit Handle(const char* config = "") { EXPECT_EQ(KOBCreate(&h, config), 0); }
  ~Handle() {
    if (h) KOBDel(h);
  }
};

TEST(FrontApi, NullArgumentsAndForeignHandles) {
  void* h = nullptr;
  EXPECT_EQ(KOBCreate(nullptr, ""), 2);
  EXPECT_EQ(KOBCreate(&h, nullptr), 2);
  // The buffer is 256 bytes of real memory, so looking for the magic number reads owned storage
  // and the call can answer 6.
  std::vector<std::int32_t> foreign(64, 7);  // not a handle: wrong magic
  void* bad = foreign.data();
  float block[8] = {};
  short* out = nullptr;
  const std::int32_t beam = 1;
  EXPECT_EQ(KOBAppendAudioData(bad, block, 1), 6);
  EXPECT_EQ(KOBRunStep(bad, &out, nullptr, nullptr), 6);
  EXPECT_EQ(KOBSetParam(bad, KOB_PARAM_CHIEF_BEAM, &beam), 6);
  EXPECT_EQ(KOBGetParam(bad, KOB_PARAM_VERSION, block, 8), 6);
  EXPECT_EQ(KOBAddResource(bad, KOB_RES_MLP_AES, "x", 1), 6);
  EXPECT_EQ(KOBDel(bad), 6);
  // Null is told apart from a foreign handle: 2 here, against 6 above.
  EXPECT_EQ(KOBDel(nullptr), 2);
  EXPECT_EQ(KOBRunStep(nullptr, &out, nullptr, nullptr), 2);
  Handle good;
  EXPECT_EQ(KOBAppendAudioData(good.h, nullptr, 1), 2);
  EXPECT_EQ(KOBRunStep(good.h, nullptr, nullptr, nullptr), 2);
  // Output pointers are optional for this call, unlike the beam status below, which refuses a null
  // one.
  EXPECT_EQ(KOBGetAngle_Beam(good.h, nullptr, nullptr), 0);
  tagBeamInfor info{};
  tagKOBInforDOA doa{};
  EXPECT_EQ(KOBGetBeamStatus(good.h, nullptr, 0), 2);
  EXPECT_EQ(KOBGetBeamStatus(good.h, &info, 0), 0);
  EXPECT_EQ(KOBGetAngleByWakeUP(good.h, &doa), 0);
  EXPECT_EQ(KOBGetBeamPower(good.h, 0, nullptr, nullptr), 6);  // no beam power history
  EXPECT_EQ(KOBGetBeamPower(nullptr, 0, nullptr, nullptr), 2);
}

TEST(FrontApi, ResourceKindsAndSizes) {
  Handle e;
  const auto* pt = reinterpret_cast<const char*>(mlp_pt6_resource);
  // An unknown kind above the range gives 2, whereas -1 below gives 1, so the two ends are not
  // interchangeable.
  EXPECT_EQ(KOBAddResource(e.h, static_cast<ResType>(9), pt, 16), 2);
  EXPECT_EQ(KOBAddResource(e.h, KOB_RES_MLP_PARTITION, pt, 0), 2);
  EXPECT_EQ(KOBAddResource(e.h, KOB_RES_MLP_PARTITION, nullptr, 16), 2);
  EXPECT_EQ(KOBAddResource(e.h, static_cast<ResType>(-1), pt, 16), 1);
  EXPECT_EQ(KOBAddResource(e.h, KOB_RES_MLP_NNBEAM, pt, 16), 1);
  EXPECT_EQ(KOBAddResource(e.h, KOB_RES_MLP_PARTITION, pt, 16), 1);  // truncated blob: refused
  // A complete partition model offered as the other kind is refused too, so the contents are
  // checked against the kind and not just the size.
  EXPECT_EQ(KOBAddResource(e.h, KOB_RES_MLP_AES, pt, static_cast<unsigned>(mlp_pt6_resource_size)), 1);
  // Follows several refusals on the same handle, which shows that a failed load does not block a
  // later good one.
  EXPECT_EQ(KOBAddResource(e.h, KOB_RES_MLP_PARTITION, pt, static_cast<unsigned>(mlp_pt6_resource_size)), 0);
  EXPECT_EQ(KOBAddResource(e.h, KOB_RES_MLP_AES, reinterpret_cast<const char*>(mlp_aes_resource),
                           static_cast<unsigned>(mlp_aes_resource_size)),
            0);
}

TEST(FrontApi, ParametersAndTheirChecks) {
  Handle e;
  // The accepted range is -1 to 5, with -1 meaning no chief beam; these are the values just
  // outside it.
  for (std::int32_t beam : {6, -2}) EXPECT_EQ(KOBSetParam(e.h, KOB_PARAM_CHIEF_BEAM, &beam), 2);
  const std::int32_t none = -1, three = 3;
  EXPECT_EQ(KOBSetParam(e.h, KOB_PARAM_CHIEF_BEAM, &none), 0);
  EXPECT_EQ(KOBSetParam(e.h, KOB_PARAM_CHIEF_BEAM, &three), 0);
  EXPECT_EQ(KOBSetParam(e.h, KOB_PARAM_CHIEF_BEAM, nullptr), 2);
  // This parameter accepts a null value, unlike the chief beam above.
  EXPECT_EQ(KOBSetParam(e.h, KOB_PARAM_FLAG_4, nullptr), 0);
  EXPECT_EQ(KOBSetParam(e.h, 0x12345678u, &three), 2);
  const std::int32_t wake[3] = {1, 2, 3};
  EXPECT_EQ(KOBSetParam(e.h, KOB_PARAM_PRE_WK_INFO, wake), 0);
  EXPECT_EQ(KOBSetParam(e.h, KOB_PARAM_DEBUG_DIR, "null"), 0);

  const std::string version = kVivaraVersion;
  // One byte longer than the version, for the terminating zero; a size equal to the bare text
  // length is refused.
  std::vector<char> text(version.size() + 1, 'x');
  EXPECT_EQ(KOBGetParam(e.h, KOB_PARAM_VERSION, text.data(), static_cast<unsigned>(version.size())), 2);
  EXPECT_EQ(KOBGetParam(e.h, KOB_PARAM_VERSION, text.data(), static_cast<unsigned>(text.size())), 0);
  EXPECT_EQ(std::string(text.data()), version);
  std::int32_t format[4] = {};
  // Sizes are in bytes: four 32-bit values need 16, so 15 is one too few.
  EXPECT_EQ(KOBGetParam(e.h, KOB_PARAM_AUDIO_FORMAT, format, 15), 2);
  EXPECT_EQ(KOBGetParam(e.h, KOB_PARAM_AUDIO_FORMAT, format, 16), 0);
  // Compares only the sum, 33024, and so does not fix the order of the four fields.
  EXPECT_EQ(format[0] + format[1] + format[2] + format[3], 16000 + 16000 + 512 + 512);

  // The request is rewritten in place: 160 asks for 10 estimates and comes back as the default 55,
  // and the offset comes back as 5. Fill the structure again before reusing it.
  KOBDoaWindow w{160, 16, 1, -1};
  EXPECT_EQ(KOBGetParam(e.h, KOB_PARAM_DOA_WINDOW, &w, sizeof w), 0);
  EXPECT_EQ(w.window, 55);  // 10 estimates is outside 31 .. 219
  EXPECT_EQ(w.offset, 5);
  // The angle went in as -1, so a value of zero or more shows that it was written even before any
  // audio arrived.
  EXPECT_GE(w.angle, 0);
  EXPECT_EQ(KOBGetParam(e.h, KOB_PARAM_DOA_WINDOW, &w, sizeof w - 1), 2);
  EXPECT_EQ(KOBGetParam(e.h, KOB_PARAM_DOA_WINDOW, nullptr, sizeof w), 2);
  std::int32_t angle = -1;
  EXPECT_EQ(KOBGetParam(e.h, KOB_PARAM_DOA_ANGLE, &angle, 4), 0);
  EXPECT_EQ(KOBGetParam(e.h, KOB_PARAM_DOA_ANGLE_ALT, &angle, 4), 0);
  EXPECT_EQ(KOBGetParam(e.h, KOB_PARAM_DOA_ANGLE, &angle, 3), 2);

  // Channel 2 is the last valid one with the default three outputs, and the last field looks back
  // far beyond the stored history.
  KOBBeamChoice c{-1, 0.0f, 2, 0, 1000000};
  EXPECT_EQ(KOBGetParam(e.h, KOB_PARAM_BEAM_CHOICE, &c, sizeof c), 0);
  EXPECT_EQ(c.beam, 0);
  for (int channel : {3, -1}) {
    c.channel = channel;
    EXPECT_EQ(KOBGetParam(e.h, KOB_PARAM_BEAM_CHOICE, &c, sizeof c), 2) << channel;
  }
  // Back to a valid channel, so that the short size is the only reason left for a refusal.
  c.channel = 0;
  EXPECT_EQ(KOBGetParam(e.h, KOB_PARAM_BEAM_CHOICE, &c, sizeof c - 1), 2);
}

TEST(FrontApi, VersionChangesAtInitialisation) {
  // KOBCreate initialises the engine itself, so the version before initialisation can only be seen
  // on the class.
  KOBEngine_6Mic engine;
  char text[64] = {};
  EXPECT_EQ(engine.EngineGetParam(KOB_PARAM_VERSION, text, sizeof text), 0);
  EXPECT_STREQ(text, kBaseVersion);
  ASSERT_EQ(engine.EngineInit(""), 0);
  EXPECT_EQ(engine.EngineGetParam(KOB_PARAM_VERSION, text, sizeof text), 0);
  EXPECT_STREQ(text, kVivaraVersion);
}

TEST(FrontApi, InputLayoutsAndLimits) {
  KOBEngine_6Mic shifted;
  ASSERT_EQ(shifted.EngineInit("[KOB]\nn6mic_flag=1\nnRefNum=2\n"), 0);
  std::vector<float> words(8 * 512);
  // Each word holds its own index, so a value in the split buffers tells where it came from:
  // microphone 0 of frame 10 must be 81.
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<float>(i);
  EXPECT_EQ(shifted.EngineAppendAudio(words.data(), 512), 0);
  const int f = 10;
  EXPECT_EQ(shifted.mic_input()[f * 6 + 0], words[f * 8 + 1]);
  EXPECT_EQ(shifted.mic_input()[f * 6 + 5], words[f * 8 + 6]);
  EXPECT_EQ(shifted.ref_input()[f * 2 + 0], words[f * 8 + 6]);  // word 6 feeds both
  EXPECT_EQ(shifted.ref_input()[f * 2 + 1], words[f * 8 + 7]);

  Handle e;
  // Room for 513 frames, so the refused oversized call still points at enough memory.
  std::vector<float> block(8 * 513, 1.0f);
  EXPECT_EQ(KOBAppendAudioData(e.h, block.data(), 513), 2);
  EXPECT_EQ(KOBAppendAudioData(e.h, block.data(), 0), 0);
  EXPECT_EQ(KOBAppendAudioData(e.h, block.data(), 512), 0);

  void* refused = nullptr;
  EXPECT_EQ(KOBCreate(&refused, "[KOB]\nnOutNum=9\n"), 1);  // the handle comes back and must be deleted
  ASSERT_NE(refused, nullptr);
  short* out = nullptr;
  // The answer is 1 and not 6: the refused handle is recognised as an engine, but it cannot run.
  EXPECT_EQ(KOBRunStep(refused, &out, nullptr, nullptr), 1);
  EXPECT_EQ(KOBDel(refused), 0);
}

TEST(FrontApi, BeamChoiceHistoryOfTwoOutputs) {
  Handle e("[KOB]\nnOutNum=2\n");
  std::vector<float> block(8 * 512);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>((i * 7919) % 2001) - 1000.0f;
  short* out = nullptr;
  // Ten blocks of 32 ms make 320 ms, which is five periods of 64 ms.
  for (int b = 0; b < 10; ++b) {
    ASSERT_EQ(KOBAppendAudioData(e.h, block.data(), 512), 0);
    ASSERT_EQ(KOBRunStep(e.h, &out, nullptr, nullptr), 0);
  }
  // 300 / 64 = 4 is the oldest filled slot, while 4095 / 64 = 63 reaches an empty one. The huge
  // value checks that the index is limited.
  for (int ms : {0, 64, 300, 4095, 4096, 1 << 30, -5}) {  // beyond the ring: its oldest entry
    for (int channel : {0, 1}) {
      KOBBeamChoice c{-1, -1.0f, channel, 0, ms};
      ASSERT_EQ(KOBGetParam(e.h, KOB_PARAM_BEAM_CHOICE, &c, sizeof c), 0);
      // Five periods so far, older slots hold 0; a negative look-back reads the newest entry.
      EXPECT_EQ(c.beam, ms < 0 || ms / 64 < 5 ? channel : 0) << ms;
      EXPECT_GE(c.energy, 0.0f);
    }
  }
}

// Every supported shape of the engine runs: outputs 0 and 6, no references (also with the delay
// estimator), each dereverberation variant, the n6mic layout, and the debug switches with dumps off.
TEST(FrontApi, EveryConfigurationShapeRuns) {
  // Words per frame are the six microphones plus the references. Channels are the outputs plus one
  // for the chief beam, so nOutNum=6 gives 7 and nOutNum=0 still gives 1.
  const struct {
    const char* text;
    int words, channels;
  } cases[] = {
      {"[KOB]\nnRefNum=0\n", 6, 4},
      {"[KOB]\nnRefNum=0\n[DELAY]\ndelay_on=1\n", 6, 4},
      {"[KOB]\nnOutNum=0\n", 8, 1},
      {"[KOB]\nnOutNum=6\nnChiefBeam=5\n[AGC]\nagc_on=1\n", 8, 7},
      {"[KOB]\nnDerType=2\n", 8, 4},
      {"[KOB]\nnDerType=3\n[DELAY]\ndelay_on=1\n", 8, 4},
      {"[KOB]\nn6mic_flag=1\nnRefNum=1\n", 7, 4},
      {"[KOB]\nkob_debug=1\n[MLP]\naes_debug=1\n[AEC]\naec_debug=1\n[DER]\nder_debug=1\n", 8, 4},
  };
  for (const auto& c : cases) {
    Handle e(c.text);
    ASSERT_EQ(KOBAddResource(e.h, KOB_RES_MLP_PARTITION, reinterpret_cast<const char*>(mlp_pt6_resource),
                             static_cast<unsigned>(mlp_pt6_resource_size)),
              0);
    std::vector<float> block(static_cast<std::size_t>(c.words) * 512);
    short* out = nullptr;
    short lengths[8];
    short channels = 0;
    // The block number shifts the pattern, so successive blocks differ while the run stays
    // repeatable.
    for (int b = 0; b < 12; ++b) {
      for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<float>(((i + b) * 7919) % 4001) - 2000.0f;
      ASSERT_EQ(KOBAppendAudioData(e.h, block.data(), 512), 0) << c.text;
      ASSERT_EQ(KOBRunStep(e.h, &out, lengths, &channels), 0) << c.text;
    }
    EXPECT_EQ(channels, c.channels) << c.text;
  }
}

TEST(FrontApi, FirstBlockIsSilentWithEveryChannel) {
  Handle e("[KOB]\nnOutNum=2\n");
  std::vector<float> block(8 * 512, 100.0f);
  short* out = nullptr;
  short lengths[8] = {};
  short channels = 0;
  ASSERT_EQ(KOBAppendAudioData(e.h, block.data(), 512), 0);
  ASSERT_EQ(KOBRunStep(e.h, &out, lengths, &channels), 0);
  // Two outputs and the chief beam; the count and the lengths are complete from the first step,
  // although the samples are still zero.
  ASSERT_EQ(channels, 3);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(lengths[c], 512);
  // Channels lie one after another, 512 samples each, so this covers all three.
  for (int i = 0; i < 3 * 512; ++i) ASSERT_EQ(out[i], 0);
}

}  // namespace
}  // namespace qel::front
