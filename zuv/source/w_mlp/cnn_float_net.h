// Type 4: the float convolutional network. Frames are normalised into a ring of 6 time steps; every 4 new
// frames one pass runs the layers over the ring's 6 steps (the oldest two are context) and scores the
// first 4 output steps. A layer whose successor looks back along time keeps the last columns of its output
// in its slot and puts them in front of the next pass's output, so each pass computes only new steps.
// Layer blocks are channels x features x time, channel-major, time fastest.
#pragma once

#include <cstdint>
#include <vector>

#include "zuv/include/res_loader/mem_res.h"
#include "zuv/source/w_mlp/decoder_base.h"
#include "zuv/source/w_mlp/score_emitter.h"

namespace ZUV {

class DecoderCNNFloat final : public DecoderBase {
 public:
  static constexpr int kRingRows = 6;
  static constexpr int kBatch = 4;

  // False for another model kind or a model whose layers do not chain (weights, sizes, the output).
  bool start_imp(const void* res) override;
  void decode_imp(int flush) override;
  void stop_imp() override;

  // The size of a layer block.
  struct Block {
    int channels = 1, features = 0, time = 0;
    std::size_t size() const { return std::size_t(channels) * features * time; }
    bool empty() const { return channels <= 0 || features <= 0 || time <= 0; }
  };

 private:
  using Layer = CnnLayer<float, float>;
  struct Slot {
    int rows = 0;
    int width = 0;            // saved columns per channel and feature row (0: no history)
    std::vector<float> data;  // time history, or a projection snapshot
  };

  void normalize(const MLPTASK* t, int n);
  void pad_zero(int n);
  void clear_stream();
  void forward(int frames);
  // The layers over the block in a_; the buffer holding the output, or null when a layer's sizes are empty.
  const std::vector<float>* run_layers(Block& b);
  // One layer from in to out; false when its sizes are empty (the pass ends).
  bool conv_step(int i, std::vector<float>& in, std::vector<float>& out, Block& b);
  bool deconvolution(int i, const std::vector<float>& in, std::vector<float>& out, Block& b);
  // The unfolded convolution of record `layer` over the block, with time padding tpad, into out.
  Block convolve(const Layer& layer, const float* in, const Block& b, int tpad, std::vector<float>& out);
  void pool(const Layer& record, std::vector<float>& data, Block& b);
  void history(int i, std::vector<float>& data, Block& b);
  int time_pad(int i) const;
  void score(const float* out, const Block& b, int frames);

  const CNNMemResFloat* res_ = nullptr;
  int width_ = 0;
  std::vector<float> ring_;
  std::vector<float> a_, b_, col_, prj_, tmp_;
  std::vector<Slot> slots_;
  std::vector<float> logits_;
  std::uint64_t rows_placed_ = 0, frames_out_ = 0;
  int prj_index_ = 0, pool_index_ = 0;  // shortcuts and pooling records consumed in the current pass
  std::size_t prj_size_ = 0;            // values of the latest projection result
  ScoreEmitter scores_;
};

}  // namespace ZUV
