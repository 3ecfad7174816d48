/*
 * Binds a checked model to the layer executor, then runs its layers in turn between two swapping
 * buffers and scores the last output.
 */
#include "zuv/source/w_mlp/cnn_fix_net.h"

#include <utility>

namespace ZUV {

namespace {
constexpr int kScoreFractionBits = 20;
}  // namespace

DecoderCNNFix::DecoderCNNFix() : FixBlockStream(1, kScoreFractionBits) {}

bool DecoderCNNFix::start_imp(const void* res) {
  const auto* model = dynamic_cast<const CNNMemResFix*>(static_cast<const ResObject*>(res));
  if (!model || model->kind != CNNMemResFix::Kind::kCnnFix || !streamable(model) || !conv_func_.start(model))
    return false;
  int bytes = 0;
  conv_func_.try_alloc_mem(bytes);
  bind(model, bytes, 0);
  return true;
}

void DecoderCNNFix::forward(int frames) {
  conv_func_.reset_index();
  int rows = kBlockRows, cols = res_->fea_dim;
  void* a = in_block_.data();
  void* b = pong_.data();
  for (int i = 0; i < res_->conv_num; ++i) {
    conv_func_.convolution(a, b, i, rows, cols);
    // Early in a stream a layer may lack history; the pass then gives no scores.
    if (rows <= 0 || cols <= 0) return;
    std::swap(a, b);
  }
  // The swap after the last layer left its output in a.
  calculate_softmax_pri(static_cast<const std::int32_t*>(a), static_cast<std::int32_t*>(b), frames);
}

}  // namespace ZUV
