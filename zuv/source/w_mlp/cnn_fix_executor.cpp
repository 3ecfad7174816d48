/*
 * Runs a quantised convolution network over a stream, one block of rows per pass, with rings
 * between layers holding the rows that later passes still need. start() gives layers their kinds
 * by position, has walk() run them without data to check the model and size the buffers, and then
 * allocates. A pass calls reset_index() and then convolution() for layers 0, 1, 2 and so on, until
 * rows or cols drops to 0 or less. Layers share work_, scratch_ and running indices, so none may
 * be skipped. A result left in b is read by the next layer through its a.
 */
#include "zuv/source/w_mlp/cnn_fix_executor.h"

#include <algorithm>
#include <cstring>

#include "common/arith.h"
#include "common/diag.h"
#include "zuv/source/w_mlp/conv_kernels.h"
#include "zuv/source/w_mlp/max_pool.h"
#include "zuv/source/w_mlp/requant.h"

namespace ZUV {

namespace {

constexpr int kMinRingRows = 8;
// A model whose shapes have not settled after this many passes is refused, which also bounds the
// time start() can take.
constexpr int kMaxWalkPasses = 64;
constexpr std::size_t kMaxBuffer = std::size_t{1} << 26;

// Output size along one axis: input n, padding term pad, kernel k, dilation d, stride s.
int Dim(int n, int pad, int k, int d, int s) {
  if (s == 0) return 0;
  // With n = 10, k = 3, d = 1 and s = 1 this is 7, giving 8 positions. With n = 2 and s = 2 it is
  // -1, and the shift floors that to -1, giving 0; a division would truncate to 0 and report a
  // position that does not exist.
  const int v = n + pad - (k - 1) * d - 1;
  return (s == 1 || s == 2 ? v >> (s - 1) : v / s) + 1;
}
// Rounds up, so a partly filled last window still counts: n = 5 without padding and s = 2 gives 6
// >> 1 = 3. The kernel size plays no part, which is why the layer 0 pooling clips its windows to
// the map.
int PooledDim(int n, int pad, int s) {
  if (s == 0) return 0;
  const int v = n + pad + s - 1;
  return s == 1 || s == 2 ? v >> (s - 1) : v / s;
}

// The leaky rectifier of every value written into a ring: negative values are divided by 8, flooring.
std::int8_t Leak(std::int8_t v) { return v < 0 ? static_cast<std::int8_t>(v >> 3) : v; }

// Negative factors count as 0 and the product is formed in size_t, so a size taken from a model's
// fields does not overflow an int on the way.
std::size_t Size(int a, int b = 1, int c = 1) {
  return static_cast<std::size_t>(std::max(a, 0)) * static_cast<std::size_t>(std::max(b, 0)) *
         static_cast<std::size_t>(std::max(c, 0));
}

// The transposed convolution's narrowing: sat((((x >> pre) + b) * m) >> s) to -127 .. 127, channel-major,
// over whole blocks of 8 channels.
void add_bias_fix_short(const std::int16_t* in, const std::int32_t* bias, std::int8_t* out, std::int32_t pre,
                        std::int32_t shift, std::int32_t mult, int channels, int count) {
  const int blocked = channels / 8 * 8;
  // The channels past the last full block are not written at all. deconv() accepts only a multiple
  // of 8, so a model that passed walk() does not get here with a remainder.
  if (blocked != channels) QEL_DIAG("no support\n");
  for (int o = 0; o < blocked; ++o) {
    for (int p = 0; p < count; ++p) {
      const std::int32_t x = ShiftBy(in[o * count + p], pre);
      const std::int32_t y = ShiftBy(qel::WrapMul32(qel::WrapAdd32(x, bias[o]), mult), shift);
      out[o * count + p] = static_cast<std::int8_t>(std::clamp(y, -127, 127));
    }
  }
}

// The ring code wraps with & (size - 1), which works for powers of two only. 9 rows become 16, and
// anything up to 8 stays at 8.
int RoundUpPow2(int n) {
  int p = kMinRingRows;
  while (p < n) p *= 2;
  return p;
}

}  // namespace

// Keeps the pointer to the model, not a copy, so the model must outlive its use here. res_ is null
// after any failure, and the buffers are allocated only once the walk and the size check have
// passed.
bool CNNConvFunc::start(const CNNMemResFix* res) {
  res_ = nullptr;
  if (!res || res->kind != CNNMemResFix::Kind::kCnnFix || res->conv_num < 7 || res->prj_num < 0 ||
      res->pool_num < 0 || res->fea_dim < 1 || res->conv_num + res->prj_num + res->pool_num > kCnnMaxLayers)
    return false;
  res_ = res;
  const int C = res->conv_num;
  kinds_.assign(C, Kind::kDepwise);
  kinds_[0] = Kind::kLayer0;
  kinds_[2] = Kind::kLayer1p;
  // With 9 layers, 3 and 5 are depthwise and 4 is grouped, while 6, 7 and 8 become the averaging,
  // transposed and output layers. At least 7 layers are needed for the fixed positions at both
  // ends not to overlap.
  for (int i = 3; i <= C - 4; ++i) kinds_[i] = i % 2 ? Kind::kDepwise : Kind::kGroup;
  kinds_[C - 3] = Kind::kLayer20p;
  kinds_[C - 2] = Kind::kDeconv;
  kinds_[C - 1] = Kind::kOut;
  out_dim8_ = (rec(C - 1).num_output + 7) / 8 * 8;
  // The three quantiser lists are read with one shared index, so the shortest of them sets how
  // many steps can be taken.
  steps_ = static_cast<int>(std::min({res->QBias.size(), res->QWeight.size(), res->QBiasOut.size()}));
  // Slots 0 to C - 1 belong to the convolution layers, and slot C + k holds the snapshot of
  // projection k.
  slots_.assign(C + res->prj_num + 1, {});
  ab_bytes_ = work_bytes_ = pool1_max_ = scratch_max_ = 0;
  chan_max_ = 0;
  if (out_dim8_ != (res->outdim + 7) / 8 * 8 || !walk() || !sizes_ok()) {
    res_ = nullptr;
    return false;
  }
  // Every buffer as the walk found it, rings rounded up to a power of two rows of at least 8.
  for (int k = 0; k < C; ++k) {
    Slot& s = slots_[k];
    // A slot that no layer planned as a ring has no channels and needs no memory.
    if (s.channels == 0) continue;
    s.ring_size = RoundUpPow2(s.ring_size);
    s.data.assign(Size(s.channels, s.ring_size, s.row_len), 0);
  }
  for (int k = 0; k < res->prj_num; ++k) slots_[C + k].data.assign(slots_[C + k].bytes, 0);
  for (auto& p : pool_ring_) p.assign(pool1_max_, 0);
  scratch_.assign(scratch_max_, 0);
  work_.assign((work_bytes_ + 3) / 4, 0);
  chan_ptrs_.assign(chan_max_, nullptr);
  // The walk leaves row counts and map lengths behind that describe a stream already running; they
  // have to go before real data arrives.
  reset();
  return true;
}

// No buffer of a model's passes may exceed kMaxBuffer bytes (a model that asks for more is damaged).
bool CNNConvFunc::sizes_ok() const {
  // Ring sizes are taken after rounding, as start() will allocate them, so the limit is tested on
  // the real figures and before any of that memory is requested.
  std::size_t biggest = std::max({ab_bytes_, work_bytes_, pool1_max_, scratch_max_});
  for (const Slot& s : slots_)
    biggest = std::max({biggest, s.bytes, Size(s.channels, RoundUpPow2(s.ring_size), s.row_len)});
  return biggest <= kMaxBuffer;
}

// Raises the caller's figure but never lowers it, so one pair of a and b buffers can be sized over
// several networks. The value is meaningful after a successful start().
void CNNConvFunc::try_alloc_mem(int& bytes) const { bytes = std::max(bytes, static_cast<int>(ab_bytes_)); }

// Walks passes without data from a cleared stream until the state that shapes a pass repeats; every pass
// of a stream then has the shapes of one of the walked passes.
bool CNNConvFunc::walk() {
  dry_ = true;
  ok_ = true;
  // The block size is constant, so these counts and lengths are what can make one pass differ in
  // shape from the next.
  auto state = [this] {
    std::vector<std::size_t> s;
    for (const Slot& slot : slots_) s.push_back(static_cast<std::size_t>(slot.rows));
    s.push_back(pool1_len_), s.push_back(pool_len_), s.push_back(scratch_len_);
    return s;
  };
  for (Slot& s : slots_) s.rows = s.ring_pos = 0;
  pool1_len_ = pool_len_ = scratch_len_ = 0;
  bool settled = false;
  for (int pass = 0; pass < kMaxWalkPasses && ok_ && !settled; ++pass) {
    const auto before = state();
    reset_index();
    int rows = kBlockRows, cols = res_->fea_dim;
    bool scored = false;
    for (int i = 0; i < res_->conv_num && ok_; ++i) {
      convolution(nullptr, nullptr, i, rows, cols);
      // Early passes may end here because a layer does not have enough rows yet. That is no error
      // until the state has settled.
      if (rows <= 0 || cols <= 0) break;
      scored = i == res_->conv_num - 1;
    }
    // A stream that has settled scores every pass.
    settled = state() == before;
    // A settled stream that still stops short of the output layer would never give a score, so the
    // model is refused.
    if (settled) need(scored);
  }
  need(settled);
  dry_ = false;
  return ok_;
}

// Besides the counts, the ring contents must be zeroed: advance_ring() counts rows before the
// start of the stream as history, and those have to read as zeros. pool_ring_count_ is left alone,
// since with all three maps zero its phase makes no difference.
void CNNConvFunc::reset() {
  for (Slot& s : slots_) {
    s.rows = s.ring_pos = 0;
    std::fill(s.data.begin(), s.data.end(), 0);
  }
  for (auto& p : pool_ring_) std::fill(p.begin(), p.end(), 0);
  std::fill(scratch_.begin(), scratch_.end(), 0);
  std::fill(work_.begin(), work_.end(), 0);
  pool1_len_ = pool_len_ = scratch_len_ = 0;
}

// rows and cols go in as the shape of the layer's input and come back as the shape handed to the
// next layer. In the walk a and b are null and a rejected record comes back with rows = 0.
void CNNConvFunc::convolution(void* a, void* b, int i, int& rows, int& cols) {
  switch (kinds_[i]) {
    case Kind::kLayer0:
      return layer0(a, b, i, rows, cols);
    case Kind::kDepwise:
      return depwise(a, b, i, rows, cols);
    case Kind::kLayer1p:
      return layer1p(a, b, i, rows, cols);
    case Kind::kGroup:
      return group(a, b, i, rows, cols);
    case Kind::kLayer20p:
      return layer20p(a, b, i, rows, cols);
    case Kind::kDeconv:
      return deconv(a, b, i, rows, cols);
    case Kind::kOut:
      return out(a, b, i, rows, cols);
  }
}

// A pointwise record: a 1 x 1 kernel with stride 1 and no padding over the channels handed on.
bool CNNConvFunc::pointwise_ok(const Layer& l, int in_channels) {
  return need(l.kernel_w == 1 && l.kernel_h == 1 && l.stride_w == 1 && l.stride_h == 1 && l.pad_w == 0 &&
              l.pad_h == 0 && l.in_channels == in_channels && l.num_output >= 1 &&
              static_cast<int>(l.bias.size()) >= l.num_output) &&
         step_ok();
}

// A grouped record maps its channels onto as many, in groups of a multiple of 4.
bool CNNConvFunc::group_ok(const Layer& l) {
  const int C = l.num_output, groups = l.group;
  // For 16 channels in 4 groups, each output sees 4 inputs and the record needs 64 weights.
  return need(l.in_channels == C && groups >= 1 && C % groups == 0 && C / groups >= 4 &&
              C / groups % 4 == 0 && l.weights.size() >= Size(C, C / groups));
}

// The first `channels` destinations of a shuffle are each channel once.
bool CNNConvFunc::shuffle_ok(const Layer& l, int channels) {
  if (!need(static_cast<int>(l.shuffle_index.size()) >= channels)) return false;
  std::vector<bool> taken(channels, false);
  for (int j = 0; j < channels; ++j) {
    const int d = l.shuffle_index[j];
    // As many distinct destinations as channels, all in range, make a permutation. A repeated one
    // would leave another ring channel without a source pointer.
    if (!need(d >= 0 && d < channels && !taken[d])) return false;
    taken[d] = true;
  }
  return true;
}

// Called in the walk only. A row must hold what the next layer reads, cols plus its padding on
// both sides, and also the values from first_byte with one zero behind them: cols = 10, padding 0
// and first_byte = 1 need 12 bytes.
void CNNConvFunc::plan_ring(int slot, int channels, int cols, int first_byte) {
  Slot& s = slots_[slot];
  const int P = rec(slot + 1).pad_h;
  s.channels = std::max(s.channels, channels);
  s.row_len = std::max({s.row_len, cols + 2 * P, first_byte + cols + 1});
  chan_max_ = std::max(chan_max_, channels);
}

// Advances ring `slot` past R new rows and returns the rows the next layer reads.
int CNNConvFunc::advance_ring(int slot, int R, bool first_layer) {
  Slot& s = slots_[slot];
  const Layer& next = rec(slot + 1);
  const int K = next.kernel_w, S = next.stride_w, RC = next.right_context;
  int A;
  if (first_layer) {
    A = std::max(s.rows, K - 1 - RC) + R;
    s.rows = std::min(K - 1, A);
  } else {
    // Before the first rows arrive, some zero rows stand in for history, fewer when the next layer
    // looks ahead. With kernel 3, stride 1, right context 1 and 4 new rows, the first pass offers
    // 1 + 4 = 5 rows and keeps 2, and later passes offer 2 + 4 = 6.
    A = std::max({s.rows, K - S - RC, 1}) + R;
    s.rows = std::min(K - S, A);
  }
  if (dry_) {
    // The ring must hold the kept and the new rows together, or writing the new ones would
    // overwrite history that is still to be read.
    s.ring_size = std::max({s.ring_size, A, R});
  } else {
    // ring_pos is the next row to write, so this comes after ring_write(), and readers count back
    // from it.
    s.ring_pos = (s.ring_pos + R) & (s.ring_size - 1);
  }
  return A;
}

// Writes R rows of `count` channels (channel c's rows x cols plane at channels[c]) into ring `slot`,
// activated, each row's values from `first_byte` with zeros around them.
void CNNConvFunc::ring_write(int slot, const std::int8_t* const* channels, int count, int rows, int cols,
                             int first_byte) {
  Slot& s = slots_[slot];
  for (int c = 0; c < count; ++c) {
    for (int j = 0; j < rows; ++j) {
      std::int8_t* row =
          s.data.data() + (Size(c, s.ring_size) + ((s.ring_pos + j) & (s.ring_size - 1))) * s.row_len;
      // Clears the whole row first, because it still holds values from the ring's previous lap and
      // the padding bytes must read as zero.
      std::memset(row, 0, s.row_len);
      for (int x = 0; x < cols; ++x) row[first_byte + x] = Leak(channels[c][j * cols + x]);
    }
  }
}

// The last `rows` ring rows before ring_pos, oldest first, L bytes each, interleaved:
// (r * L + x) * channels + ch.
void CNNConvFunc::ring_read_interleaved(int slot, int rows, int L, int channels, std::int8_t* out) const {
  const Slot& s = slots_[slot];
  for (int ch = 0; ch < channels; ++ch) {
    for (int r = 0; r < rows; ++r) {
      // The mask also wraps negative numbers: in a ring of 8 with ring_pos = 2, reading 5 rows
      // starts at -3 & 7 = 5 and goes on through 6, 7, 0 and 1.
      const int ring_row = (s.ring_pos - rows + r) & (s.ring_size - 1);
      const std::int8_t* src = s.data.data() + (Size(ch, s.ring_size) + ring_row) * s.row_len;
      for (int x = 0; x < L; ++x) out[(Size(r, L) + x) * channels + ch] = src[x];
    }
  }
}

// Filters the 16-bit input block, projects the codes for a later shortcut, and pools them into
// ring 0. In this layer the _w fields run along rows and the _h fields along cols.
void CNNConvFunc::layer0(void* a, void* /*b*/, int i, int& rows, int& cols) {
  const Layer& l = rec(i);
  const int C = l.num_output;
  if (dry_ && !(need(l.kernel_w == 3 && l.kernel_h == 3 && l.stride_w == 1 && l.stride_h == 1 &&
                     l.dilation_w == 1 && l.dilation_h == 1 && l.in_channels == 1 && C >= 8 && C % 8 == 0 &&
                     l.wide_weights.size() >= Size(C, 9) && static_cast<int>(l.bias.size()) >= C &&
                     res_->pool_num >= 1) &&
                step_ok()))
    return void(rows = 0);
  const int out_rows = Dim(rows, 0, l.kernel_w, l.dilation_w, l.stride_w);
  const int out_cols = Dim(cols, 2 * l.pad_h, l.kernel_h, l.dilation_h, l.stride_h);
  if (rows <= 0 || cols <= 0 || out_rows <= 0 || out_cols <= 0) {
    rows = out_rows, cols = out_cols;
    return;
  }
  const int N = out_rows * out_cols;
  auto* q = static_cast<std::int8_t*>(a);  // the codes replace the input block
  if (dry_) {
    see_work(4 * Size(C, N));
    see_ab(Size(C, N));
  } else {
    // The row length passed is cols + 2 * pad_h, so the caller's block must already contain the
    // padding columns. The sums go to work_, which is what allows the codes to overwrite the input
    // in a.
    calc_neon_cnn_kernel3x3_short(static_cast<const std::int16_t*>(a), 1, rows, cols + 2 * l.pad_h,
                                  l.wide_weights.data(), C, work_.data(), out_rows, out_cols);
    add_bias_fix_intIn_charOut(work_.data(), l.bias.data(), q, res_->QWeight[conv_index_],
                               res_->QBias[conv_index_], res_->QBiasOut[conv_index_], C, N);
  }
  ++conv_index_;
  // Must come after the index step above, because the projection uses the next quantiser entry and
  // then advances the index itself.
  do_prj(q, C, out_rows, out_cols);
  // Max pooling from -128 into ring 0, activated (an empty window gives -16).
  const Layer& p = pool_rec(pool_index_);
  const int pr = PooledDim(out_rows, 2 * p.pad_w, p.stride_w),
            pc = PooledDim(out_cols, 2 * p.pad_h, p.stride_h);
  if (dry_) {
    if (!need(pr >= 1 && pc >= 1 && p.kernel_w >= 1 && p.kernel_h >= 1)) return void(rows = 0);
    plan_ring(i, C, pc, rec(i + 1).pad_h);
  } else {
    Slot& s = slots_[i];
    const int P = rec(i + 1).pad_h;
    for (int c = 0; c < C; ++c) {
      for (int j = 0; j < pr; ++j) {
        std::int8_t* row =
            s.data.data() + (Size(c, s.ring_size) + ((s.ring_pos + j) & (s.ring_size - 1))) * s.row_len;
        std::memset(row, 0, s.row_len);
        // Windows are clipped to the map: with stride 2, padding 1 and kernel 3, row 0 covers
        // input rows 0 and 1, and row 1 covers 1 to 3.
        const int y0 = std::max(0, j * p.stride_w - p.pad_w),
                  y1 = std::min(out_rows, j * p.stride_w - p.pad_w + p.kernel_w);
        for (int k = 0; k < pc; ++k) {
          const int x0 = std::max(0, k * p.stride_h - p.pad_h),
                    x1 = std::min(out_cols, k * p.stride_h - p.pad_h + p.kernel_h);
          int m = -128;
          for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
              m = std::max<int>(m, q[Size(c, out_rows) * out_cols + y * out_cols + x]);
          row[P + k] = Leak(static_cast<std::int8_t>(m));
        }
      }
    }
  }
  ++pool_index_;
  channels_ = C;
  rows = advance_ring(i, pr, true);
  cols = pc;
}

// The projection branch of the first layer: a 2 x 2 convolution with stride 2 of its codes into scratch;
// the first pass after a reset also fills the snapshot that the first concatenating layer reads.
void CNNConvFunc::do_prj(const std::int8_t* in, int channels, int rows, int cols) {
  // A model without projections leaves here without using up a quantiser step. prj_index_ is not
  // advanced here; group() does that when it consumes the snapshot.
  if (prj_index_ >= res_->prj_num) return;
  const int slot = res_->conv_num + prj_index_;
  const Layer& l = rec(slot);
  const int pr = rows / 2, pc = cols / 2, N = pr * pc, C = l.num_output;
  Slot& s = slots_[slot];
  if (dry_) {
    if (!(need(l.kernel_w == 2 && l.kernel_h == 2 && l.stride_w == 2 && l.stride_h == 2 && l.pad_w == 0 &&
               l.pad_h == 0 && l.in_channels == channels && C >= 1 && rows % 2 == 0 && cols % 2 == 0 &&
               N >= 8 && N % 8 == 0 && l.weights.size() >= Size(C, channels, 4) &&
               static_cast<int>(l.bias.size()) >= C) &&
          step_ok()))
      return;
    s.bytes = std::max(s.bytes, Size(C, N));
    scratch_max_ = std::max(scratch_max_, Size(C, N));
    see_work(2 * Size(C, N));
  } else {
    auto* sums = reinterpret_cast<std::int16_t*>(work_.data());
    calc_neon_cnn_kernel2x2_char_general_2(in, channels, rows, cols, l.weights.data(), C, sums);
    add_bias_fix_shortIn_charOut_noTrans(sums, l.bias.data(), scratch_.data(), res_->QWeight[conv_index_],
                                         res_->QBias[conv_index_], C, N);
    // For a snapshot slot, rows serves as a flag that stays 0 until the first pass is done. That
    // pass then reads its own projection, while later ones read the projection of the pass before.
    if (s.rows == 0) std::memcpy(s.data.data(), scratch_.data(), Size(C, N));
  }
  ++conv_index_;
  if (s.rows == 0) s.rows = pr;
  scratch_len_ = Size(C, N);
}

// Takes its input from the previous layer's ring, not from a, which serves as space for the 16-bit
// sums. The interleaved codes end up in b.
void CNNConvFunc::depwise(void* a, void* b, int i, int& rows, int& cols) {
  const Layer& l = rec(i);
  const int C = l.num_output;
  if (dry_ && !(need(l.kernel_w == 3 && l.kernel_h == 3 && l.dilation_w == 1 && l.dilation_h == 1 &&
                     l.stride_w >= 1 && l.stride_h >= 1 && C == channels_ && C == slots_[i - 1].channels &&
                     C % 8 == 0 && l.weights.size() >= Size(C, 9) && static_cast<int>(l.bias.size()) >= C) &&
                step_ok()))
    return void(rows = 0);
  // The previous layer keeps a ring, so no time padding.
  const int out_rows = Dim(rows, 0, l.kernel_w, l.dilation_w, l.stride_w);
  const int out_cols = Dim(cols, 2 * l.pad_h, l.kernel_h, l.dilation_h, l.stride_h);
  if (rows <= 0 || cols <= 0 || out_rows <= 0 || out_cols <= 0) {
    rows = out_rows, cols = out_cols;
    return;
  }
  // L includes the padding because the ring rows already carry zeros on both sides of the values.
  const int L = cols + 2 * l.pad_h, N = out_rows * out_cols;
  if (dry_) {
    see_work(Size(rows, L, C));
    see_ab(2 * Size(N, C));
  } else {
    auto* gathered = reinterpret_cast<std::int8_t*>(work_.data());
    ring_read_interleaved(i - 1, rows, L, C, gathered);
    auto* sums = static_cast<std::int16_t*>(a);
    calc_neon_cnn_depwise_kernel3x3_char_2(gathered, rows, L, C, l.weights.data(), l.stride_w, l.stride_h,
                                           sums, out_rows, out_cols);
    add_bias_fix_shortIn_charOut(sums, l.bias.data(), static_cast<std::int8_t*>(b),
                                 res_->QWeight[conv_index_], res_->QBias[conv_index_], C, N);
  }
  ++conv_index_;
  rows = out_rows, cols = out_cols;
}

void CNNConvFunc::layer1p(void* a, void* /*b*/, int i, int& rows, int& cols) {
  const Layer& l = rec(i);
  const int K = l.in_channels, C = l.num_output;
  if (dry_ && !(pointwise_ok(l, channels_) && need(l.weights.size() >= Size(C, K)))) return void(rows = 0);
  if (rows <= 0 || cols <= 0) return;
  const int N = rows * cols;
  if (dry_) {
    // work_ holds first the K input channels and then the C output channels, so the larger of the
    // two counts.
    see_work(Size(std::max(K, C), N));
    see_ab(2 * Size(C, N));
    plan_ring(i, C, cols, rec(i + 1).pad_h);
  } else {
    const auto* in = static_cast<const std::int8_t*>(a);
    auto* planar = reinterpret_cast<std::int8_t*>(work_.data());
    // Turns the position-major input into channel-major planes. The copy also frees a, which
    // receives the sums next.
    for (int p = 0; p < N; ++p)
      for (int k = 0; k < K; ++k) planar[Size(k, N) + p] = in[Size(p, K) + k];
    auto* sums = static_cast<std::int16_t*>(a);
    calc_neon_cnn_kernel1x1_char(planar, K, N, l.weights.data(), C, sums);
    // (b + x * m) >> s, truncated to 16 bits and saturated; the codes replace the gathered input.
    // NOLINTNEXTLINE(bugprone-signed-char-misuse): the shift is signed
    const std::int32_t m = res_->QWeight[conv_index_], s = res_->QBias[conv_index_];
    for (int o = 0; o < C; ++o) {
      for (int p = 0; p < N; ++p) {
        const std::int32_t v = ShiftBy(qel::WrapAdd32(l.bias[o], qel::WrapMul32(sums[Size(o, N) + p], m)), s);
        // The cast to 16 bits comes before the saturation and changes large results: 40000 turns
        // into -25536 and ends at the negative limit, not the positive one.
        planar[Size(o, N) + p] = qel::Saturate<std::int8_t>(static_cast<std::int16_t>(v));
      }
    }
    for (int o = 0; o < C; ++o) chan_ptrs_[o] = planar + Size(o, N);
    ring_write(i, chan_ptrs_.data(), C, rows, cols, rec(i + 1).pad_h);
  }
  ++conv_index_;
  channels_ = C;
  rows = advance_ring(i, rows, false);
}

// The grouped pointwise product of the interleaved map in a, narrowed channel-major into work.
void CNNConvFunc::grouped(const Layer& l, void* a, void* b, int N) {
  const int C = l.num_output;
  if (dry_) {
    see_ab(2 * Size(C, N));
    see_work(Size(C, N));
    return;
  }
  // The sums are formed in b while a is still being read; the transposed sums may then overwrite
  // a, whose input is used up. conv_index_ is left for the caller to advance.
  auto* sums = static_cast<std::int16_t*>(b);
  auto* planar = static_cast<std::int16_t*>(a);
  calc_neon_cnn_group_kernel1x1_char(static_cast<const std::int8_t*>(a), N, C, l.group, l.weights.data(),
                                     sums);
  for (int p = 0; p < N; ++p)
    for (int c = 0; c < C; ++c) planar[Size(c, N) + p] = sums[Size(p, C) + c];
  add_bias_fix_shortIn_charOut_noTrans(planar, l.bias.data(), reinterpret_cast<std::int8_t*>(work_.data()),
                                       res_->QWeight[conv_index_], res_->QBias[conv_index_], C, N);
}

// Works in a fixed order: grouped product, shortcut in front, pooling of the joined map for a
// later shortcut, then the shuffled write into the ring. The shortcut has to be read before the
// pooling, which may overwrite scratch_.
void CNNConvFunc::group(void* a, void* b, int i, int& rows, int& cols) {
  const Layer& l = rec(i);
  if (dry_ && !(pointwise_ok(l, channels_) && group_ok(l))) return void(rows = 0);
  if (rows <= 0 || cols <= 0) return;
  const int N = rows * cols;
  int C = l.num_output;
  grouped(l, a, b, N);
  ++conv_index_;
  auto* codes = reinterpret_cast<std::int8_t*>(work_.data());
  if (l.concate) {
    // The shortcut goes in front: the projection saved by the previous pass, else a pooled map.
    const bool projected = prj_index_ < res_->prj_num;
    Slot* snap = projected ? &slots_[res_->conv_num + prj_index_] : nullptr;
    const bool first_pool = pool_index_ == 1;
    const std::size_t len = projected ? snap->bytes : first_pool ? pool1_len_ : pool_len_;
    if (dry_) {
      // Scratch must hold what it is read for: the projection that refreshes the snapshot, or the map.
      if (!need(len > 0 && len % N == 0 && ((!projected && first_pool) || scratch_len_ == len)))
        return void(rows = 0);
      see_work(Size(C, N) + len);
    } else {
      // The map written earlier in this pass has already advanced the counter. If that write went
      // to entry 0 at count 3, the count is now 4 and 5 % 3 = 2 selects the map of the previous
      // pass.
      const std::int8_t* src = projected    ? snap->data.data()
                               : first_pool ? pool_ring_[(pool_ring_count_ + 1) % 3].data()
                                            : scratch_.data();
      // The two ranges overlap when the shortcut is shorter than the codes, so memmove is
      // required.
      std::memmove(codes + len, codes, Size(C, N));
      std::memcpy(codes, src, len);
      // The snapshot has just been used, so this pass's projection can replace it for the next
      // pass.
      if (projected) std::memcpy(snap->data.data(), scratch_.data(), len);
    }
    projected ? ++prj_index_ : ++pool_index_;
    C += static_cast<int>(len / N);
  }
  // pool_index_ does not move here; the layer that consumes the map advances it. The first map
  // goes through the three-entry ring, later ones through scratch_.
  if (l.pool && pool_index_ < res_->pool_num) {
    const Layer& p = pool_rec(pool_index_);
    const bool first = pool_index_ == 1;
    const std::size_t len =
        Size(C, PooledDim(rows, 2 * p.pad_w, p.stride_w), PooledDim(cols, 2 * p.pad_h, p.stride_h));
    if (dry_) {
      (first ? pool1_max_ : scratch_max_) = std::max(first ? pool1_max_ : scratch_max_, len);
    } else {
      std::int8_t* dst = first ? pool_ring_[pool_ring_count_ % 3].data() : scratch_.data();
      max_pooling_fix(codes, dst, C, rows, cols, p.kernel_w, p.kernel_h, p.pad_w, p.pad_h, p.stride_w,
                      p.stride_h);
      if (first) ++pool_ring_count_;
    }
    if (first) {
      pool1_len_ = len;
    } else {
      pool_len_ = scratch_len_ = len;
    }
  }
  // The channels go into the ring in shuffled order (their own order without a shuffle), each row's values
  // from byte 1.
  if (dry_) {
    if (l.shuffle && !shuffle_ok(l, C)) return void(rows = 0);
    if (!need(rec(i + 1).num_output == C)) return void(rows = 0);
    plan_ring(i, C, cols, 1);
  } else {
    // The index names the destination: source channel j lands in ring channel shuffle_index[j].
    // Rearranging pointers spares a copy of the planes.
    for (int j = 0; j < C; ++j) chan_ptrs_[l.shuffle ? l.shuffle_index[j] : j] = codes + Size(j, N);
    ring_write(i, chan_ptrs_.data(), C, rows, cols, 1);
  }
  channels_ = C;
  rows = advance_ring(i, rows, false);
}

// Has no ring behind it: the averaged, shuffled and pooled map goes to b, channel-major, for the
// transposed convolution.
void CNNConvFunc::layer20p(void* a, void* b, int i, int& rows, int& cols) {
  const Layer& l = rec(i);
  const int C = l.num_output;
  if (dry_ && !(pointwise_ok(l, channels_) && group_ok(l) && (!l.shuffle || shuffle_ok(l, C))))
    return void(rows = 0);
  if (rows <= 0 || cols <= 0) return;
  const int N = rows * cols;
  grouped(l, a, b, N);
  ++conv_index_;
  // The average with the latest shortcut, activated.
  if (dry_ && !need(scratch_len_ == Size(C, N))) return void(rows = 0);
  auto* codes = reinterpret_cast<std::int8_t*>(work_.data());
  if (!dry_) {
    for (std::size_t j = 0; j < Size(C, N); ++j) {
      // The division truncates toward zero and the rectifier then floors: -100 and 50 average to
      // -25, which becomes -4.
      const int v = std::clamp((codes[j] + scratch_[j]) / 2, -127, 127);
      codes[j] = Leak(static_cast<std::int8_t>(v));
    }
  }
  // The first step passes the record of the shortcut just averaged in, the second one below passes
  // the record of this layer's own pooling.
  ++pool_index_;
  if (dry_ && !need(pool_index_ < res_->pool_num)) return void(rows = 0);
  const Layer& p = pool_rec(pool_index_);
  const int pr = PooledDim(rows, 2 * p.pad_w, p.stride_w), pc = PooledDim(cols, 2 * p.pad_h, p.stride_h);
  if (dry_) {
    see_ab(Size(C, N));
    see_ab(Size(C, pr, pc));
  } else {
    auto* first = static_cast<std::int8_t*>(a);
    for (int j = 0; j < C; ++j)
      std::memcpy(first + Size(l.shuffle ? l.shuffle_index[j] : j, N), codes + Size(j, N), N);
    max_pooling_fix(first, static_cast<std::int8_t*>(b), C, rows, cols, p.kernel_w, p.kernel_h, p.pad_w,
                    p.pad_h, p.stride_w, p.stride_h);
  }
  ++pool_index_;
  channels_ = C;
  rows = pr, cols = pc;
}

// The transposed convolution of a map collapsed to one position: one vector of in_channels codes times
// the packed weights gives new rows x num_output x new cols sums, channel-major.
void CNNConvFunc::deconv(void* a, void* b, int i, int& rows, int& cols) {
  const Layer& l = rec(i);
  // Here the _h fields go with rows and the _w fields with cols, the other way round from the
  // layers before. From one position, kernel_h = 8 without padding and with dilation 1 gives 8
  // rows. An empty map is not caught here, so the pass must have ended earlier.
  const int nr = l.stride_h * (rows - 1) - 2 * l.pad_h + (l.kernel_h - 1) * l.dilation_h + 1;
  const int nc = l.stride_w * (cols - 1) - 2 * l.pad_w + (l.kernel_w - 1) * l.dilation_w + 1;
  const int K = l.in_channels, C = l.num_output;
  const int N = nr * C * nc;
  if (dry_) {
    if (!(need(rows == 1 && cols == 1 && K == channels_ && nr >= 1 && nc >= 1 && C >= 8 && C % 8 == 0 &&
               l.weights.size() >= Size((N + 7) / 8 * 8, K) && static_cast<int>(l.bias.size()) >= C) &&
          step_ok()))
      return void(rows = 0);
    see_work(2 * Size(N));
    see_ab(Size(N));
  } else {
    auto* sums = reinterpret_cast<std::int16_t*>(work_.data());
    matrix_mul_tmatrix_fix_neon(static_cast<const std::int8_t*>(a), l.weights.data(), sums, K, N);
    add_bias_fix_short(sums, l.bias.data(), static_cast<std::int8_t*>(b), res_->QWeight[conv_index_],
                       res_->QBias[conv_index_], res_->QBiasOut[conv_index_], C, nr * nc);
  }
  ++conv_index_;
  channels_ = C;
  rows = nr, cols = nc;
}

// The pointwise output layer over exactly 8 positions: out_dim8 32-bit scores a position into b.
void CNNConvFunc::out(void* a, void* b, int i, int& rows, int& cols) {
  const Layer& l = rec(i);
  const int K = l.in_channels, N = rows * cols;
  // The kernel call below is not told the number of positions, so the walk has to make sure that
  // there are exactly 8.
  if (dry_ &&
      !(need(l.kernel_w == 1 && l.kernel_h == 1 && l.stride_w == 1 && l.stride_h == 1 && l.pad_w == 0 &&
             l.pad_h == 0 && K == channels_ && N == 8 && l.weights.size() >= Size(out_dim8_, K) &&
             static_cast<int>(l.bias.size()) >= out_dim8_) &&
        step_ok()))
    return void(rows = 0);
  if (rows <= 0 || cols <= 0) return;
  if (dry_) {
    see_work(Size(N, K));
    see_ab(4 * Size(N, out_dim8_));
  } else {
    const auto* in = static_cast<const std::int8_t*>(a);
    auto* positions = reinterpret_cast<std::int8_t*>(work_.data());
    // Turns channel-major codes into one vector of K codes per position. With the copy in work_, a
    // is free for the 16-bit sums, and the 32-bit scores in b set the buffer size.
    for (int p = 0; p < N; ++p)
      for (int k = 0; k < K; ++k) positions[Size(p, K) + k] = in[Size(k, N) + p];
    auto* sums = static_cast<std::int16_t*>(a);
    calc_neon_cnn_kernel1x1_short_out(positions, K, l.weights.data(), out_dim8_, sums);
    add_bias_fix_shortIn_intout(sums, l.bias.data(), static_cast<std::int32_t*>(b),
                                res_->QWeight[conv_index_], res_->QBias[conv_index_],
                                res_->QBiasOut[conv_index_], out_dim8_);
  }
  ++conv_index_;
}

}  // namespace ZUV
