// The fully connected sigmoid networks: type 0 (float model) and type 2 (16-bit first layer, 8-bit
// further layers). Each batch of up to 8 frames is scored on its own; nothing is carried between batches.
#pragma once

#include <cstdint>
#include <vector>

#include "zuv/include/res_loader/dnn_res.h"
#include "zuv/source/w_mlp/decoder_base.h"
#include "zuv/source/w_mlp/score_emitter.h"

namespace ZUV {

inline constexpr int kDnnBatch = 8;

// The logistic function in 30 fraction bits, sampled from -16 to just below 16 in steps of 1/256.
const std::int32_t* SigmoidTable();

// Batching shared by the fully connected networks: a full batch of 8 pending frames, or a flush with any
// pending, runs one pass over them.
class DnnBatchNet : public DecoderBase {
 public:
  void decode_imp(int flush) override;
  void stop_imp() override { bound_ = false; }

 protected:
  virtual void forward(int n) = 0;
  bool bound_ = false;
};

class DecoderDNNFloat : public DnnBatchNet {
 public:
  bool start_imp(const void* res) override;

 private:
  void forward(int n) override;
  const DNNMemResZuv* res_ = nullptr;
  std::vector<float> a_, b_;
  ScoreEmitter scores_;
};

class DecoderDNNChar : public DnnBatchNet {
 public:
  bool start_imp(const void* res) override;

 private:
  void forward(int n) override;
  const DNNMemResZuvFix* res_ = nullptr;
  std::vector<std::int32_t> sums_;
  std::vector<std::int16_t> in16_;
  std::vector<std::uint8_t> act_;
  std::vector<std::int32_t> logits_;
  ScoreEmitter scores_;
};

// Type 3: sparse weights, the 8 frames of a batch interleaved (unit j of frame f at j * 8 + f).
class DecoderDNNCharSparse : public DnnBatchNet {
 public:
  bool start_imp(const void* res) override;

 private:
  void forward(int n) override;
  const DNNMemResZuvSparseFix* res_ = nullptr;
  int width_ = 0;
  std::vector<std::int16_t> in16_, act_;
  std::vector<std::int32_t> sums_, logits_;
  ScoreEmitter scores_;
};

// Sparse 8-bit product over a block of 8 interleaved frames: per output unit, one index byte per nonzero
// weight (the step from the previous nonzero input) and a 4-byte terminator starting with 255; the sums
// wrap in 16 bits.
void matrix_mul_tmatrix(const std::int16_t* in, const std::int8_t* weights, const std::uint8_t* index,
                        std::int16_t* out, int units);

}  // namespace ZUV
