/*
 * Estimates the direction of a source from phase differences between microphone pairs, one frame
 * at a time. Initialization sorts the pairs into groups of equal direction and builds their phase
 * tables, so it must come first. UpdateDoaEst gates the mask with the voice activity flags, finds
 * one delay per group, fits a direction to the delays, appends it to the histories and passes it
 * to Track, which follows three fading candidates. GetDoaEstResult does not use those candidates:
 * it builds a histogram from the histories and picks the peak within a sector.
 */
#include "front/beam/planar_doa.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/simd.h"

namespace qel::front {
namespace {

constexpr float kSoundSpeed = 340.0f;
constexpr double kDegrees = 180.0 / std::numbers::pi;
constexpr int kTaps = 11;

// Hann window of 11 taps: normalised to sum 1 (mask smoothing) or with peak 1 (histogram smoothing).
float Hann(int j, bool normalised) {
  const double v = 1.0 - std::cos(2.0 * std::numbers::pi * (j + 1) / 12.0);
  return static_cast<float>(normalised ? v / 12.0 : v / 2.0);
}

// Leaves both -180 and 180 as they are. The input must be finite, since an infinite angle would
// never leave the loop; DoaEstimation replaces such azimuths before Track uses them.
float Wrap180(float a) {
  while (a > 180.0f) a -= 360.0f;
  while (a < -180.0f) a += 360.0f;
  return a;
}

float CircularDistance(float a, float b) {
  const float d = std::fabs(Wrap180(a - b));
  return std::min(d, 360.0f - d);
}

// Rounds to the nearest integer, halves toward zero.
int RoundHalfTowardZero(float x) {
  // std::round sends halves away from zero, so exact halves take the truncated value: 2.5 gives 2
  // and -2.5 gives -2, while 2.6 gives 3.
  const float r = std::round(x);
  return static_cast<int>(std::fabs(x - std::trunc(x)) == 0.5f ? std::trunc(x) : r);
}

}  // namespace

void PlanarArrayDoaEst::Initialization(int mics, int frame_length, const float* coords) {
  mics_ = mics;
  bins_ = frame_length / 2 + 1;
  SetUpGroups(coords);
  mask_.assign(bins_, 0.0f);
  padded_.assign(bins_ + 30, 0.0f);
  azimuth_history_.assign(kHistory, 0);
  elevation_history_.assign(kHistory, 0);
  confidence_history_.assign(kHistory, 0.0f);
  source_azimuth_ = {0, 0, 0};
  source_strength_ = {0, 0, 0};
  selected_ = 1;
  active_ = false;
  reported_ = 0.0f;
  vad_.Initialization(frame_length);
}

void PlanarArrayDoaEst::Uninitialization() {
  groups_.clear();
  class_ratio_.clear();
  cos_table_.clear();
  nsin_table_.clear();
  cross_re_.clear();
  cross_im_.clear();
  vad_.Uninitialization();
}

void PlanarArrayDoaEst::SetUpGroups(const float* coords) {
  struct Pair {
    int i, j;
    float dir[2], length;
  };
  std::vector<Pair> pairs;
  for (int i = 0; i < mics_; ++i) {
    for (int j = i + 1; j < mics_; ++j) {
      const float dx = coords[3 * j] - coords[3 * i], dy = coords[3 * j + 1] - coords[3 * i + 1];
      const float dz = coords[3 * j + 2] - coords[3 * i + 2];
      const float len = std::sqrt(dx * dx + dy * dy + dz * dz);
      // Pairs are grouped by horizontal direction. A pair that differs only in height gets
      // direction (0, 0) instead of a division by zero.
      const float planar = std::max(std::sqrt(dx * dx + dy * dy), 1e-12f);
      pairs.push_back({i, j, {dx / planar, dy / planar}, len});
    }
  }
  // Groups of parallel pairs; members point along their leader.
  struct Draft {
    float dir[2];
    std::vector<Pair> members;
  };
  std::vector<Draft> drafts;
  std::vector<bool> taken(pairs.size(), false);
  for (std::size_t a = 0; a < pairs.size(); ++a) {
    if (taken[a]) continue;
    Draft d{{pairs[a].dir[0], pairs[a].dir[1]}, {pairs[a]}};
    taken[a] = true;
    for (std::size_t b = a + 1; b < pairs.size(); ++b) {
      if (taken[b]) continue;
      const float dot = d.dir[0] * pairs[b].dir[0] + d.dir[1] * pairs[b].dir[1];
      // Within about 2.6 degrees of parallel. An opposite pair has its microphones swapped so that
      // its delay has the leader's sign.
      if (dot > 0.999f || dot < -0.999f) {
        Pair p = pairs[b];
        if (dot < 0) std::swap(p.i, p.j);
        taken[b] = true;
        // A pair beyond the limit is dropped but stays marked as taken, else it would found a
        // second group in the same direction.
        if (d.members.size() < static_cast<std::size_t>(kMaxMembers)) d.members.push_back(p);
      }
    }
    drafts.push_back(std::move(d));
  }
  // Length classes: distinct ratios of member length to group base length.
  std::vector<float> ratios, sums;
  auto base_of = [](const Draft& d) {
    float b = d.members[0].length;
    for (const auto& m : d.members) b = std::min(b, m.length);
    return b;
  };
  auto class_of = [&](float ratio) {
    for (std::size_t c = 0; c < ratios.size(); ++c)
      if (std::fabs(ratios[c] - ratio) < 0.01f) return static_cast<int>(c);
    return -1;
  };
  for (const auto& d : drafts) {
    for (const auto& m : d.members) {
      // With two 35 mm sides and a parallel 70 mm diagonal the ratios are 1, 1 and 2; the sides
      // share a class and thereby one set of phase tables.
      const float ratio = m.length / base_of(d);
      int c = class_of(ratio);
      if (c < 0) {
        ratios.push_back(ratio);
        sums.push_back(0.0f);
        c = static_cast<int>(ratios.size()) - 1;
      }
      sums[c] += m.length;
    }
  }
  if (ratios.size() > static_cast<std::size_t>(kMaxClasses)) {
    std::vector<int> order(ratios.size());
    for (std::size_t c = 0; c < order.size(); ++c) order[c] = static_cast<int>(c);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sums[a] > sums[b]; });
    std::vector<float> kept(kMaxClasses);
    for (int c = 0; c < kMaxClasses; ++c) kept[c] = ratios[order[c]];
    ratios.swap(kept);
  }
  class_ratio_ = ratios;
  // Group choice: all of them when at most four, else four picked greedily for length and spread.
  std::vector<int> chosen;
  if (drafts.size() <= static_cast<std::size_t>(kMaxGroups)) {
    for (std::size_t g = 0; g < drafts.size(); ++g) chosen.push_back(static_cast<int>(g));
  } else {
    std::vector<float> score;
    for (const auto& d : drafts) {
      float s = 0;
      for (const auto& m : d.members) s += m.length;
      score.push_back(s);
    }
    for (int pick = 0; pick < kMaxGroups; ++pick) {
      int best = 0;
      for (std::size_t g = 1; g < score.size(); ++g)
        if (score[g] > 1.01f * score[best]) best = static_cast<int>(g);
      chosen.push_back(best);
      for (std::size_t g = 0; g < score.size(); ++g) {
        // Lowers a group's score by |cos|^3 of its angle to the pick: one at 60 degrees keeps
        // 0.875 of its score, a perpendicular one all of it.
        const float c = drafts[g].dir[0] * drafts[best].dir[0] + drafts[g].dir[1] * drafts[best].dir[1];
        score[g] *= 1.0f - c * c * std::fabs(c);
      }
      score[best] = 0.0f;
    }
  }
  groups_.clear();
  float a = 0.0f;
  for (int index : chosen) {
    const Draft& d = drafts[index];
    Group g;
    g.direction[0] = d.dir[0];
    g.direction[1] = d.dir[1];
    g.base = base_of(d);
    for (const auto& m : d.members) {
      // class_of searches the list cut down above, so its numbers match class_ratio_; members of a
      // dropped class get -1 and are left out.
      const int c = class_of(m.length / g.base);
      if (c < 0) continue;
      g.members.push_back({m.i, m.j, c});
      g.longest = std::max(g.longest, m.length);
      g.total_length += m.length;
    }
    g.tau_max = g.base / kSoundSpeed;
    a = std::max(a, g.tau_max);
    groups_.push_back(g);
  }
  // One delay grid serves all groups: index 0 is -a, 30 is zero delay and 60 is a, the largest
  // base delay of the chosen groups.
  for (int i = 0; i < kLags; ++i) grid_[i] = static_cast<float>(i) * (a / 30.0f) - a;
  // Lags that the group's base pair cannot physically reach are skipped; a group with half the
  // largest delay starts at 15.
  for (auto& g : groups_) g.lag_start = a > 0 ? static_cast<int>((a - g.tau_max) / a * 30.0f) : 0;
  const double omega = 2.0 * std::numbers::pi * 16000.0 / ((bins_ - 1) * 2);
  cos_table_.assign(class_ratio_.size(), std::vector<float>(30 * bins_, 0.0f));
  nsin_table_.assign(class_ratio_.size(), std::vector<float>(30 * bins_, 0.0f));
  cross_re_.assign(class_ratio_.size(), std::vector<float>(bins_, 0.0f));
  cross_im_.assign(class_ratio_.size(), std::vector<float>(bins_, 0.0f));
  for (std::size_t c = 0; c < class_ratio_.size(); ++c) {
    for (int t = 0; t < 30; ++t) {
      for (int n = kFirstBin; n < bins_; ++n) {
        // grid_ holds delays of the base pair, and the class ratio stretches them to the member's
        // length. Thirty lags suffice, as the positive ones are mirror images.
        const double phase = n * omega * class_ratio_[c] * grid_[t];
        cos_table_[c][t * bins_ + n] = static_cast<float>(std::cos(phase));
        nsin_table_[c][t * bins_ + n] = static_cast<float>(-std::sin(phase));
      }
    }
  }
}

void PlanarArrayDoaEst::UpdateDoaEst(const float* re, const float* im, const float* mask) {
  static const auto kSmooth = [] {
    std::array<float, kTaps> w{};
    for (int j = 0; j < kTaps; ++j) w[j] = Hann(j, true);
    return w;
  }();
  vad_.UpdataVad(re, im);
  const float* flags = vad_.flags();
  std::copy(mask, mask + bins_, padded_.begin() + 10);
  mask_[0] = mask[0] * flags[0];
  for (int k = 1; k < bins_; ++k) {
    float s = 0.0f;
    // Smooths and binarises the mask. A lone bin at 1 reaches 1/6 at most and is removed; two
    // neighbours at 1 reach 0.32 and pass.
    for (int j = 0; j < kTaps; ++j) s += kSmooth[j] * padded_[10 + k + j - 5];
    mask_[k] = (s > 0.3f ? 1.0f : 0.0f) * flags[k];
  }
  // Groups share the cross_re_ and cross_im_ scratch rows, so they must run one after the other.
  for (auto& g : groups_) TdoaEstimation(g, re, im);
  DoaEstimation();
}

void PlanarArrayDoaEst::TdoaEstimation(Group& g, const float* re, const float* im) {
  using namespace qel::simd;
  const int B = bins_;
  g.gcc.fill(0.0f);
  std::array<bool, kMaxClasses> used{};
  for (const Member& m : g.members) {
    const float *ar = re + m.first * B, *ai = im + m.first * B, *br = re + m.second * B,
                *bi = im + m.second * B;
    float* gr = cross_re_[m.length_class].data();
    float* gi = cross_im_[m.length_class].data();
    used[m.length_class] = true;
    // G = mask X_a conj(X_b) / |X_a conj(X_b)|, the magnitude floored at 1e-8.
    ForLanes(
        B,
        [&]<class V>(int n) {
          const V xr = LoadAs<V>(ar + n), xi = LoadAs<V>(ai + n), yr = LoadAs<V>(br + n),
                  yi = LoadAs<V>(bi + n);
          const V cr = Add(Mul(xr, yr), Mul(xi, yi));
          const V ci = Sub(Mul(xi, yr), Mul(xr, yi));
          const V magnitude = Sqrt(Max(Add(Mul(cr, cr), Mul(ci, ci)), SplatAs<V>(1e-16f)));
          const V scale = Div(LoadAs<V>(&mask_[n]), magnitude);
          Store(gr + n, Mul(cr, scale));
          Store(gi + n, Mul(ci, scale));
        },
        [&](int n) {
          const float cr = ar[n] * br[n] + ai[n] * bi[n];
          const float ci = ai[n] * br[n] - ar[n] * bi[n];
          const float scale = mask_[n] / std::sqrt(std::max(cr * cr + ci * ci, 1e-16f));
          gr[n] = cr * scale;
          gi[n] = ci * scale;
        });
  }
  const int c0 = g.lag_start;
  for (int k = 0; k < static_cast<int>(class_ratio_.size()); ++k) {
    if (!used[k]) continue;
    const float* gr = cross_re_[k].data();
    const float* gi = cross_im_[k].data();
    // kLags lags t, t + 1, .. a pass over the bins: their sums are independent, so several run at once;
    // each keeps its own order of additions.
    auto lags = [&]<int kLags>(int t) {
      // kLags here is the lambda's template parameter, not the size of the delay grid.
      F32 real[kLags], imag[kLags];
      for (int j = 0; j < kLags; ++j) real[j] = imag[j] = Zero();
      int n = kFirstBin;
      for (; n + kFloatLanes <= B; n += kFloatLanes) {
        const F32 r = Load(gr + n), i = Load(gi + n);
        for (int j = 0; j < kLags; ++j) {
          real[j] = Fma(real[j], r, Load(&cos_table_[k][(t + j) * B + n]));
          imag[j] = Fma(imag[j], i, Load(&nsin_table_[k][(t + j) * B + n]));
        }
      }
      for (int j = 0; j < kLags; ++j) {
        const float* ct = &cos_table_[k][(t + j) * B];
        const float* st = &nsin_table_[k][(t + j) * B];
        // One pass yields two lags: the table holds -sin, so subtracting `is` gives lag t + j and
        // adding it gives the mirrored lag.
        float rs = SumLanes(real[j]), is = SumLanes(imag[j]);
        for (int m = n; m < B; ++m) rs += gr[m] * ct[m], is += gi[m] * st[m];
        // Re(G e^{-j phi}) = Gr cos(phi) + Gi sin(phi); lag 60 - t has the opposite delay.
        g.gcc[t + j] += rs - is;
        g.gcc[60 - t - j] += rs + is;
      }
    };
    int t = c0;
    for (; t + 4 <= 30; t += 4) lags.template operator()<4>(t);
    for (; t < 30; ++t) lags.template operator()<1>(t);
    float centre = 0.0f;
    // At zero delay cos is 1 and sin is 0, so the real parts suffice. This lag is its own mirror
    // image and would be counted twice in the loops above.
    for (int n = kFirstBin; n < B; ++n) centre += gr[n];
    g.gcc[30] += centre;
  }
  // Peak and its main lobe between the nearest local minima; the ratio to the largest side value.
  int p = 0;
  for (int i = 1; i < kLags; ++i)
    if (g.gcc[i] > g.gcc[p]) p = i;
  int left = p, right = p;
  while (left > 0 && g.gcc[left - 1] <= g.gcc[left]) --left;
  while (right < kLags - 1 && g.gcc[right + 1] <= g.gcc[right]) ++right;
  float side = 1e-8f;
  for (int i = 0; i < kLags; ++i)
    if (i < left || i > right) side = std::max(side, g.gcc[i]);
  const float ratio = g.gcc[p] / side;
  g.delay = grid_[p];
  g.normalised = g.tau_max > 0 ? g.delay / g.tau_max : 0.0f;
  // o grows from 0.5 to 1.5 as the peak stands clear of the side values, and the cosine favours
  // sources broadside to the pair. Ratio 1.5 with normalised 0.5 gives 1 * 0.5 = 0.5. The floor
  // keeps the weight sum in DoaEstimation above zero.
  const float o = ratio < 1.0f ? 0.5f : ratio < 2.0f ? ratio - 0.5f : 1.5f;
  g.weight = std::max(o * (0.5f + 0.5f * std::cos(std::numbers::pi_v<float> * g.normalised)), 0.001f);
}

void PlanarArrayDoaEst::DoaEstimation() {
  float azimuth = 0.0f, elevation = 90.0f, confidence = 1.0f;
  if (!groups_.empty()) {
    float total = 0.0f;
    for (const auto& g : groups_) total += g.weight;
    // Weighted least squares for the horizontal direction s, with normalised = -(u . s) expected
    // in each group; a00, a01 and a11 form the symmetric normal matrix, b0 and b1 the other side.
    float a00 = 0, a01 = 0, a11 = 0, b0 = 0, b1 = 0;
    for (const auto& g : groups_) {
      const float w = g.weight / total, ux = g.direction[0], uy = g.direction[1];
      a00 += w * ux * ux, a01 += w * ux * uy, a11 += w * uy * uy;
      b0 += w * g.normalised * ux, b1 += w * g.normalised * uy;
    }
    const float det = a00 * a11 - a01 * a01;
    const float inv = det > 1e-8f ? 1.0f / det : 1e8f;
    float sx = -(a11 * b0 - a01 * b1) * inv;
    float sy = -(a00 * b1 - a01 * b0) * inv;
    float err = 0.0f;
    for (const auto& g : groups_) {
      const float r = g.normalised + g.direction[0] * sx + g.direction[1] * sy;
      err += g.weight / total * r * r;
    }
    // An rms residual of 0.1 gives err 0.01 and a confidence of 0.37.
    confidence = std::exp(-100.0f * err);
    const float len2 = sx * sx + sy * sy;
    // The length of s is the cosine of the elevation: 0.5 gives 60 degrees. Measurement errors can
    // push it past 1, which no real direction has; it is then scaled back to 1 and placed on the
    // horizon.
    if (len2 <= 1.0f) {
      elevation = static_cast<float>(std::asin(std::sqrt(1.0f - len2)) * kDegrees);
    } else {
      const float len = std::sqrt(len2);
      sx /= len, sy /= len;
      elevation = 0.0f;
    }
    azimuth =
        static_cast<float>((std::fabs(sx) < 0.001f ? std::atan(sy / 0.001f) : std::atan2(sy, sx)) * kDegrees);
    // Confidence 0 keeps the substitute azimuth from counting in the histogram or in Track.
    if (!std::isfinite(azimuth)) azimuth = 0.0f, confidence = 0.0f;
    if (!std::isfinite(elevation)) elevation = 0.0f;
  }
  int az = RoundHalfTowardZero(azimuth);
  if (az == -180) az = 180;
  // The oldest entry rotates to the back and is overwritten, so the newest is last. The three
  // histories must move together, as GetDoaEstResult reads them by one index.
  std::rotate(azimuth_history_.begin(), azimuth_history_.begin() + 1, azimuth_history_.end());
  std::rotate(elevation_history_.begin(), elevation_history_.begin() + 1, elevation_history_.end());
  std::rotate(confidence_history_.begin(), confidence_history_.begin() + 1, confidence_history_.end());
  azimuth_history_.back() = az;
  elevation_history_.back() = RoundHalfTowardZero(elevation);
  confidence_history_.back() = confidence;
  Track(azimuth, confidence);
}

void PlanarArrayDoaEst::Track(float azimuth, float confidence) {
  // Candidates fade by 3 % a frame whether heard or not, so a steady v settles at v / 0.03; with v
  // = 1 it takes 7 frames to pass 6.
  for (auto& s : source_strength_) s *= 0.97f;
  const float fraction = vad_.speech_fraction();
  const float v = confidence * fraction;
  if (fraction >= 0.45f && v > 0.2f) {
    int near = 0;
    for (int i = 1; i < 3; ++i) {
      if (CircularDistance(source_azimuth_[i], azimuth) <
          CircularDistance(source_azimuth_[near], azimuth) - 0.001f)
        near = i;
    }
    if (CircularDistance(source_azimuth_[near], azimuth) >= 30.0f) {
      near = 0;
      for (int i = 1; i < 3; ++i)
        if (source_strength_[i] < source_strength_[near] - 0.001f) near = i;
      // Zero strength makes r zero below, so the replaced candidate takes the new azimuth
      // unblended.
      source_strength_[near] = 0.0f;
    }
    const float s = source_strength_[near];
    source_strength_[near] = s + v;
    const float r = s / std::max(s + 0.9f * v, 0.001f);
    float fresh = azimuth;
    const float old = source_azimuth_[near];
    // Brings fresh within 180 degrees of old before blending: old 170 and fresh -170 blend as 170
    // and 190, not through 0.
    if (fresh - old > 180.0f) fresh -= 360.0f;
    if (old - fresh > 180.0f) fresh += 360.0f;
    source_azimuth_[near] = Wrap180((1.0f - r) * fresh + r * old);
  }
  int j = 0;
  if (source_strength_[1] > source_strength_[0] - 0.001f) j = 1;
  if (source_strength_[2] > source_strength_[j] - 0.001f) j = 2;
  const float sj = source_strength_[j];
  if (!active_) {
    // Hysteresis: tracking starts above 6 and ends below 2. reported_ keeps its last angle when
    // tracking ends.
    if (sj > 6.0f) {
      active_ = true;
      selected_ = j;
      reported_ = source_azimuth_[j];
    }
    return;
  }
  if (sj < 2.0f) {
    active_ = false;
    return;
  }
  const float ss = source_strength_[selected_];
  // A rival must reach 6 and, while the selected source is above 2, lead it by at least 2: against
  // 7, a strength of 8.5 does not switch and 9 does.
  if (j != selected_ && sj >= 6.0f && !(ss > 2.0f && sj < ss + 2.0f)) selected_ = j;
  reported_ = source_azimuth_[selected_];
}

int PlanarArrayDoaEst::GetDoaEstResult(int window, int offset, int sector) {
  static const auto kPeak = [] {
    std::array<float, kTaps> w{};
    for (int j = 0; j < kTaps; ++j) w[j] = Hann(j, false);
    return w;
  }();
  window = std::clamp(window, 0, kHistory);
  offset = std::clamp(offset, 0, kHistory);
  const int first = std::max(kHistory - (window + offset) - 1, 0);
  const int last = std::max(kHistory - offset - 1, 0);
  // Azimuth cells -179 .. 180 at index a + 179 + 5, with five circular cells at each end.
  std::array<float, 370> hist{};
  std::array<float, 91> elev{};
  for (int i = first; i < last; ++i) {
    const int a = std::clamp(azimuth_history_[i], -179, 180);
    hist[a + 179 + 5] += confidence_history_[i];
    elev[std::clamp(elevation_history_[i], 0, 90)] += confidence_history_[i];
  }
  // Copies 176 to 180 in front of -179, and -179 to -175 behind 180, so that a peak at the seam is
  // smoothed whole.
  for (int i = 0; i < 5; ++i) {
    hist[i] = hist[360 + i];
    hist[365 + i] = hist[5 + i];
  }
  auto wrap = [](int a) { return ((a + 179) % 360 + 360) % 360 - 179; };  // into -179 .. 180
  sector = ((sector % 6) + 6) % 6;
  const int lo = wrap(60 * sector - 30), hi = wrap(60 * sector + 30);
  // Sector 3 runs from 150 to -150 across the seam, where lo > hi. Both edges are included, so
  // neighbouring sectors share them.
  auto in_sector = [&](int a) { return lo < hi ? (a >= lo && a <= hi) : (a <= hi || a >= lo); };
  // Starting below zero lets an empty histogram still return an angle of the sector, the first one
  // scanned.
  float best = -0.01f;
  int best_angle = 0;
  for (int a = -179; a <= 180; ++a) {
    if (!in_sector(a)) continue;
    float s = 0.0f;
    for (int j = 0; j < kTaps; ++j) s += kPeak[j] * hist[a + 179 + 5 + j - 5];
    if (s > best) best = s, best_angle = a;
  }
  float best_e = -1.0f;
  int best_elevation = 0;
  for (int e = 0; e <= 90; ++e) {
    float s = 0.0f;
    for (int j = 0; j < kTaps; ++j) {
      const int x = e + j - 5;
      // Elevation does not wrap, so taps outside 0 to 90 are dropped. This peak is taken over all
      // azimuths, not just the sector's.
      if (x >= 0 && x <= 90) s += kPeak[j] * elev[x];
    }
    if (s > best_e) best_e = s, best_elevation = e;
  }
  smoothed_azimuth_ = best_angle;
  smoothed_elevation_ = best_elevation;
  return best_angle;
}

}  // namespace qel::front
