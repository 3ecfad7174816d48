// The in-memory 8-bit LSTM acoustic model: a forward LSTM layer with projection, a second layer run in
// both directions, and three fully connected layers. Its shapes are fixed; the tables are checked to hold
// at least what those shapes read.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "zuv/include/res_loader/mem_res.h"

namespace ZUV {

struct LstmSize {
  std::int16_t input_dim = 0, cell_dim = 0, proj_dim = 0, fwd_frames = 0, bwd_frames = 0;
};

template <typename W, typename B>
struct LstmpParameter {
  std::span<const W> i2h, h2h, h2p;  // input to gates, projection to gates, cells to projection
  std::span<const B> bias;           // 4 x cell_dim gate biases
};

struct LstmLayer {
  LstmSize size;
  LstmpParameter<std::int8_t, std::int32_t> forward, backward;
};

class BLSTMMemResFix : public ZuvMemResBase {
 public:
  std::int32_t get_outdim() const override { return outdim; }
  std::int32_t get_fea_dim() const override { return fea_dim; }
  std::span<const std::int32_t> get_prior() const { return pri; }

  std::int32_t fea_dim = -1, outdim = -1;
  std::span<const std::int32_t> mean, var, pri;
  std::span<const std::int8_t> qbias;     // one fixed-point value per stage
  std::span<const std::int32_t> qweight;  // one per stage
  std::array<LstmLayer, 2> layers{};      // "LSTM1", "UBLSTM"
  std::array<std::span<const std::int8_t>, 3> dnn_weights{};
  std::array<std::span<const std::int32_t>, 3> dnn_bias{};
  std::array<std::int32_t, 3> dnn_in{}, dnn_out{};
};

}  // namespace ZUV
