/*
 * Runs the shuffle network's 23 units over one block at a time and turns the last unit's output
 * into score frames. start_imp binds the model and sizes the two buffers, forward swaps the data
 * between them, and after_scores queues the location weights behind the scores. multi_task_imp
 * works on results the executor cached in earlier passes, and shifts the frame counts to match.
 */
#include "zuv/source/w_mlp/shuffle_net.h"

#include <algorithm>

#include "zuv/include/log/zuv_log.h"
#include "zuv/source/w_mlp/shuffle_executor.h"

namespace ZUV {

namespace {
constexpr int kScoreFractionBits = 10;
}  // namespace

DecoderCNNFixShuffleV2::DecoderCNNFixShuffleV2(int nChannel)
    : DecoderCNNFixShuffleV2(nChannel, std::make_unique<CNNShuffleV2ConvFunc>()) {}

DecoderCNNFixShuffleV2::DecoderCNNFixShuffleV2(int nChannel, std::unique_ptr<ShuffleExecutor> executor)
    : FixBlockStream(nChannel, kScoreFractionBits), conv_func_(std::move(executor)) {}

DecoderCNNFixShuffleV2::~DecoderCNNFixShuffleV2() = default;

bool DecoderCNNFixShuffleV2::start_imp(const void* res) {
  // res must have been a ResObject pointer before it became void*, because the static_cast relies
  // on it; the dynamic_cast then turns down other resource types.
  const auto* model = dynamic_cast<const CNNMemResFix*>(static_cast<const ResObject*>(res));
  if (!model || model->kind != CNNMemResFix::Kind::kShuffleV2 || !streamable(model)) return false;
  if (!conv_func_->start(model, nChannel_)) return false;
  int bytes = 0;
  conv_func_->try_alloc_mem(bytes);
  // A slot holds a score frame or, with several channels, a sound-location record of 2 x nChannel int32.
  bind(model, bytes, nChannel_ > 1 ? 4 * nChannel_ : 0);
  return true;
}

void DecoderCNNFixShuffleV2::forward(int frames) {
  conv_func_->reset_index();
  int layer = 0, rows = kBlockRows, cols = res_->fea_dim;
  void* a = in_block_.data();
  void* b = pong_.data();
  for (int u = 0; u < ShuffleExecutor::kUnits; ++u) {
    conv_func_->convolution(a, b, u, layer, rows, cols);
    if (rows <= 0 || cols <= 0) break;
    std::swap(a, b);
  }
  // Each swap leaves the newest output in a, which after 23 swaps is pong_. A pass that breaks off
  // short of both totals gives no scores. With 2 channels, 16 frames give 16 / 2 = 8 score frames.
  if (layer == res_->conv_num || layer == res_->conv_num - 3)
    calculate_softmax_pri(static_cast<const std::int32_t*>(a), static_cast<std::int32_t*>(b),
                          frames / nChannel_);
}

// With several channels the frames of a pass are followed by the sound-location weights of its two rows.
void DecoderCNNFixShuffleV2::after_scores(bool kept) {
  const std::int8_t* location = conv_func_->sound_location();
  if (nChannel_ < 2 || !kept || !location) return;
  std::size_t slot = 0;
  int stride = 1;
  std::int16_t* free = free_slot(slot, stride);
  if (!free) return;
  auto* record = reinterpret_cast<std::int32_t*>(free);
  // NOLINTNEXTLINE(bugprone-signed-char-misuse): the weights are signed
  for (int i = 0; i < 2 * nChannel_; ++i) record[i] = location[i];
  // Queued once per step of the stride, since the reader counts entries against pushed frames: a
  // stride of 2 queues the same pointer twice.
  for (int s = 0; s < stride; ++s) out_queue.push_back(free);
}

void DecoderCNNFixShuffleV2::multi_task_imp(int state) {
  if (state != 1 && state != 2) {
    ZLOG(ERROR) << "nState error, nState = " << state;
    return;
  }
  if (!res_ || !conv_func_->has_multitask_head()) return;  // a model without the head ignores the switch
  if (state == 1) {
    for (int which = 0; which < 2; ++which) {
      conv_func_->multitask_calc(pong_.data(), which);
      calculate_softmax_pri(pong_.data(), in_block_.data(), kBlockSteps);
    }
    // Two cached results of 8 frames make 16 extra frames. Lowering frames_read lets read_mlp_fea
    // hand them out although no new input was pushed; state 2 moves the counts the other way.
    frames_read -= 16;
    frames_out_ = frames_out_ >= 16 ? frames_out_ - 16 : 0;
    conv_func_->set_multitask_state(ShuffleExecutor::kMultitaskOff);
  } else {
    conv_func_->set_multitask_state(ShuffleExecutor::kMultitaskSkip);
    frames_read += 16;
    frames_out_ += 16;
  }
}

}  // namespace ZUV
