/*
 * Checks the direction estimate of a six-microphone ring, from the grouping of microphone pairs to
 * whole signals in free field and in a simulated room. Estimate cuts the channels into windowed
 * frames, feeds their spectra to UpdateDoaEst and reads the angle accumulated over all of them. An
 * estimator must be initialised with the ring coordinates first, and each azimuth gets a new one
 * so that no history leaks between directions. The signal tests skip when no speech can be
 * synthesised.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "front/beam/planar_doa.h"
#include "tests/fixtures/room.h"
#include "tests/fixtures/speech.h"

namespace qel::front {
namespace {

// Returns x, y, z triples in metres, with microphone i at 60 * i degrees on a circle of radius
// 0.035.
std::vector<float> RingCoordinates() {
  std::vector<float> c;
  for (int i = 0; i < 6; ++i) {
    const float a = 2.0f * std::numbers::pi_v<float> * i / 6.0f;
    c.insert(c.end(), {0.035f * std::cos(a), 0.035f * std::sin(a), 0.0f});
  }
  return c;
}

TEST(PlanarDoa, GroupsTheHexagonIntoFourDirections) {
  PlanarArrayDoaEst doa;
  // The temporary vector lives until the end of this statement, so the pointer is valid just for
  // the duration of the call.
  doa.Initialization(6, 512, RingCoordinates().data());
  ASSERT_EQ(doa.group_count(), 4);
  EXPECT_EQ(doa.class_count(), 2);
  int sides = 0;
  for (int g = 0; g < 4; ++g) {
    const bool side = doa.group_lag_start(g) == 12;
    sides += side;
    // In a hexagon the side equals the radius, 0.035 m, and the shorter diagonal is 0.035 *
    // sqrt(3) = 0.0606218 m. Divided by 340 m/s they give the largest delay a pair can see. The
    // six sides are parallel in twos, hence three side groups.
    EXPECT_NEAR(doa.group_tau_max(g), side ? 0.035f / 340 : 0.0606218f / 340, 1e-7f);
    if (!side) {
      EXPECT_EQ(doa.group_lag_start(g), 0);
    }
  }
  EXPECT_EQ(sides, 3);
}

float AngleError(float a, float b) {
  // Takes the short way round the circle: 359 against 2 differs by 357, which becomes 3.
  float d = std::fmod(std::fabs(a - b), 360.0f);
  return std::min(d, 360.0f - d);
}

// Runs the estimator over the 512-point frames (hop 256, the engine's sine window) of six channels.
int Estimate(const test::Channels& ch, PlanarArrayDoaEst& doa) {
  // The mask stays at 1, so no bin is favoured over another.
  std::vector<float> window(512), frame(512), re(6 * 257), im(6 * 257), mask(257, 1.0f);
  for (int n = 0; n < 512; ++n) window[n] = std::sin(std::numbers::pi_v<float> * (n + 1) / 513.0f);
  // A tail shorter than a full frame is dropped: 1024 samples give frames at 0, 256 and 512. The
  // channels must be equally long, since channel 0 sets the limit.
  for (std::size_t start = 0; start + 512 <= ch[0].size(); start += 256) {
    for (int m = 0; m < 6; ++m) {
      std::copy(ch[m].begin() + start, ch[m].begin() + start + 512, frame.begin());
      const auto x = test::HalfSpectrum(frame, window);
      for (int k = 0; k < 257; ++k) {
        re[m * 257 + k] = static_cast<float>(x[k].real());
        im[m * 257 + k] = static_cast<float>(x[k].imag());
      }
    }
    doa.UpdateDoaEst(re.data(), im.data(), mask.data());
  }
  const int a = doa.GetDoaEstResult();
  // The estimator reports -179 to 180, while the tests count from 0 to 359, so -60 becomes 300.
  return a < 0 ? a + 360 : a;
}

test::Channels WithNoiseFloor(test::Channels ch, unsigned seed) {
  for (auto& c : ch) {
    // The seed advances per channel, otherwise identical noise on all microphones would look like
    // a source with zero delay.
    const auto n = test::WhiteNoise(c.size(), 3.0, seed++);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] += n[i];
  }
  return ch;
}

TEST(PlanarDoa, FindsAPlaneWaveAllRoundTheRing) {
  const auto speech = test::TestSpeech(1, 3.0);
  if (speech.empty()) GTEST_SKIP() << "no speech synthesiser";
  float worst = 0;
  for (double az : {0.0, 17.0, 60.0, 100.0, 150.0, 180.0, 245.0, 300.0, 330.0}) {
    PlanarArrayDoaEst doa;
    doa.Initialization(6, 512, RingCoordinates().data());
    const int found = Estimate(WithNoiseFloor(test::PlaneWave(speech, az), 1), doa);
    worst = std::max(worst, AngleError(static_cast<float>(found), static_cast<float>(az)));
    EXPECT_LE(AngleError(static_cast<float>(found), static_cast<float>(az)), 3.0f) << "azimuth " << az;
    // The windowed, sector-limited direction agrees.
    const int windowed = doa.GetDoaEstResult(100, 5, static_cast<int>(std::lround(az / 60.0)) % 6);
    // The sector passed above is the nearest multiple of 60 degrees. For 330, 5.5 rounds to 6 and
    // the modulo wraps it to sector 0.
    EXPECT_LE(AngleError(static_cast<float>(windowed), static_cast<float>(az)), 4.0f) << "azimuth " << az;
  }
  RecordProperty("free_field_worst_error_deg", std::to_string(worst));
}

TEST(PlanarDoa, FindsATalkerInAReverberantRoom) {
  const auto speech = test::TestSpeech(4, 4.0);
  if (speech.empty()) GTEST_SKIP() << "no speech synthesiser";
  test::Room room;
  room.rt60 = 0.35;
  const test::Vec3 centre{2.7, 2.1, 1.0};
  const auto mics = test::RingMicrophones(centre);
  float worst = 0;
  for (double az : {10.0, 95.0, 130.0, 200.0, 290.0, 330.0}) {
    const auto h = test::RoomImpulseResponses(room, test::PointAt(centre, az, 1.5, 10.0), mics, 6000);
    PlanarArrayDoaEst doa;
    doa.Initialization(6, 512, RingCoordinates().data());
    const int found = Estimate(WithNoiseFloor(test::Render(speech, h), 2), doa);
    worst = std::max(worst, AngleError(static_cast<float>(found), static_cast<float>(az)));
    // Reflections reach the ring from other directions, so the limit is wider than the 3 degrees
    // of the free-field test.
    EXPECT_LE(AngleError(static_cast<float>(found), static_cast<float>(az)), 10.0f) << "azimuth " << az;
  }
  RecordProperty("rt60_035_worst_error_deg", std::to_string(worst));
}

TEST(PlanarDoa, WindowedResultUsesTheSectorRanges) {
  PlanarArrayDoaEst doa;
  doa.Initialization(6, 512, RingCoordinates().data());
  // With no history every smoothed value is 0: the first angle of the sector's ranges wins.
  EXPECT_EQ(doa.GetDoaEstResult(500, 0, 3), -179);  // sector 3: [-179, -150] and [150, 180]
  EXPECT_EQ(doa.GetDoaEstResult(55, 5, 1), 30);
  // Without arguments an estimator with no history answers 0 and not the first angle of a range.
  EXPECT_EQ(doa.GetDoaEstResult(), 0);
}

}  // namespace
}  // namespace qel::front
