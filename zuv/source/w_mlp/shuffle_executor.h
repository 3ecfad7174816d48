// The unit executor of the default acoustic network: a streaming 8-bit convolutional network built from
// shuffle units (a 16-bit entry convolution, two-branch downsampling units, split units that convolve part
// of the channels and pass the rest through, a channel shuffle after every unit) and an exit that collapses
// the map, expands it back to 8 frames with a transposed convolution and gives 32-bit scores with 10
// fraction bits. Rows are time, columns features. Per layer a ring keeps the rows the next layer needs from
// earlier passes, so each pass computes only new rows. One input channel.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "zuv/source/w_mlp/shuffle_net.h"

namespace ZUV {

// History of one layer's input: a ring of rows per channel, or the one-pass delay of a split unit's
// pass-through channels.
struct CnnLayerBufInfoFix {
  std::uint16_t rows = 0;  // history rows held; for a delay line 1 once filled
  std::vector<std::int8_t> data;
  std::uint8_t ring_size = 0;  // rows per channel (0: no buffer)
  std::uint8_t ring_pos = 0;   // ring row the next written row goes to
  int row_len = 0;             // bytes of one ring row, the column padding included
  bool has_buffer() const { return !data.empty(); }
};

class CNNShuffleV2ConvFunc final : public ShuffleExecutor {
 public:
  // Records the fixed unit sequence uses: 60 without the multitask head, 63 with it.
  static constexpr int kRecordsNoHead = 60;
  static constexpr int kRecordsWithHead = 63;

  bool start(const CNNMemResFix* res, int nChannel) override;
  void try_alloc_mem(int& bytes) override;
  void reset() override;
  void reset_index() override { conv_index_ = 0; }
  void convolution(void* in, void* out, int unit, int& layer, int& rows, int& cols) override;
  void multitask_calc(void* out, int which) override;
  void set_multitask_state(MULTITASK_LEVEL_STATE state) override;
  bool has_multitask_head() const override { return res_ && res_->conv_num >= kRecordsWithHead; }

 private:
  using Layer = CnnLayer<std::int8_t, std::int32_t>;
  enum class UnitKind { kEntry, kDouble, kSplitSingle, kSplitTwice, kExit };

  const Layer& rec(int i) const { return res_->layers[i]; }
  int shift(int step) const;
  int time_pad(int ring) const;
  void gather(int ring, std::int8_t* out, int channels, int rows) const;
  int advance_ring(CnnLayerBufInfoFix& ring, const Layer& next, int rows_written, bool shuffle_rule);
  void post_relu(const std::int32_t* values, int layer, int next, int ring, int channels, int& rows,
                 int cols);
  void shuffle_to_ring(std::int8_t* data, int layer, int next, int ring, int total, int n, int activated,
                       int& rows, int cols, std::int8_t* rest);
  void shuffle_flat(std::int8_t* data, int layer, int total, int activated, int rows, int cols,
                    std::int8_t* out);
  void delay_line(const std::int8_t* current, std::int8_t* dest, CnnLayerBufInfoFix& delay, int bytes);
  void pointwise(const std::int8_t* in, int layer, int positions, std::int32_t* out, int ldc) const;
  void transpose(const std::int32_t* in, int positions, int channels, std::int32_t* out) const;
  void depthwise_requant(const std::int8_t* gathered, int layer, int channels, int rows, int L, int out_rows,
                         int out_cols, std::int32_t* scratch, std::int8_t* out);
  void pointwise_requant(const std::int8_t* in, int layer, int positions, std::int32_t* scratch,
                         std::int32_t* scratch2, std::int8_t* out);

  void unit_entry(void* in, int& layer, int& rows, int& cols);
  void unit_double(void* in, void* out, int& layer, int& rows, int& cols);
  void unit_split_single(void* in, void* out, int& layer, int& rows, int& cols);
  void unit_split_twice(void* in, void* out, int& layer, int& rows, int& cols);
  void unit_exit(void* in, void* out, int& layer, int& rows, int& cols);
  void unit_multitask_layer(const std::int8_t* in, int first, int positions, void* out);
  bool walk_model();

  const CNNMemResFix* res_ = nullptr;
  bool res_changed_ = true;
  bool valid_ = false;
  std::vector<CnnLayerBufInfoFix> buf_info_;
  std::vector<CnnLayerBufInfoFix> slice_buf_info_;
  std::vector<std::int32_t> work_;
  std::vector<std::int32_t> branch_;  // the second branch of a two-branch unit works apart from the first
  std::vector<const std::int8_t*> chan_ptrs_;
  std::array<std::vector<std::int8_t>, 2> deconv_cache_;
  std::vector<std::int32_t> score_bias_;  // the last record's bias, padded to out_dim8
  int conv_index_ = 0;
  int multitask_count_ = 0;
  int multitask_state_ = 0;
  int out_dim8_ = 0;
  int buffer_bytes_ = 0;
  std::array<UnitKind, kUnits> units_{};
};

}  // namespace ZUV
