/*
 * Runs a beam search in which tokens sit on active nodes and on the three-state arcs linked to
 * them. A frame first extends the arcs of the active nodes, level by level from the highest, then
 * refreshes the pruning threshold, and last moves tokens from finished arcs to their destination
 * nodes, where the next frame picks them up. Nodes and arcs live in preallocated pools addressed
 * by index, with free lists. Decoding, reset and stop are refused until a start has succeeded.
 */
#include "zuv/source/w_dec/filler_bigram.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/diag.h"
#include "zuv/source/w_dec/dec_codes.h"
#include "zuv/source/w_dec/dec_log.h"

namespace ZUV {
namespace {

constexpr int kSlots = SimpleActNodeMempool::kSlots;

void LogRet(const char* text, int ret) {
  declog::Error(std::string(text) + " ERROR: ret = " + std::to_string(ret));
}

}  // namespace

// The arrays only grow, so a smaller network reuses the larger layout. Slots keep their old ids
// here, which is why restart_search clears the table afterwards: a slot counts as active only
// through its table entry.
void SimpleActNodeMempool::start(const WfstNet* net) {
  if (!net) {
    declog::Error("filler active node mempool start error, wfst net res is NULL error");
    return;
  }
  if (net->nNodeNum > node_num) {
    table_.assign(static_cast<std::size_t>(net->nNodeNum), -1);
    node_num = net->nNodeNum;
  }
  if (net->nMaxLevel > max_level) {
    const std::size_t levels = static_cast<std::size_t>(net->nMaxLevel) + 1;
    nodes_.assign(levels * kSlots, AcviveNode{});
    free_.assign(levels * kSlots, 0);
    free_count_.assign(levels, 0);
    max_level = net->nMaxLevel;
  }
  for (int level = 0; level <= max_level; ++level) {
    std::int32_t* list = &free_[static_cast<std::size_t>(level) * kSlots];
    for (int s = 0; s < kSlots; ++s) list[s] = s;
    free_count_[level] = kSlots;
  }
}

void SimpleActNodeMempool::clear_table() { std::fill(table_.begin(), table_.end(), -1); }

AcviveNode* SimpleActNodeMempool::find(int id, int level) {
  if (id < 0 || id >= node_num) {
    LogRet("getActNodePtr | the iNode must small than defined MAX_WFST_NODE_NUM", 0);
    return nullptr;
  }
  if (level < 0 || level > max_level) {
    LogRet("getActNodePtr | the iNode level must small than defined MAX_NODE_LEVEL", 0);
    return nullptr;
  }
  const std::int32_t s = table_[static_cast<std::size_t>(id)];
  return s < 0 ? nullptr : &slot(level, s);
}

// Expects an id and level already in range and an id that is not active, since a second take would
// overwrite the table entry and strand the first slot. A full level returns before the table is
// touched.
AcviveNode* SimpleActNodeMempool::take(int id, int level) {
  std::int32_t& count = free_count_[level];
  if (count == 0) return nullptr;
  const std::int32_t s = free_[static_cast<std::size_t>(level) * kSlots + --count];
  table_[static_cast<std::size_t>(id)] = s;
  AcviveNode& n = slot(level, s);
  n = AcviveNode{EMPTY_SCORE, id, -1, 0};
  return &n;
}

void SimpleActNodeMempool::recycle(int id, int level) {
  std::int32_t& entry = table_[static_cast<std::size_t>(id)];
  if (entry < 0) {
    LogRet("recycleOffsetItem | the node need to recycle must be exit in node offset array", 0);
    return;
  }
  std::int32_t& count = free_count_[level];
  if (count >= kSlots) {
    declog::Error("recycleNodePtr | out free list range, check it");
  } else {
    free_[static_cast<std::size_t>(level) * kSlots + count++] = entry;
  }
  entry = -1;
}

FillerBIGramDecoder::FillerBIGramDecoder(CFG_DEC* cfg)
    : FillerDecoderBase(cfg),
      cfg_rw_(cfg),
      arcs_(std::make_unique<ActiveArc[]>(kArcs)),
      free_(std::make_unique<std::int32_t[]>(kArcs)),
      listed_(std::make_unique<ActiveArc*[]>(kArcs)),
      sort_(std::make_unique<std::int32_t[]>(kSlots)) {
  for (int i = 0; i < kArcs; ++i) free_[i] = i;
  free_count_ = kArcs;
}

// Labels count from 1 and own three consecutive ids: label 5 reads entries 12, 13 and 14 of
// pStateId.
const std::int32_t* FillerBIGramDecoder::label_states(const std::uint8_t* arc) const {
  return map_->pStateId + 3 * static_cast<std::size_t>(WfstArcLabel(arc) - 1);
}

// Arc records are not wiped, because an arc is filled in again when it leaves the free list.
// Without activate_start no node is active afterwards.
void FillerBIGramDecoder::restart_search(bool activate_start) {
  nodes_.start(net_);
  nodes_.clear_table();
  for (int i = 0; i < kArcs; ++i) free_[i] = i;
  free_count_ = kArcs;
  result_ = FillerResultInfo{};
  if (!activate_start) return;
  AcviveNode* start = nodes_.take(0, WfstNodeLevel(*net_, 0));
  start->score = 0;
}

void FillerBIGramDecoder::start_imp(const void* const* res, int count) {
  if (running_) {
    declog::Error("FillerBIGramDecoder::start_imp | FillerBIGramDecoder has been running");
    return;
  }
  if (!res) {
    declog::Error("FillerBIGramDecoder pRes should should not be NULL");
    return;
  }
  if (count < 2) {
    declog::Error("FillerBIGramDecoder nRes count must be equal 2, wfstnet mapping");
    return;
  }
  // The start list hands built resource objects: a wrong kind gives null and is refused.
  const auto* net = dynamic_cast<const WfstNet*>(static_cast<const ResObject*>(res[0]));
  const auto* map = dynamic_cast<const Tripho2StateMap*>(static_cast<const ResObject*>(res[1]));
  if (!net) {
    nodes_.start(nullptr);
    return;
  }
  // Every index of the network is checked here once, so the search trusts them frame by frame.
  if (!map || !WfstNetConsistent(*net, *map)) {
    LogRet("FillerBIGramDecoder::start_imp | wfst net or mapping inconsistent", WDEC_ERROR_INVALID_RES);
    return;
  }
  net_ = net;
  map_ = map;
  restart_search(true);
  prune_.start(cfg_->BeamThreshold * 256);
  running_ = true;
}

void FillerBIGramDecoder::reset_imp() {
  if (!running_) {
    declog::Error("FillerBIGramDecoder::reset_imp | FillerBIGramDecoder must been running, but now not run");
    return;
  }
  restart_search(true);
  prune_.reset(cfg_->BeamThreshold * 256);
}

// Besides emptying the search, copies the shared configuration over the object given to the
// constructor, so values set there for one run do not outlast it.
void FillerBIGramDecoder::stop_imp() {
  if (!running_) {
    declog::Error("FillerBIGramDecoder::stop_imp | FillerBIGramDecoder must been running, but now not run");
    return;
  }
  *cfg_rw_ = CFG_DEC::get_inst();
  restart_search(false);
  prune_.stop();
  running_ = false;
}

int FillerBIGramDecoder::decoder_one_frame_imp(const std::int16_t* frame, int) {
  if (!running_) {
    LogRet(
        "FillerBIGramDecoder::decoder_one_frame_imp | FillerBIGramDecoder must been running, but now not run",
        WDEC_ERROR_NULL_HANDLE);
    return WDEC_ERROR_NULL_HANDLE;
  }
  if (!frame) {
    wPropagateActNodes(nullptr, true);
    return 0;
  }
  // The prediction must be set before arcs are extended, because they compare their last state
  // with it to decide whether they are listed.
  if (const ActiveArc* best = prune_.get_max_score_arc())
    prune_.update_arc_predict_score(frame, label_states(best->arc), cfg_->nPredictScoreDelta);
  const int listed = wPropagateActNodes(frame, false);
  // Refreshed between the two passes, so arc ends are judged by this frame's threshold while the
  // nodes above were judged by the earlier one.
  prune_.update_prune_score(cfg_->BeamThreshold * 256, cfg_->HistogramThreshold);
  wPropagateAllActiveArcToEndNode(listed);
  return 0;
}

int FillerBIGramDecoder::wPropagateActNodes(const std::int16_t* frame, bool last) {
  int listed = 0;
  // Walking downwards lets a token sent over an epsilon arc to a lower level be used within the
  // same frame, as a level's nodes are gathered when its turn comes.
  for (int level = nodes_.max_level; level >= 0; --level) {
    int n = 0;
    for (int s = 0; s < kSlots; ++s) {
      const AcviveNode& slot = nodes_.slot(level, s);
      if (slot.iNodeID_ == -1) continue;
      // A recycled slot still carries its id. If that id was later activated in another slot, both
      // slots report it, so the sorted list holds it twice and the repeat is skipped below.
      if (nodes_.find(slot.iNodeID_, level)) sort_[n++] = slot.iNodeID_;
    }
    std::sort(sort_.get(), sort_.get() + n);
    for (int i = 0; i < n; ++i) {
      const int id = sort_[i];
      if (i > 0 && id == sort_[i - 1]) continue;
      AcviveNode* node = nodes_.find(id, level);
      if (!node) continue;
      if (node->iNodeID_ != id) QEL_DIAG("error pCurActNode->iNodeID_ != iNodeID error \n");
      // A node marked earlier is released now, having received no token since;
      // wPropagateTokenToNodeDNN clears the mark when one arrives. Its arc list is empty, so no
      // arc is lost with it.
      if (node->recycle) {
        nodes_.recycle(id, level);
      } else if (last) {
        wPropagateCurNodeForLastFrame(*node);
      } else {
        listed = wPropagateCurNode(*node, frame, listed);
      }
    }
  }
  return listed;
}

void FillerBIGramDecoder::list_arc(ActiveArc* a, int& listed) {
  if (listed < kArcs) listed_[listed++] = a;
}

// Continues arcs that get no new token: those below the threshold are unlinked and freed, the rest
// advance by a frame. prev is the last arc kept before cur, or -1 at the head. In a list 4, 9, 12
// with arc 9 too low, arc 4 is linked to 12 and index 9 is freed.
void FillerBIGramDecoder::walk_pruned(AcviveNode& node, std::int32_t prev, std::int32_t cur,
                                      const std::int16_t* frame, int& listed) {
  const std::int32_t t = prune_.get_prune_score();
  while (cur != -1) {
    ActiveArc& a = arcs_[cur];
    const std::int32_t next = a.next;
    if (a.score < t) {
      if (prev == -1) {
        node.head = next;
      } else {
        arcs_[prev].next = next;
      }
      a.next = -1;
      if (free_count_ < kArcs) free_[free_count_++] = cur;
    } else {
      if (wPropagateCurArcDNN(a, frame)) list_arc(&a, listed);
      prev = cur;
    }
    cur = next;
  }
}

// Merges the node's active arcs with its network arcs, both in record order. A match receives the
// node's token as entry; a missing arc is inserted between prev and cursor, so active arcs 0 and 2
// can become 0, 1, 2. Active arcs the loop does not reach go to walk_pruned.
int FillerBIGramDecoder::wPropagateCurNode(AcviveNode& node, const std::int16_t* frame, int listed) {
  const std::int32_t t = prune_.get_prune_score();
  const std::int32_t s = node.score;
  const int delta = cfg_->nPredictScoreDelta;
  const int id = node.iNodeID_;
  if (s < t) {
    walk_pruned(node, -1, node.head, frame, listed);
  } else {
    const int first = WfstNodeFirstArc(*net_, id);
    const int hmm = WfstNodeHmmCount(*net_, id);
    std::int32_t cursor = node.head;
    std::int32_t prev = -1;
    for (int k = 0; k < hmm; ++k) {
      const std::uint8_t* rec = WfstArc(*net_, first + k);
      const std::int32_t j = s - WfstArcWeight(rec);
      // Stopping here relies on arcs being stored by rising weight. With s 1000, t 900 and weights
      // 40, 90 and 120, the entries are 960, 910 and 880, so the third ends the loop.
      if (j < t) break;
      if (cursor != -1 && arcs_[cursor].arc == rec) {
        ActiveArc& a = arcs_[cursor];
        a.entry = j;
        if (wPropagateCurArcDNN(a, frame)) list_arc(&a, listed);
        prev = cursor;
        cursor = a.next;
        continue;
      }
      const std::int32_t* ids = label_states(rec);
      // An empty pool skips the arc rather than ending the loop, because later records may match
      // arcs that are already active and still need the token.
      if (static_cast<std::int64_t>(j) + frame[ids[0]] <= t || free_count_ == 0) continue;
      const std::int32_t index = free_[--free_count_];
      ActiveArc& a = arcs_[index];
      a.next = cursor;
      if (prev == -1) {
        node.head = index;
      } else {
        arcs_[prev].next = index;
      }
      a.score = j;
      a.entry = j;
      a.arc = rec;
      for (int q = 0; q < 3; ++q) {
        a.state_id[q] = static_cast<std::int16_t>(ids[q]);
        a.state[q] = EMPTY_SCORE;
      }
      if (wPropagateFirstArcDNN(a, frame)) list_arc(&a, listed);
      prev = index;
    }
    walk_pruned(node, prev, cursor, frame, listed);
    const int eps = WfstNodeEpsCount(*net_, id);
    for (int k = 0; k < eps; ++k) {
      const std::uint8_t* rec = WfstArc(*net_, first + hmm + k);
      const std::int64_t j = static_cast<std::int64_t>(s) - WfstArcWeight(rec);
      if (j < static_cast<std::int64_t>(t) + delta * 256) break;
      wPropagateTokenToNodeDNN(WfstArcDest(rec), static_cast<std::int32_t>(j));
    }
  }
  // Marked but not freed, since a token may still arrive this frame. The node's own token is used
  // up, so its score is emptied for the next ones.
  if (node.head == -1) node.recycle = 1;
  node.score = EMPTY_SCORE;
  return listed;
}

void FillerBIGramDecoder::wPropagateCurNodeForLastFrame(AcviveNode& node) {
  const std::int32_t t = prune_.get_prune_score();
  const std::int32_t s = node.score;
  if (s < t) return;
  const std::int64_t margin = static_cast<std::int64_t>(t) + cfg_->nPredictScoreDelta * 256;
  const int first = WfstNodeFirstArc(*net_, node.iNodeID_);
  const int hmm = WfstNodeHmmCount(*net_, node.iNodeID_);
  for (int k = 0; k < hmm; ++k) {
    const std::uint8_t* rec = WfstArc(*net_, first + k);
    const std::int32_t j = s - WfstArcWeight(rec);
    if (j < margin) break;
    wPropagateTokenToNodeDNN(WfstArcDest(rec), j);
  }
}

bool FillerBIGramDecoder::wPropagateFirstArcDNN(ActiveArc& a, const std::int16_t* frame) {
  a.state[0] = a.entry + frame[a.state_id[0]];
  a.state[1] = EMPTY_SCORE;
  a.state[2] = EMPTY_SCORE;
  a.score = a.state[0];
  a.entry = EMPTY_SCORE;
  prune_.update_prune_score_by_arc(&a, cfg_->nPredictScoreDelta);
  return a.state[2] > prune_.get_arc_predict_score();
}

// States are updated from last to first so that state k - 1 still holds its previous value. With
// entry 100, states 90, 80 and empty, and frame scores of -10, the new states are 90, 80 and 70
// and the arc scores 90. Emptying the entry stops the same token from entering twice.
bool FillerBIGramDecoder::wPropagateCurArcDNN(ActiveArc& a, const std::int16_t* frame) {
  std::int32_t best = EMPTY_SCORE;
  for (int k = 2; k >= 0; --k) {
    const std::int32_t from = std::max(k == 0 ? a.entry : a.state[k - 1], a.state[k]);
    if (from > EMPTY_SCORE) {
      a.state[k] = from + frame[a.state_id[k]];
      best = std::max(best, a.state[k]);
    }
  }
  a.score = best;
  a.entry = EMPTY_SCORE;
  prune_.update_prune_score_by_arc(&a, cfg_->nPredictScoreDelta);
  return a.state[2] > prune_.get_arc_predict_score();
}

void FillerBIGramDecoder::wPropagateTokenToNodeDNN(int id, std::int32_t score) {
  const int level = WfstNodeLevel(*net_, id);
  if (AcviveNode* node = nodes_.find(id, level)) {
    node->recycle = 0;
    if (node->score == EMPTY_SCORE || score > node->score) node->score = score;
    return;
  }
  if (AcviveNode* node = nodes_.take(id, level)) node->score = score;
}

void FillerBIGramDecoder::wPropagateAllActiveArcToEndNode(int listed) {
  const std::int64_t margin =
      static_cast<std::int64_t>(prune_.get_prune_score()) + cfg_->nPredictScoreDelta * 256;
  for (int i = 0; i < listed; ++i) {
    const ActiveArc& a = *listed_[i];
    if (a.state[2] > margin) wPropagateTokenToNodeDNN(WfstArcDest(a.arc), a.state[2]);
  }
}

// Stays at EMPTY_SCORE when no final node holds a token. start_score and get_text_result read the
// record stored here without recomputing it.
const FillerResultInfo* FillerBIGramDecoder::get_filler_result() {
  std::int32_t best = EMPTY_SCORE;
  if (running_) {
    for (int i = 0; i < net_->nFinalNum; ++i) {
      const int id = WfstFinal(*net_, i);
      const AcviveNode* node = nodes_.find(id, WfstNodeLevel(*net_, id));
      if (node && node->score > EMPTY_SCORE && node->score > best) best = node->score;
    }
  }
  result_.score = best;
  result_.lm = 0;
  result_.ac = 0;
  return &result_;
}

// Lowers scores by one offset so that their differences survive: with offset 5000, scores of 7000
// and 6500 become 2000 and 1500. Free arcs shift too, but reuse overwrites them.
void FillerBIGramDecoder::rebase_scores(std::int32_t offset) {
  if (!running_) return;
  // Only live scores move; stale ones at or below EMPTY_SCORE stay there.
  auto lower = [offset](std::int32_t& v) {
    if (v > EMPTY_SCORE) v -= offset;
  };
  for (int i = 0; i < kArcs; ++i) {
    ActiveArc& a = arcs_[i];
    lower(a.score);
    lower(a.entry);
    for (std::int32_t& s : a.state) lower(s);
  }
  for (int level = 0; level <= nodes_.max_level; ++level)
    for (int s = 0; s < kSlots; ++s) lower(nodes_.slot(level, s).score);
  prune_.rebase(offset);
  lower(result_.score);
}

}  // namespace ZUV
