// The layer executor of the plain 8-bit convolutional network: a 16-bit first convolution with a projection
// branch and pooling, alternating depthwise and grouped pointwise layers with channel shuffle and
// concatenated shortcuts, a final grouped layer averaged with a shortcut, a transposed convolution and a
// pointwise output of 32-bit scores. Each layer whose successor needs context along time keeps a ring of
// its latest output rows, so each pass over a new block of input rows computes only new rows.
//
// A model is checked when it is bound: the executor walks its passes without data, from a cleared stream
// until the ring states repeat, and refuses the model when any pass would read a table beyond its end,
// call a kernel with a shape it does not compute, or hand a layer other channels than its record names.
// The same walk sizes every buffer, so a pass never allocates.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "zuv/include/res_loader/mem_res.h"

namespace ZUV {

class CNNConvFunc {
 public:
  static constexpr int kBlockRows = 10;  // input rows of one pass

  // Binds a model and sizes every buffer; false when the model cannot run on this executor.
  bool start(const CNNMemResFix* res);
  // Raises bytes to what each of the caller's two ping-pong buffers must hold.
  void try_alloc_mem(int& bytes) const;
  void reset_index() { prj_index_ = pool_index_ = conv_index_ = 0; }
  // Clears the stream history: rings, projection snapshots, shortcuts.
  void reset();
  // Runs layer i from buffer a (its input side) with b as the second buffer; rows and cols are the input
  // sizes on entry and the next layer's on return (0 or less: not enough history yet).
  void convolution(void* a, void* b, int i, int& rows, int& cols);
  int out_dim8() const { return out_dim8_; }

 private:
  enum class Kind { kLayer0, kDepwise, kLayer1p, kGroup, kLayer20p, kDeconv, kOut };
  using Layer = CnnLayer<std::int8_t, std::int32_t>;

  struct Slot {
    int rows = 0;  // ring: history rows held for the next layer; snapshot: nonzero once filled
    int ring_pos = 0;
    int ring_size = 0;  // rows a channel holds (a power of two)
    int row_len = 0;    // bytes between two ring rows
    int channels = 0;
    std::size_t bytes = 0;  // snapshot: bytes of the projection
    std::vector<std::int8_t> data;
  };

  const Layer& rec(int k) const { return res_->layers[k]; }
  const Layer& pool_rec(int k) const { return res_->layers[res_->conv_num + res_->prj_num + k]; }
  // False (and the model refused) when a walk finds cond false.
  bool need(bool cond) {
    if (!cond) ok_ = false;
    return cond;
  }
  bool step_ok() { return need(conv_index_ < steps_); }
  bool pointwise_ok(const Layer& l, int in_channels);
  bool group_ok(const Layer& l);
  bool shuffle_ok(const Layer& l, int channels);
  void see_ab(std::size_t bytes) { ab_bytes_ = std::max(ab_bytes_, bytes); }
  void see_work(std::size_t bytes) { work_bytes_ = std::max(work_bytes_, bytes); }

  void ring_write(int slot, const std::int8_t* const* channels, int count, int rows, int cols,
                  int first_byte);
  int advance_ring(int slot, int R, bool first_layer);
  void ring_read_interleaved(int slot, int rows, int L, int channels, std::int8_t* out) const;
  void plan_ring(int slot, int channels, int cols, int first_byte);
  bool walk();
  bool sizes_ok() const;

  void layer0(void* a, void* b, int i, int& rows, int& cols);
  void do_prj(const std::int8_t* in, int channels, int rows, int cols);
  void depwise(void* a, void* b, int i, int& rows, int& cols);
  void layer1p(void* a, void* b, int i, int& rows, int& cols);
  void group(void* a, void* b, int i, int& rows, int& cols);
  void grouped(const Layer& l, void* a, void* b, int N);
  void layer20p(void* a, void* b, int i, int& rows, int& cols);
  void deconv(void* a, void* b, int i, int& rows, int& cols);
  void out(void* a, void* b, int i, int& rows, int& cols);

  const CNNMemResFix* res_ = nullptr;
  std::vector<Kind> kinds_;
  std::vector<Slot> slots_;  // conv rings, then projection snapshots
  std::array<std::vector<std::int8_t>, 3> pool_ring_;
  std::vector<std::int32_t> work_;
  std::vector<std::int8_t> scratch_;
  std::vector<const std::int8_t*> chan_ptrs_;
  int prj_index_ = 0, pool_index_ = 0, conv_index_ = 0;
  int steps_ = 0;  // requantisation steps the model's tables hold
  int out_dim8_ = 0;
  int channels_ = 0;  // channels of the map handed to the next layer
  std::size_t pool1_len_ = 0, pool_len_ = 0, scratch_len_ = 0;
  std::uint64_t pool_ring_count_ = 0;

  // The walk without data: shapes, checks and the sizes of every buffer.
  bool dry_ = false;
  bool ok_ = true;
  std::size_t ab_bytes_ = 0, work_bytes_ = 0, pool1_max_ = 0, scratch_max_ = 0;
  int chan_max_ = 0;
};

}  // namespace ZUV
