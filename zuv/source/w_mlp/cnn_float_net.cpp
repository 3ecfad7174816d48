#include "zuv/source/w_mlp/cnn_float_net.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ZUV {
namespace {

constexpr int kScoreFrames = 48;
// No layer of an acoustic model needs more: a model whose geometry asks for larger buffers is refused.
constexpr std::size_t kMaxBufferValues = std::size_t{1} << 24;

// (n + pad - span - 1) / s + 1 with an integer division; 0 or less when the window does not fit, and a
// quotient of 0 for a stride of 0.
int OutSize(int n, int pad, int kernel, int dilation, int stride) {
  const int num = n + pad - (kernel - 1) * dilation - 1;
  if (num < 0) return 0;
  return (stride == 0 ? 0 : num / stride) + 1;
}

int PooledSize(int n, int pad, int stride) { return stride == 0 ? 0 : (n + 2 * pad + stride - 1) / stride; }

// Channel-major planes (features x time) unfolded position-major: row (i, j) holds channels x kh x kw
// values, zero outside the plane.
void im2col(const float* in, int channels, int height, int width, int kh, int kw, int pad_h, int pad_w,
            int sh, int sw, int dh, int dw, int out_h, int out_w, float* col) {
  for (int i = 0; i < out_h; ++i) {
    for (int j = 0; j < out_w; ++j) {
      for (int c = 0; c < channels; ++c) {
        for (int u = 0; u < kh; ++u) {
          for (int v = 0; v < kw; ++v) {
            const int y = i * sh - pad_h + u * dh, x = j * sw - pad_w + v * dw;
            *col++ = y >= 0 && y < height && x >= 0 && x < width
                         ? in[(std::size_t(c) * height + y) * width + x]
                         : 0.0f;
          }
        }
      }
    }
  }
}

}  // namespace

bool CnnFloatStream::start_model(const void* res, CNNMemResFloat::Kind kind, int slot_count) {
  res_ = nullptr;
  const auto* m = dynamic_cast<const CNNMemResFloat*>(static_cast<const ResObject*>(res));
  if (m == nullptr || m->kind != kind || m->fea_dim < 1 || m->outdim < 1 || m->conv_num < 3 ||
      m->in_planes != 1 || m->conv_num + m->prj_num + m->pool_num > kCnnMaxLayers ||
      m->mean.size() < std::size_t(m->fea_dim) || m->var.size() < std::size_t(m->fea_dim) ||
      m->pri.size() < std::size_t(m->outdim))
    return false;
  res_ = m;
  width_ = m->fea_dim;
  slots_.assign(std::size_t(slot_count), Slot{});
  for (int i = 0; i + 1 < m->conv_num; ++i) slots_[i].width = history_width(i);
  // Two trial passes over zeros check that the layers chain and size the buffers; then the stream is
  // cleared. A warmed-up model may give fewer steps in its first pass, while its history fills.
  ring_.assign(std::size_t(ring_rows_) * width_, 0.0f);
  logits_.assign(m->outdim, 0.0f);
  scores_.size(m->outdim, kScoreFrames);
  bool ok = true;
  for (int pass = 0; pass < 2 && ok; ++pass) {
    Block b{1, width_, ring_rows_};
    a_.assign(b.size(), 0.0f);
    const std::vector<float>* out = run_layers(b);
    ok = out != nullptr && b.channels == m->outdim && b.features == 1 &&
         b.time >= (warm_up_ && pass == 0 ? 1 : batch_);
  }
  clear_stream();
  if (!ok) res_ = nullptr;
  return ok;
}

// A conv layer keeps history when the next layer looks back along time (the deconvolution keeps none).
int CnnFloatStream::history_width(int i) const {
  return i != res_->conv_num - 2 && res_->layers[i + 1].kernel_w > 1 ? res_->layers[i + 1].kernel_w - 1 : 0;
}

bool DecoderCNNFloat::start_imp(const void* res) {
  const auto* m = dynamic_cast<const CNNMemResFloat*>(static_cast<const ResObject*>(res));
  const int slots = m ? m->conv_num + m->prj_num + 1 : 0;
  return start_model(res, CNNMemResFloat::Kind::kCnn, std::clamp(slots, 0, kCnnMaxLayers + 1));
}

void CnnFloatStream::clear_stream() {
  std::fill(ring_.begin(), ring_.end(), 0.0f);
  for (Slot& s : slots_) {
    s.rows = 0;
    std::fill(s.data.begin(), s.data.end(), 0.0f);
  }
  rows_placed_ = frames_out_ = real_rows_ = 0;
}

void CnnFloatStream::stop_imp() {
  clear_stream();
  res_ = nullptr;
}

// var * (x / 2^14 - mean), at ring row rows_placed + 1 + k.
void CnnFloatStream::normalize(const MLPTASK* t, int n) {
  for (int k = 0; k < n; ++k) {
    float* row = ring_.data() + std::size_t((rows_placed_ + 1 + k) % ring_rows_) * width_;
    for (int j = 0; j < width_; ++j)
      row[j] = res_->var[j] * (float(t[k].frame[j]) * (1.0f / 16384.0f) - res_->mean[j]);
  }
  rows_placed_ += n;
  real_rows_ += n;
}

void CnnFloatStream::pad_zero(int n) {
  for (int k = 0; k < n; ++k)
    std::fill_n(ring_.begin() + std::ptrdiff_t((rows_placed_ + 1 + k) % ring_rows_) * width_, width_, 0.0f);
  rows_placed_ += n;
}

void CnnFloatStream::decode_imp(int flush) {
  if (res_ == nullptr) {
    task_count = 0;
    return;
  }
  if (warm_up_) return decode_warm(flush);
  const int n = task_count;
  if (n >= 1 && n % batch_ == 0) {
    normalize(tasks.data(), n);
    forward(n);
    task_count = 0;
  } else if (rows_placed_ == 0 && n > 0) {
    normalize(tasks.data(), n);  // the first frame is placed without a pass
    task_count = 0;
  }
  if (!flush) return;
  // Pending frames are placed and completed to a batch with zeros, so that each pass still scores the
  // oldest frames in flight; then zero batches until every frame is out, and the stream starts afresh.
  const int pending = task_count;
  task_count = 0;
  std::uint64_t left = rows_placed_ + pending - frames_out_;
  normalize(tasks.data(), pending);
  pad_zero(batch_ - pending);
  while (left > 0) {
    const std::uint64_t before = frames_out_;
    forward(static_cast<int>(std::min<std::uint64_t>(batch_, left)));
    if (frames_out_ == before) break;  // a pass without scores would never end the flush
    left -= frames_out_ - before;
    if (left > 0) pad_zero(batch_);
  }
  clear_stream();
}

// The first push after a start sees 33 - n zero steps before it in four passes, whose 32 outputs are
// dropped; then one pass a full batch. A flush places the pending frames, completes the batch with zeros
// and runs zero batches until the last pushed frame is scored, and no further: each pushed frame gives
// exactly one score frame. The stream then starts afresh.
void CnnFloatStream::decode_warm(int flush) {
  const int n = task_count;
  if (n >= 1 && n % batch_ == 0) {
    normalize(tasks.data(), n);
    forward(n);
    task_count = 0;
  } else if (rows_placed_ == 0 && n >= 1) {
    pad_zero(1);
    for (int i = 0; i < 3; ++i) {
      pad_zero(batch_);
      forward(batch_);
    }
    pad_zero(batch_ - n);
    normalize(tasks.data(), n);
    forward(batch_);
    task_count = 0;
  }
  if (!flush) return;
  const int pending = task_count;
  task_count = 0;
  if (rows_placed_ > 0) {
    normalize(tasks.data(), pending);
    pad_zero(batch_ - pending);
    const std::uint64_t want = kWarmupFrames + real_rows_;
    while (frames_out_ < want) {
      const std::uint64_t before = frames_out_;
      forward(static_cast<int>(std::min<std::uint64_t>(batch_, want - frames_out_)));
      if (frames_out_ == before) break;  // a pass without scores would never end the flush
      if (frames_out_ < want) pad_zero(batch_);
    }
  }
  clear_stream();
}

void CnnFloatStream::forward(int frames) {
  const int R = ring_rows_;
  Block b{1, width_, R};
  if (a_.size() < b.size()) a_.resize(b.size());
  // Oldest row first, transposed: feature e of the k-th row goes to e * R + k.
  if (rows_placed_ >= std::uint64_t(R - 1)) {
    for (int k = 0; k < R; ++k) {
      const float* row = ring_.data() + std::size_t((rows_placed_ - R + 1 + k) % R) * width_;
      for (int e = 0; e < width_; ++e) a_[std::size_t(e) * R + k] = row[e];
    }
  }
  if (const std::vector<float>* out = run_layers(b)) score(out->data(), b, frames);
}

const std::vector<float>* DecoderCNNFloat::run_layers(Block& b) {
  const CNNMemResFloat& m = *res_;
  prj_index_ = pool_index_ = 0;
  std::vector<float>*in = &a_, *out = &b_;
  for (int i = 0; i < m.conv_num; ++i) {
    const bool ok = i == m.conv_num - 2 ? deconvolution(i, *in, *out, b) : conv_step(i, *in, *out, b);
    if (!ok) return nullptr;
    std::swap(in, out);
  }
  return in;
}

int CnnFloatStream::time_pad(int i) const {
  return i > 0 && slots_[i - 1].width > 0 ? 0 : 2 * res_->layers[i].pad_w;
}

// Output channel r of G groups reads the unfolded columns of its group: every column (G = 1), its own
// share (depthwise and per-channel: G = N) or its group's share.
CnnFloatStream::Block CnnFloatStream::convolve(const Layer& L, const float* in, const Block& b, int tpad,
                                               std::vector<float>& out, Product product) {
  const int of = OutSize(b.features, 2 * L.pad_h, L.kernel_h, L.dilation_h, L.stride_h);
  const int ot = OutSize(b.time, tpad, L.kernel_w, L.dilation_w, L.stride_w);
  const Block o{L.num_output, of, ot};
  if (b.empty() || o.empty()) return {0, 0, 0};
  const int K = b.channels * L.kernel_h * L.kernel_w, N = L.num_output, P = of * ot;
  const int G = product == Product::kPerChannel          ? N
                : product == Product::kDenseOrPerChannel ? (L.weight_rows == K ? 1 : N)
                : L.depthwise                            ? N
                                                         : L.group;
  if (G < 1 || K % G != 0 || N % G != 0 || L.weights.size() != std::size_t(N) * (K / G) ||
      L.bias.size() < std::size_t(N) || std::size_t(P) * K > kMaxBufferValues || o.size() > kMaxBufferValues)
    return {0, 0, 0};
  col_.resize(std::size_t(P) * K);
  im2col(in, b.channels, b.features, b.time, L.kernel_h, L.kernel_w, L.pad_h, tpad / 2, L.stride_h,
         L.stride_w, L.dilation_h, L.dilation_w, of, ot, col_.data());
  if (out.size() < o.size()) out.resize(o.size());
  const int share = K / G, per_group = N / G;
  for (int r = 0; r < N; ++r) {
    for (int p = 0; p < P; ++p) {
      const float* x = col_.data() + std::size_t(p) * K + std::size_t(r / per_group) * share;
      const float* w = L.weights.data() + std::size_t(r) * share;
      float acc = 0.0f;
      for (int q = 0; q < share; ++q) acc += x[q] * w[q];
      out[std::size_t(r) * P + p] = acc + L.bias[r];
    }
  }
  return o;
}

bool DecoderCNNFloat::conv_step(int i, std::vector<float>& in, std::vector<float>& out, Block& b) {
  const CNNMemResFloat& m = *res_;
  const Layer& L = m.layers[i];
  Block o = convolve(L, in.data(), b, time_pad(i), out, Product::kDenseOrPerChannel);
  if (o.empty()) return false;
  const int C = m.conv_num, P = m.prj_num;
  if (L.sum) {
    // The shortcut saved by an earlier layer (in the first pass) or by this layer in the previous pass.
    if (prj_index_ < 1 || slots_[C + prj_index_ - 1].data.size() != o.size()) return false;
    Slot& s = slots_[C + prj_index_ - 1];
    for (std::size_t e = 0; e < o.size(); ++e) out[e] += s.data[e];
    if (prj_index_ <= P) {
      s.data.assign(prj_.begin(), prj_.begin() + std::ptrdiff_t(prj_size_));
      s.rows = o.time;
    }
    if (prj_index_ == P) {
      slots_[C + P].data.assign(out.begin(), out.begin() + std::ptrdiff_t(o.size()));
      slots_[C + P].rows = o.time;
      ++prj_index_;
    }
  }
  if (L.pool && prj_index_ < P) {
    const Layer& R = m.layers[C + prj_index_];
    const Block p = convolve(R, out.data(), o, 2 * R.pad_w, prj_, Product::kDenseOrPerChannel);
    if (p.empty() || p.size() != o.size()) return false;
    prj_size_ = p.size();
    Slot& s = slots_[C + prj_index_];
    if (s.rows == 0) {
      s.data.assign(prj_.begin(), prj_.begin() + std::ptrdiff_t(p.size()));
      s.rows = p.time;
    }
    ++prj_index_;
  }
  if (i != m.conv_num - 1)
    for (std::size_t e = 0; e < o.size(); ++e) out[e] = out[e] < 0.0f ? out[e] * 0.125f : out[e];
  if (L.pool && pool_index_ < m.pool_num) pool(m.layers[C + P + pool_index_++], out, out, o);
  if (slots_[i].width > 0) history(i, out, o, HistoryRule::kKernel);
  b = o;
  return true;
}

// Max over windows clipped to the block (an empty window gives -infinity); in and out may be one buffer.
void CnnFloatStream::pool(const Layer& R, const std::vector<float>& data, std::vector<float>& out, Block& b) {
  const int of = PooledSize(b.features, R.pad_h, R.stride_h), ot = PooledSize(b.time, R.pad_w, R.stride_w);
  tmp_.resize(std::size_t(b.channels) * of * ot);
  for (int c = 0; c < b.channels; ++c) {
    for (int i = 0; i < of; ++i) {
      for (int j = 0; j < ot; ++j) {
        float best = -std::numeric_limits<float>::infinity();
        const int y0 = std::max(i * R.stride_h - R.pad_h, 0),
                  y1 = std::min(i * R.stride_h - R.pad_h + R.kernel_h, b.features);
        const int x0 = std::max(j * R.stride_w - R.pad_w, 0),
                  x1 = std::min(j * R.stride_w - R.pad_w + R.kernel_w, b.time);
        for (int y = y0; y < y1; ++y)
          for (int x = x0; x < x1; ++x)
            best = std::max(best, data[(std::size_t(c) * b.features + y) * b.time + x]);
        tmp_[(std::size_t(c) * of + i) * ot + j] = best;
      }
    }
  }
  if (out.size() < tmp_.size()) out.resize(tmp_.size());
  std::copy(tmp_.begin(), tmp_.end(), out.begin());
  b.features = of, b.time = ot;
}

// The saved columns go in front of the new ones; the last columns are saved again.
void CnnFloatStream::history(int i, std::vector<float>& data, Block& b, HistoryRule rule) {
  Slot& s = slots_[i];
  const Layer& next = res_->layers[i + 1];
  const int K = next.kernel_w, RC = next.right_context;
  const int keep_cols = rule == HistoryRule::kKernel ? K - 1 : K - next.stride_w;
  const int n = rule == HistoryRule::kKernel ? std::max(s.rows, K - 1 - RC)
                                             : std::max({s.rows, K - next.stride_w - RC, 1});
  const int rows_of = b.channels * b.features;
  const std::size_t saved = std::size_t(rows_of) * s.width;
  if (s.data.size() != saved) s.data.assign(saved, 0.0f), s.rows = 0;
  const int T = b.time, T2 = T + std::min(n, s.width);
  tmp_.resize(std::size_t(rows_of) * T2);
  for (int r = 0; r < rows_of; ++r) {
    float* dst = tmp_.data() + std::size_t(r) * T2;
    const float* keep = s.data.data() + std::size_t(r) * s.width;
    std::copy(keep + s.width - (T2 - T), keep + s.width, dst);
    std::copy(data.begin() + std::ptrdiff_t(r) * T, data.begin() + std::ptrdiff_t(r + 1) * T, dst + (T2 - T));
  }
  s.rows = std::clamp(std::min(keep_cols, T2), 0, s.width);
  for (int r = 0; r < rows_of; ++r) {
    float* keep = s.data.data() + std::size_t(r) * s.width;
    std::fill(keep, keep + s.width, 0.0f);
    std::copy(tmp_.begin() + std::ptrdiff_t(r + 1) * T2 - s.rows, tmp_.begin() + std::ptrdiff_t(r + 1) * T2,
              keep + s.width - s.rows);
  }
  if (data.size() < tmp_.size()) data.resize(tmp_.size());
  std::copy(tmp_.begin(), tmp_.end(), data.begin());
  b.time = T2;
}

// Transposed convolution: every input value spreads over a kernel window of the output, weights
// [in][out][kh][kw].
bool CnnFloatStream::deconvolution(int i, const std::vector<float>& in, std::vector<float>& out, Block& b) {
  const Layer& L = res_->layers[i];
  const int nf = (b.features - 1) * L.stride_h + (L.kernel_h - 1) * L.dilation_h - 2 * L.pad_h + 1;
  const int nt = (b.time - 1) * L.stride_w + (L.kernel_w - 1) * L.dilation_w - 2 * L.pad_w + 1;
  const Block o{L.num_output, nf, nt};
  const std::size_t taps = std::size_t(L.kernel_h) * L.kernel_w;
  if (b.empty() || o.empty() || L.weights.size() != std::size_t(b.channels) * L.num_output * taps ||
      L.bias.size() < std::size_t(L.num_output) || o.size() > kMaxBufferValues)
    return false;
  if (out.size() < o.size()) out.resize(o.size());
  for (int c = 0; c < o.channels; ++c)
    std::fill_n(out.begin() + std::ptrdiff_t(c * nf) * nt, std::size_t(nf) * nt, L.bias[c]);
  for (int q = 0; q < b.channels; ++q) {
    for (int y0 = 0; y0 < b.features; ++y0) {
      for (int x0 = 0; x0 < b.time; ++x0) {
        const float v = in[(std::size_t(q) * b.features + y0) * b.time + x0];
        for (int c = 0; c < o.channels; ++c) {
          for (int u = 0; u < L.kernel_h; ++u) {
            for (int w = 0; w < L.kernel_w; ++w) {
              const int y = y0 * L.stride_h - L.pad_h + u * L.dilation_h;
              const int x = x0 * L.stride_w - L.pad_w + w * L.dilation_w;
              if (y < 0 || y >= nf || x < 0 || x >= nt) continue;
              out[(std::size_t(c) * nf + y) * nt + x] +=
                  v * L.weights[(std::size_t(q) * o.channels + c) * taps + std::size_t(u) * L.kernel_w + w];
            }
          }
        }
      }
    }
  }
  b = o;
  return true;
}

namespace {

void Clamp(std::vector<float>& v, std::size_t n, float lo, float hi) {
  for (std::size_t e = 0; e < n; ++e) v[e] = std::clamp(v[e], lo, hi);
}

}  // namespace

bool DecoderCNNFloatShuffle::start_imp(const void* res) {
  const auto* m = dynamic_cast<const CNNMemResFloat*>(static_cast<const ResObject*>(res));
  const int slots = m ? m->conv_num + m->prj_num + m->pool_num + 1 : 0;
  // The trial passes must not count as ring writes: the ring lives as long as the network.
  const auto writes = ring_writes_;
  const auto ring = ring_of_three_;
  const bool ok = start_model(res, CNNMemResFloat::Kind::kShuffle, std::clamp(slots, 0, kCnnMaxLayers + 1));
  ring_writes_ = writes;
  ring_of_three_ = ring;
  // The layer-0 step at conv_num - 3 keeps no history.
  if (ok && res_->conv_num >= 4) slots_[res_->conv_num - 3].width = 0;
  return ok;
}

const std::vector<float>* DecoderCNNFloatShuffle::run_layers(Block& b) {
  const int C = res_->conv_num;
  if (C >= 4) slots_[C - 3].width = 0;
  prj_index_ = pool_index_ = 0;
  std::vector<float>*in = &a_, *out = &b_;
  for (int i = 0; i < C; ++i) {
    const bool ok = i == 0 || i == C - 3 ? layer0_step(i, *in, *out, b)
                    : i == C - 2         ? deconvolution(i, *in, *out, b)
                                         : shuffle_step(i, *in, *out, b);
    if (!ok) return nullptr;
    std::swap(in, out);
  }
  return in;
}

// The leaky rectifier, then the channel shuffle: output channel j takes the first input channel s with
// shuffle_index[s] = j, channel 0 when there is none.
void DecoderCNNFloatShuffle::activate(const Layer& L, std::vector<float>& out, const Block& o) {
  if (L.relu)
    for (std::size_t e = 0; e < o.size(); ++e) out[e] = out[e] < 0.0f ? out[e] * 0.125f : out[e];
  if (!L.shuffle) return;
  const std::size_t plane = std::size_t(o.features) * o.time;
  tmp_.assign(out.begin(), out.begin() + std::ptrdiff_t(o.size()));
  for (int j = 0; j < o.channels; ++j) {
    int from = 0;
    for (int s = 0; s < o.channels && s < int(L.shuffle_index.size()); ++s) {
      if (L.shuffle_index[s] == j) {
        from = s;
        break;
      }
    }
    std::copy_n(tmp_.begin() + std::ptrdiff_t(from * plane), plane, out.begin() + std::ptrdiff_t(j * plane));
  }
}

bool DecoderCNNFloatShuffle::layer0_step(int i, std::vector<float>& in, std::vector<float>& out, Block& b) {
  const CNNMemResFloat& m = *res_;
  const Layer& L = m.layers[i];
  const int C = m.conv_num, P = m.prj_num;
  Block o = convolve(L, in.data(), b, time_pad(i), out, Product::kDepthwiseOrGrouped);
  if (o.empty()) return false;
  Clamp(out, o.size(), -6.0f, 6.0f);
  if (L.sum) {
    Slot& s = slots_[C + P + pool_index_];
    if (s.data.size() != o.size()) return false;
    for (std::size_t e = 0; e < o.size(); ++e) out[e] += s.data[e];
    s.rows = 0;
    ++pool_index_;
  }
  if (L.pool && prj_index_ < P) {
    const Layer& R = m.layers[C + prj_index_];
    const Block p = convolve(R, out.data(), o, 2 * R.pad_w, prj_, Product::kDepthwiseOrGrouped);
    if (p.empty()) return false;
    prj_size_ = p.size();
    Slot& s = slots_[C + prj_index_];
    if (s.rows == 0) s.data.assign(prj_.begin(), prj_.begin() + std::ptrdiff_t(p.size())), s.rows = p.time;
    Clamp(out, o.size(), -6.0f, 6.0f);
  }
  activate(L, out, o);
  if (L.pool && pool_index_ < m.pool_num) pool(m.layers[C + P + pool_index_++], out, out, o);
  if (slots_[i].width > 0) history(i, out, o, HistoryRule::kKernel);
  b = o;
  return true;
}

// A shortcut in front of the output: the projection snapshot (then refreshed), the ring entry written
// three pooling-record-2 results ago, or the pooled shortcut of the current pooling record.
bool DecoderCNNFloatShuffle::concatenate(std::vector<float>& out, Block& o) {
  const CNNMemResFloat& m = *res_;
  const int C = m.conv_num, P = m.prj_num;
  const std::vector<float>* block = nullptr;
  if (prj_index_ < P) {
    Slot& s = slots_[C + prj_index_];
    held_.assign(s.data.begin(), s.data.end());
    s.data.assign(prj_.begin(), prj_.begin() + std::ptrdiff_t(prj_size_));
    block = &held_;
    ++prj_index_;
  } else {
    if (pool_index_ == 2) {
      // While fewer than three results exist the oldest one stands in for the entry three writes back.
      if (ring_writes_ == 0) return false;
      block = &ring_of_three_[ring_writes_ < 3 ? 0 : (ring_writes_ - 3) % 3];
    } else {
      Slot& s = slots_[C + P + pool_index_];
      s.rows = 0;
      block = &s.data;
    }
    ++pool_index_;
  }
  const std::size_t plane = std::size_t(o.features) * o.time;
  if (block->empty() || block->size() % plane != 0) return false;
  const std::size_t grown = block->size() + o.size();
  if (out.size() < grown) out.resize(grown);
  std::copy_backward(out.begin(), out.begin() + std::ptrdiff_t(o.size()),
                     out.begin() + std::ptrdiff_t(grown));
  std::copy(block->begin(), block->end(), out.begin());
  o.channels += int(block->size() / plane);
  Clamp(out, o.size(), -6.0f, 6.0f);
  return true;
}

bool DecoderCNNFloatShuffle::shuffle_step(int i, std::vector<float>& in, std::vector<float>& out, Block& b) {
  const CNNMemResFloat& m = *res_;
  const Layer& L = m.layers[i];
  const int C = m.conv_num, P = m.prj_num;
  const bool last = i == C - 1;
  Block o = convolve(L, in.data(), b, time_pad(i), out, Product::kDepthwiseOrGrouped);
  if (o.empty()) return false;
  if (!last) Clamp(out, o.size(), -6.0f, 6.0f);
  if (L.sum) {
    if (pool_index_ < 1) return false;
    Slot& s = slots_[C + P + pool_index_ - 1];
    if (s.data.size() != o.size()) return false;
    for (std::size_t e = 0; e < o.size(); ++e) out[e] += s.data[e];
    s.rows = 0;
  }
  if (L.concate && !concatenate(out, o)) return false;
  if (L.pool && pool_index_ < m.pool_num) {
    Block p = o;
    if (pool_index_ == 2) {
      std::vector<float>& entry = ring_of_three_[ring_writes_++ % 3];
      pool(m.layers[C + P + pool_index_], out, entry, p);
      entry.resize(p.size());
      Clamp(entry, p.size(), -6.0f, 6.0f);
    } else {
      pool(m.layers[C + P + pool_index_], out, scratch_, p);
      Slot& s = slots_[C + P + pool_index_];
      if (s.rows == 0)
        s.data.assign(scratch_.begin(), scratch_.begin() + std::ptrdiff_t(p.size())), s.rows = p.time;
      Clamp(scratch_, p.size(), -6.0f, 6.0f);
    }
  }
  activate(L, out, o);
  if (!last && slots_[i].width > 0) history(i, out, o, HistoryRule::kKernelStride);
  b = o;
  return true;
}

void CnnFloatStream::score(const float* out, const Block& b, int frames) {
  const CNNMemResFloat& m = *res_;
  const bool softmax = CFG_MLP::get_inst().get_bool(CFG_MLP::kDoSoftmax);
  const std::size_t plane = std::size_t(b.features) * b.time;
  for (int f = 0; f < frames && std::size_t(f) < plane; ++f) {
    if (warm_up_ && frames_out_ < kWarmupFrames) {
      ++frames_out_;
      continue;
    }
    for (int j = 0; j < m.outdim; ++j) logits_[j] = out[j * plane + f];
    std::int16_t* s = scores_.frame();
    if (softmax) {
      const float top = *std::max_element(logits_.begin(), logits_.end());
      float sum = 0.0f;
      for (float v : logits_) sum += std::exp(v - top);
      const float log_sum = std::log(sum);
      for (int j = 0; j < m.outdim; ++j) s[j] = FloatScore((logits_[j] - top - log_sum + m.pri[j]) * 256.0f);
    } else {
      for (int j = 0; j < m.outdim; ++j) s[j] = FloatScore(logits_[j] * 256.0f);
    }
    scores_.emit(out_queue);
    ++frames_out_;
  }
}

}  // namespace ZUV

namespace ZUV {
namespace {

constexpr float kLow = -8.0f, kHigh = 7.9375f;

void Leaky(std::vector<float>& v, std::size_t n) {
  for (std::size_t e = 0; e < n; ++e) v[e] = v[e] < 0.0f ? v[e] * 0.125f : v[e];
}

enum class Unit { kDouble, kSingle, kTwice, kExit };
constexpr Unit kSequence[DecoderCNNFloatShuffleV2::kUnits] = {
    Unit::kDouble, Unit::kSingle, Unit::kSingle, Unit::kDouble, Unit::kSingle, Unit::kTwice,
    Unit::kSingle, Unit::kDouble, Unit::kSingle, Unit::kSingle, Unit::kTwice,  Unit::kSingle,
    Unit::kSingle, Unit::kTwice,  Unit::kSingle, Unit::kSingle, Unit::kSingle, Unit::kSingle,
    Unit::kSingle, Unit::kDouble, Unit::kSingle, Unit::kExit};

}  // namespace

bool DecoderCNNFloatShuffleV2::start_imp(const void* res) {
  const auto* m = dynamic_cast<const CNNMemResFloat*>(static_cast<const ResObject*>(res));
  const int slots = m ? m->conv_num + m->pool_num : 0;
  return start_model(res, CNNMemResFloat::Kind::kShuffleV2, std::clamp(2 * slots, 0, 2 * kCnnMaxLayers));
}

// History is kept where the next record pads along time; a slot keeps at least two columns, as a block of
// a single step may be saved whole with the column before it.
int DecoderCNNFloatShuffleV2::history_width(int i) const {
  const Layer& next = res_->layers[i + 1];
  return next.pad_w != 0 ? std::max(next.kernel_w - 1, 2) : 0;
}

const std::vector<float>* DecoderCNNFloatShuffleV2::run_layers(Block& b) {
  const CNNMemResFloat& m = *res_;
  // The entry reads the input block without time padding: its two oldest steps are context.
  const Block o = convolve(m.layers[0], a_.data(), b, 0, work_, Product::kDenseOrPerChannel);
  if (o.empty()) return nullptr;
  Clamp(work_, o.size(), kLow, kHigh);
  Leaky(work_, o.size());
  Map* in = &maps_[0];
  Map* out = &maps_[1];
  if (!post_copy(work_, o, 0, o.channels, *in)) return nullptr;
  int i = 1;
  for (const Unit u : kSequence) {
    const int records = u == Unit::kSingle ? 2 : u == Unit::kExit ? 3 : 4;
    if (i + records > m.conv_num) return nullptr;
    bool ok = false;
    switch (u) {
      case Unit::kDouble:
        ok = unit_double(i, *in, *out);
        break;
      case Unit::kSingle:
      case Unit::kTwice:
        ok = unit_split(i, u == Unit::kTwice, *in, *out);
        break;
      case Unit::kExit:
        // Scores come only from a model whose last record is the exit's output layer.
        return i + records == m.conv_num && unit_exit(i, *in, b) ? &pass_ : nullptr;
    }
    if (!ok) return nullptr;
    i += records;
    std::swap(in, out);
  }
  return nullptr;
}

// The unit output in data (b) becomes `out`: its first n channels get the time history of slot `slot` in
// front when the next record pads along time, the others keep their steps.
bool DecoderCNNFloatShuffleV2::post_copy(std::vector<float>& data, Block b, int slot, int n, Map& out) {
  Slot& s = slots_[slot];
  n = s.width > 0 ? std::clamp(n, 0, b.channels) : 0;
  const std::size_t plane = std::size_t(b.features) * b.time;
  out.features = b.features;
  out.hist_ch = n, out.rest_ch = b.channels - n;
  out.rest_t = out.hist_t = b.time;
  out.rest.assign(data.begin() + std::ptrdiff_t(n * plane), data.begin() + std::ptrdiff_t(b.size()));
  out.hist.assign(data.begin(), data.begin() + std::ptrdiff_t(n * plane));
  if (n == 0) return true;
  Block h{n, b.features, b.time};
  const std::size_t rows_of = std::size_t(n) * b.features;
  if (s.rows == 1 && b.time == 1 && s.data.size() == rows_of * s.width) {
    // One saved column and one new step: both become the history, and the block.
    const int w = s.width;
    out.hist.resize(2 * rows_of);
    for (std::size_t r = rows_of; r-- > 0;) {
      float* keep = s.data.data() + r * w;
      const float fresh = out.hist[r];
      out.hist[2 * r] = keep[w - 1], out.hist[2 * r + 1] = fresh;
      keep[w - 2] = keep[w - 1], keep[w - 1] = fresh;
    }
    s.rows = 2;
    h.time = 2;
  } else {
    history(slot, out.hist, h, HistoryRule::kKernelStride);
  }
  out.hist_t = h.time;
  return true;
}

// Passed-through channels one step late: the step saved by the last pass, then all but the newest step,
// which is saved. The first pass has no saved step and gives one step fewer.
bool DecoderCNNFloatShuffleV2::delay(int slot, std::vector<float>& data, Block& b) {
  Slot& d = slots_[delay_slot(slot)];
  const std::size_t rows_of = std::size_t(b.channels) * b.features;
  const int T = b.time;
  if (T < 1) return false;
  if (d.data.size() != rows_of) d.data.assign(rows_of, 0.0f), d.rows = 0;
  const bool first = d.rows == 0;
  const int T2 = first ? T - 1 : T;
  tmp_.resize(rows_of * T2);
  for (std::size_t r = 0; r < rows_of; ++r) {
    const float* src = data.data() + r * T;
    float* dst = tmp_.data() + r * T2;
    if (first) {
      std::copy(src, src + T - 1, dst);
    } else {
      dst[0] = d.data[r];
      std::copy(src, src + T - 1, dst + 1);
    }
    d.data[r] = src[T - 1];
  }
  d.rows = 1;
  data.assign(tmp_.begin(), tmp_.end());
  b.time = T2;
  return T2 > 0;
}

// Depthwise record dw over `channels` history channels of `in` from `first`, clamped; the pointwise record
// dw + 1, clamped and rectified, into out.
bool DecoderCNNFloatShuffleV2::branch(const Map& in, int first, int channels, int dw, std::vector<float>& out,
                                      Block& o) {
  const Layer& D = res_->layers[dw];
  if (first < 0 || channels < 1 || first + channels > in.hist_ch || channels != D.num_output) return false;
  const std::size_t plane = std::size_t(in.features) * in.hist_t;
  const Block x{channels, in.features, in.hist_t};
  const Block d = convolve(D, in.hist.data() + first * plane, x, 0, branch_, Product::kPerChannel);
  if (d.empty()) return false;
  Clamp(branch_, d.size(), kLow, kHigh);
  o = convolve(res_->layers[dw + 1], branch_.data(), d, time_pad(dw + 1), out, Product::kDenseOrPerChannel);
  if (o.empty()) return false;
  Clamp(out, o.size(), kLow, kHigh);
  Leaky(out, o.size());
  return true;
}

// Output channel j takes the first input channel s with shuffle_index[s] = j, channel 0 when there is none;
// a record without a shuffle keeps the order.
void DecoderCNNFloatShuffleV2::shuffle(const Layer& L, std::vector<float>& data, const Block& o) {
  if (!L.shuffle) return;
  const std::size_t plane = std::size_t(o.features) * o.time;
  tmp_.assign(data.begin(), data.begin() + std::ptrdiff_t(o.size()));
  for (int j = 0; j < o.channels; ++j) {
    int from = 0;
    for (int s = 0; s < o.channels && s < int(L.shuffle_index.size()); ++s) {
      if (L.shuffle_index[s] == j) {
        from = s;
        break;
      }
    }
    std::copy_n(tmp_.begin() + std::ptrdiff_t(from * plane), plane, data.begin() + std::ptrdiff_t(j * plane));
  }
}

bool DecoderCNNFloatShuffleV2::unit_double(int i, const Map& in, Map& out) {
  const Layer& A = res_->layers[i];
  if (in.rest_ch != 0) return false;  // both branches read every channel with its history
  const int second = res_->layers[i - 1].split ? A.slice_point : 0;
  Block o1, o2;
  if (!branch(in, 0, A.num_output, i, work_, o1) ||
      !branch(in, second, res_->layers[i + 2].num_output, i + 2, pass_, o2) || o1.features != o2.features ||
      o1.time != o2.time)
    return false;
  work_.resize(o1.size() + o2.size());
  std::copy_n(pass_.begin(), o2.size(), work_.begin() + std::ptrdiff_t(o1.size()));
  const Block o{o1.channels + o2.channels, o1.features, o1.time};
  shuffle(res_->layers[i + 3], work_, o);
  return post_copy(work_, o, i + 3, A.num_output, out);
}

bool DecoderCNNFloatShuffleV2::unit_split(int i, bool twice, const Map& in, Map& out) {
  const Layer& A = res_->layers[i];
  const int sp = A.slice_point;
  const int pass = 2 * std::max(res_->layers[i - 1].num_output, A.in_channels) - sp;
  // The branch reads exactly the channels that carry history; the others are passed through.
  if (sp < 1 || pass < 0 || in.hist_ch != sp || in.rest_ch != pass) return false;
  pass_.assign(in.rest.begin(), in.rest.end());
  Block p{pass, in.features, in.rest_t};
  const bool late = res_->layers[twice ? i + 2 : i].right_context == 1;
  Block o;
  bool ok = branch(in, 0, sp, i, work_, o);
  if (ok && twice) {
    ok = post_copy(work_, o, i + 1, o.channels, stage_) &&
         branch(stage_, 0, res_->layers[i + 2].num_output, i + 2, work_, o);
  }
  // Without a new step the passed-through channels still move through their delay.
  if (late && pass > 0 && !delay(i - 1, pass_, p)) return false;
  if (!ok || (pass > 0 && (p.time != o.time || p.features != o.features))) return false;
  work_.resize(o.size() + p.size());
  std::copy_n(pass_.begin(), p.size(), work_.begin() + std::ptrdiff_t(o.size()));
  Block joined{o.channels + pass, o.features, o.time};
  return finish_split(i, twice ? i + 3 : i + 1, work_, joined, out);
}

bool DecoderCNNFloatShuffleV2::finish_split(int /*i*/, int last, std::vector<float>& joined, Block& o,
                                            Map& out) {
  const Layer& L = res_->layers[last];
  if (L.pool) {
    if (res_->pool_num < 1) return false;
    pool(res_->layers[res_->conv_num], joined, joined, o);
    Leaky(joined, o.size());
  }
  shuffle(L, joined, o);
  const Layer& next = res_->layers[last + 1];
  return post_copy(joined, o, last, next.num_output == o.channels ? o.channels : next.in_channels, out);
}

bool DecoderCNNFloatShuffleV2::unit_exit(int i, const Map& in, Block& b) {
  if (in.hist_ch > 0 && in.rest_ch > 0) return false;
  const bool hist = in.hist_ch > 0;
  const Block x{hist ? in.hist_ch : in.rest_ch, in.features, hist ? in.hist_t : in.rest_t};
  Block o = convolve(res_->layers[i], (hist ? in.hist : in.rest).data(), x, time_pad(i), work_,
                     Product::kDenseOrPerChannel);
  if (o.empty() || !deconvolution(i + 1, work_, branch_, o)) return false;
  Clamp(branch_, o.size(), kLow, kHigh);
  b = convolve(res_->layers[i + 2], branch_.data(), o, time_pad(i + 2), pass_, Product::kDenseOrPerChannel);
  return !b.empty();
}

}  // namespace ZUV
