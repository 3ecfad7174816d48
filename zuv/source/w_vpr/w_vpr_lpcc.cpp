/*
 * Stores incoming frames in a ring and prepares them for the speaker networks. push writes one
 * frame; build_plp then either normalises the kept frames in place or fills a second ring with PLP
 * frames, made of PlpStatic's 13 values, their slopes and the slopes of those. A frame's slot is
 * its number modulo 512, so a number stays readable until 512 newer frames have arrived. In-place
 * normalisation changes what later reads and a second build_plp see, so frames pushed afterwards
 * sit beside already normalised ones.
 */
#include "zuv/source/w_vpr/w_vpr_lpcc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "zuv/include/log/zuv_log.h"
#include "zuv/source/w_vpr/vpr_codes.h"

namespace ZUV {
namespace {

// Equal-loudness weights of the 24 bands.
constexpr float kEqualLoudness[24] = {0.0002f, 0.0027f, 0.0119f, 0.0297f, 0.0542f, 0.0824f, 0.1124f, 0.1440f,
                                      0.1778f, 0.2147f, 0.2555f, 0.3004f, 0.3494f, 0.4018f, 0.4566f, 0.5126f,
                                      0.5682f, 0.6221f, 0.6729f, 0.7198f, 0.7621f, 0.7997f, 0.8324f, 0.8606f};
constexpr float kCompression = 0.33f;
constexpr float kBandFloor = 1.0f;
constexpr int kSpectrum = 26;                    // the 24 bands with an end point copied on each side
constexpr int kStatic = 13;                      // c1..c12 and the log error
constexpr double kFixedScale = 6.103515625e-05;  // 2^-14

// The 26 points are half of a symmetric 50-point spectrum. Points 0 and 25 occur once in the full
// circle and the others twice, hence the factor 2 on the inner columns. The lifter weights peak at
// index 11, where the sine is 1 and the weight 1 + 11 = 12.
struct PlpTables {
  float idft[kStatic][kSpectrum];
  float lifter[13];  // 1..12
  PlpTables() {
    const float step = 0.12566371f;  // 2 pi / 50
    for (int i = 0; i < kStatic; ++i) {
      idft[i][0] = 1.0f;
      for (int k = 1; k < kSpectrum - 1; ++k) idft[i][k] = 2.0f * std::cos(step * float(i) * float(k));
      idft[i][kSpectrum - 1] = std::cos(step * float(i) * 25.0f);
    }
    const float lstep = 0.14279968f;  // pi / 22
    lifter[0] = 1.0f;
    for (int i = 1; i <= 12; ++i) lifter[i] = 1.0f + 11.0f * std::sin(lstep * float(i));
  }
};

const PlpTables& Tables() {
  static const PlpTables t;
  return t;
}

// Types 3, 5 and 6 are the integer ones. Anything outside 0..6 counts as float and takes the PLP
// path in build_plp.
bool FloatType(int type) { return type == 0 || type == 1 || type == 2 || type == 4 || type < 0 || type > 6; }

}  // namespace

bool PlpStatic(float* bands, float* out) {
  const PlpTables& t = Tables();
  // Auditory spectrum.
  float as[kSpectrum];
  for (int j = 0; j < 24; ++j) {
    if (bands[j] < kBandFloor) bands[j] = kBandFloor;
    as[j + 1] = std::pow(kEqualLoudness[j] * bands[j], kCompression);
  }
  as[0] = as[1];
  as[kSpectrum - 1] = as[kSpectrum - 2];
  // Autocorrelation through the inverse transform of the power spectrum.
  float r[kStatic];
  for (int i = 0; i < kStatic; ++i) {
    double sum = 0;
    for (int k = 0; k < kSpectrum; ++k) sum += double(as[k] * t.idft[i][k]);
    r[i] = float(sum / 50.0);
  }
  // Levinson-Durbin recursion.
  float a[13] = {}, prev[13] = {};
  float e = r[0];
  // The comparison is also false for NaN, so a frame with a NaN band ends as zeros instead of
  // spreading NaN.
  bool ok = e > 0;
  // Each pass raises the predictor order by one and shrinks the error e. With r[0] = 4 and r[1] =
  // 2 the first pass gives k = 0.5, e = 4 * 0.75 = 3 and a[1] = -0.5.
  for (int i = 1; i <= 12 && ok; ++i) {
    float acc = r[i];
    for (int j = 1; j < i; ++j) acc += a[j] * r[i - j];
    const float k = acc / e;
    e *= 1.0f - k * k;
    // The update below pairs a[j] with a[i - j], so it must read the previous order's values;
    // working on a alone would mix old and new ones.
    std::copy(a, a + 13, prev);
    a[i] = -k;
    for (int j = 1; j < i; ++j) a[j] = prev[j] - k * prev[i - j];
    ok = e > 0;
  }
  if (!ok) {
    std::fill(out, out + kStatic, 0.0f);
    return false;
  }
  // Cepstrum of the predictor.
  float c[13] = {};
  // c[n] needs the earlier cepstra, so n must rise. With a[1] = -0.5 and the rest 0, c[1] = 0.5
  // and c[2] = -(0 - 0.25 / 2) = 0.125.
  for (int n = 1; n <= 12; ++n) {
    float sum = 0;
    for (int i = 1; i < n; ++i) sum += float(n - i) * a[i] * c[n - i];
    c[n] = -(a[n] + sum / float(n));
  }
  for (int n = 1; n <= 12; ++n) out[n - 1] = c[n] * t.lifter[n];
  out[12] = -std::log(1.0f / e);
  return true;
}

VprLPCC::VprLPCC(int dim, int type)
    : dim_(dim),
      type_(type),
      float_(FloatType(type)),
      ring_(float_ ? 0 : static_cast<std::size_t>(kKeptFrames) * dim),
      fring_(float_ ? static_cast<std::size_t>(kKeptFrames) * dim : 0) {}

void VprLPCC::push(const std::int32_t* frame) {
  if (!float_) {
    std::copy(frame, frame + dim_, fb_int_slot(end_));
  } else if (type_ == 1 || type_ == 2 || type_ == 4) {
    float* out = fb_float_slot(end_);
    // The product is formed in double and rounded once, since a 32-bit integer can exceed float's
    // 24-bit precision. An input of 16384 becomes 1.0.
    for (int i = 0; i < dim_; ++i) out[i] = float(double(frame[i]) * kFixedScale);
  } else {
    // The 32-bit words already hold float bit patterns here, so they are copied as bits, not
    // converted.
    std::memcpy(fb_float_slot(end_), frame, sizeof(float) * std::size_t(dim_));
  }
  ++end_;
}

const std::int32_t* VprLPCC::get_fb_frame(int n) const {
  if (end_ == 0 || float_) return nullptr;
  // With end_ = 600 the kept frames are 88..599: a request for 10 reads 88, and 700 reads 599 from
  // slot 87. The empty check above keeps the clamp's lower bound from passing its upper one.
  n = std::clamp(n, get_fb_begin(), end_ - 1);
  return ring_.data() + static_cast<std::ptrdiff_t>(n % kKeptFrames) * dim_;
}

const float* VprLPCC::get_fb_float(int n) const {
  if (end_ == 0 || !float_) return nullptr;
  n = std::clamp(n, get_fb_begin(), end_ - 1);
  return fring_.data() + static_cast<std::ptrdiff_t>(n % kKeptFrames) * dim_;
}

void VprLPCC::push_plp(const float* frame) {
  std::copy(frame, frame + kPlpSize, plp_slot(plp_end_));
  ++plp_end_;
}

const float* VprLPCC::get_plp_at(int n) const {
  if (plp_end_ == 0) return nullptr;
  n = std::clamp(n, get_plp_begin(), plp_end_ - 1);
  return plp_.data() + static_cast<std::ptrdiff_t>(n % kKeptFrames) * kPlpSize;
}

int VprLPCC::remove_plp_mean(int columns) {
  const int begin = get_plp_begin();
  if (plp_end_ - begin <= 0) return WVPR_ERROR_INVALID_PARA;
  const float count = float(plp_end_ - begin);
  columns = std::min(columns, kPlpSize);
  for (int q = 0; q < columns; ++q) {
    float sum = 0;
    for (int n = begin; n < plp_end_; ++n) sum += plp_slot(n)[q];
    const float mean = sum / count;
    for (int n = begin; n < plp_end_; ++n) plp_slot(n)[q] -= mean;
  }
  return WVPR_SUCCESS;
}

int VprLPCC::refuse_empty(const char* what) const {
  ZLOG(ERROR) << "para "
              << "vFeaInput.size()>0"
              << " is NULL. "
              << "WVPR_ERROR_INVALID_PARA"
              << "=" << WVPR_ERROR_INVALID_PARA;
  ZLOG(ERROR) << "build_plp"
              << " | " << what << " ERROR: ret = " << WVPR_ERROR_INVALID_PARA;
  return WVPR_ERROR_INVALID_PARA;
}

int VprLPCC::remove_int_mean(int columns) {
  const int begin = get_fb_begin();
  const int count = end_ - begin;
  // A float store has an empty ring_, so it must be refused before fb_int_slot is used.
  if (count <= 0 || float_) return refuse_empty("normalize Fb fail.");
  columns = std::min(columns, dim_);
  for (int b = 0; b < columns; ++b) {
    std::int64_t sum = 0;  // 512 frames of any 32-bit value cannot overflow it
    for (int n = begin; n < end_; ++n) sum += fb_int_slot(n)[b];
    const auto mean = static_cast<std::int32_t>(sum / count);
    for (int n = begin; n < end_; ++n) {
      std::int32_t& v = fb_int_slot(n)[b];
      // The difference of two int32 values may not fit in int32; unsigned arithmetic wraps there
      // instead of being undefined.
      v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(mean));
    }
  }
  return WVPR_SUCCESS;
}

void VprLPCC::remove_float_mean(int columns) {
  const int begin = get_fb_begin();
  const float count = float(end_ - begin);
  for (int b = 0; b < columns; ++b) {
    float sum = 0;
    for (int n = begin; n < end_; ++n) sum += fb_float_slot(n)[b];
    const float mean = sum / count;
    for (int n = begin; n < end_; ++n) fb_float_slot(n)[b] -= mean;
  }
}

// Mean and variance normalisation. A column whose kept frames are all equal has no spread to scale by:
// it becomes 0.
void VprLPCC::normalise_float(int columns) {
  const int begin = get_fb_begin();
  const float count = float(end_ - begin);
  for (int b = 0; b < columns; ++b) {
    float sum = 0;
    for (int n = begin; n < end_; ++n) sum += fb_float_slot(n)[b];
    const float m = sum / count;
    float var = 0;
    for (int n = begin; n < end_; ++n) {
      const double d = double(fb_float_slot(n)[b] - m) * kFixedScale;
      var = float(double(var) + d * d);
    }
    var /= count;
    const float s = var > 0 ? 1.0f / std::sqrt(var) : 0.0f;
    for (int n = begin; n < end_; ++n) {
      float& x = fb_float_slot(n)[b];
      const float y = (x - m) * s;
      x = y < 0 ? y - 1.0f : y;
    }
  }
}

void VprLPCC::normalise_int(int columns) {
  const int begin = get_fb_begin();
  const int count = end_ - begin;
  for (int b = 0; b < columns; ++b) {
    std::int64_t sum = 0;
    for (int n = begin; n < end_; ++n) sum += fb_int_slot(n)[b];
    const auto t = static_cast<std::int32_t>(sum / count);
    float var = 0;
    for (int n = begin; n < end_; ++n) {
      const double d = double(std::int64_t(fb_int_slot(n)[b]) - t) * kFixedScale;
      var = float(double(var) + d * d);
    }
    var /= float(count);
    // Only the variance carries the 2^-14 scale, so the result is in fixed point, about 16384 per
    // standard deviation. Two frames of 0 and 200 have mean 100 and come out near -16385 and
    // 16384, the extra -1 coming from the negative branch below.
    const float s = var > 0 ? 1.0f / std::sqrt(var) : 0.0f;
    for (int n = begin; n < end_; ++n) {
      std::int32_t& x = fb_int_slot(n)[b];
      const float y = float(std::int64_t(x) - t) * s;
      // Integer part toward zero of y, or of y - 1 when y is negative; within the int32 range.
      const float v = std::clamp(y < 0 ? y - 1.0f : y, -2147483520.0f, 2147483520.0f);
      // The clamp limit is the largest float below 2^31; casting 2^31 itself to int32 would be
      // undefined.
      x = static_cast<std::int32_t>(v);
    }
  }
}

int VprLPCC::build_plp(int begin, int end) {
  const int type = type_;
  if (type >= 1 && type <= 6) {
    const bool mvn = type == 4 || type == 5;
    const int columns = std::min(dim_, mvn ? 64 : 40);
    // Must precede the normalisations, which divide by the number of kept frames. Types 1 to 6
    // ignore begin and end.
    if (end_ - get_fb_begin() <= 0) return refuse_empty(mvn ? "normalize Fb64 fail." : "normalize Fb fail.");
    if (type == 1 || type == 2) remove_float_mean(columns);
    if (type == 3 || type == 6) return remove_int_mean(columns);
    if (type == 4) normalise_float(columns);
    if (type == 5) normalise_int(columns);
    return WVPR_SUCCESS;
  }
  // Restarts PLP numbering at 0 for this segment. It comes before the early return, so an unusable
  // store leaves no PLP frames from the previous segment, though the result is still success.
  reset();
  if (end_ == 0 || dim_ < kPlpBands || !float_) return WVPR_SUCCESS;
  for (int n = begin; n < end; ++n) build_static_plp(n);
  build_dynamic_plp();
  return WVPR_SUCCESS;
}

void VprLPCC::build_static_plp(int n) {
  n = std::clamp(n, get_fb_begin(), end_ - 1);
  float* out = plp_slot(plp_end_);
  std::fill(out, out + kPlpSize, 0.0f);
  // The band floor is written into the stored frame itself. A failed frame is still counted, as
  // zeros, so PLP frames stay in step with the segment's frames.
  if (!PlpStatic(fb_float_slot(n), out))
    ZLOG(ERROR) << "aspec_to_LPCep"
                << " | Durbin get predictor coefficients fail.";
  ++plp_end_;
}

// Runs after all static frames exist, because each slope looks two frames ahead. A column rising
// by 1 a frame gives 0.1 * 2 + 0.2 * 4 = 1; at the first frame, where earlier neighbours are
// clamped to it, 0.1 * 1 + 0.2 * 2 = 0.5.
void VprLPCC::build_dynamic_plp() {
  const int b = get_plp_begin(), e = plp_end_;
  if (e <= b) return;
  auto at = [&](int t) { return plp_slot(std::clamp(t, b, e - 1)); };
  auto delta = [&](int from, int to) {
    for (int t = b; t < e; ++t)
      plp_slot(t)[to] =
          0.1f * (at(t + 1)[from] - at(t - 1)[from]) + 0.2f * (at(t + 2)[from] - at(t - 2)[from]);
  };
  for (int q = 0; q < kStatic; ++q) {
    delta(q, kStatic + q);
    // Reads the slope column, so the call above must have finished it for every frame.
    delta(kStatic + q, 2 * kStatic + q);
  }
}

}  // namespace ZUV
