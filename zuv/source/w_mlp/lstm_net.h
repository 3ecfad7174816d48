// Type 9: the latency-controlled 8-bit LSTM network. A pass works on a window of 16 frames, the 8 frames
// of the previous batch followed by the 8 new ones, and scores the 8 older frames; the new ones are the
// look-ahead of the second layer's backward direction. The first layer runs forward over the whole window
// (so it sees every frame in two passes, its state carried on), the second layer forward over the older
// half and backward over the window, and a three-layer fully connected head gives four frames of scores
// per head input.
//
// Weight tables are stored in the 8-bit product's packed order (blocks of 8 outputs). Gate activations
// are evaluated in single precision; everything else is 8-bit with 32-bit sums.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "zuv/include/res_loader/lstm_res.h"
#include "zuv/source/w_mlp/decoder_base.h"
#include "zuv/source/w_mlp/score_emitter.h"

namespace ZUV {

class DecoderLSTMFix final : public DecoderBase {
 public:
  static constexpr int kWindow = 16;
  static constexpr int kBatch = 8;

  bool start_imp(const void* res) override;
  void decode_imp(int flush) override;
  // Back to an empty window with cleared recurrent states: the next stream starts as the first did.
  void reset_imp() override;
  void stop_imp() override;

 private:
  struct Direction {
    std::vector<std::int8_t> h;  // projected output of the last step
    std::vector<float> c;        // cell values
    void clear();
  };

  void append(const MLPTASK* t, int n);
  void append_zeros(int n);
  void shift_window();
  void forward(int frames);
  void lstm_cell(const std::int8_t* x, Direction& state, int layer,
                 const LstmpParameter<std::int8_t, std::int32_t>& p);
  void score(const std::int32_t* values, int frames);

  const BLSTMMemResFix* res_ = nullptr;
  int fea_dim_ = 0;
  std::vector<std::int8_t> window_;  // kWindow rows of fea_dim_ (and room for the first layer's reads)
  int held_ = 0;                     // rows of the window in use
  std::array<Direction, 2> fwd_;
  Direction bwd_;
  std::array<std::vector<std::int8_t>, 2> layer_out_;
  std::vector<std::int32_t> gates_, recur_, proj_, head_;
  std::vector<std::int8_t> cells_, head8_a_, head8_b_;
  std::vector<std::int32_t> softmax_;
  std::uint64_t rows_placed_ = 0, frames_out_ = 0;
  ScoreEmitter scores_;
};

}  // namespace ZUV
