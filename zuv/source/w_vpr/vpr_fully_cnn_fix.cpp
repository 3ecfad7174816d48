/*
 * Computes speaker embeddings and age or gender scores with quantised networks: 16-bit input,
 * 8-bit feature maps, 32-bit products and a float step that rescales each layer's output. A start
 * call checks every bound model's shapes and shifts and grows the shared buffers, which the later
 * steps rely on. A flush scores the heads first and then runs the chosen speaker sub-network, both
 * through calculate_ivector. In there a_ holds the current map, Conv builds patches and results in
 * b_, takes matrix products in c_, and swaps a_ with b_ after each layer.
 */
#include "zuv/source/w_vpr/vpr_fully_cnn_fix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "zuv/include/log/zuv_log.h"
#include "zuv/include/res_loader/state_arc_net.h"
#include "zuv/source/w_vpr/keyword_subnets.h"
#include "zuv/source/w_vpr/vpr_codes.h"

namespace ZUV {
namespace {

// A positive s shifts left and a negative one right, for changing the number of fraction bits:
// Shift(5, 2) is 20 and Shift(20, -2) is 5. Going through unsigned makes an overflowing left shift
// wrap. The size of s must stay within 31, which Fits checks.
std::int32_t Shift(std::int32_t v, int s) { return s >= 0 ? std::int32_t(std::uint32_t(v) << s) : v >> -s; }
// Overflow wraps around modulo 2^32 instead of being undefined, as it would be for signed
// addition.
std::int32_t Add(std::int32_t a, std::int32_t b) { return std::int32_t(std::uint32_t(a) + std::uint32_t(b)); }

// These three read a layer's fixed-point positions, counted in fraction bits: of its input, of the
// raw products, and of the sum once the bias is added. A stored code c with q bits stands for c /
// 2^q.
int In(const FullyCnnVectorFixRes& n, int l) { return n.weights_q[l].first; }
int Prod(const FullyCnnVectorFixRes& n, int l) { return n.weights_q[l].second; }
int Sum(const FullyCnnVectorFixRes& n, int l) { return n.bias_q[l].first; }

// Past the first layer this selects the Winograd route and with it the weight array that is used,
// so Fits and Conv must both ask the same question.
bool Is3x3(const FullyFixLayer& l) { return l.kernel_h == 3 && l.kernel_w == 3; }

// Rounds n up to a multiple of g, because packed weights are stored in whole groups with the last
// one filled up: 10 channels in groups of 4 take the room of 12.
std::size_t Groups(int n, int g) { return std::size_t((n + g - 1) / g) * std::size_t(g); }

// Whether layer l (of n) is followed by no pooling, the 2 x 2 mean, or the 1 x 2 maximum.
enum PoolKind { kNone, kMean, kMax };
PoolKind PoolOf(int n, int l) {
  // Eight layers mean seven convolutions, more than 40 bands could be halved for. Skipping two of
  // them gives 20, 10, 10, 5, 5, 2, 1 bands.
  if (n == 8 && (l == 2 || l == 4)) return kNone;
  return l == n - 2 ? kMean : kMax;
}

// 8-bit pooling in place of C planes T x H: the 2 x 2 mean (integer division truncating) or the 1 x 2
// maximum, windows within the plane.
void Pool8(std::int8_t* p, int C, int T, int H, PoolKind kind) {
  // Output cells never lie ahead of the input cells still to be read, so the planes can be
  // compacted from front to back within one array.
  if (kind == kNone) return;
  const int ot = kind == kMean ? T / 2 : T, oh = H / 2;
  for (int c = 0; c < C; ++c) {
    const std::int8_t* in = p + std::size_t(c) * std::size_t(T) * std::size_t(H);
    std::int8_t* out = p + std::size_t(c) * std::size_t(ot) * std::size_t(oh);
    for (int t = 0; t < ot; ++t) {
      for (int h = 0; h < oh; ++h) {
        if (kind == kMean) {
          // The four codes are added as int, so the sum cannot overflow 8 bits. Dividing by 4
          // rounds towards zero, so a sum of -7 gives -1, where a right shift would give -2.
          const int s = in[(2 * t) * H + 2 * h] + in[(2 * t + 1) * H + 2 * h] + in[(2 * t) * H + 2 * h + 1] +
                        in[(2 * t + 1) * H + 2 * h + 1];
          out[t * oh + h] = std::int8_t(s / 4);
        } else {
          out[t * oh + h] = std::max(in[t * H + 2 * h], in[t * H + 2 * h + 1]);
        }
      }
    }
  }
}

// The position-major patch matrix of C planes T x H (one row of C kf kb values a position).
template <typename T8>
void Columns(const T8* in, int C, int T, int H, const FullyFixLayer& l, T8* out) {
  const int K = C * l.kernel_h * l.kernel_w;
  for (int t = 0; t < T; ++t) {
    for (int h = 0; h < H; ++h) {
      T8* row = out + (std::size_t(t) * std::size_t(H) + std::size_t(h)) * std::size_t(K);
      for (int c = 0; c < C; ++c) {
        for (int i = 0; i < l.kernel_h; ++i) {
          for (int j = 0; j < l.kernel_w; ++j) {
            // Cells outside the plane count as zero. They still take a place in the row, so each
            // position has exactly K values in the order plane, kernel row, kernel column,
            // matching the weights.
            const int y = t + i - l.pad_h, x = h + j - l.pad_w;
            *row++ =
                y >= 0 && y < T && x >= 0 && x < H
                    ? in[(std::size_t(c) * std::size_t(T) + std::size_t(y)) * std::size_t(H) + std::size_t(x)]
                    : T8(0);
          }
        }
      }
    }
  }
}

}  // namespace

FulllyCnnFix_iVector::FulllyCnnFix_iVector(int threads) : pool_(threads) {}

// Walks through the layers with the same pooling rules as Conv and refuses any model whose arrays,
// shapes or shifts would not suit the loops. Head models must also bring a classifier for the
// given number of classes.
bool FulllyCnnFix_iVector::Fits(const FullyCnnVectorFixRes& net, bool head, int classes) {
  const int n = net.nlayers;
  // Two layers are the minimum, since the first convolution turns the 16-bit input into the 8-bit
  // map that the projection reads.
  if (n < 2 || n > FullyCnnVectorFixRes::kMaxLayers || net.mean.size() < kBands || net.var.size() < kBands)
    return false;
  int H = kBands, C = 1;
  for (int l = 0; l + 1 < n; ++l) {
    const FullyFixLayer& r = net.layers[l];
    const auto oc = std::size_t(r.out_ch);
    const std::size_t K = std::size_t(C) * std::size_t(r.kernel_h) * std::size_t(r.kernel_w);
    if (r.in_ch != C || r.out_ch < 1 || r.kernel_h != 2 * r.pad_h + 1 || r.kernel_w != 2 * r.pad_w + 1 ||
        r.bias.size() < oc || r.bn_beta.size() < oc || r.bn_gamma.size() < oc)
      return false;
    // The weight layout depends on the route: groups of 4 channels in 16 bits for the first layer,
    // transformed kernels for later 3 x 3 layers, groups of 8 in 8 bits for the rest.
    if (l == 0) {
      if (r.weight16.size() != Groups(r.out_ch, 4) * K) return false;
    } else if (Is3x3(r)) {
      // Winograd kernels come in blocks of eight channels, then one of four, then single ones.
      // With 14 channels that is 1 + 1 + 2 = 4 blocks, and each takes 32 values per input channel
      // however many of its slots are in use.
      const int block_count = r.out_ch / 8 + (r.out_ch % 8) / 4 + r.out_ch % 4;
      const auto blocks = static_cast<std::size_t>(block_count);
      if (r.winograd.size() != 4) return false;
      for (const auto& t : r.winograd)
        if (t.size() != blocks * 32 * std::size_t(C)) return false;
    } else if (r.weight8.size() != Groups(r.out_ch, 8) * K) {
      return false;
    }
    const int shift = Sum(net, l) - Prod(net, l);
    // Shifting a 32-bit value by 32 or more is undefined, hence the first limit. The second keeps
    // the power of two that Conv scales by well within float range.
    if (shift < -31 || shift > 31 || std::abs(In(net, l + 1) - Sum(net, l)) > 60) return false;
    C = r.out_ch;
    const PoolKind p = PoolOf(n, l);
    if (p != kNone && H < 2) return false;
    if (p != kNone) H /= 2;
  }
  const FullyFixLayer& last = net.layers[n - 1];
  const int M = last.w_rows, K = last.w_cols;
  const int shift = Sum(net, n - 1) - Prod(net, n - 1);
  // The projection must take every channel and band of a frame, and its row count must equal
  // emb_dim, because flush sizes a head's embedding by emb_dim while calculate_ivector writes one
  // value per row.
  if (M < 1 || std::int64_t(K) != std::int64_t(C) * H ||
      last.weight8.size() != std::size_t(M) * std::size_t(K) || last.bias.size() < std::size_t(M) ||
      last.bn_beta.size() < std::size_t(M) || last.bn_gamma.size() < std::size_t(M) || net.emb_dim != M ||
      shift < -31 || shift > 31)
    return false;
  // The classifier in flush reuses the shift and bias position of the last layer, so they are
  // restricted here as well.
  if (head && (shift < 0 || net.fc_weight.size() != std::size_t(classes) * std::size_t(M) ||
               net.fc_bias.size() < std::size_t(classes) || Sum(net, n - 1) > 60))
    return false;
  return true;
}

int FulllyCnnFix_iVector::start(const ZUV_VPR_SET* sets, int count) {
  PerfLogRpt trace("start");
  stop();
  // The base state is cleared by stop, but the heads are not, so they have to be dropped
  // separately here and on each failure below.
  heads_.clear();
  for (int i = 0; i < count; ++i) {
    const bool spk = TypeIs(sets[i], "ZUV_VPR_MLP"), age = TypeIs(sets[i], "ZUV_CNN_AGE"),
               gender = TypeIs(sets[i], "ZUV_GENDER_MLP");
    if (!spk && !age && !gender) continue;
    if (sets[i].res == nullptr) {
      stop();
      heads_.clear();
      return Fail(spk   ? "VID Res is NULL"
                  : age ? "age res is NULL"
                        : "gender res is NULL",
                  WVPR_ERROR_START_FAIL);
    }
    const FullyFixModelRes* m = AsFullyFixModel(sets[i].res);
    // A speaker model may have no sub-networks, while an age or gender model needs one because its
    // first is always run.
    const bool ok =
        m != nullptr && m->subnet_count >= (spk ? 0 : 1) && m->subnet_count <= FullyFixModel::kMaxSubnets;
    bool fits = ok;
    // For a head only the first sub-network is checked, the only one that flush and the sizing
    // below use. The class count is 3 for age and 2 for gender.
    for (int k = 0; fits && k < (spk ? m->subnet_count : 1); ++k)
      fits = Fits(m->subnets[k], !spk, age ? 3 : 2);
    if (!fits) {
      stop();
      heads_.clear();
      return Fail("start | a model does not fit this network", WVPR_ERROR_START_FAIL);
    }
    if (spk)
      speaker_ = m;
    else
      heads_.emplace(age ? kAgeHead : kGenderHead, m);
  }
  if (speaker_ == nullptr && heads_.empty())
    return Fail("start | CNNVector Res is NULL", WVPR_ERROR_START_FAIL);
  // Here at most one keyword entry per sub-network is read, whatever the count.
  if (speaker_ != nullptr) CollectKeywordArcs(sets, count, speaker_->subnet_count, *speaker_, &arc_names_);
  // Buffers for 256 frames over every layer of every bound network.
  std::size_t need = std::size_t(kMaxFrames) * kBands, tiles = 0, products = 0;
  // Grows the needed sizes by one network's demands, with T and H shrinking as in Conv. The sizes
  // count 32-bit elements, although patches and maps are stored in them as 8-bit or 16-bit values.
  auto size = [&](const FullyCnnVectorFixRes& net) {
    std::size_t H = kBands, T = kMaxFrames;
    for (int l = 0; l + 1 < net.nlayers; ++l) {
      const FullyFixLayer& r = net.layers[l];
      const std::size_t K = std::size_t(r.in_ch) * std::size_t(r.kernel_h * r.kernel_w);
      need = std::max({need, K * T * H, T * H * std::size_t(r.out_ch), T * H * std::size_t(r.in_ch)});
      const std::size_t tile_count = ((T + 1) / 2) * ((H + 1) / 2);
      // This is room for 16 transformed values per tile and input channel, followed by one padded
      // plane. For 256 x 20 there are 128 x 10 tiles, and the plane of 258 x 22 fits into the 259
      // x 23 reserved.
      tiles = std::max(tiles, tile_count * 16 * std::size_t(r.in_ch) + (T + 3) * (H + 3));
      products = std::max(products, tile_count * 16 * std::size_t(r.out_ch));
      const PoolKind p = PoolOf(net.nlayers, l);
      if (p != kNone) H /= 2;
      if (p == kMean) T /= 2;
    }
    const FullyFixLayer& last = net.layers[net.nlayers - 1];
    need = std::max(need, std::size_t(last.w_rows) * T);
  };
  for (int k = 0; speaker_ != nullptr && k < speaker_->subnet_count; ++k) size(speaker_->subnets[k]);
  for (const auto& [key, m] : heads_) size(m->subnets[0]);
  // Buffers only grow, so restarting with a smaller model keeps the larger ones. Old contents do
  // no harm, as each step writes its values before reading them.
  for (auto* v : {&a_, &b_, &c_})
    if (v->size() < need) v->assign(need, 0);
  if (tiles_.size() < tiles) tiles_.assign(tiles, 0);
  if (products_.size() < products) products_.assign(products, 0);
  return WVPR_SUCCESS;
}

// Only the speaker side is released. The heads stay bound until the next start clears them.
int FulllyCnnFix_iVector::stop() {
  PerfLogRpt trace("stop");
  speaker_ = nullptr;
  arc_names_.clear();
  return WVPR_SUCCESS;
}

int FulllyCnnFix_iVector::get_dim() const { return MaxEmbeddingDim(speaker_); }

void FulllyCnnFix_iVector::get_keyword_info(int index, const char** name, float* threshold) const {
  KeywordInfo(speaker_, index, name, threshold);
}

int FulllyCnnFix_iVector::get_age_gender_rlt(char* text, int capacity) const {
  if (text == nullptr || capacity < 2) return 0;
  int written = 0;
  for (const auto& [key, m] : heads_) {
    // Two bytes are held back from the capacity, and the terminator uses one of them. In a buffer
    // of 100, a first fragment of 62 characters leaves 36 for the second.
    const int room = capacity - written - 2;
    if (room <= 0) break;
    const float* s = scores_[key];
    const int k =
        key == kAgeHead
            ? std::snprintf(text + written, std::size_t(room) + 1,
                            ",{\"age\":[{\"child\":\"%.4f\",\"middle\":\"%.4f\",\"old\":\"%.4f\"}]}", s[0],
                            s[1], s[2])
            : std::snprintf(text + written, std::size_t(room) + 1,
                            ",{\"gender\":[{\"female\":\"%.4f\",\"male\":\"%.4f\"}]}", s[0], s[1]);
    // When the text is cut, snprintf returns the length it would have needed, so the advance is
    // limited to what was really written.
    if (k > 0) written += std::min(k, room);
  }
  return 0;
}

int FulllyCnnFix_iVector::flush(const VprLPCC* store, const char* keyword, int keyword_length, int first,
                                int end, int* index, float* embedding) {
  PerfLogRpt trace("flush");
  if (store == nullptr || index == nullptr || embedding == nullptr) {
    ZLOG(ERROR) << "para pLPCC is NULL. WVPR_ERROR_INVALID_PARA_VALUE=" << WVPR_ERROR_INVALID_PARA_VALUE;
    return WVPR_ERROR_INVALID_PARA_VALUE;
  }
  // Heads are scored before the speaker check, so age and gender work with no speaker model bound.
  // The first head that fails ends the flush, and its scores stay zero.
  for (const auto& [key, m] : heads_) {
    const FullyCnnVectorFixRes& net = m->subnets[0];
    float* s = scores_[key];
    std::fill(s, s + 3, 0.0f);
    std::vector<float> e(std::size_t(net.emb_dim), 0.0f);
    if (const int r = calculate_ivector(net, *store, first, end, e.data()); r != 0) {
      ZLOG(ERROR) << "calculate fail, type is " << key << " ERROR: ret = " << r;
      return r;
    }
    const int n = net.nlayers, a = In(net, n - 1), b = Sum(net, n - 1), p = Prod(net, n - 1);
    const int classes = key == kAgeHead ? 3 : 2, E = net.emb_dim;
    const float up = std::ldexp(1.0f, a);
    float total = 0, v[3] = {0, 0, 0};
    for (int i = 0; i < classes; ++i) {
      std::int32_t acc = 0;
      for (int j = 0; j < E; ++j) {
        // The embedding arrives as float and is turned back into the fixed-point input of the
        // classifier: with 8 fraction bits, 0.5 becomes 128. Clamping to 2e9 keeps the conversion
        // to 32 bits defined.
        const auto q = std::int32_t(std::round(std::clamp(e[std::size_t(j)] * up, -2e9f, 2e9f)));
        acc = Add(
            acc, std::int32_t(std::uint32_t(net.fc_weight[std::size_t(i) * std::size_t(E) + std::size_t(j)]) *
                              std::uint32_t(q)));
      }
      // The products carry p fraction bits and the bias b, so they are aligned before adding. With
      // p = 12 and b = 14, an acc of 4096 becomes 16384, and dividing by 2^14 gives 1.0.
      const float z = float(double(Add(net.fc_bias[std::size_t(i)], Shift(acc, b - p))) / std::ldexp(1.0, b));
      // The weights are divided by their sum afterwards, so the scores of one head add up to 1.
      v[i] = HeadWeight(z);
      total += v[i];
    }
    // Every logit below the table: no class is preferred rather than 0 / 0.
    for (int i = 0; i < classes; ++i) s[i] = total > 0 ? v[i] / total : 1.0f / float(classes);
  }
  *index = -1;
  if (speaker_ == nullptr) return WVPR_SUCCESS;
  return RunKeywordSubnets(*speaker_, arc_names_, keyword, keyword_length, index, [&](int k) {
    return calculate_ivector(speaker_->subnets[k], *store, first, end, embedding);
  });
}

// F(2 x 2, 3 x 3) over 8-bit planes with padding 1: the tiles' transforms, their products with the model's
// transformed kernels, and the inverse transform shifted back by the kernels' factor of four.
void FulllyCnnFix_iVector::Winograd(const FullyFixLayer& l, const std::int8_t* in, int T, int H,
                                    std::int32_t* out) {
  // Tiles produce 2 x 2 outputs from 4 x 4 inputs and advance by 2, so neighbours overlap by two
  // cells. Odd sizes are rounded up: T = 5 gives 3 tile rows and 8 padded rows.
  const int C = l.in_ch, O = l.out_ch, tt = (T + 1) / 2, th = (H + 1) / 2, rows = 2 * tt + 2,
            cols = 2 * th + 2;
  const std::size_t tiles = std::size_t(tt) * std::size_t(th);
  std::int16_t* V = tiles_.data();
  // The scratch plane lies directly behind the transforms in the same buffer, which is why start
  // reserves room for both.
  std::int16_t* pad = tiles_.data() + tiles * 16 * std::size_t(C);
  for (int c = 0; c < C; ++c) {
    // Clearing gives the border of zeros for padding 1 and also the spare row or column of an odd
    // size. It is repeated for each channel because the plane is reused.
    std::fill(pad, pad + std::size_t(rows) * std::size_t(cols), std::int16_t(0));
    // NOLINTBEGIN(bugprone-signed-char-misuse): 8-bit codes are signed
    for (int y = 0; y < T; ++y)
      for (int x = 0; x < H; ++x)
        pad[std::size_t(y + 1) * cols + std::size_t(x + 1)] = in[(std::size_t(c) * T + y) * H + x];
    // NOLINTEND(bugprone-signed-char-misuse)
    for (int ti = 0; ti < tt; ++ti) {
      for (int tj = 0; tj < th; ++tj) {
        std::int16_t d[4][4], u[4][4];
        for (int i = 0; i < 4; ++i)
          for (int j = 0; j < 4; ++j) d[i][j] = pad[std::size_t(2 * ti + i) * cols + std::size_t(2 * tj + j)];
        // Each of the two passes adds or subtracts a pair of values, so 8-bit codes grow to at
        // most 512 in size and 16 bits are enough.
        for (int j = 0; j < 4; ++j) {  // B' d
          u[0][j] = std::int16_t(d[0][j] - d[2][j]);
          u[1][j] = std::int16_t(d[1][j] + d[2][j]);
          u[2][j] = std::int16_t(d[2][j] - d[1][j]);
          u[3][j] = std::int16_t(d[3][j] - d[1][j]);
        }
        std::int16_t* v = V + ((std::size_t(c) * tiles) + std::size_t(ti) * th + std::size_t(tj)) * 16;
        for (int i = 0; i < 4; ++i) {  // (B' d) B
          v[i * 4 + 0] = std::int16_t(u[i][0] - u[i][2]);
          v[i * 4 + 1] = std::int16_t(u[i][1] + u[i][2]);
          v[i * 4 + 2] = std::int16_t(u[i][2] - u[i][1]);
          v[i * 4 + 3] = std::int16_t(u[i][3] - u[i][1]);
        }
      }
    }
  }
  const int full = O / 8 * 8;
  for (int o = 0; o < O; ++o) {
    // Finds a channel's block and its place in it, following the layout counted in Fits. With 14
    // channels, 0 to 7 share block 0, 8 to 11 share block 1, and channels 12 and 13 have blocks 2
    // and 3 at slot 0.
    int block = o / 8 + (o % 8) / 4 + o % 4, slot = 0;  // a single channel
    if (o < full) {
      block = o / 8, slot = o % 8;
    } else if (O - full >= 4 && o < full + 4) {
      block = full / 8, slot = o - full;
    }
    for (std::size_t t = 0; t < tiles; ++t) {
      // Products are summed over the input channels while still transformed, so the inverse is
      // done once per tile and output channel. A tile takes 16 multiplications per input channel,
      // where direct convolution needs 36.
      std::int32_t m[4][4] = {};
      for (int c = 0; c < C; ++c) {
        const std::int16_t* v = V + (std::size_t(c) * tiles + t) * 16;
        for (int b = 0; b < 4; ++b) {
          // The four arrays each hold one column b of the transformed kernels. Inside a block
          // every input channel has 32 values, four consecutive ones for each slot.
          const std::int16_t* U =
              l.winograd[std::size_t(b)].data() + (std::size_t(block) * C + std::size_t(c)) * 32 + 4 * slot;
          for (int a = 0; a < 4; ++a) m[a][b] += std::int32_t(U[a]) * v[a * 4 + b];
        }
      }
      std::int32_t s[2][4];
      for (int b = 0; b < 4; ++b) {  // A' M
        s[0][b] = m[0][b] + m[1][b] + m[2][b];
        s[1][b] = m[1][b] - m[2][b] + m[3][b];
      }
      const int ti = int(t) / th, tj = int(t) % th;
      for (int i = 0; i < 2; ++i) {
        // The shift divides by the kernels' factor of four only after all additions, so no
        // precision is lost before the end. It rounds down for negative values.
        const std::int32_t y0 = (s[i][0] + s[i][1] + s[i][2]) >> 2, y1 = (s[i][1] - s[i][2] + s[i][3]) >> 2;
        const int y = 2 * ti + i;
        // The last tile of an odd size reaches beyond the plane, and those extra outputs are
        // dropped.
        if (y >= T) continue;
        if (2 * tj < H) out[(std::size_t(o) * T + y) * H + 2 * tj] = y0;
        if (2 * tj + 1 < H) out[(std::size_t(o) * T + y) * H + 2 * tj + 1] = y1;
      }
    }
  }
}

// Runs one layer and updates T and H for the caller. The first layer reads 16-bit input; later
// ones read 8-bit maps and take either the Winograd or the patch route. All of them leave 32-bit
// values plane by plane in b_.
void FulllyCnnFix_iVector::Conv(const FullyCnnVectorFixRes& net, int l, int& T, int& H) {
  PerfLogRpt trace("cal_conv");
  const FullyFixLayer& r = net.layers[l];
  const int C = r.in_ch, O = r.out_ch, K = C * r.kernel_h * r.kernel_w, P = T * H;
  std::int32_t* out = b_.data();
  if (l == 0) {
    // The patches share b_ with the final result. That works because the product goes to c_ and
    // the patches are no longer needed when the result is written over them.
    auto* cols = reinterpret_cast<std::int16_t*>(b_.data());
    Columns(reinterpret_cast<const std::int16_t*>(a_.data()), C, T, H, r, cols);
    pool_.mul_thr_sgemm_int16(cols, r.weight16.data(), c_.data(), K, P, O, MatrixMulThreadPool::kPacked);
  } else if (Is3x3(r)) {
    Winograd(r, reinterpret_cast<const std::int8_t*>(a_.data()), T, H, out);
  } else {
    auto* cols = reinterpret_cast<std::int8_t*>(b_.data());
    Columns(reinterpret_cast<const std::int8_t*>(a_.data()), C, T, H, r, cols);
    pool_.mul_thr_sgemm_int8(cols, r.weight8.data(), c_.data(), K, P, O, MatrixMulThreadPool::kPacked);
  }
  if (l == 0 || !Is3x3(r)) {
    // The packed product is ordered by position and then channel, while pooling and the next layer
    // need whole planes. Winograd already writes planes and skips this.
    for (int p = 0; p < P; ++p)
      for (int o = 0; o < O; ++o) out[std::size_t(o) * P + p] = c_[std::size_t(p) * O + o];
  }
  const int shift = Sum(net, l) - Prod(net, l);
  // Converts from the sum's scale to the next layer's input scale. With Prod 15, Sum 12 and a next
  // input of 6 bits, a product of 8000 becomes 1000, a bias of 24 makes 1024, and with gamma 1 and
  // beta 0 the new code is 1024 / 64 = 16.
  const float f = float(1.0 / std::ldexp(1.0, Sum(net, l) - In(net, l + 1)));
  // The 8-bit results overwrite the 32-bit values in the same memory. Going upwards, byte number
  // at belongs to a value already read, so the order of the loops must not be reversed.
  auto* out8 = reinterpret_cast<std::int8_t*>(out);
  for (int o = 0; o < O; ++o) {
    for (int p = 0; p < P; ++p) {
      const std::size_t at = std::size_t(o) * P + p;
      const std::int32_t v = Add(r.bias[std::size_t(o)], Shift(out[at], shift));
      const float y =
          std::fmaf(r.bn_gamma[std::size_t(o)], float(std::max(v, 0)), r.bn_beta[std::size_t(o)]) * f;
      // Values outside the 8-bit range stick to its ends instead of wrapping, which would flip
      // their sign.
      out8[at] = std::int8_t(std::clamp(std::round(y), -128.0f, 127.0f));
    }
  }
  const PoolKind kind = PoolOf(net.nlayers, l);
  Pool8(out8, O, T, H, kind);
  if (kind != kNone) H /= 2;
  if (kind == kMean) T /= 2;
  // After the swap a_ holds the new 8-bit map and b_ is free for the next layer's patches.
  std::swap(a_, b_);
}

int FulllyCnnFix_iVector::calculate_ivector(const FullyCnnVectorFixRes& net, const VprLPCC& store, int first,
                                            int end, float* out) {
  PerfLogRpt trace("calculate_ivector");
  if (first >= end || store.get_fb_frame(first) == nullptr)
    return Fail("calculate_ivector| Fea Stack is Null", WVPR_ERROR_NO_FEATURE);
  const int n = net.nlayers;
  // Frames past kMaxFrames are ignored, since the buffers are sized for no more.
  int T = std::min(end - first, kMaxFrames), H = kBands;
  auto* x16 = reinterpret_cast<std::int16_t*>(a_.data());
  for (int t = 0; t < T; ++t) {
    const std::int32_t* f = store.get_fb_frame(first + t);
    for (int b = 0; b < kBands; ++b) {
      // Subtraction and product wrap in 32 bits, and var is a fixed-point factor in which 8192
      // means 1: a difference of 100 times 8192, shifted right by 13, is 100 again. The low 16
      // bits are then kept without clamping.
      const auto v = std::int32_t((std::uint32_t(f[b]) - std::uint32_t(net.mean[std::size_t(b)])) *
                                  std::uint32_t(net.var[std::size_t(b)]));
      x16[std::size_t(t) * kBands + std::size_t(b)] = std::int16_t(std::uint16_t(std::uint32_t(v >> 13)));
    }
  }
  for (int l = 0; l + 1 < n; ++l) Conv(net, l, T, H);
  // A segment too short to survive the time pooling has nothing to average.
  if (T < 1) return Fail("calculate_ivector| the segment is too short to pool", WVPR_ERROR_NO_FEATURE);
  const FullyFixLayer& last = net.layers[n - 1];
  const int M = last.w_rows, K = last.w_cols;
  // The weights are the left operand here, not the patches, and the packed mode is off, so c_
  // comes back with one row of T values per embedding element.
  pool_.mul_thr_sgemm_int8(last.weight8.data(), reinterpret_cast<const std::int8_t*>(a_.data()), c_.data(), K,
                           M, T, 0);
  const int shift = Sum(net, n - 1) - Prod(net, n - 1);
  for (int m = 0; m < M; ++m) {
    std::int32_t total = 0;
    for (int t = 0; t < T; ++t) {
      const std::int32_t v = Add(last.bias[std::size_t(m)], Shift(c_[std::size_t(m) * T + t], shift));
      const float y =
          std::fmaf(last.bn_gamma[std::size_t(m)], float(std::max(v, 0)), last.bn_beta[std::size_t(m)]) *
          0x1p-11f;
      // Each frame's value is rounded and limited to 16 bits before summing. Even 256 frames of
      // 32768 add up to 8388608, so the total stays far from the 32-bit limit.
      total = Add(total, std::int32_t(std::clamp(std::round(y), -32768.0f, 32767.0f)));
    }
    // The mean is taken from the integer total, with 1024 standing for 1: ten frames of 512 give
    // 5120 / 10240 = 0.5.
    out[m] = float(double(total) / (double(T) * 1024.0));
  }
  return WVPR_SUCCESS;
}

}  // namespace ZUV
