// The zero-gram filler: any acoustic state may follow any other, so each frame the loop advances by the
// frame's best score plus a fixed penalty, and never falls back. In filler-only decoding it also keeps the
// list of best states over time.
#pragma once

#include <cstdint>
#include <vector>

#include "zuv/include/res_loader/state_arc_net.h"
#include "zuv/source/w_dec/filler_base.h"

namespace ZUV {

struct FaStateInfo {
  std::int32_t state = 0;
  std::int32_t frame = 0;
};

// The best-state list of filler-only decoding.
class DecResultInfo final : public FillerResultInfoBase {
 public:
  std::vector<FaStateInfo> states;
  // "state state ... ,speech_door,address,0"; 30006 when empty or when it does not fit.
  int builder_str_rlt_imp(char* buf, int len, int speech_door) const override;
};

class FillerNoneGramDecoder final : public FillerDecoderBase {
 public:
  explicit FillerNoneGramDecoder(const CFG_DEC* cfg);

  const FillerResultInfo* get_filler_result() override;
  const FillerResultInfoBase* get_text_result() override;
  int decoder_one_frame_imp(const std::int16_t* frame, int count) override;
  void start_imp(const void* const* res, int count) override;
  void stop_imp() override {}
  void reset_imp() override { reset_start_end(); }
  int get_dim() const override { return net_ ? net_->nArcNum : 0; }
  void copy_cur_state_imp(const FillerDecoderBase* other) override;
  void rebase_scores(std::int32_t offset) override;
  std::int32_t start_score() const override { return start_; }

 private:
  void reset_start_end();

  const FillerNet* net_ = nullptr;
  std::int32_t start_ = EMPTY_SCORE;
  std::int32_t end_ = EMPTY_SCORE;
  FillerResultInfo score_;
  DecResultInfo list_;
};

}  // namespace ZUV
