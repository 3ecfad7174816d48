#include "zuv/source/w_vpr/vpr_shuffle_float.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "zuv/include/log/zuv_log.h"
#include "zuv/include/res_loader/state_arc_net.h"
#include "zuv/source/w_vpr/conv_op_float.h"
#include "zuv/source/w_vpr/keyword_subnets.h"
#include "zuv/source/w_vpr/shuffle_units.h"
#include "zuv/source/w_vpr/vpr_codes.h"

namespace ZUV {
namespace {

using enum ShuffleUnit;

void Clamp(float* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) v[i] = std::clamp(v[i], -8.0f, 7.9375f);
}
void Relu(float* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) v[i] = std::max(v[i], 0.0f);
}

void Bn(float* v, const ShuffleFloatLayer& l, std::size_t per_channel) {
  for (int c = 0; c < l.out_ch; ++c) {
    const float root = std::sqrt(float(double(l.bn_var[c]) + 1e-5));
    float* p = v + std::size_t(c) * per_channel;
    for (std::size_t i = 0; i < per_channel; ++i)
      p[i] = ((p[i] - l.bn_mean[c]) * l.bn_weight[c]) / root + l.bn_bias[c];
  }
}

void Shuffle(const float* src, float* dst, int channels, std::size_t plane) {
  const int half = channels / 2;
  for (int i = 0; i < half; ++i) {
    std::memcpy(dst + std::size_t(2 * i) * plane, src + std::size_t(i) * plane, plane * sizeof(float));
    std::memcpy(dst + std::size_t(2 * i + 1) * plane, src + std::size_t(i + half) * plane,
                plane * sizeof(float));
  }
}

int OutSize(int in, int pad, int kernel, int stride) {
  return stride < 1 ? 0 : (in + 2 * pad - kernel) / stride + 1;
}

// The patch count of a layer over `channels` inputs, and whether its weights fit a grouped (depthwise)
// or a full convolution.
bool WeightsFit(const ShuffleFloatLayer& l, int channels, bool grouped) {
  const std::int64_t K = std::int64_t(channels) * l.kernel_h * l.kernel_w;
  if (l.kernel_h < 1 || l.kernel_w < 1 || l.pad_h < 0 || l.pad_w < 0 || l.stride_h < 1 || l.stride_w < 1)
    return false;
  if (grouped) return K % l.out_ch == 0 && std::int64_t(l.weight.size()) == K;
  return std::int64_t(l.weight.size()) == K * l.out_ch;
}

}  // namespace

// The units walked in order over the map they are handed, growing the buffers each needs.
struct Vpr_ShuffleV2_iVector::Walk {
  const CnnVectorShuffleRes& net;
  Need* need;
  int h, w = kBands, c = 1, r = 0, pools = 0;

  void grow(std::size_t map, std::size_t cols) const {
    need->map = std::max(need->map, map);
    need->columns = std::max(need->columns, cols);
  }
  // One convolution over `channels` inputs: new hh, ww; false when it does not fit or the map vanishes.
  bool conv(const ShuffleFloatLayer& l, int channels, bool grouped, int& hh, int& ww) const {
    if (!WeightsFit(l, channels, grouped)) return false;
    const int oh = OutSize(hh, l.pad_h, l.kernel_h, l.stride_h),
              ow = OutSize(ww, l.pad_w, l.kernel_w, l.stride_w);
    if (oh < 1 || ow < 1) return false;
    grow(std::size_t(oh) * ow * std::size_t(l.out_ch) * 2,
         std::size_t(oh) * ow * std::size_t(channels) * std::size_t(l.kernel_h * l.kernel_w));
    hh = oh, ww = ow;
    return true;
  }

  bool Pure() {
    if (!conv(net.layers[r], 1, false, h, w)) return false;
    c = net.layers[r].out_ch;
    r += 1;
    return true;
  }
  bool Double() {
    const auto &d1 = net.layers[r], &p1 = net.layers[r + 1], &d2 = net.layers[r + 2], &p2 = net.layers[r + 3];
    int h1 = h, w1 = w, h2 = h, w2 = w;
    if (!conv(d1, c, true, h1, w1) || !conv(p1, d1.out_ch, false, h1, w1) || !conv(d2, c, true, h2, w2) ||
        !conv(p2, d2.out_ch, false, h2, w2) || h1 != h2 || w1 != w2 || p1.out_ch != p2.out_ch)
      return false;
    h = h2, w = w2, c = 2 * p2.out_ch;
    grow(std::size_t(h) * w * std::size_t(p1.out_ch + std::max(d2.out_ch, p2.out_ch)), 0);
    grow(std::size_t(h) * w * std::size_t(c), 0);
    r += 4;
    return true;
  }
  bool Split() {
    const auto &d = net.layers[r], &p = net.layers[r + 1];
    const int half = c / 2;
    int hh = h, ww = w;
    if (c % 2 != 0 || d.out_ch != half || !conv(d, half, true, hh, ww) || !conv(p, d.out_ch, false, hh, ww) ||
        hh != h || ww != w || p.out_ch != half)
      return false;
    grow(std::size_t(h) * w * std::size_t(c), 0);
    if (p.pool_after != 0 && !Pool()) return false;
    r += 2;
    return true;
  }
  // The pooling record after a split unit: pairs of bands.
  bool Pool() {
    if (pools >= net.npool) return false;
    const auto& q = net.layers[kLayers + pools];
    if (q.kernel_h != 1 || q.kernel_w != 2 || q.stride_h != 1 || q.stride_w != 2 || q.pad_h != 0 ||
        q.pad_w != 0 || w < 2)
      return false;
    w /= 2;
    ++pools;
    return true;
  }
  bool Deconv() {
    const auto& l = net.layers[r];
    const bool along_w = l.kernel_h == 1 && l.kernel_w == 2 && l.stride_w == 2;
    const bool along_h = w == 1 && l.kernel_h == 2 && l.kernel_w == 1 && l.stride_h == 2;
    if ((!along_w && !along_h) || l.pad_h != 0 || l.pad_w != 0 ||
        l.weight.size() != 2 * std::size_t(l.out_ch) * std::size_t(c))
      return false;
    if (along_w)
      w *= 2;
    else
      h *= 2;
    c = l.out_ch;
    grow(std::size_t(h) * w * std::size_t(std::max(c, 1)) * 2, 0);
    r += 1;
    return true;
  }
  bool Fc() {
    const auto &f1 = net.layers[r], &f2 = net.layers[r + 1];
    if (f1.in_ch != 2 * c || f1.weight.size() != std::size_t(f1.in_ch) * std::size_t(f1.out_ch) ||
        f2.in_ch != f1.out_ch || f2.weight.size() != std::size_t(f2.in_ch) * std::size_t(f2.out_ch) ||
        net.emb_dim != f2.out_ch)
      return false;
    grow(std::size_t(f1.in_ch) + std::size_t(f1.out_ch) + std::size_t(f2.out_ch), 0);
    r += 2;
    return true;
  }
};

bool Vpr_ShuffleV2_iVector::Plan(const CnnVectorShuffleRes& net, int frames, Need* need) {
  if (net.nlayers != kLayers || net.npool < 0 || net.npool > CnnVectorShuffleRes::kMaxRecords - kLayers ||
      net.mean.size() < kBands || net.var.size() < kBands)
    return false;
  Walk walk{net, need, frames};
  walk.grow(std::size_t(frames) * kBands, 0);
  for (ShuffleUnit u : kShuffleUnits) {
    if (!StepUnit(walk, u)) return false;
  }
  return walk.r == kLayers && walk.pools == net.npool;
}

int Vpr_ShuffleV2_iVector::start(const ZUV_VPR_SET* sets, int count) {
  PerfLogRpt trace("start");
  Need need;
  const int r = BindModel(sets, count, AsShuffleFloatModel,
                          [&](const CnnVectorShuffleRes& net) { return Plan(net, kMaxFrames, &need); });
  if (r != 0) return r;
  if (a_.size() < need.map) a_.assign(need.map, 0.0f), b_.assign(need.map, 0.0f);
  if (columns_.size() < need.columns) columns_.assign(need.columns, 0.0f);
  return WVPR_SUCCESS;
}

// ---- the units ----------------------------------------------------------------------------------------

void Vpr_ShuffleV2_iVector::Conv(const float* in, float* out, const ShuffleFloatLayer& l, int channels,
                                 int& h, int& w, bool grouped) {
  const int oh = OutSize(h, l.pad_h, l.kernel_h, l.stride_h),
            ow = OutSize(w, l.pad_w, l.kernel_w, l.stride_w);
  const std::size_t P = std::size_t(oh) * std::size_t(ow);
  const std::size_t K = std::size_t(channels) * std::size_t(l.kernel_h) * std::size_t(l.kernel_w);
  im2col_cpu(in, channels, h, w, l.kernel_h, l.kernel_w, l.pad_h, l.pad_w, l.stride_h, l.stride_w, 1, 1, 0,
             columns_.data());
  if (grouped) {
    const std::size_t kg = K / std::size_t(l.out_ch);
    for (int g = 0; g < l.out_ch; ++g) {
      for (std::size_t p = 0; p < P; ++p)
        out[std::size_t(g) * P + p] =
            Dot4(l.weight.data() + std::size_t(g) * kg, columns_.data() + p * K + std::size_t(g) * kg, kg);
    }
  } else {
    matrix_mul_tmatrix(columns_.data(), l.weight.data(), out, P, K, std::size_t(l.out_ch));
  }
  add_bias(out, l.bias.data(), out, l.out_ch, int(P));
  Bn(out, l, P);
  h = oh, w = ow;
}

void Vpr_ShuffleV2_iVector::UnitPure(int& r, int& h, int& w) {
  PerfLogRpt trace("unit_pure_conv");
  const ShuffleFloatLayer& l = net_->layers[r];
  Conv(a_.data(), b_.data(), l, 1, h, w, false);
  Relu(b_.data(), std::size_t(h) * w * std::size_t(l.out_ch));
  channels_ = l.out_ch;
  r += 1;
}

void Vpr_ShuffleV2_iVector::UnitDouble(int& r, int& h, int& w) {
  const auto &d1 = net_->layers[r], &p1 = net_->layers[r + 1], &d2 = net_->layers[r + 2],
             &p2 = net_->layers[r + 3];
  int h1 = h, w1 = w;
  Conv(a_.data(), b_.data(), d1, channels_, h1, w1, true);
  Clamp(b_.data(), std::size_t(h1) * w1 * std::size_t(d1.out_ch));
  Conv(b_.data(), b_.data(), p1, d1.out_ch, h1, w1, false);
  const std::size_t first = std::size_t(h1) * w1 * std::size_t(p1.out_ch);
  Clamp(b_.data(), first);
  Relu(b_.data(), first);
  int h2 = h, w2 = w;
  float* second = b_.data() + first;
  Conv(a_.data(), second, d2, channels_, h2, w2, true);
  Clamp(second, std::size_t(h2) * w2 * std::size_t(d2.out_ch));
  Conv(second, second, p2, d2.out_ch, h2, w2, false);
  Clamp(second, std::size_t(h2) * w2 * std::size_t(p2.out_ch));
  Relu(second, std::size_t(h2) * w2 * std::size_t(p2.out_ch));
  h = h2, w = w2;
  channels_ = 2 * p2.out_ch;
  Shuffle(b_.data(), a_.data(), channels_, std::size_t(h) * w);
  std::swap(a_, b_);
  r += 4;
}

void Vpr_ShuffleV2_iVector::UnitSplit(int& r, int& h, int& w) {
  const auto &d = net_->layers[r], &p = net_->layers[r + 1];
  const int half = channels_ / 2;
  const std::size_t plane = std::size_t(h) * std::size_t(w);
  float* branch = b_.data() + plane * std::size_t(d.out_ch);
  int hh = h, ww = w;
  Conv(a_.data(), branch, d, half, hh, ww, true);
  Clamp(branch, plane * std::size_t(d.out_ch));
  Conv(branch, branch, p, d.out_ch, hh, ww, false);
  Clamp(branch, plane * std::size_t(p.out_ch));
  Relu(branch, plane * std::size_t(p.out_ch));
  // The untouched half goes first; the branch's channels were written right behind it.
  std::memcpy(b_.data(), a_.data() + plane * std::size_t(half), plane * std::size_t(half) * sizeof(float));
  channels_ = 2 * p.out_ch;
  Shuffle(b_.data(), a_.data(), channels_, plane);
  r += 2;
  if (p.pool_after == 0) {
    std::swap(a_, b_);
    return;
  }
  const ShuffleFloatLayer& q = net_->layers[net_->nlayers + pools_];
  ++pools_;
  const int ph = (h + 2 * q.pad_h + q.stride_h - 1) / q.stride_h,
            pw = (w + 2 * q.pad_w + q.stride_w - 1) / q.stride_w;
  for (int c = 0; c < channels_; ++c) {
    const float* in = a_.data() + std::size_t(c) * plane;
    for (int i = 0; i < ph; ++i) {
      const int r0 = std::max(i * q.stride_h - q.pad_h, 0),
                r1 = std::min(i * q.stride_h - q.pad_h + q.kernel_h, h);
      for (int j = 0; j < pw; ++j) {
        const int c0 = std::max(j * q.stride_w - q.pad_w, 0),
                  c1 = std::min(j * q.stride_w - q.pad_w + q.kernel_w, w);
        float m = -std::numeric_limits<float>::infinity();
        for (int y = r0; y < r1; ++y)
          for (int x = c0; x < c1; ++x) m = std::max(m, in[std::size_t(y) * std::size_t(w) + std::size_t(x)]);
        b_[(std::size_t(c) * std::size_t(ph) + std::size_t(i)) * std::size_t(pw) + std::size_t(j)] = m;
      }
    }
  }
  h = ph, w = pw;
}

void Vpr_ShuffleV2_iVector::UnitDeconv(int& r, int& h, int& w) {
  PerfLogRpt trace("unit_deconv");
  const ShuffleFloatLayer& l = net_->layers[r];
  const int C = channels_;
  const std::size_t P = std::size_t(h) * std::size_t(w);
  const int oh = (h - 1) * l.stride_h - 2 * l.pad_h + l.kernel_h,
            ow = (w - 1) * l.stride_w - 2 * l.pad_w + l.kernel_w;
  for (int c = 0; c < C; ++c)
    for (std::size_t p = 0; p < P; ++p) b_[p * std::size_t(C) + std::size_t(c)] = a_[std::size_t(c) * P + p];
  matrix_mul_tmatrix_deconv_1X2(b_.data(), l.weight.data(), a_.data(), P, std::size_t(C),
                                std::size_t(l.out_ch));
  const std::size_t Q = std::size_t(oh) * std::size_t(ow);
  add_bias(a_.data(), l.bias.data(), b_.data(), l.out_ch, int(Q));
  Bn(b_.data(), l, Q);
  Relu(b_.data(), Q * std::size_t(l.out_ch));
  h = oh, w = ow;
  channels_ = l.out_ch;
  r += 1;
}

void Vpr_ShuffleV2_iVector::UnitFullyConnect(int& r, int h, int w) {
  const auto &f1 = net_->layers[r], &f2 = net_->layers[r + 1];
  const int C = channels_;
  const std::size_t n = std::size_t(h) * std::size_t(w);
  float* stats = b_.data();
  for (int c = 0; c < C; ++c) {
    const float* x = a_.data() + std::size_t(c) * n;
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += x[i];
    const float mean = sum / float(n);
    float var = 0;
    for (std::size_t i = 0; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
    var /= float(n);
    stats[c] = mean;
    stats[C + c] = std::sqrt(float(double(var) + 1e-5));
  }
  float* hidden = a_.data();
  matrix_mul_tmatrix(stats, f1.weight.data(), hidden, 1, std::size_t(f1.in_ch), std::size_t(f1.out_ch));
  add_bias(hidden, f1.bias.data(), hidden, f1.out_ch, 1);
  Bn(hidden, f1, 1);
  Relu(hidden, std::size_t(f1.out_ch));
  matrix_mul_tmatrix(hidden, f2.weight.data(), b_.data(), 1, std::size_t(f2.in_ch), std::size_t(f2.out_ch));
  add_bias(b_.data(), f2.bias.data(), b_.data(), f2.out_ch, 1);
  Bn(b_.data(), f2, 1);
  Relu(b_.data(), std::size_t(f2.out_ch));
  r += 2;
}

int Vpr_ShuffleV2_iVector::calculate_ivector(const CnnVectorShuffleRes& net, const VprLPCC& store, int first,
                                             int end, float* out) {
  PerfLogRpt trace("calculate_ivector");
  const int frames = std::min(end - first, kMaxFrames);
  Need need;
  if (frames < 1 || store.get_fb_float(first) == nullptr || !Plan(net, frames, &need))
    return Fail("calculate_ivector| Fea Stack is Null", WVPR_ERROR_NO_FEATURE);
  net_ = &net;
  std::fill(out, out + net.emb_dim, 0.0f);
  for (int t = 0; t < frames; ++t) {
    const float* f = store.get_fb_float(first + t);
    for (int d = 0; d < kBands; ++d)
      a_[std::size_t(t) * kBands + std::size_t(d)] = (f[d] - net.mean[d]) * net.var[d];
  }
  pools_ = 0;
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
    std::swap(a_, b_);
  }
  std::copy(a_.data(), a_.data() + net.emb_dim, out);
  return WVPR_SUCCESS;
}

}  // namespace ZUV
