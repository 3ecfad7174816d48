// Keyword and filler networks as the loaders build them and the keyword search reads them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "zuv/include/res_loader/dec_confidence.h"
#include "zuv/include/res_loader/mem_res.h"
#include "zuv/include/res_loader/res_object.h"

namespace ZUV {

inline constexpr int kKeywordMaxStates = 256;  // acoustic states of one keyword line
inline constexpr int kKeywordMaxMarks = 86;    // word ends, boundaries and subCM pairs of one line
inline constexpr int kKeywordNameSize = 192;   // bytes of a keyword name, terminator included
inline constexpr int kFillerNameSize = 8;
inline constexpr int kSpeechMaxArcs = 5;  // run-time keyword lines a speech net keeps

// A minimum confidence for one word of a keyword line.
struct SubCM {
  std::int16_t word = -1;
  std::int16_t cm = -32768;
};

// One keyword line: a left-to-right chain of acoustic states with its thresholds and word structure.
struct KeyWord_Arc {
  std::array<std::int16_t, kKeywordMaxStates> stateId;  // entries from nStateNum on hold -1
  std::int16_t nStateNum = 0;
  std::int16_t nNameIdx = 0;  // entry of the net's name table; 0 is "-"
  std::int16_t nCM = 0;       // own confidence threshold; 0 or less: the decoder's global one
  std::uint8_t bAbsord = 0;   // 0 or 1, copied into the wake-up report
  std::int16_t nPass2CM = 0;  // margin below the threshold that counts as a near miss
  std::int16_t nID = 0;
  std::array<std::int16_t, kKeywordMaxMarks> wordEnd;  // for word k, the number of states before its end
  std::int16_t nWordNum = 0;
  std::array<std::int16_t, kKeywordMaxMarks> wordBound;  // states before each -2 marker
  std::int16_t nWordBoundNum = 0;
  std::array<SubCM, kKeywordMaxMarks> subCM{};
  std::int16_t nSubCMNum = 0;

  KeyWord_Arc() {
    stateId.fill(-1);
    wordEnd.fill(0);
    wordBound.fill(0);
  }
};

// One filler arc.
struct Filler_Arc {
  std::int16_t firstId = -1;   // first number of the arc's id list, -1 when empty
  std::int16_t secondId = -1;  // second number, -1 when the list has fewer than two
  std::int16_t idCount = 0;    // how many numbers the list had
  std::int16_t nNameIdx = 0;   // index into the net's names
  std::int16_t value = 0;      // the line's weight (the filler decoder reads that of arc 0)
};

// A network of state arcs with fixed-size names. pArc holds at least nArcNum records, pName at least
// nNameNum names (each NUL-terminated).
template <typename Arc, int NameSize>
class StateArcNet : public ResObject {
 public:
  using Name = std::array<char, NameSize>;

  std::vector<Arc> pArc;
  std::int32_t nArcNum = 0;
  std::vector<Name> pName;
  std::int32_t nNameNum = 0;
  // Keyword nets only: the 8-bit or the float confidence network, null when the resource has none.
  std::unique_ptr<ZuvMemResBase> pDecConfidence;

  // Name i as a C string; "" for an index outside the table.
  const char* name(int i) const { return i >= 0 && i < nNameNum ? pName[i].data() : ""; }
  static void set_name(Name& slot, const char* text) {
    slot.fill(0);
    std::strncpy(slot.data(), text, NameSize - 1);
  }
};

using KeywordNet = StateArcNet<KeyWord_Arc, kKeywordNameSize>;
using FillerNet = StateArcNet<Filler_Arc, kFillerNameSize>;

// The net of a run-time keyword resource: room for 5 lines and 6 names whatever it holds.
class SpeechStateArcNet : public KeywordNet {
 public:
  std::int32_t nAddCount = 0;  // keyword lines written by updates so far
};

}  // namespace ZUV
