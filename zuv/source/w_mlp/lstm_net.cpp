#include "zuv/source/w_mlp/lstm_net.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/arith.h"
#include "zuv/source/w_mlp/conv_kernels.h"
#include "zuv/source/w_mlp/requant.h"

namespace ZUV {
namespace {

// Frames stay readable for this many later frames; a flush emits at most 16 at once.
constexpr int kScoreFrames = 48;

float Sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
float Tansion(float x) { return 2.0f / (1.0f + std::exp(-2.0f * x)) - 1.0f; }

std::int16_t Low16(std::int32_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); }

bool ShiftFits(int s) { return s >= -31 && s <= 31; }

}  // namespace

void DecoderLSTMFix::Direction::clear() {
  std::fill(h.begin(), h.end(), std::int8_t{0});
  std::fill(c.begin(), c.end(), 0.0f);
}

bool DecoderLSTMFix::start_imp(const void* res) {
  res_ = nullptr;
  const auto* m = dynamic_cast<const BLSTMMemResFix*>(static_cast<const ResObject*>(res));
  if (m == nullptr || m->fea_dim < 1 || m->outdim < 1 || m->qbias.size() < 6 || m->qweight.size() < 6)
    return false;
  const LstmSize &z0 = m->layers[0].size, &z1 = m->layers[1].size;
  // The pass reads these shapes together; a model whose shapes disagree is not run.
  if (z1.input_dim != z0.proj_dim || z1.fwd_frames > z0.fwd_frames || z1.bwd_frames != z0.fwd_frames ||
      m->dnn_in[0] != 2 * z1.proj_dim || m->dnn_in[1] != m->dnn_out[0] || m->dnn_in[2] != m->dnn_out[1] ||
      z1.fwd_frames * m->dnn_out[2] != kBatch * m->outdim)
    return false;
  for (int L = 0; L < 2; ++L)
    if (m->qbias[L] < 0 || !ShiftFits(m->qbias[L] - m->qweight[L])) return false;
  res_ = m;
  fea_dim_ = m->fea_dim;
  const std::size_t window =
      std::max<std::size_t>(std::size_t(kWindow) * fea_dim_, std::size_t(z0.fwd_frames) * z0.input_dim);
  window_.assign(window, 0);
  for (int L = 0; L < 2; ++L) {
    const LstmSize& z = m->layers[L].size;
    fwd_[L].h.assign(z.proj_dim, 0);
    fwd_[L].c.assign(z.cell_dim, 0.0f);
    layer_out_[L].assign(std::size_t(z.fwd_frames + z.bwd_frames) * z.proj_dim, 0);
  }
  bwd_.h.assign(z1.proj_dim, 0);
  bwd_.c.assign(z1.cell_dim, 0.0f);
  const int gates = 4 * std::max(z0.cell_dim, z1.cell_dim);
  gates_.assign(gates, 0);
  recur_.assign(gates, 0);
  cells_.assign(std::max(z0.cell_dim, z1.cell_dim), 0);
  proj_.assign(std::max(z0.proj_dim, z1.proj_dim), 0);
  const int widest = std::max({m->dnn_in[0], m->dnn_out[0], m->dnn_out[1], m->dnn_out[2]});
  head_.assign(std::size_t(z1.fwd_frames) * widest, 0);
  head8_a_.assign(std::size_t(z1.fwd_frames) * widest, 0);
  head8_b_.assign(std::size_t(z1.fwd_frames) * widest, 0);
  softmax_.assign(m->outdim, 0);
  scores_.size(m->outdim, kScoreFrames);
  held_ = 0;
  rows_placed_ = frames_out_ = 0;
  return true;
}

void DecoderLSTMFix::reset_imp() {
  task_count = 0;
  std::fill(window_.begin(), window_.end(), std::int8_t{0});
  held_ = 0;
  rows_placed_ = frames_out_ = 0;
  for (Direction& d : fwd_) d.clear();
  bwd_.clear();
}

void DecoderLSTMFix::stop_imp() {
  reset_imp();
  res_ = nullptr;
}

void DecoderLSTMFix::shift_window() {
  std::memmove(window_.data(), window_.data() + kBatch * fea_dim_, std::size_t(kBatch) * fea_dim_);
  std::fill(window_.begin() + kBatch * fea_dim_, window_.end(), std::int8_t{0});
  held_ = kBatch;
}

// ((x - mean) * var) >> 20 in 32-bit arithmetic, kept to its low 8 bits.
void DecoderLSTMFix::append(const MLPTASK* t, int n) {
  for (int k = 0; k < n; ++k) {
    std::int8_t* row = window_.data() + std::size_t(held_++) * fea_dim_;
    for (int j = 0; j < fea_dim_; ++j) {
      const std::int32_t d = qel::WrapAdd32(t[k].frame[j], qel::WrapMul32(res_->mean[j], -1));
      row[j] = static_cast<std::int8_t>(static_cast<std::uint8_t>(qel::WrapMul32(d, res_->var[j]) >> 20));
    }
  }
  rows_placed_ += n;
}

void DecoderLSTMFix::append_zeros(int n) {
  std::fill_n(window_.begin() + std::ptrdiff_t(held_) * fea_dim_, std::ptrdiff_t(n) * fea_dim_,
              std::int8_t{0});
  held_ += n;
}

void DecoderLSTMFix::decode_imp(int flush) {
  if (res_ == nullptr) {
    task_count = 0;
    return;
  }
  const int n = task_count;
  if (n >= kBatch && n % kBatch == 0) {
    for (int b = 0; b < n; b += kBatch) {
      append(tasks.data() + b, kBatch);
      if (held_ == kWindow) {
        forward(kBatch);
        shift_window();
      }
    }
    task_count = 0;
  }
  if (!flush) return;
  append(tasks.data(), task_count);
  task_count = 0;
  // Every unscored frame lies at the front of the window: complete its look-ahead with zeros and run
  // passes until the last real frame has been scored.
  while (frames_out_ < rows_placed_) {
    append_zeros(kWindow - held_);
    forward(static_cast<int>(std::min<std::uint64_t>(kBatch, rows_placed_ - frames_out_)));
    shift_window();
  }
  std::fill(window_.begin(), window_.end(), std::int8_t{0});
  held_ = 0;
  rows_placed_ = frames_out_ = 0;
}

void DecoderLSTMFix::lstm_cell(const std::int8_t* x, Direction& state, int L,
                               const LstmpParameter<std::int8_t, std::int32_t>& p) {
  const LstmSize& z = res_->layers[L].size;
  const int cells = z.cell_dim, gates = 4 * cells;
  asm_neon_sgemm_lowbit(x, p.i2h.data(), gates_.data(), 1, gates, z.input_dim, gates);
  asm_neon_sgemm_lowbit(state.h.data(), p.h2h.data(), recur_.data(), 1, gates, z.proj_dim, gates);
  for (int k = 0; k < gates; ++k) gates_[k] = qel::WrapAdd32(qel::WrapAdd32(gates_[k], recur_[k]), p.bias[k]);
  const float s = std::ldexp(1.0f, -res_->qbias[L]);
  const float out_scale = std::ldexp(1.0f, res_->qbias[L] - res_->qweight[L]);
  for (int u = 0; u < cells; ++u) {
    const float i = Sigmoid(s * float(gates_[u]));
    const float f = Sigmoid(s * float(gates_[cells + u]));
    const float o = Sigmoid(s * float(gates_[2 * cells + u]));
    const float g = Tansion(s * float(gates_[3 * cells + u]));
    state.c[u] = g * i + f * state.c[u];
    const float m = std::floor(Tansion(state.c[u]) * o * out_scale + 0.5f);
    cells_[u] = static_cast<std::int8_t>(std::clamp(m, -128.0f, 127.0f));
  }
  asm_neon_sgemm_lowbit(cells_.data(), p.h2p.data(), proj_.data(), 1, z.proj_dim, cells, z.proj_dim);
  intIn_charOut_qValue(proj_.data(), state.h.data(), z.proj_dim, res_->qbias[L],
                       res_->qbias[L + 1] - res_->qweight[L + 1]);
}

void DecoderLSTMFix::forward(int frames) {
  const BLSTMMemResFix& m = *res_;
  const LstmSize &z0 = m.layers[0].size, &z1 = m.layers[1].size;
  std::int8_t* out0 = layer_out_[0].data();
  std::int8_t* out1 = layer_out_[1].data();
  for (int t = 0; t < z0.fwd_frames; ++t) {
    lstm_cell(window_.data() + std::size_t(t) * z0.input_dim, fwd_[0], 0, m.layers[0].forward);
    std::memcpy(out0 + std::size_t(t) * z0.proj_dim, fwd_[0].h.data(), z0.proj_dim);
  }
  for (int t = 0; t < z1.fwd_frames; ++t) {
    lstm_cell(out0 + std::size_t(t) * z0.proj_dim, fwd_[1], 1, m.layers[1].forward);
    std::memcpy(out1 + std::size_t(t) * z1.proj_dim, fwd_[1].h.data(), z1.proj_dim);
  }
  bwd_.clear();
  for (int s = 0; s < z1.bwd_frames; ++s) {
    const int r = z0.fwd_frames - 1 - s;
    lstm_cell(out0 + std::size_t(r) * z0.proj_dim, bwd_, 1, m.layers[1].backward);
    std::memcpy(out1 + std::size_t(z1.fwd_frames + r) * z1.proj_dim, bwd_.h.data(), z1.proj_dim);
  }
  // Head input t: the forward output of step t beside the backward output over the same frames.
  const int rows = z1.fwd_frames, P = z1.proj_dim;
  for (int t = 0; t < rows; ++t) {
    std::memcpy(head8_a_.data() + std::size_t(t) * 2 * P, out1 + std::size_t(t) * P, P);
    std::memcpy(head8_a_.data() + std::size_t(t) * 2 * P + P, out1 + std::size_t(rows + t) * P, P);
  }
  const auto q = m.qbias;
  const auto w = m.qweight;
  asm_neon_sgemm_lowbit_sum_to_int(head8_a_.data(), m.dnn_weights[0].data(), head_.data(), rows, m.dnn_out[0],
                                   m.dnn_in[0], m.dnn_out[0]);
  add_bias_relu_intIn_charOut_dnn(head_.data(), m.dnn_bias[0].data(), head8_b_.data(), rows, m.dnn_out[0],
                                  q[2], q[3] - w[3]);
  asm_neon_sgemm_lowbit_sum_to_int(head8_b_.data(), m.dnn_weights[1].data(), head_.data(), rows, m.dnn_out[1],
                                   m.dnn_in[1], m.dnn_out[1]);
  add_bias_intIn_charOut_dnn(head_.data(), m.dnn_bias[1].data(), head8_a_.data(), rows, m.dnn_out[1], q[3],
                             q[4] - w[4]);
  asm_neon_sgemm_lowbit_sum_to_int(head8_a_.data(), m.dnn_weights[2].data(), head_.data(), rows, m.dnn_out[2],
                                   m.dnn_in[2], m.dnn_out[2]);
  add_bias_int(head_.data(), m.dnn_bias[2].data(), head_.data(), rows, m.dnn_out[2]);
  score(head_.data(), frames);
}

// Each row of the head holds four frames of outdim values.
void DecoderLSTMFix::score(const std::int32_t* values, int frames) {
  const BLSTMMemResFix& m = *res_;
  const bool softmax = CFG_MLP::get_inst().get_bool(CFG_MLP::kDoSoftmax);
  for (int f = 0; f < frames; ++f) {
    const std::int32_t* v = values + std::size_t(f) * m.outdim;
    std::int16_t* out = scores_.frame();
    if (softmax) {
      vec_softmax_int_fix(v, 10, softmax_.data(), m.outdim);
      for (int j = 0; j < m.outdim; ++j) out[j] = Low16(qel::WrapAdd32(softmax_[j], m.pri[j] >> 2));
    } else {
      for (int j = 0; j < m.outdim; ++j) out[j] = Low16(qel::WrapMul32(v[j], 256));
    }
    scores_.emit(out_queue);
    ++frames_out_;
  }
}

}  // namespace ZUV
