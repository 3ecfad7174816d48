// The float convolutional networks of types 4, 6 and 7. Frames are normalised into a ring of time steps;
// every batch of new frames one pass runs the layers over the ring (its oldest two steps are context) and
// scores the first output steps: 4 of a ring of 6 for types 4 and 6, 8 of a ring of 10 for type 7, which
// also warms the model up with zero steps after a start and drops the first 32 outputs. A layer whose
// successor looks back along time keeps the last columns of its output in its slot and puts them in front
// of the next pass's output, so each pass computes only new steps. Layer blocks are channels x features x
// time, channel-major, time fastest.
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
  // ring_rows time steps a pass sees, batch new frames a pass; with warm_up the model first sees zero
  // steps and its first kWarmupFrames outputs are dropped, so that the scores start settled.
  CnnFloatStream(int ring_rows, int batch, bool warm_up)
      : ring_rows_(ring_rows), batch_(batch), warm_up_(warm_up) {}
  static constexpr int kWarmupFrames = 32;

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
  enum class Product { kDenseOrPerChannel, kDepthwiseOrGrouped, kPerChannel };
  // How many columns a history slot puts in front: the plain rule keeps kernel - 1 columns, the shuffle
  // rule kernel - stride and at least one.
  enum class HistoryRule { kKernel, kKernelStride };

  // Binds a model of the kind with `slot_count` slots and checks its layers with two trial passes.
  bool start_model(const void* res, CNNMemResFloat::Kind kind, int slot_count);
  // The layers over the block in a_; the buffer holding the output, or null when a layer's sizes are empty.
  virtual const std::vector<float>* run_layers(Block& b) = 0;
  // Columns of time history slot i keeps (0: none).
  virtual int history_width(int i) const;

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
  void decode_warm(int flush);

  const int ring_rows_, batch_;
  const bool warm_up_;
  std::uint64_t real_rows_ = 0;  // pushed frames placed since the stream started (warm_up only)
  int width_ = 0;
  std::vector<float> ring_, logits_;
  std::uint64_t rows_placed_ = 0, frames_out_ = 0;
  ScoreEmitter scores_;
};

// Type 4: one generic step per record (dense or per-channel products, projected shortcuts, sums, pooling,
// a leaky rectifier on all but the last layer), the transposed convolution at conv_num - 2.
class DecoderCNNFloat final : public CnnFloatStream {
 public:
  DecoderCNNFloat() : CnnFloatStream(6, 4, false) {}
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
  DecoderCNNFloatShuffle() : CnnFloatStream(6, 4, false) {}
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

// Type 7: the fixed unit sequence of the default network in float: an entry convolution, then two-branch
// units (two depthwise/pointwise branches over the same input), split units (a depthwise/pointwise branch
// over the first slice_point channels, the others passed through, one step late when the branch looks
// ahead), split units with two stages, and an exit (a convolution, a transposed convolution and the output
// layer). Values are clamped to -8 .. 7.9375 after each product and the leaky rectifier follows every
// pointwise step; each unit ends with the channel shuffle of its last record. Before the next unit, the
// channels its first depthwise layer reads get their time history in front; the others keep their steps.
class DecoderCNNFloatShuffleV2 final : public CnnFloatStream {
 public:
  DecoderCNNFloatShuffleV2() : CnnFloatStream(10, 8, true) {}
  bool start_imp(const void* res) override;

  static constexpr int kUnits = 22;

 private:
  // A unit's output: the first channels with their history columns in front, then the others.
  struct Map {
    std::vector<float> hist, rest;
    int hist_ch = 0, rest_ch = 0, features = 0, hist_t = 0, rest_t = 0;
  };
  const std::vector<float>* run_layers(Block& b) override;
  int history_width(int i) const override;
  bool post_copy(std::vector<float>& data, Block b, int slot, int n, Map& out);
  bool delay(int slot, std::vector<float>& data, Block& b);
  bool branch(const Map& in, int first, int channels, int dw, std::vector<float>& out, Block& o);
  bool unit_double(int i, const Map& in, Map& out);
  bool unit_split(int i, bool twice, const Map& in, Map& out);
  bool unit_exit(int i, const Map& in, Block& b);
  bool finish_split(int i, int last, std::vector<float>& joined, Block& o, Map& out);
  void shuffle(const Layer& L, std::vector<float>& data, const Block& o);

  // Slots conv_num + pool_num on hold the one-step delay of each split unit's passed-through channels.
  int delay_slot(int i) const { return res_->conv_num + res_->pool_num + i; }

  std::array<Map, 2> maps_;
  Map stage_;  // the first stage of a two-stage split unit
  std::vector<float> work_, branch_, pass_;
};

}  // namespace ZUV
