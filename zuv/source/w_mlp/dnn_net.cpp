/*
 * Evaluates feed-forward acoustic networks in three number formats: float, dense fixed point and
 * sparse fixed point. A start_imp checks the model and sizes the work buffers; decode_imp then
 * tests whether a batch is due and calls forward, which normalises the queued frames, runs the
 * layers with a logistic between them and puts one int16 score frame per task on out_queue. The
 * fixed-point paths share Shift and SigmoidInt, which rely on ShiftsFit having accepted the model.
 * The dense paths store one frame's row after another, while the sparse path interleaves kDnnBatch
 * frames at each position.
 */
#include "zuv/source/w_mlp/dnn_net.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "zuv/source/w_mlp/log_add.h"

namespace ZUV {

namespace {

// Frames stay readable for this many later frames; the reader drains after every batch of at most 8.
constexpr int kScoreFrames = 48;

// The widest row a layer reads or writes, so one buffer of kDnnBatch such rows can serve each
// layer in turn.
int Widest(const auto& r) {
  int w = r.input_width;
  for (int i = 0; i < r.nlayers; ++i) w = std::max({w, r.in_dim[i], r.out_dim[i]});
  return w;
}

bool Softmax() { return CFG_MLP::get_inst().get_bool(CFG_MLP::kDoSoftmax); }

// x shifted right by s (left for a negative s), in 32-bit two's complement.
std::int32_t Shift(std::int32_t x, int s) {
  // The right shift rounds towards minus infinity: Shift(-5, 1) is -3, while Shift(3, -2) is 12.
  // The count must lie within -31..31.
  return s >= 0 ? x >> s : static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << -s);
}

bool ShiftsFit(const auto& m) {
  for (int i = 0; i < m.nlayers; ++i) {
    const auto [bq0, bq1] = m.bias_q[i];
    if (bq0 < 0 || bq0 > 31 || bq1 < 0 || bq1 > 31) return false;
    if (i + 1 < m.nlayers &&
        (bq0 < 8 || bq0 > 26 || m.weights_q[i + 1].second < 1 || m.weights_q[i + 1].second > 8))
      return false;
  }
  // The softmax step shifts the last layer's sums by q - 10, which this range keeps within 0..31.
  const int q = m.bias_q[m.nlayers - 1].first;
  return q >= 10 && q <= 41;
}

// The logistic of x (a fraction bits) with b fraction bits.
int SigmoidInt(std::int32_t x, int a, int b) {
  // Adds 16 in x's own scale, then keeps 8 fraction bits to index the table. With a = 10, b = 7
  // and x = 0: 16384 >> 2 = 4096, whose entry 2^29 divided by 2^23 gives 64, which is 0.5 with 7
  // fraction bits.
  const auto index =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(1 << (a + 4)) + static_cast<std::uint32_t>(x)) >>
      (a - 8);
  // Beyond either end of the table the result is fixed at one or zero, so the lookup stays inside
  // its 8192 entries.
  return index > 8191 ? 1 << b
         : index < 1  ? 0
                     // NOLINTNEXTLINE(bugprone-incorrect-roundings): positive values, the engine's rounding
                     : static_cast<int>(float(SigmoidTable()[index]) / float(1 << (30 - b)) + 0.5f);
}

}  // namespace

// Logistic values with 30 fraction bits, filled once on the first call. Entry i belongs to the
// argument i / 256 - 16, so size, step and offset must change together with the index arithmetic
// in SigmoidInt.
const std::int32_t* SigmoidTable() {
  static const std::array<std::int32_t, 8192> table = [] {
    std::array<std::int32_t, 8192> t{};
    for (int i = 0; i < 8192; ++i) {
      const float x = float(i) / 256.0f - 16.0f;
      t[i] = static_cast<std::int32_t>(1073741824.0f / (1.0f + std::exp(-x)));
    }
    return t;
  }();
  return table.data();
}

// Clearing bound_ first means a refused model leaves decode_imp doing nothing. The model must
// outlive its use here, because only its address is kept.
bool DecoderDNNFloat::start_imp(const void* res) {
  bound_ = false;
  const auto* m = dynamic_cast<const DNNMemResZuv*>(static_cast<const ResObject*>(res));
  if (m == nullptr || m->nlayers < 1 || m->fea_dim < 1 || m->outdim < 1) return false;
  res_ = m;
  bound_ = true;
  const std::size_t words = std::size_t(kDnnBatch) * Widest(*m);
  if (a_.size() < words) a_.assign(words, 0.f), b_.assign(words, 0.f);
  scores_.size(m->outdim, kScoreFrames);
  return true;
}

void DecoderDNNFloat::forward(int n) {
  const DNNMemResZuv& m = *res_;
  const int blocks = m.frame_blocks(), width0 = m.in_dim[0];
  for (int r = 0; r < n; ++r) {
    float* row = a_.data() + std::size_t(r) * width0;
    std::fill(row, row + width0, 0.f);
    // Features carry 14 fraction bits, so 8192 becomes 0.5 before mean and var apply. Inputs past
    // blocks * fea_dim keep the zero from the fill.
    for (int s = 0; s < blocks; ++s)
      for (int j = 0; j < m.fea_dim; ++j)
        row[s * m.fea_dim + j] = m.var[j] * (float(tasks[r].frame[s * m.fea_dim + j]) / 16384.0f - m.mean[j]);
  }
  std::vector<float>*in = &a_, *out = &b_;
  for (int i = 0; i < m.nlayers; ++i) {
    const int K = m.in_dim[i], N = m.out_dim[i];
    for (int r = 0; r < n; ++r) {
      const float* x = in->data() + std::size_t(r) * K;
      float* y = out->data() + std::size_t(r) * N;
      for (int u = 0; u < N; ++u) {
        const float* w = m.weights[i].data() + std::size_t(u) * K;
        float acc = 0.f;
        for (int k = 0; k < K; ++k) acc += w[k] * x[k];
        acc += m.bias[i][u];
        y[u] = i + 1 < m.nlayers ? 1.0f / (1.0f + std::exp(-acc)) : acc;
      }
    }
    // Only the pointers swap, so after the loop in refers to the last layer's output, which has
    // had no logistic applied.
    std::swap(in, out);
  }
  const int N = m.out_dim[m.nlayers - 1];
  const bool softmax = Softmax();
  for (int r = 0; r < n; ++r) {
    const float* v = in->data() + std::size_t(r) * N;
    std::int16_t* score = scores_.frame();
    // Subtracting the largest value keeps each exponent at or below 0, so exp cannot overflow. Two
    // equal logits of 3 give sum = 2 and log_sum = 3.693, hence -0.693 * 256 = -177.4 for each
    // when pri is 0.
    float top = v[0], sum = 0.f;
    for (int j = 1; j < m.outdim; ++j) top = std::max(top, v[j]);
    for (int j = 0; j < m.outdim; ++j) sum += std::exp(v[j] - top);
    const float log_sum = top + std::log(sum);
    for (int j = 0; j < m.outdim; ++j) {
      const float value = softmax ? (v[j] - log_sum + m.pri[j]) * 256.0f : v[j] * 256.0f;
      score[j] = FloatScore(value);
    }
    scores_.emit(out_queue);
  }
}

bool DecoderDNNChar::start_imp(const void* res) {
  bound_ = false;
  const auto* m = dynamic_cast<const DNNMemResZuvFix*>(static_cast<const ResObject*>(res));
  if (m == nullptr || m->nlayers < 1 || m->fea_dim < 1 || m->outdim < 1) return false;
  // Shift counts that leave the 32-bit range cannot come from a sound model.
  if (!ShiftsFit(*m)) return false;
  res_ = m;
  bound_ = true;
  const std::size_t words = std::size_t(kDnnBatch) * Widest(*m);
  // The three buffers grow together, so testing sums_ alone is enough, and a smaller model reuses
  // them.
  if (sums_.size() < words) sums_.assign(words, 0), in16_.assign(words, 0), act_.assign(words, 0);
  logits_.resize(std::max<std::size_t>(logits_.size(), m->outdim));
  scores_.size(m->outdim, kScoreFrames);
  return true;
}

// Without flush, a batch runs only when the task count is a multiple of kDnnBatch; flush also lets
// a partial one through. One call scores at most kDnnBatch tasks and then empties the queue, so
// callers need to call it at least once per kDnnBatch pushes.
void DnnBatchNet::decode_imp(int flush) {
  const int n = task_count;
  if (!bound_ || n < 1 || (n % kDnnBatch != 0 && !flush)) return;
  forward(std::min(n, kDnnBatch));
  task_count = 0;
}

void DecoderDNNChar::forward(int n) {
  const DNNMemResZuvFix& m = *res_;
  const int blocks = m.frame_blocks(), K0 = m.in_dim[0];
  for (int r = 0; r < n; ++r) {
    std::int16_t* row = in16_.data() + std::size_t(r) * K0;
    std::fill(row, row + K0, std::int16_t(0));
    for (int s = 0; s < blocks; ++s) {
      // Unsigned arithmetic makes the difference and product wrap instead of overflowing. With x =
      // 20000, mean 4000 and var 1024: 16000 * 1024 >> 13 = 2000.
      for (int j = 0; j < m.fea_dim; ++j) {
        const std::int32_t x = tasks[r].frame[s * m.fea_dim + j];
        const auto d = static_cast<std::uint32_t>(x) - static_cast<std::uint32_t>(std::int32_t(m.mean[j]));
        const auto p = static_cast<std::int32_t>(d * static_cast<std::uint32_t>(std::int32_t(m.var[j])));
        row[s * m.fea_dim + j] = static_cast<std::int16_t>(p >> 13);
      }
    }
  }
  for (int i = 0; i < m.nlayers; ++i) {
    const int K = m.in_dim[i], N = m.out_dim[i];
    const auto [b0, b1] = m.bias_q[i];
    for (int r = 0; r < n; ++r) {
      std::int32_t* y = sums_.data() + std::size_t(r) * N;
      for (int u = 0; u < N; ++u) {
        std::int32_t x;
        // The first layer multiplies 16-bit inputs by 16-bit weights and lets the sum wrap modulo
        // 2^32; later layers use byte activations and clamp instead.
        if (i == 0) {
          const std::int16_t* in = in16_.data() + std::size_t(r) * K;
          const std::int16_t* w = m.weights12.data() + std::size_t(u) * K;
          std::uint32_t acc = 0;
          for (int k = 0; k < K; ++k) acc += static_cast<std::uint32_t>(std::int32_t(w[k]) * in[k]);
          x = static_cast<std::int32_t>(acc);
        } else {
          const std::uint8_t* in = act_.data() + std::size_t(r) * K;
          const std::int8_t* w = m.weights[i].data() + std::size_t(u) * K;
          std::int32_t acc = 0;
          for (int k = 0; k < K; ++k) acc += std::int32_t(w[k]) * in[k];
          // The clamp acts once on the finished sum: 40000 - 10000 stays 30000, whereas clamping
          // after each product would give 22767.
          x = std::clamp(acc, -32768, 32767);
        }
        // Shifting by b1 - b0 brings the sum to the bias's scale: with b1 = 12 and b0 = 10, a sum
        // of 4000 adds 1000.
        y[u] = static_cast<std::int32_t>(static_cast<std::uint32_t>(m.bias[i][u]) +
                                         static_cast<std::uint32_t>(Shift(x, b1 - b0)));
      }
    }
    if (i + 1 == m.nlayers) break;
    // Logistic of values with b0 fraction bits into unsigned bytes with b fraction bits.
    const int b = m.weights_q[i + 1].second, Kn = m.in_dim[i + 1];
    // Rows are N apart in sums_ but Kn apart in act_, because the next layer steps through its
    // input by its own width.
    for (int r = 0; r < n; ++r) {
      for (int u = 0; u < Kn; ++u) {
        const std::int32_t x = sums_[std::size_t(r) * N + u];
        act_[std::size_t(r) * Kn + u] = static_cast<std::uint8_t>(SigmoidInt(x, b0, b));
      }
    }
  }
  const int N = m.out_dim[m.nlayers - 1], q = m.bias_q[m.nlayers - 1].first;
  const bool softmax = Softmax();
  std::vector<std::int32_t>& v = logits_;
  for (int r = 0; r < n; ++r) {
    const std::int32_t* y = sums_.data() + std::size_t(r) * N;
    std::int16_t* score = scores_.frame();
    if (softmax) {
      std::int32_t top = 0, sum = kLogZero;
      // Logits move to 10 fraction bits here. As top starts at 0 and only rises, v[j] - top is
      // never positive when it enters LAdd_DNN.
      for (int j = 0; j < m.outdim; ++j) top = std::max(top, v[j] = Shift(y[j], q - 10));
      for (int j = 0; j < m.outdim; ++j) sum = LAdd_DNN(sum, v[j] - top);
      // Dropping two bits leaves 8 fraction bits, the same factor of 256 as the float path. The
      // two shifts stay separate because rounding differs: 3 and 3 give 0 + 0, not 6 >> 2 = 1.
      for (int j = 0; j < m.outdim; ++j)
        score[j] = static_cast<std::int16_t>(((v[j] - top - sum) >> 2) + (m.pri[j] >> 2));
    } else {
      for (int j = 0; j < m.outdim; ++j) score[j] = static_cast<std::int16_t>(y[j] + (m.pri[j] >> 2));
    }
    scores_.emit(out_queue);
  }
}

// Each index byte is the gap from the previous position, 255 ends a unit, and the next unit starts
// four bytes after that mark. Index bytes 2, 3, 255 with weights a, b yield a * in[2] + b * in[5]
// for each frame. Weights run on across units without padding, and sums wrap at 16 bits. Nothing
// is bounds-checked here, so the streams must have passed SparseStreamsFit.
void matrix_mul_tmatrix(const std::int16_t* in, const std::int8_t* weights, const std::uint8_t* index,
                        std::int16_t* out, int units) {
  for (int u = 0; u < units; ++u) {
    std::int16_t acc[kDnnBatch] = {};
    for (int p = 0; *index != 255; ++index, ++weights) {
      p += *index;
      for (int f = 0; f < kDnnBatch; ++f)
        acc[f] = static_cast<std::int16_t>(static_cast<std::uint16_t>(acc[f]) +
                                           static_cast<std::uint16_t>(*weights * in[p * kDnnBatch + f]));
    }
    index += 4;
    std::copy_n(acc, kDnnBatch, out + u * kDnnBatch);
  }
}

namespace {

// Walks a sparse layer's streams: true when every position stays below the input width and neither stream
// runs past its end.
bool SparseStreamsFit(std::span<const std::uint8_t> index, std::size_t weights, int units, int width,
                      bool groups) {
  // at and used carry on from unit to unit, as the product's own stream pointers do.
  std::size_t at = 0, used = 0;
  for (int u = 0; u < units; ++u) {
    for (std::int64_t p = 0;;) {
      if (at >= index.size()) return false;
      if (index[at] == 255) break;
      const int steps = groups ? 4 : 1;
      if (at + steps > index.size()) return false;
      // With groups set, the end mark is looked for only at the start of each four entries. Gaps
      // are never negative, so the fourth position is the largest and checking it covers the other
      // three.
      for (int k = 0; k < steps; ++k) p += index[at + k];
      if (p >= width || used + steps > weights) return false;
      at += steps, used += steps;
    }
    if (at + 4 > index.size()) return false;
    at += 4;
  }
  return true;
}

}  // namespace

bool DecoderDNNCharSparse::start_imp(const void* res) {
  bound_ = false;
  const auto* m = dynamic_cast<const DNNMemResZuvSparseFix*>(static_cast<const ResObject*>(res));
  if (m == nullptr || m->nlayers < 1 || m->fea_dim < 1 || m->outdim < 1 || !ShiftsFit(*m)) return false;
  // The input width is rounded up to a multiple of 32: 11 blocks of 40 features make 440, which
  // becomes 448.
  const int width = (m->nwinsize * m->fea_dim + 31) / 32 * 32;
  int widest = width;
  for (int i = 0; i < m->nlayers; ++i) {
    const int in = i == 0 ? width : m->layer_dim[i - 1];
    const std::size_t weights = i == 0 ? m->weights12.size() : m->weights[i].size();
    if (m->layer_dim[i] < 1 || !SparseStreamsFit(m->index[i], weights, m->layer_dim[i], in, i == 0) ||
        static_cast<int>(m->bias[i].size()) < m->layer_dim[i])
      return false;
    widest = std::max(widest, m->layer_dim[i]);
  }
  // forward indexes these tables without checks, so short ones are refused here, before any model
  // state is stored.
  if (static_cast<int>(m->mean.size()) < m->fea_dim || static_cast<int>(m->var.size()) < m->fea_dim ||
      static_cast<int>(m->pri.size()) < m->outdim)
    return false;
  res_ = m, width_ = width, bound_ = true;
  const std::size_t words = std::size_t(kDnnBatch) * widest;
  if (sums_.size() < words) sums_.assign(words, 0), in16_.assign(words, 0), act_.assign(words, 0);
  logits_.resize(std::max<std::size_t>(logits_.size(), m->outdim));
  scores_.size(m->outdim, kScoreFrames);
  return true;
}

void DecoderDNNCharSparse::forward(int n) {
  const DNNMemResZuvSparseFix& m = *res_;
  // The whole block is cleared for each batch because deeper layers leave their sums in in16_, and
  // because padding inputs and absent frames must read as zero.
  std::fill_n(in16_.begin(), std::size_t(width_) * kDnnBatch, std::int16_t(0));
  for (int f = 0; f < n; ++f) {
    for (int s = 0; s < m.nwinsize; ++s) {
      for (int j = 0; j < m.fea_dim; ++j) {
        const int at = s * m.fea_dim + j;
        const auto d = static_cast<std::uint32_t>(tasks[f].frame[at]) - static_cast<std::uint32_t>(m.mean[j]);
        const auto p = static_cast<std::int32_t>(d * static_cast<std::uint32_t>(m.var[j]));
        in16_[std::size_t(at) * kDnnBatch + f] = static_cast<std::int16_t>(p >> 13);
      }
    }
  }
  for (int i = 0; i < m.nlayers; ++i) {
    const int units = m.layer_dim[i];
    const auto [b0, b1] = m.bias_q[i];
    if (i == 0) {
      ZUV::matrix_mul_tmatrix(in16_.data(), m.weights12.data(), m.index[0].data(), sums_.data(), width_,
                              units);
    } else {
      // The 16-bit sums go to the upper half of the activation buffer's rows before widening.
      ZUV::matrix_mul_tmatrix(act_.data(), m.weights[i].data(), m.index[i].data(), in16_.data(), units);
      // in16_ is free as scratch space from the second layer on, since only layer 0 reads the
      // input frames, and it is sized for the widest layer.
      for (std::size_t k = 0; k < std::size_t(units) * kDnnBatch; ++k) sums_[k] = in16_[k];
    }
    for (int u = 0; u < units; ++u) {
      for (int f = 0; f < kDnnBatch; ++f) {
        std::int32_t& x = sums_[std::size_t(u) * kDnnBatch + f];
        // The product covers all kDnnBatch columns even in a partial batch; columns from n on are
        // set to zero so that they carry no bias.
        x = f < n ? static_cast<std::int32_t>(static_cast<std::uint32_t>(m.bias[i][u]) +
                                              static_cast<std::uint32_t>(Shift(x, b1 - b0)))
                  : 0;
      }
    }
    if (i + 1 == m.nlayers) break;
    const int b = m.weights_q[i + 1].second;
    for (std::size_t k = 0; k < std::size_t(units) * kDnnBatch; ++k) {
      // Activations are centred by subtracting one half: with b = 8, a logistic of 0.5 is 128 and
      // is stored as 0. The range -128..128 needs more than a signed byte.
      act_[k] = k % kDnnBatch < std::size_t(n)
                    ? static_cast<std::int16_t>(SigmoidInt(sums_[k], b0, b) - (1 << (b - 1)))
                    : std::int16_t(0);
    }
  }
  const int q = m.bias_q[m.nlayers - 1].first;
  const bool softmax = Softmax();
  for (int f = 0; f < n; ++f) {
    std::int16_t* score = scores_.frame();
    if (softmax) {
      // The pointer addresses frame f's first logit; its further logits lie kDnnBatch values
      // apart.
      vec_softmax_int_sparse_fix(sums_.data() + f, q, logits_.data(), m.outdim);
      for (int j = 0; j < m.outdim; ++j) score[j] = static_cast<std::int16_t>(logits_[j] + (m.pri[j] >> 2));
    } else {
      for (int j = 0; j < m.outdim; ++j)
        score[j] = static_cast<std::int16_t>(sums_[std::size_t(j) * kDnnBatch + f] + (m.pri[j] >> 2));
    }
    scores_.emit(out_queue);
  }
}

}  // namespace ZUV
