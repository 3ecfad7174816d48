// The unit executor of the default acoustic network: a streaming 8-bit convolutional network built from
// shuffle units (a 16-bit entry convolution, two-branch downsampling units, split units that convolve part
// of the channels and pass the rest through, a channel shuffle after every unit) and an exit that collapses
// the map, expands it back to 8 frames with a transposed convolution and gives 32-bit scores with 10
// fraction bits. Rows are time, columns features. Per layer a ring keeps the rows the next layer needs from
// earlier passes, so each pass computes only new rows.
//
// With several input channels the first five units run once per channel, each with weights of its own, and
// a sound-location head after the fifth turns the summed map into a smoothed weight per channel and time
// row; the weighted channels are summed into one map, and the rest of the network runs on it with every
// record index 14 higher.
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
  bool has_multitask_head() const override { return res_ && res_->conv_num >= kRecordsWithHead + offset_; }
  const std::int8_t* sound_location() const override { return nChannel_ > 1 ? location_.data() : nullptr; }

 private:
  using Layer = CnnLayer<std::int8_t, std::int32_t>;
  enum class UnitKind {
    kEntry,
    kDouble,
    kSplitSingle,
    kSplitTwice,
    kExit,
    kEntryMulti,
    kDoubleMulti,
    kSplitMulti,
    kFusion
  };
  // Records 0 - 12 hold one weight and bias set per channel; records 13 - 26 the sound-location head.
  static constexpr int kGroupRecords = 13;
  static constexpr int kLocationRecords = 14;

  const Layer& rec(int i) const { return res_->layers[i]; }
  int shift(int step) const;
  int time_pad(int ring) const;
  int sets(int record) const { return nChannel_ > 1 && record < kGroupRecords ? nChannel_ : 1; }
  void gather(int ring, std::int8_t* out, int channels, int rows, int first = 0) const;
  int advance_ring(CnnLayerBufInfoFix& ring, const Layer& next, int rows_written, bool shuffle_rule);
  void post_relu(const std::int32_t* values, int layer, int next, int ring, int channels, int& rows,
                 int cols);
  void shuffle_to_ring(std::int8_t* data, int layer, int next, int ring, int total, int n, int activated,
                       int& rows, int cols, std::int8_t* rest);
  void shuffle_flat(std::int8_t* data, int layer, int total, int activated, int rows, int cols,
                    std::int8_t* out);
  void shuffle_groups(std::int8_t* data, int layer, int next, int ring, int total, int n, int activated,
                      int& rows, int cols, std::int8_t* rest, int groups);
  void delay_line(const std::int8_t* current, std::int8_t* dest, CnnLayerBufInfoFix& delay, int bytes);
  void pointwise(const std::int8_t* in, int layer, int positions, std::int32_t* out, int ldc,
                 int group = 0) const;
  void transpose(const std::int32_t* in, int positions, int channels, std::int32_t* out) const;
  void depthwise_requant(const std::int8_t* gathered, int layer, int channels, int rows, int L, int out_rows,
                         int out_cols, std::int32_t* scratch, std::int8_t* out, int group = 0);
  void pointwise_requant(const std::int8_t* in, int layer, int positions, std::int32_t* scratch,
                         std::int32_t* scratch2, std::int8_t* out, int group = 0);

  void unit_entry(void* in, int& layer, int& rows, int& cols);
  void unit_double(void* in, void* out, int& layer, int& rows, int& cols);
  void unit_split_single(void* in, void* out, int& layer, int& rows, int& cols);
  void unit_split_twice(void* in, void* out, int& layer, int& rows, int& cols);
  void unit_exit(void* in, void* out, int& layer, int& rows, int& cols);
  void unit_entry_multi(void* in, int& layer, int& rows, int& cols);
  void unit_double_multi(void* in, void* out, int& layer, int& rows, int& cols);
  void unit_split_multi(void* in, void* out, int& layer, int& rows, int& cols);
  bool sound_location_head(int rows);
  void location_weights(const std::int32_t* scores, int positions);
  void unit_multitask_layer(const std::int8_t* in, int first, int positions, void* out);
  struct Walk;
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
  int nChannel_ = 1;
  int offset_ = 0;               // record offset of the units after the channel fusion
  std::vector<int> ring_group_;  // channels of one channel group in each ring
  std::vector<std::int8_t>
      location_;  // weights x 128 of the latest pass, 2 rows of nChannel: the smoothing state
  std::vector<std::int8_t> fused_, head_a_, head_b_;
  std::vector<std::int16_t> head_wide_;
  std::vector<std::vector<std::int16_t>>
      prepared_;  // per pointwise record: its weight sets as the product reads them
  std::vector<float> probs_;
  std::array<UnitKind, kUnits> units_{};
};

}  // namespace ZUV
