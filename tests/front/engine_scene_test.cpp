// Whole-engine scenes through the C interface, with the carried models.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "front/kob_engine_api.h"
#include "front/nn/carried_models.h"
#include "tests/fixtures/alloc_counter.h"
#include "tests/fixtures/room.h"
#include "tests/fixtures/speech.h"

namespace qel::front {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds run far slower, so the long scenes shrink; the silence, for example, drops from
// 600 s to 16 s.
constexpr bool kSlow = true;
#else
constexpr bool kSlow = false;
#endif

// Owns one engine for a whole scene. Filters, delays and both measurements carry over from one Run
// to the next, so a test can warm up first and then reset the counters itself. Copying it would
// delete the handle twice.
class Engine {
 public:
  explicit Engine(const std::string& config, bool models = true) {
    EXPECT_EQ(KOBCreate(&h_, config.c_str()), 0);
    if (models) {
      EXPECT_EQ(KOBAddResource(h_, KOB_RES_MLP_AES, reinterpret_cast<const char*>(mlp_aes_resource),
                               static_cast<unsigned>(mlp_aes_resource_size)),
                0);
      EXPECT_EQ(KOBAddResource(h_, KOB_RES_MLP_PARTITION, reinterpret_cast<const char*>(mlp_pt6_resource),
                               static_cast<unsigned>(mlp_pt6_resource_size)),
                0);
    }
  }
  ~Engine() { KOBDel(h_); }
  void* handle() const { return h_; }
  long engine_allocations = 0;        // allocations inside the engine calls
  std::vector<double> block_seconds;  // time of each block's two calls

  // Mean time per block of the quickest window of `window` consecutive blocks: the cost without the
  // interruptions of a shared machine.
  double QuickestWindow(std::size_t window) const {
    // Windows do not overlap and a partial one at the end is ignored: 100 blocks with a window of
    // 32 give three windows. With fewer blocks than one window the result stays 1e9.
    double best = 1e9;
    for (std::size_t i = 0; i + window <= block_seconds.size(); i += window) {
      double s = 0;
      for (std::size_t j = i; j < i + window; ++j) s += block_seconds[j];
      best = std::min(best, s / window);
    }
    return best;
  }

  // Runs every whole block of six microphones and two references; returns the output channels.
  test::Channels Run(const test::Channels& mics, const test::Channels& refs) {
    // Microphones first, then references: this is the word order within each input frame.
    test::Channels all = mics;
    all.insert(all.end(), refs.begin(), refs.end());
    test::Channels out;
    // A remainder shorter than a block is dropped, so 16000 samples yield 31 blocks and 15872
    // output samples.
    for (std::size_t start = 0; start + 512 <= all[0].size(); start += 512) {
      // Interleaving happens before the clock and the allocation count start, since it builds a
      // new vector that must not be charged to the engine.
      const auto block = test::Interleave(all, start, 512);
      short* samples = nullptr;
      short lengths[8];
      short channels = 0;
      const auto t0 = std::chrono::steady_clock::now();
      const long allocations_before = qel::test::Allocations();
      const int appended = KOBAppendAudioData(h_, block.data(), 512);
      const int stepped = KOBRunStep(h_, &samples, lengths, &channels);
      // Taken right after the two calls, because storing the time and growing the output below
      // both allocate.
      engine_allocations += qel::test::Allocations() - allocations_before;
      block_seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      EXPECT_EQ(appended, 0);
      EXPECT_EQ(stepped, 0);
      out.resize(channels);
      for (int c = 0; c < channels; ++c)
        out[c].insert(out[c].end(), samples + 512 * c, samples + 512 * (c + 1));
    }
    return out;
  }

 private:
  void* h_ = nullptr;
};

test::Channels Silence(std::size_t n, int channels) {
  return test::Channels(channels, std::vector<float>(n, 0.0f));
}

// Lag (0 .. max) at which y best matches x.
int BestLag(const std::vector<float>& x, const std::vector<float>& y, int max) {
  // Starting below zero lets a silent y, whose scores are all 0, settle on lag 0.
  double best = -1;
  int lag = 0;
  for (int l = 0; l <= max; ++l) {
    // Dividing by the energy of y keeps a loud stretch from winning merely by its level; the tiny
    // start value avoids dividing zero by zero. An inverted copy scores negative and is not found.
    double s = 0, e = 1e-9;
    for (std::size_t i = 0; i + l < y.size() && i < x.size(); i += 2)
      s += double(x[i]) * y[i + l], e += double(y[i + l]) * y[i + l];
    const double score = s / std::sqrt(e);
    if (score > best) best = score, lag = l;
  }
  return lag;
}

TEST(EngineScene, ChiefBeamComesOutAfterTheFixedLatency) {
  const auto x = test::WhiteNoise(16000 * 2, 2000.0, 21);
  const auto mics = test::PlaneWave(x, 0.0);
  // The partition delay adds 1024 samples, which is two blocks.
  for (const auto& [delay_on, expected] : {std::pair{0, 1280}, std::pair{1, 2304}}) {
    Engine e("[KOB]\nnChiefBeam=0\n[DER]\nder_on=0\n[MLP]\npartition_delay_on=" + std::to_string(delay_on) +
             "\n");
    const auto out = e.Run(mics, Silence(x.size(), 2));
    ASSERT_EQ(out.size(), 4u);
    // Channel 3 is the chief beam, after the three default outputs. The search limit of 3000
    // leaves room above the largest expected lag, 2344.
    EXPECT_EQ(BestLag(x, out[3], 3000), expected + 40)
        << "partition delay " << delay_on;  // 40: the wave's own
  }
}

TEST(EngineScene, WithoutAPartitionModelEveryChannelIsSilent) {
  const auto x = test::WhiteNoise(16000, 2000.0, 22);
  // Loads no models. The engine still runs and returns its channels, but each sample must be
  // exactly zero although the input is loud.
  Engine e("[KOB]\nnChiefBeam=2\n", false);
  const auto out = e.Run(test::PlaneWave(x, 120.0), Silence(x.size(), 2));
  for (const auto& c : out)
    for (float v : c) ASSERT_EQ(v, 0.0f);
}

TEST(EngineScene, ClearedChiefBeamSilencesTheLastChannel) {
  const auto x = test::WhiteNoise(16000, 2000.0, 23);
  Engine e("[KOB]\nnChiefBeam=1\n");
  const auto mics = test::PlaneWave(x, 60.0);
  auto out = e.Run(mics, Silence(x.size(), 2));
  // The first half second is skipped, so start-up latency does not lower the level.
  EXPECT_GT(test::Rms(std::span(out[3]).subspan(8000)), 100.0);
  const std::int32_t none = -1;
  ASSERT_EQ(KOBSetParam(e.handle(), KOB_PARAM_CHIEF_BEAM, &none), 0);
  out = e.Run(mics, Silence(x.size(), 2));
  // The second run continues on the same engine, so the first 4096 samples may still carry delayed
  // sound from before the change; after that the channel must be exactly zero.
  EXPECT_EQ(test::Rms(std::span(out[3]).subspan(4096)), 0.0);  // no loop of the last spectra
  // Another output still sounds, so clearing the chief beam silenced that channel and not the
  // whole engine.
  EXPECT_GT(test::Rms(std::span(out[0]).subspan(4096)), 100.0);
}

TEST(EngineScene, ReportsTheTalkersDirection) {
  const auto speech = test::TestSpeech(3, 4.0, 8000.0f);
  // The speech helper returns an empty signal when it cannot synthesise, and the scene is then
  // skipped instead of failing.
  if (speech.empty()) GTEST_SKIP() << "no speech synthesiser";
  for (double az : {40.0, 240.0}) {
    Engine e("");
    auto mics = test::PlaneWave(speech, az);
    for (int m = 0; m < 6; ++m) {
      // A separate seed per microphone makes the faint noise independent between them, so it has
      // no direction of its own.
      const auto n = test::WhiteNoise(speech.size(), 3.0, 30 + m);
      for (std::size_t i = 0; i < n.size(); ++i) mics[m][i] += n[i];
    }
    e.Run(mics, Silence(speech.size(), 2));
    std::int32_t angle = -1;
    ASSERT_EQ(KOBGetParam(e.handle(), KOB_PARAM_DOA_ANGLE, &angle, sizeof angle), 0);
    // A plain difference does not wrap at 360 degrees, so azimuths close to 0 would need another
    // comparison.
    EXPECT_NEAR(angle, az, 3.0);
    // The third field picks a 60-degree sector: 40 / 60 rounds to 1 and 240 / 60 is 4. The modulo
    // brings an azimuth such as 350, which rounds to 6, back to sector 0.
    KOBDoaWindow w{1000, 80, static_cast<int>(std::lround(az / 60.0)) % 6, -1};
    ASSERT_EQ(KOBGetParam(e.handle(), KOB_PARAM_DOA_WINDOW, &w, sizeof w), 0);
    EXPECT_NEAR(w.angle, az, 4.0);
  }
}

// A talker with loudspeaker music-like noise on the references: the per-block cost of the engine, and
// no allocation while it runs.
TEST(EngineScene, BlocksAllocateNothingAndCostLittle) {
  const auto speech = test::TestSpeech(5, kSlow ? 3.0 : 12.0, 8000.0f);
  if (speech.empty()) GTEST_SKIP() << "no speech synthesiser";
  auto mics = test::PlaneWave(speech, 200.0);
  const auto ref = test::WhiteNoise(speech.size(), 3000.0, 24);
  std::vector<float> echo(64, 0.0f);
  // Two reflections, 20 and 41 samples late, reach all the microphones alike.
  echo[20] = 0.3f;
  echo[41] = -0.1f;
  const auto heard = test::Convolve(ref, echo);
  for (auto& m : mics)
    for (std::size_t i = 0; i < m.size(); ++i) m[i] += heard[i];
  Engine e("[KOB]\nnChiefBeam=0\n[AGC]\nagc_on=1\n");
  test::Channels warm = mics, warm_refs{ref, ref};
  // Forty blocks, 1.28 s, let first-use allocations and the filters' start happen before anything
  // is counted.
  for (auto& c : warm) c.resize(512 * 40);
  for (auto& c : warm_refs) c.resize(512 * 40);
  e.Run(warm, warm_refs);
  // Both measurements only accumulate, so they have to be cleared between the warm-up and the
  // measured run.
  e.engine_allocations = 0;
  e.block_seconds.clear();
  const auto out = e.Run(mics, {ref, ref});
  EXPECT_EQ(e.engine_allocations, 0);
  const double per_block_ms = 1e3 * e.QuickestWindow(32);
  std::printf("front engine: %.3f ms per 32 ms block (quickest 32-block window of %zu blocks)\n",
              per_block_ms, e.block_seconds.size());
  // The time is recorded and printed but has no limit here; only the allocation count can fail the
  // test.
  RecordProperty("ms_per_block", std::to_string(per_block_ms));
  for (const auto& c : out) EXPECT_GT(test::Rms(c), 10.0);
}

// An echo that arrives later than the canceller's filters reach: with the delay estimator on, the
// reference is realigned and the echo in the output falls far below what it is without.
TEST(EngineScene, DelayEstimatorRealignsALateEcho) {
  const std::size_t n = 16000 * (kSlow ? 8 : 16);
  const auto ref = test::WhiteNoise(n, 3000.0, 40);
  test::Channels mics(6);
  for (int m = 0; m < 6; ++m) {
    std::vector<float> path(6400 + 64, 0.0f);
    // Each microphone hears the echo one sample later than the one before, at 6400 + m.
    path[6400 + m] = 0.5f;  // 400 ms late
    path[6400 + m + 9] = -0.2f;
    mics[m] = test::Convolve(ref, path);
    mics[m].resize(n);
    const auto floor = test::WhiteNoise(n, 3.0, 50 + m);
    for (std::size_t i = 0; i < n; ++i) mics[m][i] += floor[i];
  }
  double residual_db[2];
  for (int delay_on : {0, 1}) {
    // Dereverberation and the aes stage are switched off in both runs, so the difference comes
    // from the delay estimator and the canceller.
    Engine e("[KOB]\nnChiefBeam=0\n[DER]\nder_on=0\n[MLP]\naes_on=0\n[DELAY]\ndelay_on=" +
             std::to_string(delay_on) + "\n");
    const auto out = e.Run(mics, {ref, ref});
    // Only the last two seconds count, which leaves the estimator and the filters the time before
    // that to settle.
    const auto tail = std::span(out[3]).subspan(out[3].size() - 16000 * 2);
    residual_db[delay_on] =
        20 * std::log10(test::Rms(tail) / test::Rms(std::span(mics[0]).subspan(n - 16000 * 2)));
  }
  std::printf("late echo in the output: %.1f dB without the delay estimator, %.1f dB with it\n",
              residual_db[0], residual_db[1]);
  // The relative limit shows that realignment helps, and the absolute one that the echo really is
  // low and not just lower than a bad result.
  EXPECT_LT(residual_db[1], residual_db[0] - 10.0);
  EXPECT_LT(residual_db[1], -15.0);
}

// Ten minutes of digital silence, full-scale square waves and a dead microphone: the output stays sane,
// silence costs no more than speech (no denormal slow-down), and a talker afterwards comes through as before.
TEST(EngineScene, SurvivesSilenceSquareWavesAndADeadMicrophone) {
  const auto speech = test::TestSpeech(6, 4.0, 8000.0f);
  if (speech.empty()) GTEST_SKIP() << "no speech synthesiser";
  // One engine goes through all the stages in order, so whatever a stage leaves in the filters is
  // carried into the next. The level from the first stage is the yardstick for the later ones.
  Engine e("[KOB]\nnChiefBeam=3\n");
  const auto talker = test::PlaneWave(speech, 180.0);
  const auto refs = Silence(speech.size(), 2);
  auto rms_of = [](const test::Channels& out) {
    // Measures the second half of the chief beam, past the latency and any settling after the
    // previous stage.
    return test::Rms(std::span(out[3]).subspan(out[3].size() / 2));
  };
  auto timed = [&](const test::Channels& mics, const test::Channels& r) {
    // Cleared per stage, since the quickest window would otherwise be picked from earlier stages
    // too.
    e.block_seconds.clear();
    auto out = e.Run(mics, r);
    return std::pair{out, e.QuickestWindow(32)};
  };
  const auto [before, speech_cost] = timed(talker, refs);
  const double level = rms_of(before);
  ASSERT_GT(level, 50.0);

  const std::size_t quiet = kSlow ? 512 * 500 : 16000 * 600;
  const auto [silent, silence_cost] = timed(Silence(quiet, 6), Silence(quiet, 2));
  // The small constant keeps timer noise from failing the comparison when a block is very cheap.
  EXPECT_LT(silence_cost, 2.0 * speech_cost + 1e-4)
      << "silence " << silence_cost << " s/block, speech " << speech_cost;
  // Only the last block has to be exactly zero, as the first ones still hold delayed speech.
  for (const auto& c : silent)
    for (std::size_t i = c.size() - 512; i < c.size(); ++i) ASSERT_EQ(c[i], 0.0f);

  test::Channels square(6, std::vector<float>(16000 * 4));
  // The sign flips every 40 samples, which makes a 200 Hz square wave at 16 kHz.
  for (auto& c : square)
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = (i / 40) % 2 ? 32767.0f : -32768.0f;
  test::Channels loud_refs = square;
  loud_refs.resize(2);
  // The output is not inspected; this stage is there to strain the filters before the talker
  // returns.
  e.Run(square, loud_refs);

  auto dead = talker;
  std::fill(dead[2].begin(), dead[2].end(), 0.0f);
  const auto with_dead = e.Run(dead, refs);
  // With microphone 2 dead the beam may lose level, but no more than 20 dB.
  EXPECT_GT(rms_of(with_dead), 0.1 * level);

  const auto after = e.Run(talker, refs);
  // Within 6 dB either way, about a factor of two in amplitude, of the level before the hard
  // stages.
  EXPECT_NEAR(20 * std::log10(rms_of(after) / level), 0.0, 6.0);
}

}  // namespace
}  // namespace qel::front
