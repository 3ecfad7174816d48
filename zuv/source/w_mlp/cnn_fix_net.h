// The plain 8-bit convolutional network: the block streaming of the 8-bit networks around the layer
// executor, one pass a block of 8 frames, with scores of 20 fraction bits.
#pragma once

#include "zuv/source/w_mlp/cnn_fix_executor.h"
#include "zuv/source/w_mlp/fix_block_stream.h"

namespace ZUV {

class DecoderCNNFix final : public FixBlockStream {
 public:
  DecoderCNNFix();

  bool start_imp(const void* res) override;

 private:
  void forward(int frames) override;
  void reset_executor() override { conv_func_.reset(); }

  CNNConvFunc conv_func_;
};

}  // namespace ZUV
