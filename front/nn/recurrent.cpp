// One-layer LSTM and GRU cells (gate blocks i, f, g, o and r, z, n in the weight rows), in float or in
// 8-bit arithmetic, keeping their hidden state from one call to the next.
#include <cmath>
#include <cstring>
#include <vector>

#include "front/nn/kernels.h"
#include "front/nn/operators.h"

namespace qel::nn {

namespace {

// The logistic function: 0.5 at 0. For a very negative v the exponential becomes infinite and the
// result is 0, not NaN.
float Sigma(float v) { return 1.0f / (std::exp(-v) + 1.0f); }

// The four records every recurrent layer needs, checked against each other.
struct RecurrentParams {
  Tensor<float> w_ih, w_hh, b_ih, b_hh;
  std::size_t hidden = 0, inputs = 0;

  // Derives the layer's sizes from the weight shapes, with gates being 4 for the LSTM and 3 for
  // the GRU. The members for the tensors are assigned after the last check, so a caller must not
  // use them when this returns -1.
  int Load(ParamMap& params, const std::string& name, std::size_t gates, int bias_size) {
    Tensor<float>* t[4] = {params.Find(name + ".weight_ih_l0"), params.Find(name + ".weight_hh_l0"),
                           params.Find(name + ".bias_ih_l0"), params.Find(name + ".bias_hh_l0")};
    for (auto* p : t) {
      if (p == nullptr) return -1;
    }
    if (t[0]->shape.size() < 2 || t[1]->shape.size() < 2) return -1;
    // The division rounds down, so the product is compared with the row count below: with 4 gates,
    // 512 rows give hidden 128, but 514 rows also give 128 and are refused because 4 * 128 is not
    // 514.
    hidden = t[1]->shape[0] / gates;
    // The divisor is replaced by 1 for an empty first dimension to avoid dividing by zero; the
    // checks below then refuse the layer.
    inputs = t[0]->count() / (t[0]->shape[0] == 0 ? 1 : t[0]->shape[0]);
    if (hidden == 0 || inputs == 0 || t[0]->shape[0] != gates * hidden || t[1]->shape[0] != gates * hidden ||
        t[1]->count() != gates * hidden * hidden || t[0]->int8 != t[1]->int8) {
      return -1;
    }
    for (int i = 2; i < 4; ++i) {
      // Both callers pass 4 as bias_size, which fits float biases as well as the int32 biases that
      // the 8-bit paths read.
      if (t[i]->count() < gates * hidden || t[i]->element_size != bias_size) return -1;
    }
    w_ih = *t[0];
    w_hh = *t[1];
    b_ih = *t[2];
    b_hh = *t[3];
    return 0;
  }
};

// The scales of an 8-bit layer, by name; false when one is missing.
bool Scales(ParamMap& params, const std::string& name,
            std::initializer_list<std::pair<const char*, float*>> want) {
  for (const auto& [what, out] : want) {
    const Tensor<float>* t = params.Find(name + "." + what);
    // One value per scale is used, the first; an empty tensor counts as missing.
    if (t == nullptr || t->count() == 0) return false;
    *out = t->data[0];
  }
  return true;
}

// InitParam settles which of three cells Forward runs: float weights use kFloat, and 8-bit weights
// use kFix or kNormal depending on the kernel mode. Each turns a row into four blocks of gate
// sums, in the order i, f, g, o, and passes them to Step, which advances h_ and c_. In kNormal the
// rows of several streams are interleaved; the other two cells treat the rows as successive steps
// of stream 0.
class Lstm final : public Operator<float> {
 public:
  int InitParam(ParamMap& params) override {
    itrans_ = BoolAttr("itrans", false);
    otrans_ = BoolAttr("otrans", false);
    const KernelMode mode = ctx.mode;
    // Looked up before Load has checked anything, hence the null test; Load then reports the
    // missing record.
    const Tensor<float>* w = params.Find(name() + ".weight_ih_l0");
    int8_ = w != nullptr && w->int8;
    if (p_.Load(params, name(), 4, 4) != 0) return -1;
    if (int8_) {
      if (!Scales(params, name(),
                  {{"scale_i", &si_}, {"scale_h", &sh_}, {"scale_iw", &siw_}, {"scale_hw", &shw_}})) {
        return -1;
      }
      // kFix needs an intermediate scale for each of its two products, while kNormal needs one
      // scale for the finished hidden state, so each mode asks for its own records.
      if (mode == KernelMode::kPacked || mode == KernelMode::kSingle) {
        if (!Scales(params, name(), {{"scale_io", &sio_}, {"scale_ho", &sho_}})) return -1;
        cell_ = Cell::kFix;
      } else {
        if (!Scales(params, name(), {{"scale_o", &so_}})) return -1;
        cell_ = Cell::kNormal;
        for (const char* which : {".weight_ih_l0", ".weight_hh_l0"}) {
          Tensor<float>* t = params.Find(name() + which);
          // The packed form is stored in the parameter map's own tensor and flagged there, so
          // another initialisation over the same map reuses it instead of packing again.
          if (!t->packed) {
            t->narrow = pack_data_int8_8N(t->i8(), t->count() / t->shape[0], t->shape[0], 1);
            t->packed = true;
          }
        }
        // Load filled p_ before the packing took place, so the packed pointers have to be carried
        // over by hand.
        p_.w_ih.narrow = params.Find(name() + ".weight_ih_l0")->narrow;
        p_.w_hh.narrow = params.Find(name() + ".weight_hh_l0")->narrow;
      }
    }
    streams_ = ctx.streams > 0 ? static_cast<std::size_t>(ctx.streams) : 1;
    h_.assign(streams_ * p_.hidden, 0.0f);
    c_.assign(streams_ * p_.hidden, 0.0f);
    return 0;
  }

  // Zeroes the state but keeps its size, so the next Forward starts a fresh sequence without
  // another InitParam.
  void Reset() override {
    std::fill(h_.begin(), h_.end(), 0.0f);
    std::fill(c_.begin(), c_.end(), 0.0f);
  }

  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override {
    if (in.empty() || !Is4D(in[0])) return -1;
    const Shape& s = in[0].shape;
    const bool transpose = itrans_ && s[2] == 1;
    const std::size_t rows = s[0];
    const std::size_t width = transpose ? s[1] : in[0].count() / (rows == 0 ? 1 : rows);
    if (rows == 0 || width != p_.inputs) return -1;
    // Rows are grouped in frames of one row per stream: with 2 streams, 6 rows make 3 frames, and
    // row 5 is stream 1 of frame 2. A partial frame is refused.
    if (cell_ == Cell::kNormal && rows % streams_ != 0) return -1;
    const std::size_t hidden = p_.hidden;
    auto* y = static_cast<float*>(pool().Malloc(rows * hidden * sizeof(float)));
    if (otrans_) {
      out.ReSet(y, {rows, hidden, 1, 1});
    } else {
      out.ReSet(y, {rows, 1, hidden, 1});
    }
    // Work space: the transposed rows, four gate vectors per stream, then the 8-bit codes.
    const std::size_t gates = 4 * hidden;
    // Requested in one piece, because a larger WorkSpace request releases the previous block and
    // would leave the pointers derived below dangling. The int32 sums fit the float slots since
    // both are 4 bytes wide.
    auto* ws = static_cast<float*>(pool().WorkSpace((rows * width + 4 * streams_ * gates) * sizeof(float) +
                                                    streams_ * (width + hidden) + 64));
    const float* x = in[0].data;
    if (transpose) {
      matrix_trans_float(ws, in[0].data, width, rows);
      x = ws;
    }
    float* gi = ws + rows * width;
    float* gh = gi + streams_ * gates;
    // Input codes and hidden codes take turns in this area, so each product must be finished
    // before the next conversion overwrites its codes.
    auto* codes = reinterpret_cast<std::int8_t*>(gh + 3 * streams_ * gates);
    switch (cell_) {
      case Cell::kFloat:
        for (std::size_t r = 0; r < rows; ++r) {
          mat_mul(x + r * width, p_.w_ih.data, gi, 1, gates, width);
          // Reads the h that Step left for the previous row, which is why the rows are multiplied
          // one at a time and not as a batch.
          mat_mul(h_.data(), p_.w_hh.data, gh, 1, gates, hidden);
          for (std::size_t k = 0; k < gates; ++k)
            gi[k] = (gi[k] + p_.b_ih.data[k]) + (gh[k] + p_.b_hh.data[k]);
          Step(gi, 0, y + r * hidden);
        }
        break;
      case Cell::kNormal: {
        // Work space after the rows: input sums, hidden sums, one stream's hidden part, the float gates.
        auto* si32 = reinterpret_cast<std::int32_t*>(gi);
        auto* sh32 = reinterpret_cast<std::int32_t*>(gh);
        float* part = gh + streams_ * gates;
        for (std::size_t f = 0; f < rows / streams_; ++f) {
          // One frame is converted and multiplied for all streams together; this works because no
          // stream reads the state of another.
          float32_to_int8_normal(x + f * streams_ * width, codes, si_, streams_ * width);
          linalg_gemm_w_packed(streams_, gates, width, codes, p_.w_ih.i8(), si32, p_.w_ih.narrow);
          float32_to_int8_normal(h_.data(), codes, sh_, streams_ * hidden);
          linalg_gemm_w_packed(streams_, gates, hidden, codes, p_.w_hh.i8(), sh32, p_.w_hh.narrow);
          for (std::size_t s2 = 0; s2 < streams_; ++s2) {
            // The float gates start two stream blocks past gh: the first holds sh32, still needed
            // by later streams, and the second holds part.
            float* g = gh + 2 * streams_ * gates + s2 * gates;
            // A sum of input code times weight code carries both scales, so their product goes
            // along with the integer sum and bias. The hidden side does the same with its own
            // pair.
            vec_add(si32 + s2 * gates, p_.b_ih.i32(), g, si_ * siw_, gates);
            vec_add(sh32 + s2 * gates, p_.b_hh.i32(), part, sh_ * shw_, gates);
            vec_add(g, part, g, gates);
            float* h = y + (f * streams_ + s2) * hidden;
            Step(g, s2, h);
            fix_output(h_.data() + s2 * hidden, so_, hidden);
            // Step wrote h to the output before fix_output changed the state, so the row is
            // written again to match what the next frame will read.
            std::memcpy(h, h_.data() + s2 * hidden, hidden * sizeof(float));
          }
        }
        break;
      }
      case Cell::kFix: {
        float* hid = gh + streams_ * gates;
        for (std::size_t r = 0; r < rows; ++r) {
          Float32_To_Int8_Clip(codes, x + r * width, width, si_);
          // The two factors multiply to 1 / (si_ * siw_), so sio_ cancels out apart from rounding
          // in between. With si_ 16, siw_ 64 and sio_ 32, a sum of 1024 times 32 / 1024 is 32, and
          // 32 times 1 / 32 is 1.0.
          group_cnn_8_8(codes, p_.w_ih.i8(), p_.b_ih.i32(), width, gates, 1, true, gi, sio_ / (si_ * siw_),
                        1.0f / sio_);
          Float32_To_Int8_Clip(codes, h_.data(), hidden, sh_);
          group_cnn_8_8(codes, p_.w_hh.i8(), p_.b_hh.i32(), hidden, gates, 1, true, hid, sho_ / (sh_ * shw_),
                        1.0f / sho_);
          vec_add(gi, hid, gi, gates);
          Step(gi, 0, y + r * hidden);
        }
        break;
      }
    }
    return 0;
  }

 private:
  enum class Cell { kFloat, kNormal, kFix };

  // The LSTM equations for one stream over its gate sums; the new h also goes to out.
  void Step(const float* gates, std::size_t stream, float* out) {
    const std::size_t n = p_.hidden;
    float* h = h_.data() + stream * n;
    float* c = c_.data() + stream * n;
    // c is updated first, and h is taken from the new c. With all gate sums 0, i, f and o are 0.5
    // and g is 0, so a c of 2.0 becomes 1.0 and h becomes tanh(1.0) * 0.5, about 0.38.
    for (std::size_t j = 0; j < n; ++j) {
      const float i = Sigma(gates[j]), f = Sigma(gates[n + j]);
      const float g = std::tanh(gates[2 * n + j]), o = Sigma(gates[3 * n + j]);
      c[j] = std::fma(f, c[j], i * g);
      h[j] = std::tanh(c[j]) * o;
      out[j] = h[j];
    }
  }

  RecurrentParams p_;
  // Both hold streams_ * hidden values, one stream after another, and carry over between Forward
  // calls.
  std::vector<float> h_, c_;
  std::size_t streams_ = 1;
  float si_ = 0, sh_ = 0, siw_ = 0, shw_ = 0, so_ = 0, sio_ = 0, sho_ = 0;
  bool itrans_ = false, otrans_ = false, int8_ = false;
  Cell cell_ = Cell::kFloat;
};

// One Forward call advances each row by a single step, so rows are parallel streams here and not
// successive times. The input and hidden sums stay apart until Step, because the reset gate scales
// the hidden part of the candidate alone.
class Gru final : public Operator<float> {
 public:
  int InitParam(ParamMap& params) override {
    itrans_ = BoolAttr("itrans", false);
    const Tensor<float>* w = params.Find(name() + ".weight_ih_l0");
    int8_ = w != nullptr && w->int8;
    if (p_.Load(params, name(), 3, 4) != 0) return -1;
    if (int8_ && !Scales(params, name(),
                         {{"scale_i", &si_},
                          {"scale_h", &sh_},
                          {"scale_iw", &siw_},
                          {"scale_hw", &shw_},
                          {"scale_o", &so_}})) {
      return -1;
    }
    return 0;
  }

  // Each row is a stream of its own; the state is sized by the first call and may not grow.
  int Forward(const std::vector<Tensor<float>>& in, Tensor<float>& out) override {
    if (in.empty() || !Is4D(in[0])) return -1;
    const Shape& s = in[0].shape;
    // Unlike in the LSTM, the third dimension holds the rows here: an input of {1, 64, 10, 1}
    // becomes 10 rows of 64 values, and the outer dimensions must both be 1.
    const bool transpose = itrans_ && s[2] != 1;
    const std::size_t rows = transpose ? s[2] : s[0];
    const std::size_t width = transpose ? s[1] : in[0].count() / (s[0] == 0 ? 1 : s[0]);
    const std::size_t hidden = p_.hidden, gates = 3 * hidden;
    if (rows == 0 || width != p_.inputs || (transpose && s[0] * s[3] != 1)) return -1;
    if (state_.empty()) state_.assign(rows * hidden, 0.0f);
    // After a first call with 10 rows, a call with 4 advances the first 4 states and leaves the
    // other 6 alone, while a call with 12 fails.
    if (rows * hidden > state_.size()) return -1;
    auto* y = static_cast<float*>(pool().Malloc(rows * hidden * sizeof(float)));
    out.ReSet(y, {rows, hidden, 1, 1});
    auto* ws = static_cast<float*>(
        pool().WorkSpace((rows * width + 2 * rows * gates) * sizeof(float) + rows * width + hidden + 64));
    const float* x = in[0].data;
    if (transpose) {
      matrix_trans_float(ws, in[0].data, width, rows);
      x = ws;
    }
    float* gi = ws + rows * width;
    float* gh = gi + rows * gates;
    auto* codes = reinterpret_cast<std::int8_t*>(gh + rows * gates);
    if (!int8_) {
      mat_mul(x, p_.w_ih.data, gi, rows, gates, width);
      // The batch product is possible because it reads the old state of all rows before the loop
      // below changes any of them.
      mat_mul(state_.data(), p_.w_hh.data, gh, rows, gates, hidden);
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t k = 0; k < gates; ++k) {
          gi[r * gates + k] += p_.b_ih.data[k];
          gh[r * gates + k] += p_.b_hh.data[k];
        }
        Step(gi + r * gates, gh + r * gates, state_.data() + r * hidden);
      }
    } else {
      auto* si32 = reinterpret_cast<std::int32_t*>(gi);
      auto* sh32 = reinterpret_cast<std::int32_t*>(gh);
      float32_to_int8(x, codes, si_, rows * width);
      // Uses up the input codes of all rows before the loop reuses the same area for one row's
      // hidden codes at a time.
      mat_mul(codes, p_.w_ih.i8(), si32, rows, gates, width);
      for (std::size_t r = 0; r < rows; ++r) {
        float* h = state_.data() + r * hidden;
        float32_to_int8(h, codes, sh_, hidden);
        mat_mul(codes, p_.w_hh.i8(), sh32 + r * gates, 1, gates, hidden);
        float* a = gi + r * gates;  // the float parts overwrite the sums they come from
        float* b = gh + r * gates;
        vec_add(si32 + r * gates, p_.b_ih.i32(), a, si_ * siw_, gates);
        vec_add(sh32 + r * gates, p_.b_hh.i32(), b, sh_ * shw_, gates);
        Step(a, b, h);
        fix_output(h, so_, hidden);
      }
    }
    // Copied from the state after the loop, so in 8-bit mode the output includes the effect of
    // fix_output.
    std::memcpy(y, state_.data(), rows * hidden * sizeof(float));
    return 0;
  }

 private:
  void Step(const float* gi, const float* gh, float* h) const {
    const std::size_t n = p_.hidden;
    for (std::size_t j = 0; j < n; ++j) {
      const float r = Sigma(gi[j] + gh[j]);
      const float z = Sigma(gi[n + j] + gh[n + j]);
      const float cand = std::tanh(gi[2 * n + j] + r * gh[2 * n + j]);
      // The same as (1 - z) * cand + z * h, so a z near 1 keeps the old state. With h 0.8, cand 0
      // and z 0.5 the new h is 0.4.
      h[j] = cand + (h[j] - cand) * z;
    }
  }

  RecurrentParams p_;
  // Empty until the first Forward, whose row count fixes the size.
  std::vector<float> state_;
  float si_ = 0, sh_ = 0, siw_ = 0, shw_ = 0, so_ = 0;
  bool itrans_ = false, int8_ = false;
};

}  // namespace

std::unique_ptr<Operator<float>> MakeLstm() { return std::make_unique<Lstm>(); }
std::unique_ptr<Operator<float>> MakeGru() { return std::make_unique<Gru>(); }

}  // namespace qel::nn
