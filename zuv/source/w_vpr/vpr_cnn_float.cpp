/*
 * Turns a range of feature frames into a speaker embedding with one of two float convolutional
 * networks; the second can also score gender. A start call drops the old binding, checks each
 * sub-network's shape and sizes the work buffers, and the inner loops rely on those checks for
 * their index ranges. A flush runs the gender step if a gender model is bound, then picks a
 * sub-network and passes it to calculate_ivector. There map_[0] holds the current feature map:
 * each convolution reads it, writes map_[1] and swaps the two, so a pointer taken before a layer
 * no longer shows the current map after it.
 */
#include "zuv/source/w_vpr/vpr_cnn_float.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "zuv/include/log/zuv_log.h"
#include "zuv/include/res_loader/state_arc_net.h"
#include "zuv/source/w_vpr/conv_op_float.h"
#include "zuv/source/w_vpr/keyword_subnets.h"
#include "zuv/source/w_vpr/vpr_codes.h"

namespace ZUV {
namespace {

constexpr int kCnnKind = 0;    // the loader's type of network type 1
constexpr int kFullyKind = 2;  // and of network type 2

// C (M x N) = A (M x K) times the transpose of B (N x K), one fused multiply-add a step.
void MatrixMul(float* c, const float* a, const float* b, std::size_t M, std::size_t K, std::size_t N) {
  // B is stored already transposed, so both operands of a dot product are read along contiguous
  // rows. The result must not overlap either operand, because c is written while a and b are still
  // being read.
  for (std::size_t i = 0; i < M; ++i) {
    for (std::size_t j = 0; j < N; ++j) {
      float s = 0;
      for (std::size_t k = 0; k < K; ++k) s = std::fmaf(a[i * K + k], b[j * K + k], s);
      c[i * N + j] = s;
    }
  }
}

// Pooling of C planes H x W into (H + 2 ph) / sh x (W + 2 pw) / sw planes; windows are clipped to the
// plane, and only windows of up to 2 x 2 cells (or 1 x 3) are computed, any other gives 0. in and out may
// be the same array.
void Pool(const float* in, float* out, int C, int H, int W, int kh, int kw, int ph, int pw, int sh, int sw,
          bool average) {
  // A stride of zero would divide by zero in the next step, so the output is left untouched
  // instead.
  if (sh <= 0 || sw <= 0) return;
  // The division rounds down, so a trailing odd row or column is dropped: H = 5 with no padding
  // and a stride of 2 gives 2 rows, and row 4 is not read by a window of 2.
  const int oh = (H + 2 * ph) / sh, ow = (W + 2 * pw) / sw;
  for (int c = 0; c < C; ++c) {
    const float* p = in + std::size_t(c) * std::size_t(H) * std::size_t(W);
    float* o = out + std::size_t(c) * std::size_t(oh) * std::size_t(ow);
    for (int j = 0; j < oh; ++j) {
      // Clipping shortens a window at the edge, and the averages below divide by the cells that
      // are left, not by the nominal window size.
      const int r0 = std::max(j * sh - ph, 0), r1 = std::min(j * sh - ph + kh, H);
      for (int k = 0; k < ow; ++k) {
        const int c0 = std::max(k * sw - pw, 0), c1 = std::min(k * sw - pw + kw, W);
        const int rows = r1 - r0, cols = c1 - c0;
        const float* a = p + std::size_t(r0) * std::size_t(W) + std::size_t(c0);
        const float* b = a + W;
        float v = 0;
        // The pointer b may lie past the plane when a window has one row, so it is read only in
        // the branches for two rows. Every cell of a window is read before its result is stored,
        // which is what makes pooling in place work.
        if (rows == 1 && cols >= 1 && cols <= 3) {
          v = cols == 1   ? a[0]
              : cols == 2 ? (average ? (a[1] + a[0]) * 0.5f : std::max(a[0], a[1]))
                          : (average ? ((a[1] + a[0]) + a[2]) / 3 : std::max({a[0], a[1], a[2]}));
        } else if (rows == 2 && cols == 1) {
          v = average ? (a[0] + b[0]) * 0.5f : std::max(a[0], b[0]);
        } else if (rows == 2 && cols == 2) {
          v = average ? (((a[0] + b[0]) + a[1]) + b[1]) * 0.25f : std::max({a[0], a[1], b[0], b[1]});
        }
        o[std::size_t(j) * std::size_t(ow) + std::size_t(k)] = v;
      }
    }
  }
}

}  // namespace

// ---- shared -------------------------------------------------------------------------------------------

int CnnFloatNetwork::EmbeddingSize(const CnnVectorRes_Float& net, int kind) {
  // Type 1 ends in a separate speaker layer whose columns give the length, while in type 2 the
  // projection, the last entry of layers, produces the embedding itself.
  return kind == kCnnKind ? net.spk_cols : net.layers[net.nlayers - 1].out_ch;
}

// Having no speaker entry is not an error here: the result is 0 with found false, and each start
// decides whether it can go on without one. If several entries match, the last one is kept.
int CnnFloatNetwork::BindSpeaker(const ZUV_VPR_SET* sets, int count, int kind, bool* found) {
  *found = false;
  for (int i = 0; i < count; ++i) {
    if (!TypeIs(sets[i], "ZUV_VPR_MLP")) continue;
    if (sets[i].res == nullptr) return Fail("VID Res is NULL", WVPR_ERROR_START_FAIL);
    speaker_ = AsCnnFloatModel(sets[i].res);
    *found = true;
  }
  if (!*found) return 0;
  // The tests run from left to right, so a null model is never dereferenced, and Fits resolves to
  // the derived network's own shape rules. A model with no sub-networks passes.
  bool ok = speaker_ != nullptr && speaker_->kind == kind && speaker_->subnet_count >= 0 &&
            speaker_->subnet_count <= CnnFloatModel::kMaxSubnets;
  for (int k = 0; ok && k < speaker_->subnet_count; ++k) ok = Fits(speaker_->subnets[k]);
  if (!ok) {
    speaker_ = nullptr;
    return Fail("start | the speaker model does not fit this network", WVPR_ERROR_START_FAIL);
  }
  // The keyword lines name the sub-networks that a flush without a keyword runs.
  arc_names_.clear();
  CollectKeywordArcs(sets, count, count - 2, *speaker_, &arc_names_);
  return 0;
}

// The model is only pointed to, so nothing is freed. The work buffers also keep their size, and
// start calls this first so that a failed restart does not leave the previous model bound.
int CnnFloatNetwork::stop() {
  PerfLogRpt trace("stop");
  speaker_ = nullptr;
  current_ = -1;
  arc_names_.clear();
  return WVPR_SUCCESS;
}

// Reports the largest embedding over the sub-networks, because a flush may pick any of them and
// writes as many values as that one has. A caller that allocates this many floats is covered for
// each choice.
int CnnFloatNetwork::get_dim() const {
  if (speaker_ == nullptr) return 0;
  int dim = 0;
  for (int k = 0; k < speaker_->subnet_count; ++k)
    dim = std::max(dim, EmbeddingSize(speaker_->subnets[k], speaker_->kind));
  return dim;
}

// The answer follows the sub-network that the latest flush ran, so it has nothing to give before
// the first one. When there is no matrix the caller's pointer stays as it was, and the caller
// should set it beforehand.
void CnnFloatNetwork::get_plda_res(const PldaRes** plda, int) const {
  if (speaker_ == nullptr || current_ < 0) return;
  if (speaker_->subnets[current_].plda.mat0 != nullptr) *plda = &speaker_->subnets[current_].plda;
}

void CnnFloatNetwork::get_keyword_info(int index, const char** name, float* threshold) const {
  KeywordInfo(speaker_, index, name, threshold);
}

int CnnFloatNetwork::flush(const VprLPCC* store, const char* keyword, int keyword_length, int first, int end,
                           int* index, float* embedding) {
  PerfLogRpt trace("flush");
  if (store == nullptr || index == nullptr || embedding == nullptr) {
    ZLOG(ERROR) << "para pLPCC is NULL. WVPR_ERROR_INVALID_PARA_VALUE=" << WVPR_ERROR_INVALID_PARA_VALUE;
    return WVPR_ERROR_INVALID_PARA_VALUE;
  }
  // This runs before the speaker check, so a network bound with only a gender model still gets its
  // scores from a flush. An error here ends the flush before index is written.
  if (const int r = PreFlush(*store, first, end); r != 0) return r;
  *index = -1;
  if (speaker_ == nullptr) return WVPR_SUCCESS;
  // The callback records the chosen sub-network before computing, which is how get_plda_res later
  // finds the matrices that belong to this embedding.
  return RunKeywordSubnets(*speaker_, arc_names_, keyword, keyword_length, index, [&](int k) {
    current_ = k;
    return calculate_ivector(speaker_->subnets[k], *store, first, end, embedding);
  });
}

// ---- type 1 -------------------------------------------------------------------------------------------

bool Cnn_iVector::Fits(const CnnVectorRes_Float& net) const {
  // Follows the map's shape through the layers as calculate_ivector will. Starting from 128 x 40
  // the bands go 20, 10, 5, 2, 1, so a sixth layer is refused because it would have a single band
  // left to pool.
  if (net.nlayers < 1 || net.nlayers > CnnVectorRes_Float::kMaxLayers) return false;
  int frames = kFrames, bands = kBands, channels = 1;
  for (int i = 0; i < net.nlayers; ++i) {
    const CnnFloatLayer& l = net.layers[i];
    // A kernel of 2 * pad + 1 keeps the map's height and width, which lets Conv use frames * bands
    // both as the number of input cells and of output positions.
    if (l.in_ch != channels || l.kernel_h != 2 * l.pad_h + 1 || l.kernel_w != 2 * l.pad_w + 1 || frames < 2 ||
        bands < 2)
      return false;
    channels = l.out_ch;
    frames /= 2;
    bands /= 2;
  }
  // The flattened map must match the speaker layer's input exactly: three layers ending in 64
  // channels leave 64 x 16 x 5 = 5120 values. The product is taken in 64 bits so that a large
  // channel count cannot wrap into a match.
  return std::int64_t(channels) * frames * bands == net.spk_rows;
}

int Cnn_iVector::start(const ZUV_VPR_SET* sets, int count) {
  PerfLogRpt trace("start");
  stop();
  bool found = false;
  if (const int r = BindSpeaker(sets, count, kCnnKind, &found); r != 0) return r;
  if (!found) return Fail("start | CNNVector Res is NULL", WVPR_ERROR_START_FAIL);
  // Starting from one input window keeps map_ large enough for BuildInput whatever the layers
  // need.
  std::size_t map = std::size_t(kFrames) * kBands, cols = 0;
  for (int k = 0; k < speaker_->subnet_count; ++k) {
    const CnnVectorRes_Float& net = speaker_->subnets[k];
    std::size_t frames = kFrames, bands = kBands;
    for (int i = 0; i < net.nlayers; ++i) {
      const CnnFloatLayer& l = net.layers[i];
      // A layer's input and output are both held in map_ and the two arrays trade places, so each
      // must hold the larger of the two. The patch matrix needs a whole kernel for every position:
      // 128 x 40 positions with one channel and a 3 x 3 kernel take 46080 floats.
      map = std::max(map, frames * bands * std::size_t(std::max(l.in_ch, l.out_ch)));
      cols = std::max(cols, frames * bands * std::size_t(l.in_ch) * std::size_t(l.kernel_h * l.kernel_w));
      frames /= 2;
      bands /= 2;
    }
  }
  map_[0].assign(map, 0.0f);
  map_[1].assign(map, 0.0f);
  columns_.assign(cols, 0.0f);
  return WVPR_SUCCESS;
}

// Cuts the next window and moves the cursor. A segment of 300 frames gives frames 0 to 127, then
// 128 to 255, and last the final 127 frames, 173 to 299, which overlap the second window.
bool Cnn_iVector::BuildInput(const VprLPCC& store, int& cursor, int end) {
  PerfLogRpt trace("buildInput");
  if (cursor >= end) return false;
  float* window = map_[0].data();
  const int remaining = end - cursor;
  int copied = 0, from = cursor;
  if (remaining > kFrames) {
    full_window_ = true;
    copied = kFrames;
    // A tail of up to 9 frames is not worth a window of its own and is skipped: with 137 frames
    // remaining this window is the last, with 138 another one follows.
    cursor = remaining <= kFrames + 9 ? end : cursor + kFrames;
  } else if (full_window_) {
    // The closing window reaches back over frames already used instead of padding a short tail.
    // Its start cannot fall before the segment, since full_window_ means that more than 128 frames
    // were there. Row 127 is then filled with a copy of row 0.
    from = end - (kFrames - 1);
    copied = kFrames - 1;
    cursor = end;
  } else {
    // Only a segment of at most 128 frames comes here. With 100 frames, rows 100 to 127 repeat
    // rows 0 to 27; with exactly 128 nothing is repeated.
    copied = remaining;
    cursor = end;
  }
  for (int r = 0; r < copied; ++r)
    std::memcpy(window + r * kBands, store.get_fb_float(from + r), sizeof(float) * kBands);
  // The rows after the copied frames repeat them from the window's first.
  for (int r = copied; r < kFrames; ++r)
    std::memcpy(window + r * kBands, window + (r % copied) * kBands, sizeof(float) * kBands);
  return true;
}

void Cnn_iVector::Conv(const CnnFloatLayer& l, int frames, int bands, bool last) {
  PerfLogRpt trace("cal_conv");
  const float* in = map_[0].data();
  float* out = map_[1].data();
  const int K = l.in_ch * l.kernel_h * l.kernel_w;
  const std::size_t positions = std::size_t(frames) * std::size_t(bands);
  // The convolution becomes one matrix product: im2col_cpu spreads the patches so that columns_
  // holds one row of K values for each position, and each row of weights then yields one output
  // plane.
  im2col_cpu(in, l.in_ch, frames, bands, l.kernel_h, l.kernel_w, l.pad_h, l.pad_w, 1, 1, 1, 1, 0,
             columns_.data());
  MatrixMul(out, l.weight.data(), columns_.data(), std::size_t(l.out_ch), std::size_t(K), positions);
  for (int c = 0; c < l.out_ch; ++c) {
    // The small constant keeps the divisor above zero for a channel whose stored variance is 0,
    // where the root is about 0.0032.
    const float denom = std::sqrt(l.bn_var[c] + 0.00001f);
    float* p = out + std::size_t(c) * positions;
    for (std::size_t i = 0; i < positions; ++i) {
      const float x = p[i] + l.bias[c];
      // The order matters: bias, then ReLU, then normalisation, so the mean and variance describe
      // values after the ReLU and the result may be negative again.
      p[i] = l.bn_gamma[c] * (std::max(x, 0.0f) - l.bn_mean[c]) / denom + l.bn_beta[c];
    }
  }
  Pool(out, out, l.out_ch, frames, bands, 2, 2, 0, 0, 2, 2, last);
  // The next layer, or the speaker layer after the final one, expects its input in map_[0].
  std::swap(map_[0], map_[1]);
}

int Cnn_iVector::calculate_ivector(const CnnVectorRes_Float& net, const VprLPCC& store, int first, int end,
                                   float* out) {
  PerfLogRpt trace("calculate_ivector");
  // Besides reporting missing features, the range test guarantees at least one window, so the
  // average at the end never divides by zero.
  if (first >= end || store.get_fb_float(first) == nullptr)
    return Fail("calculate_ivector| Fea Stack is Null", WVPR_ERROR_NO_FEATURE);
  // The flag is state of one segment. Left over from an earlier call, it would make a short
  // segment start before its first frame.
  full_window_ = false;
  const int E = net.spk_cols, K = net.spk_rows;
  std::fill(out, out + E, 0.0f);
  int cursor = first, windows = 0;
  while (BuildInput(store, cursor, end)) {
    {
      PerfLogRpt trace("normalize");
      float* x = map_[0].data();
      // Every one of the 5120 cells has its own mean and factor. The field var is multiplied, not
      // divided by, so it has to hold a ready scale.
      for (int i = 0; i < kFrames * kBands; ++i)
        x[i] = (x[i] - net.mean[std::size_t(i)]) * net.var[std::size_t(i)];
    }
    int frames = kFrames, bands = kBands;
    for (int i = 0; i < net.nlayers; ++i) {
      Conv(net.layers[i], frames, bands, i == net.nlayers - 1);
      frames /= 2;
      bands /= 2;
    }
    // The map is read flat, in the order channel, frame, band, and fc_weight has one row of K
    // values per embedding element in that same order.
    const float* pooled = map_[0].data();
    for (int e = 0; e < E; ++e) {
      float s = 0;
      for (int k = 0; k < K; ++k)
        s = std::fmaf(pooled[k], net.fc_weight[std::size_t(e) * std::size_t(K) + std::size_t(k)], s);
      out[e] += s + net.fc_bias[std::size_t(e)];
    }
    ++windows;
  }
  for (int e = 0; e < E; ++e) out[e] /= float(windows);
  return WVPR_SUCCESS;
}

// ---- type 2 -------------------------------------------------------------------------------------------

FulllyCnn_iVector::FulllyCnn_iVector(int threads) : pool_(threads) {}

// The last layer is the projection and the ones before it are convolutions, so a net of one layer
// is a projection straight from the 40 bands. Frames are not checked, as their number depends on
// the segment.
bool FulllyCnn_iVector::Fits(const CnnVectorRes_Float& net) const {
  const int n = net.nlayers;
  if (n < 1 || n > CnnVectorRes_Float::kMaxLayers) return false;
  int bands = kBands, channels = 1;
  for (int l = 0; l + 1 < n; ++l) {
    const CnnFloatLayer& c = net.layers[l];
    if (c.in_ch != channels || c.kernel_h != 2 * c.pad_h + 1 || c.kernel_w != 2 * c.pad_w + 1 || bands < 2)
      return false;
    channels = c.out_ch;
    bands /= 2;
  }
  const CnnFloatLayer& p = net.layers[n - 1];
  // The projection takes all channels and bands of a frame at once, and has two weight rows for
  // each output channel. With 64 channels and three halvings, 40 bands become 5 and it needs 320
  // columns.
  return p.in_ch == channels && std::int64_t(p.w_cols) == std::int64_t(channels) * bands &&
         p.w_rows == 2 * p.out_ch;
}

int FulllyCnn_iVector::start(const ZUV_VPR_SET* sets, int count) {
  PerfLogRpt trace("start");
  stop();
  bool found = false;
  // The found flag is not consulted afterwards, because a gender model alone is enough to start.
  if (const int r = BindSpeaker(sets, count, kFullyKind, &found); r != 0) return r;
  for (int i = 0; i < count; ++i) {
    if (!TypeIs(sets[i], "ZUV_GENDER_MLP")) continue;
    if (sets[i].res == nullptr) return Fail("VID Res is NULL", WVPR_ERROR_START_FAIL);
    gender_model_ = AsCnnFloatModel(sets[i].res);
    // Only the first sub-network of a gender model is used, so there must be one, and its head
    // needs two rows of fc_in weights, one for each class.
    const bool ok =
        gender_model_ != nullptr && gender_model_->kind == kFullyKind && gender_model_->subnet_count >= 1 &&
        Fits(gender_model_->subnets[0]) &&
        gender_model_->subnets[0].fc_weight.size() == 2 * std::size_t(gender_model_->subnets[0].fc_in);
    if (!ok) {
      stop();
      return Fail("start | the gender model does not fit this network", WVPR_ERROR_START_FAIL);
    }
  }
  if (speaker_ == nullptr && gender_model_ == nullptr)
    return Fail("start | CNNVector Res is NULL", WVPR_ERROR_START_FAIL);
  // Sizes are taken for the longest accepted segment and the frames are not halved along the way,
  // which gives an upper bound for shorter segments and for the layer after time pooling.
  std::size_t map = std::size_t(kMaxFrames) * kBands, cols = 0;
  auto size = [&](const CnnVectorRes_Float& net) {
    std::size_t frames = kMaxFrames, bands = kBands;
    for (int l = 0; l + 1 < net.nlayers; ++l) {
      const CnnFloatLayer& c = net.layers[l];
      map = std::max(map, frames * bands * std::size_t(std::max(c.in_ch, c.out_ch)));
      cols = std::max(cols, frames * bands * std::size_t(c.in_ch) * std::size_t(c.kernel_h * c.kernel_w));
      bands /= 2;
    }
    const CnnFloatLayer& p = net.layers[net.nlayers - 1];
    // The projection writes two values per frame and channel, which is w_rows a frame, and its
    // transposed input takes w_cols a frame; either can exceed the convolution maps.
    map = std::max({map, frames * std::size_t(p.w_rows), frames * std::size_t(p.w_cols)});
  };
  for (int k = 0; speaker_ != nullptr && k < speaker_->subnet_count; ++k) size(speaker_->subnets[k]);
  if (gender_model_ != nullptr) size(gender_model_->subnets[0]);
  map_[0].assign(map, 0.0f);
  map_[1].assign(map, 0.0f);
  // A model made of a projection alone has no patches, and one element keeps the buffer from being
  // empty.
  columns_.assign(std::max<std::size_t>(cols, 1), 0.0f);
  return WVPR_SUCCESS;
}

int FulllyCnn_iVector::stop() {
  gender_model_ = nullptr;
  return CnnFloatNetwork::stop();
}

void FulllyCnn_iVector::Conv(const CnnFloatLayer& l, int frames, int bands, bool last) {
  PerfLogRpt trace("cal_conv");
  const float* in = map_[0].data();
  float* out = map_[1].data();
  const int K = l.in_ch * l.kernel_h * l.kernel_w;
  const int positions = frames * bands;
  im2col_cpu(in, l.in_ch, frames, bands, l.kernel_h, l.kernel_w, l.pad_h, l.pad_w, 1, 1, 1, 1, 0,
             columns_.data());
  pool_.mul_thr_sgemm_float(l.weight.data(), columns_.data(), out, K, l.out_ch, positions);
  for (int c = 0; c < l.out_ch; ++c) {
    float* p = out + std::size_t(c) * std::size_t(positions);
    // Unlike type 1, bn_var is not read here: gamma is applied directly to the centred value, so
    // it must already include the division by the deviation.
    for (int i = 0; i < positions; ++i)
      p[i] = std::fmaf(l.bn_gamma[c], std::max(p[i] + l.bias[c], 0.0f) - l.bn_mean[c], l.bn_beta[c]);
  }
  // Time is kept at full resolution until the last convolution, where the mean over 2 x 2 cells
  // halves it once. The earlier layers merge only neighbouring bands.
  if (last)
    Pool(out, out, l.out_ch, frames, bands, 2, 2, 0, 0, 2, 2, true);
  else
    Pool(out, out, l.out_ch, frames, bands, 1, 2, 0, 0, 1, 2, false);
  std::swap(map_[0], map_[1]);
}

int FulllyCnn_iVector::calculate_ivector(const CnnVectorRes_Float& net, const VprLPCC& store, int first,
                                         int end, float* out) {
  PerfLogRpt trace("calculate_ivector");
  if (first >= end || store.get_fb_float(first) == nullptr)
    return Fail("calculate_ivector| Fea Stack is Null", WVPR_ERROR_NO_FEATURE);
  const int n = net.nlayers;
  const CnnFloatLayer& p = net.layers[n - 1];
  const int E = p.out_ch, R = p.w_rows, D = p.w_cols;
  std::fill(out, out + E, 0.0f);
  // Frames beyond the first 384 of the segment are ignored, in line with the buffer sizes set by
  // start.
  int T = std::min(end - first, kMaxFrames), H = kBands;
  float* x = map_[0].data();
  for (int t = 0; t < T; ++t) {
    const float* f = store.get_fb_float(first + t);
    for (int b = 0; b < kBands; ++b)
      x[t * kBands + b] = (f[b] - net.mean[std::size_t(b)]) * net.var[std::size_t(b)];
  }
  // T and H must shrink exactly as Conv pools: 384 frames become 192 after the last convolution,
  // and a segment of one frame becomes 0.
  for (int l = 0; l + 1 < n; ++l) {
    const bool last = l == n - 2;
    Conv(net.layers[l], T, H, last);
    if (last) T /= 2;
    H /= 2;
  }
  // A segment too short to survive the time pooling has nothing to average.
  if (T < 1) return Fail("calculate_ivector| the segment is too short to pool", WVPR_ERROR_NO_FEATURE);
  // The projection: X holds D rows of T, Y its transpose; each output channel has two taps a frame.
  float* X = map_[0].data();
  // Both pointers are taken after the swaps. The transposed copy makes each frame's D values
  // contiguous, and it frees X to receive the projection's output.
  float* Y = map_[1].data();
  for (int d = 0; d < D; ++d) {
    for (int t = 0; t < T; ++t)
      Y[std::size_t(t) * std::size_t(D) + std::size_t(d)] =
          X[std::size_t(d) * std::size_t(T) + std::size_t(t)];
  }
  // Row pair q of the weights fills row q of X, with the first tap at even and the second at odd
  // places. T = 192 frames therefore give 384 values per channel, so the projection doubles the
  // time axis.
  for (int q = 0; 2 * q + 1 < R; ++q) {
    const float* w0 = p.weight.data() + std::size_t(2 * q) * std::size_t(D);
    const float* w1 = w0 + D;
    for (int t = 0; t < T; ++t) {
      const float* y = Y + std::size_t(t) * std::size_t(D);
      float s0 = 0, s1 = 0;
      for (int j = 0; j < D; ++j) {
        s0 = std::fmaf(w0[j], y[j], s0);
        s1 = std::fmaf(w1[j], y[j], s1);
      }
      X[std::size_t(q) * 2 * std::size_t(T) + 2 * std::size_t(t)] = s0;
      X[std::size_t(q) * 2 * std::size_t(T) + 2 * std::size_t(t) + 1] = s1;
    }
  }
  for (int i = 0; i < E; ++i) {
    float* z = X + std::size_t(i) * 2 * std::size_t(T);
    float sum = 0;
    for (int k = 0; k < 2 * T; ++k) {
      z[k] = std::fmaf(p.bn_gamma[i], std::max(z[k] + p.bias[i], 0.0f) - p.bn_mean[i], p.bn_beta[i]);
      sum += z[k];
    }
    // Averaging over all 2 * T places makes the embedding's length independent of the segment's
    // duration.
    out[i] = sum / float(2 * T);
  }
  return WVPR_SUCCESS;
}

// Scores the segment with the gender network and stores the result for get_age_gender_rlt. An
// error is returned and ends the flush, and the scores of the previous flush then stay in place.
int FulllyCnn_iVector::PreFlush(const VprLPCC& store, int first, int end) {
  if (gender_model_ == nullptr) return 0;
  const CnnVectorRes_Float& g = gender_model_->subnets[0];
  std::vector<float> e(std::size_t(g.fc_in), 0.0f);
  if (const int r = calculate_ivector(g, store, first, end, e.data()); r != 0) {
    ZLOG(ERROR) << "calculate gender fail"
                << " ERROR: ret = " << r;
    return r;
  }
  // Each logit is turned into a weight and divided by their sum, so the two scores add up to 1:
  // weights 3 and 1 give 0.75 and 0.25. Index 0 is printed as female.
  float v[2];
  for (int i = 0; i < 2; ++i) {
    float logit = 0;
    for (int j = 0; j < g.fc_in; ++j)
      logit = std::fmaf(e[std::size_t(j)],
                        g.fc_weight[std::size_t(i) * std::size_t(g.fc_in) + std::size_t(j)], logit);
    logit += g.fc_bias[std::size_t(i)];
    v[i] = HeadWeight(logit);
  }
  // Both logits below the table give no preference rather than 0 / 0.
  const float total = v[0] + v[1];
  gender_[0] = total > 0 ? v[0] / total : 0.5f;
  gender_[1] = total > 0 ? v[1] / total : 0.5f;
  return 0;
}

// Writes a fragment with a leading comma, meant to be appended to other text, from the scores of
// the latest flush. A small buffer truncates it but still ends it with a zero, and the return
// value is 0 either way.
int FulllyCnn_iVector::get_age_gender_rlt(char* text, int capacity) const {
  if (gender_model_ == nullptr || text == nullptr || capacity < 2) return 0;
  std::snprintf(text, std::size_t(capacity - 1), ",{\"gender\":[{\"female\":\"%.4f\",\"male\":\"%.4f\"}]}",
                gender_[0], gender_[1]);
  return 0;
}

}  // namespace ZUV
