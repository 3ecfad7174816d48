// Dereverberation in a simulated room: six microphones, speech at 1.5 m, RT60 0.5 s, a small noise floor.
// Quality is the scale-invariant signal-to-distortion ratio of microphone 0 against its direct sound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "front/dereverb/ux_der.h"
#include "tests/fixtures/room.h"
#include "tests/fixtures/speech.h"

namespace qel::front {
namespace {

using qel::test::Channels;

// A 512-sample frame advances by half its length, and a real 512-point transform has 512 / 2 + 1 =
// 257 bins.
constexpr int kMics = 6, kHop = 256, kBins = 257;
constexpr int kSeconds = 40;  // the second half is measured: the prediction has a long memory

// Projects est onto ref and compares the energy of that part with the rest, so a plain gain on est
// changes nothing. For ref {1, 0} and est {2, 1}, a = 2, t = 4 and e = 1, which gives 6.0 dB. Both
// signals need at least `to` samples, and ref must not be all zero in the range, since rr divides.
double SiSdrDb(const std::vector<float>& est, const std::vector<float>& ref, std::size_t from,
               std::size_t to) {
  double dot = 0, rr = 0;
  for (std::size_t i = from; i < to; ++i) {
    dot += double(est[i]) * ref[i];
    rr += double(ref[i]) * ref[i];
  }
  const double a = dot / rr;
  double t = 0, e = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double s = a * ref[i], d = est[i] - s;
    t += s * s;
    e += d * d;
  }
  return 10 * std::log10(t / e);
}

// Without a speech synthesiser the constructor returns early and leaves mics and direct empty.
// Check speech before calling Run, which reads in[0].
struct RoomScene {
  RoomScene() {
    speech = qel::test::TestSpeech(4, kSeconds, 10000.0f);
    if (speech.empty()) return;
    speech.resize(16000 * kSeconds);
    const qel::test::Vec3 centre{2.6, 2.1, 1.2};
    const auto mic_pos = qel::test::RingMicrophones(centre);
    const auto source = qel::test::PointAt(centre, 40.0, 1.5);
    qel::test::Room room;
    room.rt60 = 0.5;
    mics = qel::test::Render(speech, qel::test::RoomImpulseResponses(room, source, mic_pos, 12000));
    direct = qel::test::Render(speech, qel::test::DirectPathResponses(source, mic_pos, 512));
    for (int m = 0; m < kMics; ++m) {
      // Each microphone has its own seed, so the noise differs between channels; direct gets none.
      const auto n = qel::test::WhiteNoise(speech.size(), 5.0, 70 + m);
      for (std::size_t i = 0; i < n.size(); ++i) mics[m][i] += n[i];
    }
  }
  // Microphone 0 after analysis, dereverberation of variant `type` (0: none) and synthesis.
  std::vector<float> Run(int type, const Channels& in) {
    // Transform and dereverberation are built anew for each call, so no filter state or overlap
    // passes from one variant to the next.
    MC_STFT stft;
    stft.Initialization();
    DER_Config cfg;
    cfg.der_on = type != 0;
    cfg.nDerTypeK = type;
    cfg.der_batch = 2;
    UxDer der(kMics, &cfg);
    der.stft = &stft;
    const std::size_t n = in[0].size() / 512 * 512;
    std::vector<float> out(n, 0.0f), frames(kMics * 512), re(2 * kMics * kBins), im(re.size()), time(512);
    for (std::size_t b = 0; b < n; b += 512) {
      for (int s = 0; s < 2; ++s) {
        for (int m = 0; m < kMics; ++m) {
          for (int i = 0; i < 512; ++i) {
            // The two frames of a block start at b - 256 and b, so the newest sample read is b +
            // 511 and nothing past n is touched. In block 0 the first frame lies wholly before the
            // signal and is filled with zeros.
            const long t = static_cast<long>(b) + s * kHop - kHop + i;
            frames[m * 512 + i] = t >= 0 ? in[m][t] : 0.0f;
          }
        }
        // Spectra are stored frame by frame, then microphone by microphone: the second frame
        // starts at 6 * 257 = 1542.
        stft.FFT_r2c(frames.data(), re.data() + s * kMics * kBins, im.data() + s * kMics * kBins, FFT_512,
                     kMics);
      }
      for (int i = 0; i < 512; ++i) time[i] = in[0][b + i];
      der.Process(time.data(), re.data(), im.data());
      for (int s = 0; s < 2; ++s) {
        // Microphone 0 comes first in each frame, so a channel count of 1 picks it alone. The
        // overlap is kept in stft under the name "syn", which is why the frames must be
        // synthesised in time order.
        stft.FFT_c2r(der.out_re() + s * kMics * kBins, der.out_im() + s * kMics * kBins,
                     out.data() + b + s * kHop, FFT_512, 1, "syn");
      }
    }
    return out;
  }
  std::vector<float> speech;
  Channels mics, direct;
};

TEST(DereverbScene, EveryVariantBringsMicrophoneZeroCloserToItsDirectSound) {
  RoomScene scene;
  if (scene.speech.empty()) GTEST_SKIP() << "no speech synthesiser";
  // The direct sound takes the same path with dereverberation off, so it carries the same delay
  // and scaling as the signals compared with it. SiSdrDb works sample by sample and would count a
  // shift as distortion.
  const std::vector<float> truth = scene.Run(0, scene.direct);
  // Samples 320000 to 640000, the last 20 of the 40 seconds.
  const std::size_t from = 16000 * kSeconds / 2, to = scene.speech.size() / 512 * 512;
  const double before = SiSdrDb(scene.Run(0, scene.mics), truth, from, to);
  // Measured on the room fixture's responses with their 50 Hz low cut: variant 1 gains 2.6 dB (to -2.6 dB),
  // variants 2 and 3 3.7 and 3.2 dB.
  const double min_gain[4] = {0, 2.0, 2.0, 2.0};
  for (int type = 1; type <= 3; ++type) {
    const double after = SiSdrDb(scene.Run(type, scene.mics), truth, from, to);
    std::printf("variant %d: SI-SDR %.1f dB -> %.1f dB (%+.1f)\n", type, before, after, after - before);
    EXPECT_GT(after - before, min_gain[type]) << type;
  }
}

}  // namespace
}  // namespace qel::front
