/*
 * Runs an 8-bit convolutional network incrementally, one unit per call. start() checks the model
 * and sizes the buffers; convolution() then picks the routine for a unit. A unit typically reads
 * rows from the ring its predecessor filled, convolves and requantises them, shuffles the channels
 * and fills the next ring, while channels that skip the convolution travel in the caller's
 * buffers. Units have to run in order, with layer, rows and cols handed from one to the next and
 * the in and out buffers trading places between them. conv_index_ selects the shift and has to
 * keep pace with the records.
 */
#include "zuv/source/w_mlp/shuffle_executor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/arith.h"
#include "common/simd.h"
#include "zuv/source/w_mlp/conv_kernels.h"
#include "zuv/source/w_mlp/max_pool.h"
#include "zuv/source/w_mlp/requant.h"

namespace ZUV {
namespace {

// Rows kept per channel in ring 0, which the entry convolution fills; the other rings hold
// kRingRows.
constexpr int kEntryRingRows = 16;
constexpr int kRingRows = 8;
constexpr int kBlockRows = 10;
// Most rows a layer is ever handed: a full ring.
constexpr int kMaxRows = kEntryRingRows + kBlockRows;
// Records 0 to 59 belong to the units: 1 for the entry, 4 x 4 for the two-branch units, 3 x 4 for
// the splits with two stages, 14 x 2 for the other splits and 3 for the exit, with one
// requantisation step each. With several channels offset_ is added.
constexpr int kHeadFirst = 60;  // first record and first requantisation step of the multitask head
constexpr int kExitPositions = 8;
// Split units whose pass-through channels wait one pass (their first record minus one).
constexpr int kDelayRecords[] = {32, 33, 34, 40, 41};

// Output size along one axis: input n, padding term pad, kernel k, dilation d, stride s.
int Dim(int n, int pad, int k, int d, int s) {
  // pad is the total over both ends. The units pass the _w fields for rows (time) and the _h
  // fields for columns (features). 10 rows, no padding, kernel 3, dilation 1 and stride 2 give e =
  // 7, and 7 >> 1 plus 1 is 4. With stride 2 the shift rounds down, so an input one short of the
  // kernel (e = -1) gives 0 and not 1.
  const int e = n + pad - (k - 1) * d - 1;
  if (s == 0) return 1;
  if (s <= 2) return (e >> (s - 1)) + 1;
  return e / s + 1;
}

// Rounds up, 7 over 2 giving 4, and matches the size rule inside max_pooling_fix, including 0 for
// a zero divisor; a pooled map would be misread if the two differed.
int CeilDiv(int a, int b) { return b == 0 ? 0 : (a + b - 1) / b; }

std::int8_t Relu8(std::int8_t v) { return v < 0 ? 0 : v; }
std::int8_t Sat8(std::int32_t v) { return static_cast<std::int8_t>(std::clamp(v, -128, 127)); }

}  // namespace

int CNNShuffleV2ConvFunc::shift(int step) const {
  // A product carries the fraction bits of its input plus those of its weights, and those of the
  // output are taken off: 5 + 7 - 4 shifts right by 8. Entry step + 1 is read as well, hence the
  // extra entry walk_model() asks of both tables. A negative result is valid and makes ShiftBy
  // shift left.
  const int qb = static_cast<std::uint8_t>(res_->QBias[step]);
  const int qb1 = static_cast<std::uint8_t>(res_->QBias[step + 1]);
  return qb + res_->QWeight[step + 1] - qb1;
}

int CNNShuffleV2ConvFunc::time_pad(int ring) const {
  // A ring supplies the rows before the new ones, or its initial zeros, so padding in time is
  // added only where there is no ring.
  return buf_info_[ring].has_buffer() ? 0 : 2 * rec(ring + 1).pad_w;
}

bool CNNShuffleV2ConvFunc::start(const CNNMemResFix* res, int nChannel) {
  nChannel = std::max(nChannel, 1);
  if (res == res_ && valid_ && nChannel == nChannel_) {
    // The model already loaded keeps its rings, caches and weights in place; clearing the state of
    // a stream is left to reset().
    res_changed_ = false;
    return true;
  }
  const int offset = nChannel > 1 ? kLocationRecords : 0;
  if (!res || (res->conv_num != kRecordsNoHead + offset && res->conv_num != kRecordsWithHead + offset))
    return false;
  // A wrong record count returned above before any member changed, so an earlier model stays
  // loaded in that case. From here on the earlier one is given up.
  res_ = res;
  nChannel_ = nChannel;
  offset_ = offset;
  res_changed_ = true;
  multitask_count_ = multitask_state_ = 0;
  // The score record is the last one, or the fourth from the end when the three head records
  // follow it. Its width is rounded up to a multiple of 8, 3001 becoming 3008, and serves as the
  // row stride of the scores; a multiple of 8 also suits the blocks of 4 in the 32-bit narrowing.
  out_dim8_ = (rec(res->conv_num - (has_multitask_head() ? 4 : 1)).num_output + 7) / 8 * 8;
  units_.fill(UnitKind::kSplitSingle);
  units_[0] = UnitKind::kEntry;
  for (int u : {1, 4, 8, 20}) units_[u] = UnitKind::kDouble;
  for (int u : {6, 11, 14}) units_[u] = UnitKind::kSplitTwice;
  units_[22] = UnitKind::kExit;
  if (nChannel_ > 1) {
    // Units 1 to 3 then run once per channel and unit 4 merges the channels into one map, so the
    // units from 5 on are the same as for a single channel.
    units_[0] = UnitKind::kEntryMulti;
    units_[1] = UnitKind::kDoubleMulti;
    units_[2] = units_[3] = UnitKind::kSplitMulti;
    units_[4] = UnitKind::kFusion;
  }
  location_.assign(2 * static_cast<std::size_t>(nChannel_), 0);
  valid_ = walk_model();
  if (!valid_) {
    // With a null pointer convolution() returns zero rows and columns instead of running units
    // over buffers the walk did not finish sizing.
    res_ = nullptr;
    prepared_.clear();
  }
  return valid_;
}

// Walks the unit sequence once over the shapes a steady pass sees, checking every table the pass reads and
// sizing every buffer, so that a pass neither allocates nor reads outside the model. `cols` is the width
// of the map the next unit is handed and `layer` its first record.
struct CNNShuffleV2ConvFunc::Walk {
  CNNShuffleV2ConvFunc& f;
  const int C = f.nChannel_;
  std::size_t scratch = 0;
  int max_channels = 0;
  int cols = 0;
  int layer = 1;

  const Layer& rec(int k) const { return f.rec(k); }
  int sets(int k) const { return f.sets(k); }
  void need(int channels, int width) {
    // Counted in elements of work_ and branch_: the largest row count and eight spare columns for
    // each channel. walk_model() reports four bytes per element for the caller's buffers.
    scratch = std::max(scratch, static_cast<std::size_t>(channels) * kMaxRows * (width + 8));
    max_channels = std::max(max_channels, channels);
  }
  void next_cols(const Layer& a) { cols = Dim(cols, 2 * a.pad_h, a.kernel_h, a.dilation_h, a.stride_h); }

  bool bias_ok(int k) const {
    // The product is formed in 64 bits, so large counts in a record cannot wrap around and pass
    // the test.
    return static_cast<std::int64_t>(rec(k).bias.size()) >= std::int64_t{rec(k).num_output} * sets(k);
  }
  // A pointwise record that passes also gets its weight sets prepared for the product.
  bool pointwise_ok(int k, bool square) {
    // square asks for equal input and output counts, the case in which pointwise_requant() narrows
    // and transposes in one pass.
    const Layer& l = rec(k);
    const bool ok =
        bias_ok(k) && l.in_channels > 0 && l.num_output > 0 && (!square || l.in_channels == l.num_output) &&
        static_cast<std::int64_t>(l.weights.size()) >= std::int64_t{l.in_channels} * l.num_output * sets(k);
    const std::size_t size = ok ? lowbit_prepared_size(l.num_output, l.in_channels) : 0;
    // With a size of 0 nothing is prepared and pointwise() hands the product a null pointer. The
    // empty() test keeps a record from being prepared twice.
    if (size > 0 && k < static_cast<int>(f.prepared_.size()) && f.prepared_[k].empty()) {
      f.prepared_[k].resize(size * sets(k));
      const std::size_t set = static_cast<std::size_t>(l.in_channels) * l.num_output;
      for (int s = 0; s < sets(k); ++s)
        prepare_lowbit_weights(l.weights.data() + s * set, l.num_output, l.in_channels,
                               f.prepared_[k].data() + s * size);
    }
    return ok;
  }
  // A depthwise record's weight set holds a tap table of num_output channels.
  bool depthwise_ok(int k, int channels) const {
    // Channels come in multiples of 8 because gather() and the blocked narrowing skip a remainder.
    // A 5 x 5 kernel needs stride 1, since its routine is given no stride. With several weight
    // sets one set spans num_output channels, the distance depthwise_requant() steps per group,
    // even where fewer channels are convolved.
    const Layer& l = rec(k);
    const bool k3 = l.kernel_w == 3 && l.kernel_h == 3, k5 = l.kernel_w == 5 && l.kernel_h == 5;
    const std::int64_t set = std::int64_t{l.kernel_w} * l.kernel_h * (sets(k) > 1 ? l.num_output : channels);
    return bias_ok(k) && channels > 0 && channels % 8 == 0 && l.num_output >= channels && (k3 || k5) &&
           (k3 || (l.stride_w == 1 && l.stride_h == 1)) &&
           static_cast<std::int64_t>(l.weights.size()) >= set * sets(k);
  }
  bool shuffle_ok(int k, int total) const {
    const Layer& l = rec(k);
    // The table must be a permutation of 0 to total - 1. The shuffles store a plane pointer at
    // slot index[j]: a repeated entry would leave some other slot with a pointer from an earlier
    // unit, and an entry out of range would write outside chan_ptrs_.
    if (static_cast<int>(l.shuffle_index.size()) < total) return false;
    std::vector<bool> seen(total, false);
    for (int j = 0; j < total; ++j) {
      const int s = l.shuffle_index[j];
      if (s < 0 || s >= total || seen[s]) return false;
      seen[s] = true;
    }
    return true;
  }
  void make_ring(int k, int width, int channels) {
    const Layer& next = rec(k + 1);
    // A 1 x 1 successor looks at no neighbouring rows or columns, so it gets no ring.
    if (next.kernel_w < 2 && next.kernel_h < 2) return;
    CnnLayerBufInfoFix& r = f.buf_info_[k];
    r.ring_size = k == 0 ? kEntryRingRows : kRingRows;
    // Each stored row carries pad_h zero columns at both ends, so the kernels read borders as
    // ordinary data: 40 columns with padding 1 take 42.
    r.row_len = width + 2 * next.pad_h;
    // The capacity is the larger of the channels written and the channel counts the next record
    // names, so a gather for that record stays inside the ring.
    const int cap = std::max({channels, next.num_output, next.in_channels, next.slice_point});
    r.data.assign(static_cast<std::size_t>(r.row_len) * cap * r.ring_size * sets(k), 0);
    need(cap * sets(k), r.row_len);
  }

  bool entry() {
    const Layer& e = rec(0);
    if (e.in_channels != 1 || !bias_ok(0) || e.kernel_w != 3 || e.kernel_h != 3 ||
        static_cast<std::int64_t>(e.wide_weights.size()) < 9LL * e.num_output * C)
      return false;
    cols = Dim(f.res_->fea_dim, 2 * e.pad_h, 3, e.dilation_h, e.stride_h);
    if (cols <= 0) return false;
    need(e.num_output * C, f.res_->fea_dim + 2 * e.pad_h);
    make_ring(0, cols, e.num_output);
    // ring_group_ is the distance in channels between two groups in a ring; the gather for group g
    // starts at g times this value.
    f.ring_group_[0] = e.num_output;
    return true;
  }

  bool unit(UnitKind kind) {
    switch (kind) {
      case UnitKind::kDouble:
      case UnitKind::kDoubleMulti:
      case UnitKind::kFusion:
        return two_branch(kind);
      case UnitKind::kSplitMulti:
        return split_multi();
      case UnitKind::kSplitSingle:
        return split_single();
      case UnitKind::kSplitTwice:
        return split_twice();
      case UnitKind::kExit:
        return exit_unit();
      case UnitKind::kEntry:
      case UnitKind::kEntryMulti:
        // The entry kinds are valid only as unit 0, which entry() checks, so anywhere else they
        // fail the walk.
        break;
    }
    return false;
  }

  bool two_branch(UnitKind kind) {
    const Layer& a = rec(layer);
    const int c = a.num_output;
    const bool fusion = kind == UnitKind::kFusion;
    const int groups = kind == UnitKind::kDouble ? 1 : C;
    // Records layer and layer + 1 form one depthwise and pointwise branch, layer + 2 and layer + 3
    // the other. Both must give c channels, because their results are laid side by side as 2c
    // planes before the shuffle.
    if (!depthwise_ok(layer, c) || !depthwise_ok(layer + 2, c) || !pointwise_ok(layer + 1, true) ||
        !pointwise_ok(layer + 3, true) || rec(layer + 1).num_output != c || rec(layer + 3).num_output != c ||
        !shuffle_ok(layer + 3, 2 * c * (fusion ? 1 : groups)) || (groups > 1 && c > f.ring_group_[layer - 1]))
      return false;
    next_cols(a);
    need(2 * c * groups, cols);
    make_ring(layer + 3, cols, 2 * c);
    // An ordinary unit sends half of each group's shuffled channels to the ring, so its groups lie
    // c apart; the fused map enters the ring whole.
    f.ring_group_[layer + 3] = fusion ? 2 * c : c;
    layer += 4;
    if (!fusion) return true;
    if (cols <= 0 || !location_head(2 * c) || !shuffle_ok(kGroupRecords + 13, 2 * c)) return false;
    make_ring(kGroupRecords + 13, cols, 2 * c);
    f.fused_.assign(static_cast<std::size_t>(2 * c) * kMaxRows * cols, 0);
    // The location head's records stand between those of units 4 and 5, so the walk steps over
    // them.
    layer = kGroupRecords + kLocationRecords;
    return true;
  }

  // The sound-location head on the fused map of `cols` columns and `channels` channels: five strided 5 x 5
  // stages, a 5 x 3 stage, a transposed convolution and a fully connected layer with one output per channel.
  bool location_head(int channels) {
    int width = cols;
    std::size_t head = 0;
    for (int L = kGroupRecords; L <= kGroupRecords + 10; L += 2) {
      const Layer& d = rec(L);
      const bool last = L == kGroupRecords + 10;
      const int ch = d.num_output;
      if (d.kernel_w != 5 || d.kernel_h != (last ? 3 : 5) || d.stride_w < 1 || d.stride_h < 1 ||
          (last && (d.stride_w != 1 || d.stride_h != 1)) || ch % 8 != 0 || ch < 8 || ch > channels ||
          !bias_ok(L) || static_cast<std::int64_t>(d.weights.size()) < std::int64_t{d.kernel_h} * 5 * ch ||
          !pointwise_ok(L + 1, true) || rec(L + 1).in_channels != ch || !shuffle_ok(L + 1, ch))
        return false;
      head = std::max(head, static_cast<std::size_t>(ch) * kMaxRows * (width + 2 * d.pad_h));
      // A kernel 5 columns wide has width + 2 pad - 4 starting columns, taken at every stride_h:
      // width 20, padding 2 and stride 2 give 20 / 2 = 10. The last stage is 3 columns wide with
      // stride 1 and loses 2.
      width = last ? width + 2 * d.pad_h - 2 : CeilDiv(width + 2 * d.pad_h - 4, d.stride_h);
      if (width <= 0) return false;
      need(ch, width + 2 * d.pad_h);
      if (!last) {
        make_ring(L + 1, width, ch);
        if (!f.buf_info_[L + 1].has_buffer()) return false;
      }
      channels = ch;
    }
    const Layer& up = rec(kGroupRecords + 12);
    const Layer& fc = rec(kGroupRecords + 13);
    // Output size of the transposed convolution for the largest row count. In this record the _h
    // fields describe rows and the _w fields columns, the other way round from the convolution
    // records. One input row, kernel 3, dilation 1 and no padding give 0 + 2 - 0 + 1 = 3.
    const int R = (kMaxRows - 1) * up.stride_h + (up.kernel_h - 1) * up.dilation_h - 2 * up.pad_h + 1;
    const int Q = (width - 1) * up.stride_w + (up.kernel_w - 1) * up.dilation_w - 2 * up.pad_w + 1;
    if (up.num_output % 8 != 0 || up.num_output < 8 || !bias_ok(kGroupRecords + 12) || R < 1 || Q < 1 ||
        fc.num_output != C || static_cast<int>(fc.bias.size()) < C ||
        static_cast<std::int64_t>(fc.weights.size()) < std::int64_t{C} * up.num_output)
      return false;
    const std::size_t wide = static_cast<std::size_t>(R) * Q * up.num_output;
    f.head_wide_.assign(wide, 0);
    f.head_a_.assign(std::max(head, wide), 0);
    f.head_b_.assign(std::max(head, wide), 0);
    f.probs_.assign(static_cast<std::size_t>(R) * Q * C, 0.0f);
    need(std::max(up.num_output, C), R * Q);
    return true;
  }

  bool split_multi() {
    const Layer& a = rec(layer);
    const int sp = a.slice_point;
    const int total = 2 * std::max(rec(layer - 1).num_output, a.in_channels);
    const Layer& next = rec(layer + 2);
    // n is the number of channels of each group the next unit takes from the ring: the whole map
    // for a unit that convolves all of it, in_channels for another split. unit_split_multi() can
    // only write to a ring, so a split successor without time padding is refused below.
    const int n = next.num_output == total ? total : next.in_channels;
    if (!depthwise_ok(layer, sp) || !pointwise_ok(layer + 1, true) || rec(layer + 1).num_output != sp ||
        total - sp < 0 || !shuffle_ok(layer + 1, total * C) || sp > f.ring_group_[layer - 1] || n > total ||
        n < 1 || (next.num_output != total && next.pad_w == 0))
      return false;
    next_cols(a);
    need(total * C, cols);
    make_ring(layer + 1, cols, total);
    f.ring_group_[layer + 1] = n;
    layer += 2;
    return true;
  }

  bool split_single() {
    const Layer& a = rec(layer);
    const int sp = a.slice_point;
    const int total = 2 * std::max(rec(layer - 1).num_output, a.in_channels);
    if (!depthwise_ok(layer, sp) || !pointwise_ok(layer + 1, true) || rec(layer + 1).num_output != sp ||
        total - sp < 0 || !shuffle_ok(layer + 1, total))
      return false;
    next_cols(a);
    need(total, cols);
    // The store holds the passed planes of one pass. offset_ is taken off so that the table of
    // record numbers also fits a model that contains the location head.
    if (a.right_context == 1 && std::find(std::begin(kDelayRecords), std::end(kDelayRecords),
                                          layer - 1 - f.offset_) != std::end(kDelayRecords))
      f.slice_buf_info_[layer - 1].data.assign(static_cast<std::size_t>(total - sp) * kMaxRows * cols, 0);
    make_ring(layer + 1, cols, total);
    layer += 2;
    return true;
  }

  bool split_twice() {
    const Layer& a = rec(layer);
    const int sp = a.slice_point, sp2 = rec(layer + 2).slice_point;
    const int total = 2 * std::max(rec(layer - 1).num_output, a.in_channels);
    if (!depthwise_ok(layer, sp) || !pointwise_ok(layer + 1, true) || !depthwise_ok(layer + 2, sp2) ||
        !pointwise_ok(layer + 3, true) || rec(layer + 1).num_output != a.num_output || total - sp < 0 ||
        !shuffle_ok(layer + 3, total))
      return false;
    next_cols(a);
    make_ring(layer + 1, cols, rec(layer + 1).num_output);
    need(total, cols);
    // The second stage shrinks the columns by the first record's kernel and stride again, just as
    // unit_split_twice() computes its sizes.
    next_cols(a);
    if (rec(layer + 3).pool) {
      if (f.res_->pool_num < 1) return false;
      // The pooling record stands right behind the conv_num convolution records.
      const Layer& p = rec(f.res_->conv_num);
      cols = CeilDiv(cols + 2 * p.pad_h, p.stride_h);
    }
    make_ring(layer + 3, cols, total);
    layer += 4;
    return true;
  }

  bool exit_unit() {
    const Layer& a = rec(layer);
    const Layer& deconv = rec(layer + 1);
    const Layer& out = rec(layer + 2);
    if (!bias_ok(layer) || !bias_ok(layer + 1) || !pointwise_ok(layer + 2, false) || deconv.in_channels < 1 ||
        deconv.in_channels > a.num_output || a.kernel_w < 1 || a.kernel_h < 1 ||
        static_cast<std::int64_t>(a.weights.size()) <
            std::int64_t{a.num_output} * a.kernel_w * a.in_channels * std::max(cols, 1))
      return false;
    // The kernel area of the transposed convolution is the number of frames it yields. It has to
    // be 8, because the final narrowing to 32 bits works on exactly 8 rows.
    const int positions = deconv.kernel_w * deconv.kernel_h;
    const std::int64_t n = std::int64_t{deconv.num_output} * positions;
    if (positions != kExitPositions || deconv.num_output % 8 != 0 || out.in_channels != deconv.num_output ||
        static_cast<std::int64_t>(deconv.weights.size()) < (n + 7) / 8 * 8 * deconv.in_channels)
      return false;
    for (auto& cache : f.deconv_cache_) cache.assign(static_cast<std::size_t>(n), 0);
    need(std::max({a.in_channels, a.num_output, deconv.num_output, f.out_dim8_}), std::max(cols, 8));
    if (f.has_multitask_head() && !head_ok(deconv.num_output)) return false;
    // Score rows lie out_dim8_ apart, so a record with more outputs would run into the next row.
    if (out.num_output > f.out_dim8_) return false;
    layer += 3;
    return true;
  }

  // The multitask head: three pointwise records chained on the transposed convolution's channels.
  bool head_ok(int channels) {
    const int first = kHeadFirst + f.offset_;
    for (int k = first; k < first + 3; ++k)
      if (!pointwise_ok(k, false)) return false;
    return rec(first).in_channels == channels && rec(first + 1).in_channels == rec(first).num_output &&
           rec(first + 2).in_channels == rec(first + 1).num_output &&
           rec(first + 2).num_output <= f.out_dim8_;
  }
};

bool CNNShuffleV2ConvFunc::walk_model() {
  const int records = res_->conv_num + res_->pool_num;
  if (static_cast<int>(res_->layers.size()) < records || res_->fea_dim < 1) return false;
  const int steps = (has_multitask_head() ? kRecordsWithHead : kRecordsNoHead) + offset_;
  if (static_cast<int>(res_->QBias.size()) < steps + 1 || static_cast<int>(res_->QWeight.size()) < steps + 1)
    return false;
  buf_info_.assign(records, {});
  slice_buf_info_.assign(records, {});
  ring_group_.assign(records, 0);
  prepared_.assign(records, {});
  Walk walk{*this};
  if (!walk.entry()) return false;
  // A unit that leaves no columns ends the walk, since the next one would size its buffers from an
  // empty map.
  for (int u = 1; u < kUnits; ++u)
    if (!walk.unit(units_[u]) || walk.cols <= 0) return false;
  work_.assign(walk.scratch, 0);
  branch_.assign(walk.scratch, 0);
  chan_ptrs_.assign(static_cast<std::size_t>(walk.max_channels), nullptr);
  score_bias_.assign(out_dim8_, 0);
  buffer_bytes_ = static_cast<int>(std::min<std::size_t>(walk.scratch * 4, INT32_MAX));
  return true;
}

// Raises the caller's byte count to what the in and out buffers of convolution() have to hold and
// leaves a larger count alone.
void CNNShuffleV2ConvFunc::try_alloc_mem(int& bytes) { bytes = std::max(bytes, buffer_bytes_); }

void CNNShuffleV2ConvFunc::reset() {
  // Cleared rings act as zero rows ahead of the first frame. A row count of 0 makes advance_ring()
  // count that zero history in again, and makes delay_line() start afresh.
  for (auto* infos : {&buf_info_, &slice_buf_info_}) {
    for (CnnLayerBufInfoFix& b : *infos) {
      b.rows = 0;
      b.ring_pos = 0;
      std::fill(b.data.begin(), b.data.end(), 0);
    }
  }
  std::fill(work_.begin(), work_.end(), 0);
  for (auto& cache : deconv_cache_) std::fill(cache.begin(), cache.end(), 0);
  std::fill(location_.begin(), location_.end(), 0);
  multitask_count_ = multitask_state_ = 0;
}

void CNNShuffleV2ConvFunc::set_multitask_state(MULTITASK_LEVEL_STATE state) {
  // The count restarts with the state, so a skip covers two full exit passes from here.
  multitask_count_ = 0;
  multitask_state_ = state;
}

void CNNShuffleV2ConvFunc::gather(int ring, std::int8_t* out, int channels, int rows, int first) const {
  // Copies the newest `rows` rows before the write position out of the channel-major ring into
  // position-major order, the layout handed to the depthwise kernels. first is the channel at
  // which the wanted group starts. Channels beyond a multiple of 8 are not copied.
  const CnnLayerBufInfoFix& r = buf_info_[ring];
  const int L = r.row_len;
  const int full = channels / 8 * 8, whole = L / 8 * 8;
  for (int i = 0; i < rows; ++i) {
    // Adding ring_size keeps the index from going negative: with 8 ring rows, write position 2 and
    // 5 rows wanted, the rows come from 5, 6, 7, 0 and 1.
    const int rr = ((r.ring_pos - rows + i) % r.ring_size + r.ring_size) % r.ring_size;
    std::int8_t* row = out + static_cast<std::size_t>(i) * L * channels;
    // Eight channels' rows at a time, transposed in tiles of 8 x 8.
    for (int ch = 0; ch < full; ch += 8) {
      const std::int8_t* src[8];
      for (int j = 0; j < 8; ++j)
        src[j] = r.data.data() + (static_cast<std::size_t>(ch + j + first) * r.ring_size + rr) * L;
      for (int x = 0; x < whole; x += 8) {
        const std::int8_t* tile[8];
        for (int j = 0; j < 8; ++j) tile[j] = src[j] + x;
        qel::simd::TransposeI8x8(tile, row + static_cast<std::size_t>(x) * channels + ch, channels);
      }
      for (int x = whole; x < L; ++x)
        for (int j = 0; j < 8; ++j) row[static_cast<std::size_t>(x) * channels + ch + j] = src[j][x];
    }
  }
}

int CNNShuffleV2ConvFunc::advance_ring(CnnLayerBufInfoFix& ring, const Layer& next, int rows_written,
                                       bool shuffle_rule) {
  // g is the number of rows the next kernel must see again, and h the history handed on together
  // with the new rows. After a reset h comes from the ring's zero rows, less the look-ahead.
  // Kernel 3, stride 1, no right context and 4 new rows: g = 2, h = 2, and the 6 rows returned
  // give the next unit 4 output rows. With a right context of 1 the first pass has h = 1, returns
  // 5 and gives only 3.
  const int k = next.kernel_w, s = next.stride_w, rc = next.right_context;
  int g = k - s;
  // After a shuffle, a strided kernel without look-ahead keeps k - 1 rows instead of k - s: 2 and
  // not 1 for kernel 3 and stride 2.
  if (shuffle_rule && rc == 0 && s >= 2) g = k - 1;
  const int h = std::max({static_cast<int>(ring.rows), g - rc, 1});
  ring.rows = static_cast<std::uint16_t>(std::max(0, std::min(g, h + rows_written)));
  // A record without a ring has a ring size of 0, which must not reach the modulo; its row count
  // moves on all the same.
  if (ring.ring_size)
    ring.ring_pos = static_cast<std::uint8_t>((ring.ring_pos + rows_written) % ring.ring_size);
  return h + rows_written;
}

// Writes `rows` rows of one channel plane into the ring at the current position, with zero borders.
static void WriteRingRows(CnnLayerBufInfoFix& ring, int ch, const std::int8_t* plane, int rows, int cols,
                          int pad) {
  for (int j = 0; j < rows; ++j) {
    const int rr = (ring.ring_pos + j) % ring.ring_size;
    std::int8_t* dst = ring.data.data() + (static_cast<std::size_t>(ch) * ring.ring_size + rr) * ring.row_len;
    std::fill(dst, dst + ring.row_len, 0);
    std::memcpy(dst + pad, plane + static_cast<std::size_t>(j) * cols, static_cast<std::size_t>(cols));
  }
}

void CNNShuffleV2ConvFunc::post_relu(const std::int32_t* values, int layer, int next, int ring_index,
                                     int channels, int& rows, int cols) {
  // values is channel-major, rows x cols for each channel. On return rows includes the history, so
  // it is the count for the next gather() and no longer the height of this map.
  CnnLayerBufInfoFix& ring = buf_info_[ring_index];
  const int s = shift(conv_index_);
  const int pad = rec(next).pad_h;
  const std::int32_t* bias = rec(layer).bias.data();
  if (ring.has_buffer()) {
    for (int ch = 0; ch < channels; ++ch) {
      for (int j = 0; j < rows; ++j) {
        const std::int32_t* v = values + (static_cast<std::size_t>(ch) * rows + j) * cols;
        const int rr = (ring.ring_pos + j) % ring.ring_size;
        std::int8_t* dst =
            ring.data.data() + (static_cast<std::size_t>(ch) * ring.ring_size + rr) * ring.row_len;
        std::fill(dst, dst + ring.row_len, 0);
        for (int x = 0; x < cols; ++x) {
          // The shifted sum is cut to 16 bits before it saturates to 8, and the order shows in the
          // result: 300 becomes 127, but 40000 wraps to -25536 and ends as 0.
          const std::int16_t narrowed = qel::Wrap<std::int16_t>(ShiftBy(qel::WrapAdd32(bias[ch], v[x]), s));
          dst[pad + x] = Relu8(qel::Saturate<std::int8_t>(narrowed));
        }
      }
    }
  }
  rows = advance_ring(ring, rec(next), rows, false);
}

void CNNShuffleV2ConvFunc::shuffle_to_ring(std::int8_t* data, int layer, int next, int ring_index, int total,
                                           int n, int activated, int& rows, int cols, std::int8_t* rest) {
  const std::size_t plane = static_cast<std::size_t>(rows) * cols;
  // The convolved planes come first in data and only these are rectified here; planes that were
  // passed through had their activation in an earlier unit.
  for (std::size_t i = 0; i < plane * activated; ++i) data[i] = Relu8(data[i]);
  const auto& index = rec(layer).shuffle_index;
  // index[j] is the slot plane j moves to. Permuting pointers means that each plane is copied
  // once, straight to its destination.
  for (int j = 0; j < total; ++j) chan_ptrs_[index[j]] = data + j * plane;
  CnnLayerBufInfoFix& ring = buf_info_[ring_index];
  if (ring.has_buffer())
    for (int s = 0; s < n; ++s) WriteRingRows(ring, s, chan_ptrs_[s], rows, cols, rec(next).pad_h);
  // Slot s keeps its place s * plane in rest, which leaves the leading places free for the next
  // unit's convolved output. Units give their in buffer as rest, and a split unit looks for its
  // passed planes in out, which is why the two buffers have to trade places between units.
  for (int s = n; s < total; ++s) std::memcpy(rest + s * plane, chan_ptrs_[s], plane);
  rows = advance_ring(ring, rec(next), rows, true);
}

void CNNShuffleV2ConvFunc::shuffle_flat(std::int8_t* data, int layer, int total, int activated, int rows,
                                        int cols, std::int8_t* out) {
  // The same shuffle for a successor that reads no ring: all slots go to out as one flat
  // channel-major map. No history is added, so rows is passed by value and stays as it is.
  const std::size_t plane = static_cast<std::size_t>(rows) * cols;
  for (std::size_t i = 0; i < plane * activated; ++i) data[i] = Relu8(data[i]);
  const auto& index = rec(layer).shuffle_index;
  for (int j = 0; j < total; ++j) chan_ptrs_[index[j]] = data + j * plane;
  for (int s = 0; s < total; ++s) std::memcpy(out + s * plane, chan_ptrs_[s], plane);
}

void CNNShuffleV2ConvFunc::delay_line(const std::int8_t* current, std::int8_t* dest,
                                      CnnLayerBufInfoFix& delay, int bytes) {
  // Gives back the planes of the pass before in dest and stores the current ones. On the first
  // call after a reset nothing is stored yet, and dest is left alone. current and dest must not
  // overlap, because dest is written before current is saved.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(bytes), delay.data.size());
  if (delay.rows == 0) {
    std::memcpy(delay.data.data(), current, n);
    delay.rows = 1;
    return;
  }
  std::memcpy(dest, delay.data.data(), n);
  std::memcpy(delay.data.data(), current, n);
}

void CNNShuffleV2ConvFunc::pointwise(const std::int8_t* in, int layer, int positions, std::int32_t* out,
                                     int ldc, int group) const {
  const Layer& l = rec(layer);
  const std::int8_t* w = l.weights.data() + static_cast<std::size_t>(group) * l.in_channels * l.num_output;
  // Stays null when the walk made no prepared form for this record. Prepared sets lie one after
  // another like the plain ones, so group steps through both.
  const std::int16_t* prepared = nullptr;
  if (layer < static_cast<int>(prepared_.size()) && !prepared_[layer].empty())
    prepared = prepared_[layer].data() + group * lowbit_prepared_size(l.num_output, l.in_channels);
  asm_neon_sgemm_lowbit(in, w, prepared, out, positions, l.num_output, l.in_channels, ldc);
}

void CNNShuffleV2ConvFunc::transpose(const std::int32_t* in, int positions, int channels,
                                     std::int32_t* out) const {
  for (int p = 0; p < positions; ++p)
    for (int c = 0; c < channels; ++c)
      out[static_cast<std::size_t>(c) * positions + p] = in[static_cast<std::size_t>(p) * channels + c];
}

void CNNShuffleV2ConvFunc::depthwise_requant(const std::int8_t* gathered, int layer, int channels, int rows,
                                             int L, int out_rows, int out_cols, std::int32_t* scratch,
                                             std::int8_t* out, int group) {
  const Layer& l = rec(layer);
  // Weights and biases step by num_output and not by channels, since a split unit may convolve
  // fewer channels than a weight set holds.
  const std::size_t set = static_cast<std::size_t>(group) * l.num_output;
  const std::int8_t* w = l.weights.data() + set * l.kernel_w * l.kernel_h;
  if (l.kernel_w == 3 && l.kernel_h == 3) {
    calc_neon_cnn_depwise_kernel3x3_char_int(gathered, rows, L, channels, w, l.stride_w, l.stride_h, scratch,
                                             out_rows, out_cols);
  } else {
    depwise5x5_s1_v5(gathered, rows, L, channels, w, scratch, out_rows, out_cols);
  }
  // The codes stay position-major, the order the pointwise product reads next.
  qn_add_bias_fix_depwise(scratch, l.bias.data() + set, out, shift(conv_index_), channels,
                          out_rows * out_cols);
  // Each record takes one step; a missing or extra increment would give the records after it the
  // wrong shift.
  ++conv_index_;
}

void CNNShuffleV2ConvFunc::pointwise_requant(const std::int8_t* in, int layer, int positions,
                                             std::int32_t* scratch, std::int32_t* scratch2, std::int8_t* out,
                                             int group) {
  const Layer& l = rec(layer);
  pointwise(in, layer, positions, scratch, l.num_output, group);
  const std::int32_t* bias = l.bias.data() + static_cast<std::size_t>(group) * l.num_output;
  // The result is channel-major, so that the shuffle can move whole planes. in may share memory
  // with scratch2, as it does in the units, because the product has finished with in before a
  // transposition writes there.
  if (l.in_channels == l.num_output) {
    qn_add_bias_fix_intIn_charOut_toPlanar(scratch, bias, out, shift(conv_index_), l.num_output, positions);
  } else {
    transpose(scratch, positions, l.in_channels, scratch2);
    qn_add_bias_fix_intIn_charOut_noTrans(scratch2, bias, out, shift(conv_index_), l.num_output, positions);
  }
  ++conv_index_;
}

void CNNShuffleV2ConvFunc::convolution(void* in, void* out, int unit, int& layer, int& rows, int& cols) {
  // layer, rows and cols are input and output at once: a unit finds its first record in layer and
  // moves it past its own records. A unit that returns early leaves layer where it was.
  if (!res_ || unit < 0 || unit >= kUnits) {
    rows = cols = 0;
    return;
  }
  switch (units_[unit]) {
    case UnitKind::kEntry:
      return unit_entry(in, layer, rows, cols);
    case UnitKind::kDouble:
      return unit_double(in, out, layer, rows, cols);
    case UnitKind::kSplitSingle:
      return unit_split_single(in, out, layer, rows, cols);
    case UnitKind::kSplitTwice:
      return unit_split_twice(in, out, layer, rows, cols);
    case UnitKind::kExit:
      return unit_exit(in, out, layer, rows, cols);
    case UnitKind::kEntryMulti:
      return unit_entry_multi(in, layer, rows, cols);
    case UnitKind::kDoubleMulti:
    case UnitKind::kFusion:
      return unit_double_multi(in, out, layer, rows, cols);
    case UnitKind::kSplitMulti:
      return unit_split_multi(in, out, layer, rows, cols);
  }
}

// The 16-bit entry convolution over the network's input block, into ring 0.
void CNNShuffleV2ConvFunc::unit_entry(void* in, int& layer, int& rows, int& cols) {
  const Layer& l = rec(0);
  // No padding in time is added here, so the input block has to bring its own context rows. Its
  // rows are cols + 2 pad_h wide, borders included.
  const int out_rows = Dim(rows, 0, l.kernel_w, l.dilation_w, l.stride_w);
  const int out_cols = Dim(cols, 2 * l.pad_h, l.kernel_h, l.dilation_h, l.stride_h);
  if (rows <= 0 || cols <= 0 || out_rows <= 0 || out_cols <= 0) {
    rows = out_rows, cols = out_cols;
    return;
  }
  calc_neon_cnn_kernel3x3_short(static_cast<const std::int16_t*>(in), 1, rows, cols + 2 * l.pad_h,
                                l.wide_weights.data(), l.num_output, work_.data(), out_rows, out_cols);
  rows = out_rows;
  post_relu(work_.data(), 0, 1, 0, l.num_output, rows, out_cols);
  ++conv_index_;
  cols = out_cols;
  layer = 1;
}

// Two depthwise/pointwise branches on the same input (a downsampling unit); both results are shuffled.
void CNNShuffleV2ConvFunc::unit_double(void* in, void* out, int& layer, int& rows, int& cols) {
  const int d = layer;
  const Layer& l = rec(d);
  const int c = l.num_output;
  const int t = time_pad(d - 1);
  const int out_rows = Dim(rows, t, l.kernel_w, l.dilation_w, l.stride_w);
  const int out_cols = Dim(cols, 2 * l.pad_h, l.kernel_h, l.dilation_h, l.stride_h);
  if (rows <= 0 || cols <= 0 || out_rows <= 0 || out_cols <= 0 || rows + t > kMaxRows) {
    rows = out_rows, cols = out_cols;
    return;
  }
  auto* gathered = static_cast<std::int8_t*>(in);
  auto* result = static_cast<std::int8_t*>(out);
  auto* narrow = reinterpret_cast<std::int8_t*>(branch_.data());
  const int L = buf_info_[d - 1].row_len;
  // in can serve as scratch because the unit's input comes from the ring. Both branches read the
  // same gathered rows, and only after the second do the passed planes overwrite them.
  gather(d - 1, gathered, c, rows + t);
  const int positions = out_rows * out_cols;
  for (int branch = 0; branch < 2; ++branch) {
    const int dw = d + 2 * branch;
    depthwise_requant(gathered, dw, c, rows + t, L, out_rows, out_cols, work_.data(), narrow);
    pointwise_requant(narrow, dw + 1, positions, work_.data(), branch_.data(),
                      result + static_cast<std::size_t>(branch) * c * positions);
  }
  rows = out_rows;
  shuffle_to_ring(result, d + 3, d + 4, d + 3, 2 * c, c, 2 * c, rows, out_cols, gathered);
  cols = out_cols;
  layer = d + 4;
}

// Convolves slice_point channels and passes the others through (one pass late when the unit looks ahead).
void CNNShuffleV2ConvFunc::unit_split_single(void* in, void* out, int& layer, int& rows, int& cols) {
  const int a = layer;
  const Layer& l = rec(a);
  const int sp = l.slice_point;
  // The map has twice the channels of the larger of the two records, and what is not convolved is
  // passed on: with 48 in both and a slice point of 48, the map has 96 planes and 48 pass.
  const int pass = 2 * std::max(rec(a - 1).num_output, l.in_channels) - sp;
  const int t = time_pad(a - 1);
  const int out_rows = Dim(rows, t, l.kernel_w, l.dilation_w, l.stride_w);
  const int out_cols = Dim(cols, 2 * l.pad_h, l.kernel_h, l.dilation_h, l.stride_h);
  auto* gathered = static_cast<std::int8_t*>(in);
  auto* result = static_cast<std::int8_t*>(out);
  CnnLayerBufInfoFix& delay = slice_buf_info_[a - 1];
  if (rows <= 0 || cols <= 0 || out_rows <= 0 || out_cols <= 0 || rows + t > kMaxRows) {
    // There may be too few rows for the kernel while a stream starts. The passed planes, taken as
    // one row high, still enter the delay so that it stays one pass behind; what comes out goes to
    // a spare place behind the copy.
    if (delay.has_buffer() && cols > 0) {
      const int bytes = pass * cols;
      auto* copy = reinterpret_cast<std::int8_t*>(work_.data());
      std::memcpy(copy, result + static_cast<std::size_t>(sp) * cols, static_cast<std::size_t>(bytes));
      delay_line(copy, copy + bytes, delay, bytes);
    }
    rows = out_rows, cols = out_cols;
    return;
  }
  auto* narrow = reinterpret_cast<std::int8_t*>(branch_.data());
  gather(a - 1, gathered, sp, rows + t);
  depthwise_requant(gathered, a, sp, rows + t, buf_info_[a - 1].row_len, out_rows, out_cols, work_.data(),
                    narrow);
  const int positions = out_rows * out_cols;
  pointwise_requant(narrow, a + 1, positions, work_.data(), branch_.data(), result);
  if (l.right_context == 1 && delay.has_buffer()) {
    const int bytes = pass * positions;
    auto* copy = reinterpret_cast<std::int8_t*>(work_.data());
    std::int8_t* place = result + static_cast<std::size_t>(sp) * positions;
    // delay_line() overwrites place before it saves the current planes, so without this copy the
    // old planes would be stored again.
    std::memcpy(copy, place, static_cast<std::size_t>(bytes));
    delay_line(copy, place, delay, bytes);
  }
  const int total = pass + sp;
  const Layer& next = rec(a + 2);
  const int n = next.num_output == total ? total : next.in_channels;
  rows = out_rows;
  // A split successor without time padding reads its map straight from the buffer, so no ring is
  // written and no history is added to rows.
  if (next.num_output != total && next.pad_w == 0) {
    shuffle_flat(result, a + 1, total, sp, rows, out_cols, gathered);
  } else {
    shuffle_to_ring(result, a + 1, a + 2, a + 1, total, n, sp, rows, out_cols, gathered);
  }
  cols = out_cols;
  layer = a + 2;
}

// A split unit whose convolution branch has two depthwise/pointwise stages, optionally pooled.
void CNNShuffleV2ConvFunc::unit_split_twice(void* in, void* out, int& layer, int& rows, int& cols) {
  const int b = layer;
  const Layer& l = rec(b);
  const int sp = l.slice_point;
  const int pass = 2 * std::max(rec(b - 1).num_output, l.in_channels) - sp;
  auto sizes = [&](int t, int r, int c, int& out_r, int& out_c) {
    out_r = Dim(r, t, l.kernel_w, l.dilation_w, l.stride_w);
    out_c = Dim(c, 2 * l.pad_h, l.kernel_h, l.dilation_h, l.stride_h);
    return r > 0 && c > 0 && out_r > 0 && out_c > 0 && r + t <= kMaxRows;
  };
  int out_rows, out_cols;
  int t = time_pad(b - 1);
  if (!sizes(t, rows, cols, out_rows, out_cols)) {
    rows = out_rows, cols = out_cols;
    return;
  }
  auto* gathered = static_cast<std::int8_t*>(in);
  auto* result = static_cast<std::int8_t*>(out);
  auto* narrow = reinterpret_cast<std::int8_t*>(branch_.data());
  // Until the second pointwise step the unit writes only to in, work_, branch_ and the ring, so
  // the passed planes wait untouched in out.
  gather(b - 1, gathered, sp, rows + t);
  depthwise_requant(gathered, b, sp, rows + t, buf_info_[b - 1].row_len, out_rows, out_cols, work_.data(),
                    narrow);
  int positions = out_rows * out_cols;
  pointwise(narrow, b + 1, positions, work_.data(), rec(b + 1).num_output);
  transpose(work_.data(), positions, rec(b + 1).in_channels, branch_.data());
  rows = out_rows;
  post_relu(branch_.data(), b + 1, b + 2, b + 1, l.num_output, rows, out_cols);
  ++conv_index_;
  cols = out_cols;
  // rows now includes the history of ring b + 1, so the size is worked out afresh for the second
  // stage, again with the first record's kernel and stride.
  t = buf_info_[b + 1].has_buffer() ? 0 : 2 * l.pad_w;
  if (!sizes(t, rows, cols, out_rows, out_cols)) {
    rows = out_rows, cols = out_cols;
    return;
  }
  const int sp2 = rec(b + 2).slice_point;
  gather(b + 1, gathered, sp2, rows + t);
  depthwise_requant(gathered, b + 2, sp2, rows + t, buf_info_[b + 1].row_len, out_rows, out_cols,
                    work_.data(), narrow);
  positions = out_rows * out_cols;
  pointwise_requant(narrow, b + 3, positions, work_.data(), branch_.data(), result);
  const int total = pass + sp;
  const Layer& next = rec(b + 4);
  const int n = next.num_output == pass + sp2 ? total : next.in_channels;
  std::int8_t* map = result;
  // Pooling covers convolved and passed planes together, so both shrink alike and can be shuffled
  // as one map. The pooled map goes to work_, because its source is still being read.
  if (rec(b + 3).pool) {
    const Layer& p = rec(res_->conv_num);
    auto* pooled = reinterpret_cast<std::int8_t*>(work_.data());
    max_pooling_fix(result, pooled, pass + sp2, out_rows, out_cols, p.kernel_w, p.kernel_h, p.pad_w, p.pad_h,
                    p.stride_w, p.stride_h);
    out_rows = CeilDiv(out_rows + 2 * p.pad_w, p.stride_w);
    out_cols = CeilDiv(out_cols + 2 * p.pad_h, p.stride_h);
    map = pooled;
  }
  rows = out_rows;
  shuffle_to_ring(map, b + 3, b + 4, b + 3, total, n, sp, rows, out_cols, gathered);
  cols = out_cols;
  layer = b + 4;
}

// Collapses the map to one vector, expands it to 8 frames with a transposed convolution and scores them.
void CNNShuffleV2ConvFunc::unit_exit(void* in, void* out, int& layer, int& rows, int& cols) {
  const int e = layer;
  const Layer& l = rec(e);
  const int t = time_pad(e - 1);
  const int out_rows = Dim(rows, t, l.kernel_w, l.dilation_w, l.stride_w);
  const int out_cols = Dim(cols, 2 * l.pad_h, l.kernel_h, l.dilation_h, l.stride_h);
  // The kernel has to cover the whole map and leave one position, so the map is taken as a single
  // vector of k values. The weight table is measured against k here because the row count is known
  // only during a pass. A positive size other than 1 x 1 is reported as zero rows.
  const std::int64_t k = std::int64_t{rows} * l.in_channels * cols;
  if (rows <= 0 || cols <= 0 || out_rows != 1 || out_cols != 1 ||
      static_cast<std::int64_t>(l.weights.size()) < k * l.num_output) {
    rows = out_rows > 0 && out_cols > 0 ? 0 : out_rows, cols = out_cols;
    return;
  }
  auto* map = static_cast<std::int8_t*>(out);
  auto* sums = static_cast<std::int32_t*>(in);
  matrix_mul_tmatrix_1x3_fix_neon(map, l.weights.data(), sums, static_cast<int>(k), l.num_output);
  qn_add_bias_fix_intIn_charOut_noTrans(sums, l.bias.data(), map, shift(conv_index_), l.num_output, 1);
  ++conv_index_;
  const Layer& deconv = rec(e + 1);
  const int positions = deconv.kernel_w * deconv.kernel_h;
  auto* wide = reinterpret_cast<std::int16_t*>(work_.data());
  matrix_mul_tmatrix_fix_neon(map, deconv.weights.data(), wide, deconv.in_channels,
                              deconv.num_output * positions);
  qn_add_bias_fix_short(wide, deconv.bias.data(), map, shift(conv_index_), deconv.num_output, positions);
  auto* frames = reinterpret_cast<std::int8_t*>(branch_.data());
  // The narrowing left the channels outermost, while the products that follow need one vector per
  // frame.
  for (int p = 0; p < positions; ++p)
    for (int c = 0; c < deconv.num_output; ++c) frames[p * deconv.num_output + c] = map[c * positions + p];
  // After the swap slot 1 takes this pass and slot 0 keeps the one before, so that
  // multitask_calc() can still score either.
  std::swap(deconv_cache_[0], deconv_cache_[1]);
  std::memcpy(deconv_cache_[1].data(), frames, deconv_cache_[1].size());
  ++conv_index_;
  rows = deconv.kernel_h;
  cols = deconv.kernel_w;
  if (multitask_state_ == 0) {
    const Layer& scores = rec(e + 2);
    // Rows lie out_dim8_ apart, but the record may have fewer outputs. Clearing the sums and the
    // bias behind the real entries makes the padding columns 0. The narrowing below shifts by 0,
    // so the scores keep their full 32-bit scale.
    std::fill(sums, sums + kExitPositions * out_dim8_, 0);
    pointwise(frames, e + 2, positions, sums, out_dim8_);
    std::fill(score_bias_.begin(), score_bias_.end(), 0);
    std::copy_n(scores.bias.begin(), scores.num_output, score_bias_.begin());
    qn_add_bias_fix_intIn_intout(sums, score_bias_.data(), static_cast<std::int32_t*>(out), 0, out_dim8_);
    ++conv_index_;
    layer = e + 3;
  } else if (multitask_state_ == kMultitaskHead && has_multitask_head()) {
    // The ordinary score record is left out, but its step is still counted, so the head starts at
    // its own step.
    ++conv_index_;
    unit_multitask_layer(deconv_cache_[1].data(), e + 3, positions, out);
    layer = e + 6;
  } else {
    // A skipped pass writes no scores, though its frames are already in the cache. The second one
    // sets state and count back to 0, so the pass after it scores normally.
    if (multitask_state_ == kMultitaskSkip && ++multitask_count_ == 2)
      multitask_count_ = multitask_state_ = 0;
    layer = e + 2;
  }
}

// Several channels: the entry convolution of every channel with its own weights, into one ring, group after
// group.
void CNNShuffleV2ConvFunc::unit_entry_multi(void* in, int& layer, int& rows, int& cols) {
  const Layer& l = rec(0);
  const int out_rows = Dim(rows, 0, l.kernel_w, l.dilation_w, l.stride_w);
  const int out_cols = Dim(cols, 2 * l.pad_h, l.kernel_h, l.dilation_h, l.stride_h);
  if (rows <= 0 || cols <= 0 || out_rows <= 0 || out_cols <= 0) {
    rows = out_rows, cols = out_cols;
    return;
  }
  const int width = cols + 2 * l.pad_h;
  const auto* planes = static_cast<const std::int16_t*>(in);
  const std::size_t group = static_cast<std::size_t>(l.num_output) * out_rows * out_cols;
  // Each group has its own input plane, its own 9 * num_output weights and its own output block.
  // The blocks are contiguous, so post_relu() can treat them as num_output * nChannel_ channels
  // with one bias each.
  for (int g = 0; g < nChannel_; ++g) {
    calc_neon_cnn_kernel3x3_short(planes + static_cast<std::size_t>(g) * rows * width, 1, rows, width,
                                  l.wide_weights.data() + static_cast<std::size_t>(g) * 9 * l.num_output,
                                  l.num_output, work_.data() + g * group, out_rows, out_cols);
  }
  rows = out_rows;
  post_relu(work_.data(), 0, 1, 0, l.num_output * nChannel_, rows, out_cols);
  ++conv_index_;
  cols = out_cols;
  layer = 1;
}

// The shuffle of a unit that runs once per channel: `groups` groups of total / groups channels, each group's
// first n slots into the ring and the others to `rest`. Split units scale the negative values of their
// convolved channels by 1/8 in place of zeroing them.
void CNNShuffleV2ConvFunc::shuffle_groups(std::int8_t* data, int layer, int next, int ring_index, int total,
                                          int n, int activated, int& rows, int cols, std::int8_t* rest,
                                          int groups) {
  const std::size_t plane = static_cast<std::size_t>(rows) * cols;
  const int g = total / groups;
  // When all planes were convolved, all are rectified. Otherwise activated counts planes within
  // one group, and the shift that scales the negative ones rounds down: -20 becomes -3 and -1
  // stays -1.
  if (total == activated) {
    for (std::size_t i = 0; i < plane * total; ++i) data[i] = Relu8(data[i]);
  } else {
    for (int i = 0; i < groups; ++i) {
      for (std::size_t x = 0; x < plane * activated; ++x) {
        std::int8_t& v = data[static_cast<std::size_t>(i) * g * plane + x];
        if (v < 0) v = static_cast<std::int8_t>(v >> 3);
      }
    }
  }
  const auto& index = rec(layer).shuffle_index;
  for (int j = 0; j < total; ++j) chan_ptrs_[index[j]] = data + j * plane;
  CnnLayerBufInfoFix& ring = buf_info_[ring_index];
  for (int i = 0; i < groups; ++i) {
    // A group takes n consecutive channels of the ring, the spacing the walk recorded in
    // ring_group_; its other slots keep their own number in rest, so each group's passed planes
    // stay inside its block.
    if (ring.has_buffer())
      for (int s = 0; s < n; ++s)
        WriteRingRows(ring, i * n + s, chan_ptrs_[i * g + s], rows, cols, rec(next).pad_h);
    for (int s = i * g + n; s < (i + 1) * g; ++s) std::memcpy(rest + s * plane, chan_ptrs_[s], plane);
  }
  rows = advance_ring(ring, rec(next), rows, true);
}

// A two-branch unit once per channel. After the second such unit the channels are fused: the sound-location
// head runs on their sum, and its weights of each channel and row mix them into one map.
void CNNShuffleV2ConvFunc::unit_double_multi(void* in, void* out, int& layer, int& rows, int& cols) {
  const int d = layer;
  const Layer& l = rec(d);
  const int c = l.num_output;
  const int t = time_pad(d - 1);
  const bool fusion = d + 4 == kGroupRecords;
  const int out_rows = Dim(rows, t, l.kernel_w, l.dilation_w, l.stride_w);
  const int out_cols = Dim(cols, 2 * l.pad_h, l.kernel_h, l.dilation_h, l.stride_h);
  if (rows <= 0 || cols <= 0 || out_rows <= 0 || out_cols <= 0 || rows + t > kMaxRows ||
      (fusion && out_rows > 2)) {
    // location_ holds weights for two rows, so a fusion over more rows is turned away with a row
    // count of 0.
    rows = fusion && out_rows > 2 ? 0 : out_rows, cols = out_cols;
    return;
  }
  auto* gathered = static_cast<std::int8_t*>(in);
  auto* result = static_cast<std::int8_t*>(out);
  auto* narrow = reinterpret_cast<std::int8_t*>(branch_.data());
  const int L = buf_info_[d - 1].row_len;
  const int positions = out_rows * out_cols;
  const int step = conv_index_;
  for (int g = 0; g < nChannel_; ++g) {
    // The groups have their own weights but share the scales, so each starts again from the same
    // requantisation step.
    conv_index_ = step;
    gather(d - 1, gathered, c, rows + t, g * ring_group_[d - 1]);
    for (int branch = 0; branch < 2; ++branch) {
      const int dw = d + 2 * branch;
      depthwise_requant(gathered, dw, c, rows + t, L, out_rows, out_cols, work_.data(), narrow, g);
      pointwise_requant(narrow, dw + 1, positions, work_.data(), branch_.data(),
                        result + (static_cast<std::size_t>(g) * 2 + branch) * c * positions, g);
    }
  }
  rows = out_rows;
  if (!fusion) {
    shuffle_groups(result, d + 3, d + 4, d + 3, 2 * c * nChannel_, c, 2 * c * nChannel_, rows, out_cols,
                   gathered, nChannel_);
    cols = out_cols;
    layer = d + 4;
    return;
  }
  const std::size_t group = static_cast<std::size_t>(2 * c) * positions;
  // Rectifying before the sum means the channels add up only non-negative values, with the total
  // held at 127.
  for (std::size_t i = 0; i < group * nChannel_; ++i) result[i] = Relu8(result[i]);
  std::int8_t* sum = fused_.data();
  std::copy(result, result + group, sum);
  for (int g = 1; g < nChannel_; ++g)
    for (std::size_t i = 0; i < group; ++i) sum[i] = Sat8(sum[i] + result[g * group + i]);
  // A copy, because the shuffle adds history to the count it is given, while rows must keep the
  // height of this map for the final shuffle.
  int head_rows = out_rows;
  // All 2c slots go into the ring, so rest is not touched and can be null; the planes were
  // rectified above, hence 0 activated ones.
  shuffle_to_ring(sum, d + 3, d + 4, d + 3, 2 * c, 2 * c, 0, head_rows, out_cols, nullptr);
  if (!sound_location_head(head_rows)) {
    rows = 0, cols = out_cols;
    return;
  }
  // Counts the step of the fully connected record, which location_weights() read without moving
  // on.
  ++conv_index_;
  // The mix is taken from the separate maps in result, and their plain sum, which only served the
  // head, is overwritten. Planes are stored row by row, so i / out_cols modulo out_rows is the
  // row. Weights are in units of 1/128: 64 times 100, shifted by 7, gives 50.
  for (std::size_t i = 0; i < group; ++i) {
    const int row = static_cast<int>(i / out_cols) % out_rows;
    std::int8_t mixed = 0;
    for (int g = 0; g < nChannel_; ++g) {
      const std::int8_t v = Sat8((location_[row * nChannel_ + g] * result[g * group + i]) >> 7);
      mixed = g == 0 ? v : Sat8(mixed + v);
    }
    sum[i] = mixed;
  }
  const int after = kGroupRecords + kLocationRecords - 1;
  shuffle_to_ring(sum, after, after + 1, after, 2 * c, c, 0, rows, out_cols, gathered);
  cols = out_cols;
  layer = after + 1;
}

// A split unit once per channel; the pass-through channels of every group already stand in `out`.
void CNNShuffleV2ConvFunc::unit_split_multi(void* in, void* out, int& layer, int& rows, int& cols) {
  const int a = layer;
  const Layer& l = rec(a);
  const int sp = l.slice_point;
  const int total = 2 * std::max(rec(a - 1).num_output, l.in_channels);
  const int t = time_pad(a - 1);
  const int out_rows = Dim(rows, t, l.kernel_w, l.dilation_w, l.stride_w);
  const int out_cols = Dim(cols, 2 * l.pad_h, l.kernel_h, l.dilation_h, l.stride_h);
  if (rows <= 0 || cols <= 0 || out_rows <= 0 || out_cols <= 0 || rows + t > kMaxRows) {
    rows = out_rows, cols = out_cols;
    return;
  }
  auto* gathered = static_cast<std::int8_t*>(in);
  auto* result = static_cast<std::int8_t*>(out);
  auto* narrow = reinterpret_cast<std::int8_t*>(branch_.data());
  const int positions = out_rows * out_cols;
  const int step = conv_index_;
  for (int g = 0; g < nChannel_; ++g) {
    conv_index_ = step;
    gather(a - 1, gathered, sp, rows + t, g * ring_group_[a - 1]);
    depthwise_requant(gathered, a, sp, rows + t, buf_info_[a - 1].row_len, out_rows, out_cols, work_.data(),
                      narrow, g);
    // Groups lie total planes apart in out; the sp convolved planes fill the front of each block,
    // ahead of the passed ones.
    pointwise_requant(narrow, a + 1, positions, work_.data(), branch_.data(),
                      result + static_cast<std::size_t>(g) * total * positions, g);
  }
  const Layer& next = rec(a + 2);
  const int n = next.num_output == total ? total : next.in_channels;
  rows = out_rows;
  shuffle_groups(result, a + 1, a + 2, a + 1, total * nChannel_, n, sp, rows, out_cols, gathered, nChannel_);
  cols = out_cols;
  layer = a + 2;
}

// The channel weights of this pass from the head's scores, C at each position.
void CNNShuffleV2ConvFunc::location_weights(const std::int32_t* scores, int positions) {
  const int C = nChannel_;
  // Softmax over the channels at each position. The largest score is taken out before the exponential, so
  // no score can overflow it.
  const float scale = std::ldexp(1.0f, -(static_cast<std::uint8_t>(res_->QBias[conv_index_]) % 32));
  for (int p = 0; p < positions; ++p) {
    float top = static_cast<float>(scores[p * C]) * scale;
    for (int k = 1; k < C; ++k) top = std::max(top, static_cast<float>(scores[p * C + k]) * scale);
    // The largest score contributes an exponential of 1, so the total is at least 1 and the
    // division is well defined.
    float total = 0.0f;
    for (int k = 0; k < C; ++k) {
      probs_[p * C + k] = std::exp(static_cast<float>(scores[p * C + k]) * scale - top);
      total += probs_[p * C + k];
    }
    for (int k = 0; k < C; ++k) probs_[p * C + k] /= total;
  }
  // Smoothing with the second row of the previous pass.
  const float c1 = std::bit_cast<float>(0x3F7AE148u), c2 = std::bit_cast<float>(0x3CA3D700u);
  for (int k = 0; k < C; ++k) {
    // Only positions 0 and 1 are used, one for each row of weights. Row 0 is smoothed with row 1
    // of the pass before, which has to be read before it is overwritten below, and row 1 with the
    // new row 0.
    const float w0 = std::fma(location_[C + k] * 0.0078125f, c2, probs_[k] * c1);
    const float w1 = std::fma(w0, c2, probs_[C + k] * c1);
    // Stored in units of 1/128, truncated and saturated: 0.5 becomes 64, and 1.0 becomes 127
    // because 128 does not fit.
    location_[k] = Sat8(static_cast<std::int32_t>(w0 * 128.0f));
    location_[C + k] = Sat8(static_cast<std::int32_t>(w1 * 128.0f));
  }
}

// Records 13 - 26 on the fused map in ring 12: per channel and position a probability, smoothed over the
// passes into the weights of the latest pass's two rows.
bool CNNShuffleV2ConvFunc::sound_location_head(int rows) {
  // The two buffers alternate: gathered rows in a, depthwise codes in b, pointwise planes back in
  // a. The last shuffle leaves its map in b, where the transposed convolution picks it up.
  std::int8_t* a = head_a_.data();
  std::int8_t* b = head_b_.data();
  int out_rows = 0, out_cols = 0;
  for (int L = kGroupRecords; L <= kGroupRecords + 10; L += 2) {
    const Layer& d = rec(L);
    const bool last = L == kGroupRecords + 10;
    const int t = time_pad(L - 1), ch = d.num_output, row_len = buf_info_[L - 1].row_len;
    if (rows <= 0 || rows + t > kMaxRows) return false;
    gather(L - 1, a, ch, rows + t);
    if (last) {
      // Without a stride the 5 x 3 kernel takes off 4 rows and 2 columns; row_len already includes
      // the zero borders.
      out_rows = rows + t - 4, out_cols = row_len - 2;
      if (out_rows <= 0) return false;
      depwise5x3_s1_v5(a, rows + t, row_len, ch, d.weights.data(), work_.data(), out_rows, out_cols);
    } else {
      depwise5x5_s2_v5(a, rows + t, row_len, ch, d.weights.data(), d.stride_w, d.stride_h, work_.data(),
                       out_rows, out_cols);
      if (out_rows <= 0 || out_cols <= 0) return false;
    }
    const int positions = out_rows * out_cols;
    qn_add_bias_fix_depwise(work_.data(), d.bias.data(), b, shift(conv_index_), ch, positions);
    ++conv_index_;
    pointwise_requant(b, L + 1, positions, work_.data(), branch_.data(), a);
    rows = out_rows;
    if (last) {
      shuffle_flat(a, L + 1, ch, ch, out_rows, out_cols, b);
    } else {
      shuffle_to_ring(a, L + 1, L + 2, L + 1, ch, ch, ch, rows, out_cols, nullptr);
    }
  }
  // The transposed convolution reads the map as one vector of the last stage's channel count.
  const Layer& up = rec(kGroupRecords + 12);
  const Layer& fc = rec(kGroupRecords + 13);
  const int K = rec(kGroupRecords + 11).num_output, N25 = up.num_output, C = nChannel_;
  const int R = (out_rows - 1) * up.stride_h + (up.kernel_h - 1) * up.dilation_h - 2 * up.pad_h + 1;
  const int Q = (out_cols - 1) * up.stride_w + (up.kernel_w - 1) * up.dilation_w - 2 * up.pad_w + 1;
  const std::int64_t N = std::int64_t{R} * Q * N25;
  // location_weights() reads two positions, so fewer are refused, as is a size beyond the buffer
  // made by the walk or beyond the weight table.
  if (R < 1 || Q < 1 || R * Q < 2 || N > static_cast<std::int64_t>(head_wide_.size()) ||
      static_cast<std::int64_t>(up.weights.size()) < N * K)
    return false;
  const int positions = R * Q;
  deconv2x1_fix_neon(b, up.weights.data(), head_wide_.data(), K, static_cast<int>(N));
  // qn_add_bias_fix_short() writes nothing for a shift of 0 or less; clearing first makes the
  // codes 0 in that case instead of remains of the last stage.
  std::fill(a, a + N, 0);
  qn_add_bias_fix_short(head_wide_.data(), up.bias.data(), a, shift(conv_index_), N25, positions);
  ++conv_index_;
  // Back to position-major order, so that the fully connected layer finds the channels of a
  // position next to each other.
  for (int p = 0; p < positions; ++p)
    for (int j = 0; j < N25; ++j) b[p * N25 + j] = a[j * positions + p];
  std::int32_t* sums = work_.data();
  for (int p = 0; p < positions; ++p) {
    for (int k = 0; k < C; ++k) {
      std::int32_t s = 0;
      for (int j = 0; j < N25; ++j) s = qel::WrapAdd32(s, b[p * N25 + j] * fc.weights[k * N25 + j]);
      sums[p * C + k] = s;
    }
  }
  std::int32_t* scores = branch_.data();
  add_bias_int(sums, fc.bias.data(), scores, positions, C);
  location_weights(scores, positions);
  return true;
}

void CNNShuffleV2ConvFunc::unit_multitask_layer(const std::int8_t* in, int first, int positions, void* out) {
  auto* narrow = static_cast<std::int8_t*>(out);
  auto* sums = work_.data();
  auto* hidden = reinterpret_cast<std::int8_t*>(branch_.data());
  // Two hidden layers, of which only the first is rectified. The codes are narrowed into out and
  // then copied to hidden, so the next product reads them from a buffer that neither its sums nor
  // the next narrowing overwrites.
  for (int m = first; m < first + 2; ++m) {
    const Layer& l = rec(m);
    pointwise(m == first ? in : hidden, m, positions, sums, l.num_output);
    qn_add_bias_fix_depwise(sums, l.bias.data(), narrow, shift(conv_index_), l.num_output, positions);
    if (m == first)
      for (int i = 0; i < positions * l.num_output; ++i) narrow[i] = Relu8(narrow[i]);
    std::memcpy(hidden, narrow, static_cast<std::size_t>(positions) * l.num_output);
    ++conv_index_;
  }
  const Layer& l = rec(first + 2);
  // Cleared, padded and left unshifted as in unit_exit(), so both kinds of scores have the same
  // layout: 8 rows, out_dim8_ apart.
  std::fill(sums, sums + kExitPositions * out_dim8_, 0);
  pointwise(hidden, first + 2, positions, sums, out_dim8_);
  std::fill(score_bias_.begin(), score_bias_.end(), 0);
  std::copy_n(l.bias.begin(), l.num_output, score_bias_.begin());
  qn_add_bias_fix_intIn_intout(sums, score_bias_.data(), static_cast<std::int32_t*>(out), 0, out_dim8_);
  ++conv_index_;
}

void CNNShuffleV2ConvFunc::multitask_calc(void* out, int which) {
  if (!has_multitask_head()) return;
  // This runs apart from the sequence of units, so it sets the step itself. The low bit of which
  // picks the cached frames: 1 for the latest exit pass, 0 for the one before.
  conv_index_ = kHeadFirst + offset_;
  unit_multitask_layer(deconv_cache_[which & 1].data(), kHeadFirst + offset_, kExitPositions, out);
}

}  // namespace ZUV
