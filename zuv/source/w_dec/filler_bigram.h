// The bigram filler: a token-passing Viterbi search over a weighted finite-state network whose arcs carry
// three-state HMMs of acoustic-model states and whose weights hold a bigram language model. Its filler score
// is the best token that has reached one of the network's final nodes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zuv/include/wfst/wfst_net.h"
#include "zuv/source/w_dec/dec_prune.h"
#include "zuv/source/w_dec/filler_base.h"

namespace ZUV {

struct AcviveNode {
  std::int32_t score = EMPTY_SCORE;
  std::int32_t iNodeID_ = -1;
  std::int32_t head = -1;
  std::uint8_t recycle = 0;
};

// Active nodes, 10,240 slots per level, with a slot table by node id and a free list per level.
class SimpleActNodeMempool {
 public:
  static constexpr int kSlots = 10240;

  void start(const WfstNet* net);
  AcviveNode& slot(int level, int s) { return nodes_[static_cast<std::size_t>(level) * kSlots + s]; }
  // The active node of an id, or null.
  AcviveNode* find(int id, int level);
  // Activates an id; null when its level has no free slot.
  AcviveNode* take(int id, int level);
  void recycle(int id, int level);
  void clear_table();

  std::int32_t max_level = -1;
  std::int32_t node_num = -1;

 private:
  std::vector<AcviveNode> nodes_;
  std::vector<std::int32_t> table_;
  std::vector<std::int32_t> free_;
  std::vector<std::int32_t> free_count_;
};

class FillerBIGramDecoder final : public FillerDecoderBase {
 public:
  static constexpr int kArcs = 65536;

  explicit FillerBIGramDecoder(CFG_DEC* cfg);

  const FillerResultInfo* get_filler_result() override;
  const FillerResultInfoBase* get_text_result() override { return &result_; }
  int decoder_one_frame_imp(const std::int16_t* frame, int count) override;
  void start_imp(const void* const* res, int count) override;
  void stop_imp() override;
  void reset_imp() override;
  int get_dim() const override { return 0; }
  void copy_cur_state_imp(const FillerDecoderBase*) override {}
  void rebase_scores(std::int32_t offset) override;
  std::int32_t start_score() const override { return result_.score; }

  bool running() const { return running_; }
  int active_arcs() const { return kArcs - free_count_; }
  std::int32_t prune_score() const { return prune_.get_prune_score(); }

 private:
  void restart_search(bool activate_start);
  int wPropagateActNodes(const std::int16_t* frame, bool last);
  int wPropagateCurNode(AcviveNode& node, const std::int16_t* frame, int listed);
  void wPropagateCurNodeForLastFrame(AcviveNode& node);
  void walk_pruned(AcviveNode& node, std::int32_t prev, std::int32_t cur, const std::int16_t* frame,
                   int& listed);
  bool wPropagateFirstArcDNN(ActiveArc& a, const std::int16_t* frame);
  bool wPropagateCurArcDNN(ActiveArc& a, const std::int16_t* frame);
  void wPropagateTokenToNodeDNN(int id, std::int32_t score);
  void wPropagateAllActiveArcToEndNode(int listed);
  void list_arc(ActiveArc* a, int& listed);
  const std::int32_t* label_states(const std::uint8_t* arc) const;

  CFG_DEC* cfg_rw_;
  SimpleActNodeMempool nodes_;
  std::unique_ptr<ActiveArc[]> arcs_;
  std::unique_ptr<std::int32_t[]> free_;
  std::int32_t free_count_ = 0;
  std::unique_ptr<ActiveArc*[]> listed_;
  std::unique_ptr<std::int32_t[]> sort_;
  bool running_ = false;
  const WfstNet* net_ = nullptr;
  const Tripho2StateMap* map_ = nullptr;
  FillerResultInfo result_;
  DecPrune prune_;
};

}  // namespace ZUV
