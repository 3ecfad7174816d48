// The filler network of the bigram filler search: a weighted finite-state network whose arcs carry
// three-state HMM labels, and the table from those labels to acoustic-model states. The loader builds both
// from the WFST container; the search reads the records through the accessors below.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "zuv/include/res_loader/res_object.h"

namespace ZUV {

// The built network. The table pointers point into the image block, which the network owns.
struct WfstNet : ResObject {
  std::int32_t reserved[3] = {0, 0, 0};
  const std::uint8_t* pNodes = nullptr;  // nNodeNum records of 8 bytes
  std::int32_t nNodeNum = 0;
  const std::uint8_t* pFinals = nullptr;  // nFinalNum final node ids, 32-bit
  std::int32_t nFinalNum = 0;
  std::int32_t nMaxLevel = 0;           // highest node level
  const std::uint8_t* pArcs = nullptr;  // nArcNum records of 10 bytes
  std::int32_t nArcNum = 0;
  std::unique_ptr<std::uint8_t[]> image;
};

// The triphone-label to acoustic-state table: entries 3(l-1) .. 3(l-1)+2 are the states of label l.
struct Tripho2StateMap : ResObject {
  std::int32_t* pStateId = nullptr;
  std::uint64_t nCount = 0;
  std::unique_ptr<std::int32_t[]> store;
};

inline constexpr int kWfstNodeBytes = 8;
inline constexpr int kWfstArcBytes = 10;

inline std::uint32_t WfstLoad32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint16_t WfstLoad16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Node record: level, first arc, HMM arc count, label-less arc count.
inline int WfstNodeLevel(const WfstNet& n, int id) {
  return static_cast<std::int8_t>(n.pNodes[static_cast<std::size_t>(id) * kWfstNodeBytes]);
}
inline int WfstNodeFirstArc(const WfstNet& n, int id) {
  return static_cast<std::int32_t>(WfstLoad32(n.pNodes + static_cast<std::size_t>(id) * kWfstNodeBytes)) >> 8;
}
inline int WfstNodeHmmCount(const WfstNet& n, int id) {
  return WfstLoad16(n.pNodes + static_cast<std::size_t>(id) * kWfstNodeBytes + 4);
}
inline int WfstNodeEpsCount(const WfstNet& n, int id) {
  return WfstLoad16(n.pNodes + static_cast<std::size_t>(id) * kWfstNodeBytes + 6);
}

// Arc record: weight, destination node, HMM label.
inline const std::uint8_t* WfstArc(const WfstNet& n, int index) {
  return n.pArcs + static_cast<std::size_t>(index) * kWfstArcBytes;
}
inline int WfstArcWeight(const std::uint8_t* arc) { return WfstLoad16(arc); }
inline int WfstArcDest(const std::uint8_t* arc) { return WfstLoad16(arc + 2) | (arc[4] & 0x7f) << 16; }
inline int WfstArcLabel(const std::uint8_t* arc) {
  return static_cast<int>(WfstLoad32(arc + 4) >> 7 & 0x7fffff);
}
inline int WfstFinal(const WfstNet& n, int i) {
  return static_cast<std::int32_t>(WfstLoad32(n.pFinals + static_cast<std::size_t>(i) * 4));
}

// True when every node, arc, final and label index of the network lies inside its tables and the map.
inline bool WfstNetConsistent(const WfstNet& n, const Tripho2StateMap& map) {
  if (!n.pNodes || n.nNodeNum < 1 || n.nMaxLevel < 0 || n.nMaxLevel > 127 || n.nArcNum < 0 || n.nFinalNum < 0)
    return false;
  if ((n.nArcNum > 0 && !n.pArcs) || (n.nFinalNum > 0 && !n.pFinals) || (map.nCount > 0 && !map.pStateId))
    return false;
  for (int id = 0; id < n.nNodeNum; ++id) {
    const int level = WfstNodeLevel(n, id);
    const std::int64_t first = WfstNodeFirstArc(n, id);
    const int hmm = WfstNodeHmmCount(n, id);
    const int eps = WfstNodeEpsCount(n, id);
    if (level < 0 || level > n.nMaxLevel) return false;
    if (hmm + eps == 0) continue;
    if (first < 0 || first + hmm + eps > n.nArcNum) return false;
    for (int k = 0; k < hmm + eps; ++k) {
      const std::uint8_t* arc = WfstArc(n, static_cast<int>(first) + k);
      if (WfstArcDest(arc) >= n.nNodeNum) return false;
      if (k >= hmm) continue;
      const std::uint64_t label = static_cast<std::uint64_t>(WfstArcLabel(arc));
      if (label < 1 || 3 * label > map.nCount) return false;
      for (std::uint64_t s = 3 * (label - 1); s < 3 * label; ++s)
        if (map.pStateId[s] < 0 || map.pStateId[s] > INT16_MAX) return false;
    }
  }
  for (int i = 0; i < n.nFinalNum; ++i)
    if (WfstFinal(n, i) < 0 || WfstFinal(n, i) >= n.nNodeNum) return false;
  return true;
}

}  // namespace ZUV
