// The small keyword and filler nets the decoder tests plant their scores against.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "zuv/include/res_loader/state_arc_net.h"
#include "zuv/include/zuv_modules.h"

namespace ZUV::planted {

// One keyword line over the given states, named by entry 1 of its net, one word.
inline KeyWord_Arc Line(const std::vector<int>& states) {
  KeyWord_Arc line;
  for (std::size_t i = 0; i < states.size(); ++i) line.stateId[i] = static_cast<std::int16_t>(states[i]);
  line.nStateNum = static_cast<std::int16_t>(states.size());
  line.nNameIdx = 1;
  line.nWordNum = 1;
  return line;
}

// "computer" as the single line of states 1..6 (name entry 0 stays "-").
inline void Computer(KeywordNet& net) {
  net.pName.resize(2);
  net.nNameNum = 2;
  KeywordNet::set_name(net.pName[1], "computer");
  net.pArc.assign(1, Line({1, 2, 3, 4, 5, 6}));
  net.nArcNum = 1;
}

// A zero-gram filler with one arc a state; the filler decoder reads the weight 512 of arc 0.
inline void Filler(FillerNet& filler, int states) {
  filler.pArc.assign(states, Filler_Arc{});
  filler.nArcNum = states;
  filler.pArc[0].value = 512;
}

// Frames of 12 state scores that say "computer" over Computer(): 10 frames on state 11, then five on
// each of the states 1..6.
inline std::vector<std::vector<std::int16_t>> ComputerUtterance() {
  std::vector<std::vector<std::int16_t>> frames(10, std::vector<std::int16_t>(12, -2000));
  for (auto& f : frames) f[11] = 600;
  for (int s = 1; s <= 6; ++s) {
    for (int k = 0; k < 5; ++k) {
      frames.emplace_back(12, -2000);
      frames.back()[s] = 1000;
    }
  }
  return frames;
}

// Starts the decoder on the keyword net (entry id keyword_id) and a zero-gram filler.
inline int Start(DecInst* dec, KeywordNet& net, FillerNet& filler, std::int32_t keyword_id = 0) {
  tagDecResSet list[2] = {};
  list[0].res = &net;
  std::strcpy(list[0].type, "ZUV_KEYWORD");
  list[0].id = keyword_id;
  list[1].res = &filler;
  std::strcpy(list[1].type, "ZUV_FILLER");
  return dec->wDecStart(list, 2);
}

}  // namespace ZUV::planted
