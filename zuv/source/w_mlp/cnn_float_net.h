// The float convolutional networks of types 4 and 6. Frames are normalised into a ring of 6 time steps;
// every 4 new frames one pass runs the layers over the ring's 6 steps (the oldest two are context) and
// scores the first 4 output steps. A layer whose successor looks back along time keeps the last columns
// of its output in its slot and puts them in front of the next pass's output, so each pass computes only
// new steps. Layer blocks are channels x features x time, channel-major, time fastest.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "zuv/include/res_loader/mem_res.h"
#include "zuv/source/w_mlp/decoder_base.h"
#include "zuv/source/w_mlp/score_emitter.h"

namespace ZUV {

// What the two networks share: the input stage, the batching and flush, the layer primitives, the time
// history and the scoring.
class CnnFloatStream : public DecoderBase {
 public:
  static constexpr int kRingRows = 6;
  static constexpr int kBatch = 4;

  void decode_imp(int flush) override;
  void stop_imp() override;

  // The size of a layer block.
  struct Block {
    int channels = 1, features = 0, time = 0;
    std::size_t size() const { return std::size_t(channels) * features * time; }
    bool empty() const { return channels <= 0 || features <= 0 || time <= 0; }
  };

 protected:
  using Layer = CnnLayer<float, float>;
  struct Slot {
    int rows = 0;
    int width = 0;            // saved columns per channel and feature row (0: no history)
    std::vector<float> data;  // time history, a projection snapshot or a pooled shortcut
  };
  enum class Product { kDenseOrPerChannel, kDepthwiseOrGrouped };
  // How many columns a history slot puts in front: the plain rule keeps kernel - 1 columns, the shuffle
  // rule kernel - stride and at least one.
  enum class HistoryRule { kKernel, kKernelStride };

  // Binds a model of the kind with `slot_count` slots and checks its layers with two trial passes.
  bool start_model(const void* res, CNNMemResFloat::Kind kind, int slot_count);
  // The layers over the block in a_; the buffer holding the output, or null when a layer's sizes are empty.
  virtual const std::vector<float>* run_layers(Block& b) = 0;

  // The unfolded convolution of record L over the block, with time padding tpad, into out.
  Block convolve(const Layer& L, const float* in, const Block& b, int tpad, std::vector<float>& out,
                 Product product);
  void pool(const Layer& record, const std::vector<float>& in, std::vector<float>& out, Block& b);
  void history(int i, std::vector<float>& data, Block& b, HistoryRule rule);
  bool deconvolution(int i, const std::vector<float>& in, std::vector<float>& out, Block& b);
  int time_pad(int i) const;

  const CNNMemResFloat* res_ = nullptr;
  std::vector<float> a_, b_, col_, prj_, tmp_;
  std::vector<Slot> slots_;
  int prj_index_ = 0, pool_index_ = 0;  // shortcuts and pooling records consumed in the current pass
  std::size_t prj_size_ = 0;            // values of the latest projection result

 private:
  void normalize(const MLPTASK* t, int n);
  void pad_zero(int n);
  void clear_stream();
  void forward(int frames);
  void score(const float* out, const Block& b, int frames);

  int width_ = 0;
  std::vector<float> ring_, logits_;
  std::uint64_t rows_placed_ = 0, frames_out_ = 0;
  ScoreEmitter scores_;
};

// Type 4: one generic step per record (dense or per-channel products, projected shortcuts, sums, pooling,
// a leaky rectifier on all but the last layer), the transposed convolution at conv_num - 2.
class DecoderCNNFloat final : public CnnFloatStream {
 public:
  // False for another model kind or a model whose layers do not chain (weights, sizes, the output).
  bool start_imp(const void* res) override;

 private:
  const std::vector<float>* run_layers(Block& b) override;
  bool conv_step(int i, std::vector<float>& in, std::vector<float>& out, Block& b);
};

// Type 6: layer-0 steps at record 0 and conv_num - 3, the transposed convolution at conv_num - 2 and
// shuffle steps elsewhere; dense, grouped or depthwise products, outputs clamped to -6 .. 6, the leaky
// rectifier and the channel shuffle where the records ask, and shortcuts concatenated in front of an
// output: projection snapshots, pooled shortcuts, and pooling-record-2 results from a ring of three.
class DecoderCNNFloatShuffle final : public CnnFloatStream {
 public:
  bool start_imp(const void* res) override;

 private:
  const std::vector<float>* run_layers(Block& b) override;
  bool layer0_step(int i, std::vector<float>& in, std::vector<float>& out, Block& b);
  bool shuffle_step(int i, std::vector<float>& in, std::vector<float>& out, Block& b);
  bool concatenate(std::vector<float>& out, Block& o);
  void activate(const Layer& L, std::vector<float>& out, const Block& o);

  std::vector<float> scratch_, held_;
  std::array<std::vector<float>, 3> ring_of_three_;
  std::uint64_t ring_writes_ = 0;  // pooling-record-2 results written since construction
};

}  // namespace ZUV
