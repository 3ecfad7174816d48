/*
 * Runs a fixed-point ShuffleNet that turns feature frames into a float embedding. start has Plan
 * walk the unit sequence on sizes alone, so the four work buffers fit the largest intermediate
 * before a pass begins. calculate_ivector then normalises the frames into a_ and follows the same
 * sequence on data: a unit reads its map from a_, leaves its result in b_, and the caller swaps
 * the two. Inside a unit, integer sums from a kernel go through AddBias or AddBias16 and then
 * Requant. net_, channels_ and pools_ carry state between units, so passes on one object must not
 * overlap.
 */
#include "zuv/source/w_vpr/vpr_shuffle_fix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/arith.h"
#include "zuv/include/log/zuv_log.h"
#include "zuv/include/res_loader/state_arc_net.h"
#include "zuv/source/w_vpr/keyword_subnets.h"
#include "zuv/source/w_vpr/shuffle_units.h"
#include "zuv/source/w_vpr/vpr_codes.h"
#include "zuv/source/w_vpr/vpr_int8_kernels.h"
#include "zuv/source/w_vpr/vpr_int8_kernels64.h"

namespace ZUV {
namespace {

using enum ShuffleUnit;
constexpr int kDeconvLayer = 49, kFc1 = 50, kFc2 = 51;

// Shifting as unsigned makes negative or overflowing sums wrap modulo 2^32 instead of relying on
// signed overflow; Add does the same for the bias.
std::int32_t Shl(std::int32_t v, int s) { return std::int32_t(std::uint32_t(v) << s); }
std::int32_t Add(std::int32_t a, std::int32_t b) { return std::int32_t(std::uint32_t(a) + std::uint32_t(b)); }

// With one cell of padding and stride 1, a 3 x 3 kernel keeps the map at h x w, which is why Walk
// leaves h and w alone after such layers.
bool Is3x3(const VprShuffleLayer<signed char, int>& l) {
  return l.kernel_frames == 3 && l.kernel_bands == 3 && l.pad_frames == 1 && l.pad_bands == 1 &&
         l.stride_frames == 1 && l.stride_bands == 1;
}
// Layer 0's weights are the sub-network's 16-bit ones.
bool Has(const VprShuffleLayer<signed char, int>& l, bool first) {
  return (first || l.weight != nullptr) && l.bias != nullptr && l.bn_scale != nullptr &&
         l.bn_shift != nullptr;
}
// An unpadded pooling of band pairs; UnitPure depends on this shape when it simply halves w.
bool Pool1x2(const VprShuffleLayer<signed char, int>& q) {
  return q.kernel_frames == 1 && q.kernel_bands == 2 && q.stride_frames == 1 && q.stride_bands == 2 &&
         q.pad_frames == 0 && q.pad_bands == 0;
}

// 8-bit max pooling of channel-major planes: windows clipped to the plane; only windows of 1 x 1 to 1 x 3
// and 2 x 1 or 2 x 2 cells are evaluated, any other gives 0.
void MaxPool8(const std::int8_t* in, std::int8_t* out, int channels, int h, int w, int kh, int kw, int ph,
              int pw, int sh, int sw, int* oh, int* ow) {
  *oh = (h + 2 * ph + sh - 1) / sh;
  *ow = (w + 2 * pw + sw - 1) / sw;
  // The output size ignores the kernel: 5 bands at stride 2 without padding give (5 + 1) / 2 = 3
  // windows, the last one clipped to a single cell.
  for (int c = 0; c < channels; ++c) {
    const std::int8_t* p = in + std::size_t(c) * std::size_t(h) * std::size_t(w);
    std::int8_t* o = out + std::size_t(c) * std::size_t(*oh) * std::size_t(*ow);
    for (int i = 0; i < *oh; ++i) {
      for (int j = 0; j < *ow; ++j) {
        // Padding cells are cut off here rather than read as zeros, so they cannot raise the
        // maximum of a window holding negative values.
        const int r0 = std::max(i * sh - ph, 0), r1 = std::min(i * sh - ph + kh, h);
        const int c0 = std::max(j * sw - pw, 0), c1 = std::min(j * sw - pw + kw, w);
        const int rows = r1 - r0, cols = c1 - c0;
        std::int8_t m = 0;
        if ((rows == 1 && cols >= 1 && cols <= 3) || (rows == 2 && cols >= 1 && cols <= 2)) {
          // Starting from a real cell instead of 0 keeps an all-negative window negative.
          m = p[r0 * w + c0];
          for (int y = r0; y < r1; ++y)
            for (int x = c0; x < c1; ++x) m = std::max(m, p[y * w + x]);
        }
        o[i * *ow + j] = m;
      }
    }
  }
}

// Channel 2i of dst is channel i of src and channel 2i + 1 is channel i + channels / 2 (8-bit planes).
void do_shuffle(const std::int8_t* src, std::int8_t* dst, int channels, int h, int w) {
  // Four channels 0 1 2 3 come out as 0 2 1 3. The copies use memcpy, so src and dst must not
  // overlap.
  const std::size_t plane = std::size_t(h) * std::size_t(w);
  const int half = channels / 2;
  for (int i = 0; i < half; ++i) {
    std::memcpy(dst + std::size_t(2 * i) * plane, src + std::size_t(i) * plane, plane);
    std::memcpy(dst + std::size_t(2 * i + 1) * plane, src + std::size_t(i + half) * plane, plane);
  }
}

}  // namespace

// The units walked in order over 256 frames, growing the largest intermediate each needs (in words).
struct Vpr_ShuffleV2_iVector_fix::Walk {
  const CnnVectorShuffleFixRes& net;
  // The map's current frames, bands and channels, the next layer to consume and the next pooling
  // record. h starts at the longest pass, so shorter ones need no more room.
  int h = kMaxFrames, w = kBands, c = 1, r = 0, pools = 0;
  // Starts at the size of the normalised input, which calculate_ivector writes to a_ before the
  // first unit. Elements are counted as whole words even where they are stored as 8 or 16 bits.
  std::size_t need = std::size_t(kMaxFrames) * kBands;

  void grow(std::size_t n) { need = std::max(need, n); }
  std::size_t padded() const { return std::size_t(h + 2) * std::size_t(w + 2); }
  std::size_t plane() const { return std::size_t(h) * std::size_t(w); }

  // Pooling record 0 belongs to this unit, so pools becomes 1 and the split units start from
  // record 1.
  bool Pure() {
    const auto& l = net.layers[0];
    if (!Is3x3(l) || l.in_channels != 1 || l.out_channels < 1 || !Pool1x2(net.layers[kLayers]) || w < 2)
      return false;
    grow(padded());
    grow(plane() * std::size_t(l.out_channels));
    c = l.out_channels;
    w /= 2;
    pools = 1;
    r = 1;
    return true;
  }
  // Two depthwise and pointwise pairs read the same c channels and their outputs are stacked,
  // hence room for 2 * c planes and a doubled c. The pointwise counts must equal the depthwise
  // ones because UnitDouble hands d1 to both pointwise kernels.
  bool Double() {
    const auto &d1 = net.layers[r], &p1 = net.layers[r + 1], &d2 = net.layers[r + 2], &p2 = net.layers[r + 3];
    if (!Is3x3(d1) || !Is3x3(d2) || d1.in_channels != c || d1.out_channels != c || d2.in_channels != c ||
        d2.out_channels != c || p1.out_channels != c || p2.out_channels != c || p1.in_channels != c ||
        p2.in_channels != c)
      return false;
    grow(padded() * std::size_t(c));
    grow(plane() * std::size_t(2 * c));
    c *= 2;
    r += 4;
    return true;
  }
  // Half the channels are convolved and the other half pass through, so c must be even and stays
  // the same. A nonzero flags[0] on the pointwise layer means a pooling record follows.
  bool Split() {
    const auto &d = net.layers[r], &p = net.layers[r + 1];
    const int half = c / 2;
    if (c % 2 != 0 || !Is3x3(d) || d.in_channels != half || d.out_channels != half || p.in_channels != half ||
        p.out_channels != half)
      return false;
    grow(padded() * std::size_t(half) + plane() * std::size_t(half));
    grow(plane() * std::size_t(c));
    if (p.flags[0] != 0 && !Pool()) return false;
    r += 2;
    return true;
  }
  // The pooling record after a split unit: whole windows and strides, the map shrunk by its strides.
  bool Pool() {
    if (pools >= net.npool) return false;
    const auto& q = net.layers[kLayers + pools];
    if (q.stride_frames < 1 || q.stride_bands < 1 || q.kernel_frames < 1 || q.kernel_bands < 1) return false;
    // Rounds up exactly as MaxPool8 does, and h changes under the same stride condition as in
    // UnitSplit; if the two drifted apart, later units would run on a size that was not planned
    // for.
    w = (w + 2 * q.pad_bands + q.stride_bands - 1) / q.stride_bands;
    if (q.stride_frames != 1) h = (h + 2 * q.pad_frames + q.stride_frames - 1) / q.stride_frames;
    ++pools;
    return true;
  }
  bool Deconv() {
    const auto& l = net.layers[kDeconvLayer];
    const bool along_w = l.kernel_frames == 1 && l.kernel_bands == 2 && l.stride_bands == 2;
    // Doubling frames is accepted only for a single band. The positions of a plane then lie in
    // frame order, so either direction doubles one flat run of positions, which is all that
    // decov2x1_int8 is told about.
    const bool along_h = w == 1 && l.kernel_frames == 2 && l.kernel_bands == 1 && l.stride_frames == 2;
    if ((!along_w && !along_h) || l.pad_frames != 0 || l.pad_bands != 0 || l.in_channels != c ||
        l.out_channels != c)
      return false;
    grow(plane() * 2 * std::size_t(c));
    if (along_w)
      w *= 2;
    else
      h *= 2;
    r += 1;
    return true;
  }
  // The first dense layer takes 2 * c inputs because pooling yields a mean and a deviation per
  // channel.
  bool Fc() {
    const auto &f1 = net.layers[kFc1], &f2 = net.layers[kFc2];
    if (f1.in_channels != 2 * c || f1.out_channels < 1 || f2.in_channels != f1.out_channels ||
        f2.out_channels != net.emb_dim || net.emb_dim < 1)
      return false;
    grow(std::size_t(f1.in_channels) + std::size_t(f1.out_channels) + std::size_t(f2.out_channels));
    r += 2;
    return true;
  }
};

// Accepts a model only if the units fit its layers, and raises *words to what it needs. *words is
// never lowered, so calls for several models leave the largest need.
bool Vpr_ShuffleV2_iVector_fix::Plan(const CnnVectorShuffleFixRes& net, std::size_t* words) {
  if (net.nlayers != kLayers || net.npool < 1 || net.npool > CnnVectorShuffleFixRes::kMaxRecords - kLayers ||
      !net.mean || !net.var || !net.qbias || !net.qweight || !net.first_weights)
    return false;
  for (int l = 0; l < kLayers; ++l) {
    // qbias and qweight act as fractional bit counts. For bias and sum to share a scale, sums move
    // left by qbias - qweight - in_bits, e.g. 20 - 7 - 8 = 5. Layer 0 is exempt from the range
    // test because AddBias uses shift 0 there.
    if (!Has(net.layers[l], l == 0) || net.qweight[l] < 0 || net.qbias[l] > 31) return false;
    // Maps carry 8 fractional bits, since Requant multiplies by 256. The pooled statistics are
    // doubled once more in UnitFullyConnect, which gives kFc1 inputs 9.
    const int in_bits = l == kFc1 ? 9 : 8;
    const int s = int(net.qbias[l]) - net.qweight[l] - in_bits;
    if (l > 0 && (s < 0 || s > 31)) return false;
  }
  Walk walk{net};
  for (ShuffleUnit u : kShuffleUnits) {
    if (!StepUnit(walk, u)) return false;
  }
  *words = std::max(*words, walk.need + 16);
  // The units must use up every layer and every pooling record; a leftover means the model has
  // another layout.
  return walk.r == kLayers && walk.pools == net.npool;
}

// A failed bind returns before the buffers are touched. They only grow, and all four share one
// size because a_ and b_ trade places during a pass.
int Vpr_ShuffleV2_iVector_fix::start(const ZUV_VPR_SET* sets, int count) {
  PerfLogRpt trace("start");
  std::size_t words = 0;
  const int r = BindModel(sets, count, AsShuffleFix64Model,
                          [&](const CnnVectorShuffleFixRes& net) { return Plan(net, &words); });
  if (r != 0) return r;
  for (auto* v : {&a_, &b_, &s_, &t_})
    if (v->size() < words) v->assign(words, 0);
  return WVPR_SUCCESS;
}

// ---- arithmetic ---------------------------------------------------------------------------------------

void Vpr_ShuffleV2_iVector_fix::AddBias(int l, const std::int32_t* sums, int channels, std::size_t n,
                                        int in_bits, std::int32_t* dst) const {
  // The in_bits passed here must match the value Plan used for the layer, or the shift escapes the
  // range checked there.
  const int s = l == 0 ? 0 : int(net_->qbias[l]) - net_->qweight[l] - in_bits;
  const int* bias = net_->layers[l].bias;
  for (int c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i)
      dst[std::size_t(c) * n + i] = Add(Shl(sums[std::size_t(c) * n + i], s), bias[c]);
}

// The 16-bit counterpart of AddBias. Sums widen to 32 bits before the shift, so high bits survive,
// but dst must not overlap sums because the wider writes would overtake the reads.
void Vpr_ShuffleV2_iVector_fix::AddBias16(int l, const std::int16_t* sums, int channels, std::size_t n,
                                          int in_bits, std::int32_t* dst) const {
  const int s = int(net_->qbias[l]) - net_->qweight[l] - in_bits;
  const int* bias = net_->layers[l].bias;
  for (int c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i)
      dst[std::size_t(c) * n + i] = Add(Shl(sums[std::size_t(c) * n + i], s), bias[c]);
}

// Scales sums back to real values, applies the batch normalisation and stores int8 with 256 steps
// per unit, so results from about 0.5 up saturate at 127. dst may be the start of the sums buffer
// itself: cells go in ascending order, and byte number at never lands in a word still to be read.
void Vpr_ShuffleV2_iVector_fix::Requant(int l, std::int32_t* sums, int channels, std::size_t n,
                                        std::int8_t* dst) const {
  const auto& layer = net_->layers[l];
  const float f = float(1.0 / std::ldexp(1.0, net_->qbias[l]));
  // UnitPure takes one layer, and later units two or four, so pointwise layers fall on even
  // numbers and depthwise ones on odd. Depthwise results therefore keep their sign, while the
  // deconvolution, odd as well, is named explicitly.
  const bool relu = l % 2 == 0 || l == kDeconvLayer;
  for (int c = 0; c < channels; ++c) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = std::size_t(c) * n + i;
      const float v = std::fmaf(layer.bn_scale[c], float(sums[at]) * f, layer.bn_shift[c]);
      // The last layer yields the embedding, so the float's bits replace the sum in place and dst
      // is not used; UnitFullyConnect passes null for it.
      if (l == kFc2) {
        std::memcpy(&sums[at], &v, sizeof v);
        continue;
      }
      // Subtracting 1 before truncation rounds negatives down: v = -0.01 gives -2.56 - 1 = -3.56,
      // stored as -3. An exact negative step lands one lower, so -2 becomes -3.
      const float y = v >= 0 ? 256.0f * v : 256.0f * v - 1.0f;
      int t = int(std::clamp(std::trunc(y), -128.0f, 127.0f));
      if (relu) t = std::max(t, 0);
      dst[at] = std::int8_t(t);
    }
  }
}

// ---- the units ----------------------------------------------------------------------------------------

void Vpr_ShuffleV2_iVector_fix::UnitPure(int& r, int& h, int& w) {
  PerfLogRpt trace("unit_pure_conv");
  const auto& l = net_->layers[0];
  const int ph = h + 2, pw = w + 2;
  std::int16_t* pad = S16();
  // The zero border lets the 3 x 3 kernel run at the map's edges; the input rows are copied inside
  // it.
  std::fill(pad, pad + std::size_t(ph) * std::size_t(pw), std::int16_t(0));
  const auto* in = reinterpret_cast<const std::int16_t*>(a_.data());
  for (int y = 0; y < h; ++y)
    std::memcpy(pad + std::size_t(y + 1) * pw + 1, in + std::size_t(y) * w,
                sizeof(std::int16_t) * std::size_t(w));
  calc_neon_cnn_kernel3x3_short(pad, net_->first_weights, l, pw, ph, w, h, b_.data());
  const std::size_t n = std::size_t(h) * std::size_t(w);
  // The input in a_ may be overwritten from here on, because the kernel has already read its
  // padded copy.
  AddBias(0, b_.data(), l.out_channels, n, 0, a_.data());
  Requant(0, a_.data(), l.out_channels, n, A8());
  const auto& q = net_->layers[kLayers];
  int oh = 0, ow = 0;
  MaxPool8(A8(), B8(), l.out_channels, h, w, q.kernel_frames, q.kernel_bands, q.pad_frames, q.pad_bands,
           q.stride_frames, q.stride_bands, &oh, &ow);
  // Restarts the record count for each pass, record 0 having just been used.
  pools_ = 1;
  w /= 2;
  channels_ = l.out_channels;
  r = 1;
}

void Vpr_ShuffleV2_iVector_fix::UnitDouble(int& r, int h, int w) {
  const auto& d1 = net_->layers[r];
  const int C = channels_;
  const std::size_t n = std::size_t(h) * std::size_t(w);
  const unsigned pw = unsigned(w + 2), ph = unsigned(h + 2);
  // The padded copy in S8 serves both branches, which frees a_ for kernel sums at once.
  do_padding(A8(), S8(), h, w, C, 1, 1);
  std::int8_t* padded = S8();
  // Branch 1 into the start of B.
  cnn_convdw3x3s1_8bit(padded, net_->layers[r].weight, pw, ph, unsigned(w), unsigned(h), unsigned(C),
                       a_.data());
  AddBias(r, a_.data(), C, n, 8, b_.data());
  Requant(r, b_.data(), C, n, B8());
  calc_neon_cnn_kernel1x1_char(B8(), net_->layers[r + 1].weight, d1, w, h, w, h,
                               reinterpret_cast<std::int16_t*>(a_.data()));
  AddBias16(r + 1, reinterpret_cast<const std::int16_t*>(a_.data()), C, n, 8, t_.data());
  Requant(r + 1, t_.data(), C, n, B8());
  // Branch 2 from the same padded input, behind branch 1.
  cnn_convdw3x3s1_8bit(padded, net_->layers[r + 2].weight, pw, ph, unsigned(w), unsigned(h), unsigned(C),
                       a_.data());
  // Sums go to t_ this time, since b_ already holds the finished first branch. Overwriting S8 next
  // is fine because the second depthwise kernel was the last reader of the padded map.
  AddBias(r + 2, a_.data(), C, n, 8, t_.data());
  Requant(r + 2, t_.data(), C, n, S8());
  calc_neon_cnn_kernel1x1_char(S8(), net_->layers[r + 3].weight, d1, w, h, w, h,
                               reinterpret_cast<std::int16_t*>(a_.data()));
  AddBias16(r + 3, reinterpret_cast<const std::int16_t*>(a_.data()), C, n, 8, t_.data());
  Requant(r + 3, t_.data(), C, n, B8() + n * std::size_t(C));
  channels_ = 2 * C;
  do_shuffle(B8(), A8(), channels_, h, w);
  // The shuffled map sits in a_, but the caller swaps after every unit and expects the result in
  // b_.
  std::swap(a_, b_);
  r += 4;
}

void Vpr_ShuffleV2_iVector_fix::UnitSplit(int& r, int& h, int& w) {
  const auto& d = net_->layers[r];
  const int half = channels_ / 2;
  const std::size_t n = std::size_t(h) * std::size_t(w);
  const unsigned pw = unsigned(w + 2), ph = unsigned(h + 2);
  do_padding(A8(), B8(), h, w, half, 1, 1);
  cnn_convdw3x3s1_8bit(B8(), d.weight, pw, ph, unsigned(w), unsigned(h), unsigned(half), s_.data());
  AddBias(r, s_.data(), half, n, 8, t_.data());
  // This area overlaps the end of the padded map, so it may be written only after the depthwise
  // kernel has finished reading B8.
  std::int8_t* branch = B8() + n * std::size_t(half);
  Requant(r, t_.data(), half, n, branch);
  calc_neon_cnn_kernel1x1_char(branch, net_->layers[r + 1].weight, d, w, h, w, h, S16());
  AddBias16(r + 1, S16(), half, n, 8, t_.data());
  Requant(r + 1, t_.data(), half, n, branch);
  // The untouched second half goes in front of the branch. With four channels the shuffle then
  // yields input 2, branch 0, input 3, branch 1.
  std::memcpy(B8(), A8() + n * std::size_t(half), n * std::size_t(half));
  do_shuffle(B8(), A8(), channels_, h, w);
  const auto& p = net_->layers[r + 1];
  r += 2;
  if (p.flags[0] == 0) {
    // Without pooling the result is in a_ and needs this swap; with pooling MaxPool8 already
    // leaves it in b_.
    std::swap(a_, b_);
    return;
  }
  const auto& q = net_->layers[kLayers + pools_];
  ++pools_;
  int oh = 0, ow = 0;
  MaxPool8(A8(), B8(), channels_, h, w, q.kernel_frames, q.kernel_bands, q.pad_frames, q.pad_bands,
           q.stride_frames, q.stride_bands, &oh, &ow);
  w = ow;
  if (q.stride_frames != 1) h = oh;
}

void Vpr_ShuffleV2_iVector_fix::UnitDeconv(int& r, int& h, int& w) {
  PerfLogRpt trace("unit_deconv");
  const auto& l = net_->layers[kDeconvLayer];
  const int C = channels_;
  const std::size_t P = std::size_t(h) * std::size_t(w);
  // Reorders channel planes so that all channels of one position lie together, the layout handed
  // to the deconvolution kernel.
  for (int c = 0; c < C; ++c)
    for (std::size_t p = 0; p < P; ++p)
      B8()[p * std::size_t(C) + std::size_t(c)] = A8()[std::size_t(c) * P + p];
  decov2x1_int8(B8(), l.weight, S16(), int(P), l.out_channels, l.in_channels);
  // For the doubled axis this equals Plan's factor of two: 5 bands give 2 + 2 * 4 = 10.
  const int oh = l.kernel_frames + l.stride_frames * (h - 1), ow = l.kernel_bands + l.stride_bands * (w - 1);
  const std::size_t Q = std::size_t(oh) * std::size_t(ow);
  AddBias16(kDeconvLayer, S16(), l.out_channels, Q, 8, b_.data());
  Requant(kDeconvLayer, b_.data(), l.out_channels, Q, B8());
  h = oh, w = ow;
  channels_ = l.out_channels;
  r += 1;
}

// Pools each channel over all positions into a mean and a standard deviation, then runs the two
// dense layers. Means fill the first C entries of stats and deviations the next C.
void Vpr_ShuffleV2_iVector_fix::UnitFullyConnect(int& r, int h, int w) {
  const int C = channels_;
  const std::size_t n = std::size_t(h) * std::size_t(w);
  std::int8_t* stats = B8();
  for (int c = 0; c < C; ++c) {
    const std::int8_t* x = A8() + std::size_t(c) * n;
    std::int32_t s = 0;
    for (std::size_t i = 0; i < n; ++i) s += x[i];
    const float mean = float(double(s) / double(n));
    // Doubling keeps one more fractional bit, at the price of saturating from a mean of 64 up. A
    // channel holding 10 and 20 gives mean 15, stored as 30, and deviation 5, stored as 10.
    float m2 = 2.0f * mean;
    if (mean < 0) m2 -= 1.0f;
    stats[c] = std::int8_t(std::clamp(std::trunc(m2), -128.0f, 127.0f));
    float var = 0;
    for (std::size_t i = 0; i < n; ++i) var = std::fmaf(float(x[i]) - mean, float(x[i]) - mean, var);
    var /= float(n);
    const float sd = std::sqrt(var);
    stats[C + c] = std::int8_t(std::clamp(std::trunc(2.0f * sd), -128.0f, 127.0f));
  }
  const auto &f1 = net_->layers[kFc1], &f2 = net_->layers[kFc2];
  calc_neon_cnn_kernel1x1_char_2(stats, f1.weight, f1, 1, 1, 1, 1, a_.data());
  AddBias(kFc1, a_.data(), f1.out_channels, 1, 9, s_.data());
  Requant(kFc1, s_.data(), f1.out_channels, 1, S8());
  calc_neon_cnn_kernel1x1_char_2(S8(), f2.weight, f2, 1, 1, 1, 1, a_.data());
  AddBias(kFc2, a_.data(), f2.out_channels, 1, 8, b_.data());
  Requant(kFc2, b_.data(), f2.out_channels, 1, nullptr);
  r += 2;
}

// Needs a successful start, which sizes the buffers, and room for emb_dim floats in out. Frames
// beyond kMaxFrames are ignored, and out is left untouched when the segment is rejected.
int Vpr_ShuffleV2_iVector_fix::calculate_ivector(const CnnVectorShuffleFixRes& net, const VprLPCC& store,
                                                 int first, int end, float* out) {
  PerfLogRpt trace("calculate_ivector");
  const int frames = std::min(end - first, kMaxFrames);
  if (frames < 1 || store.get_fb_frame(first) == nullptr)
    return Fail("calculate_ivector| Fea Stack is Null", WVPR_ERROR_NO_FEATURE);
  net_ = &net;
  std::fill(out, out + net.emb_dim, 0.0f);
  auto* in = reinterpret_cast<std::int16_t*>(a_.data());
  for (int t = 0; t < frames; ++t) {
    const std::int32_t* f = store.get_fb_frame(first + t);
    for (int d = 0; d < kBands; ++d) {
      // Normalises as (f - mean) * var / 2^17: f = 1000, mean = 200 and var = 16384 give 800 *
      // 16384 >> 17 = 100. Unsigned steps make overflow wrap, and the result keeps its low 16 bits
      // without saturating.
      const std::int32_t y = std::int32_t(std::uint32_t(f[d]) - std::uint32_t(net.mean[d]));
      const std::int32_t z = std::int32_t(std::uint32_t(y) * std::uint32_t(net.var[d]));
      in[std::size_t(t) * kBands + std::size_t(d)] = std::int16_t(std::uint16_t(std::uint32_t(z >> 17)));
    }
  }
  int r = 0, h = frames, w = kBands;
  for (ShuffleUnit u : kShuffleUnits) {
    switch (u) {
      case kPure:
        UnitPure(r, h, w);
        break;
      case kDouble:
        UnitDouble(r, h, w);
        break;
      case kSplit:
        UnitSplit(r, h, w);
        break;
      case kDeconv:
        UnitDeconv(r, h, w);
        break;
      case kFc:
        UnitFullyConnect(r, h, w);
        break;
    }
    // Makes the finished unit's output the next unit's input; after the last unit it brings the
    // embedding floats into a_ for the copy below.
    std::swap(a_, b_);
  }
  std::memcpy(out, a_.data(), sizeof(float) * std::size_t(net.emb_dim));
  return WVPR_SUCCESS;
}

}  // namespace ZUV
