// The keyword and filler networks as the search reads them. The resource loaders build these records from
// the keyword and filler resource files; the search only borrows them, for as long as it is started.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace ZUV {

inline constexpr int kMaxLineStates = 256;
inline constexpr int kMaxWordMarks = 86;
inline constexpr int kKeywordNameBytes = 192;

// One (word index, word confidence threshold) pair of a keyword line.
struct SubCmPair {
  std::int16_t word = 0;
  std::int16_t threshold = 0;
};

// One keyword line: a left-to-right chain of acoustic states with its thresholds and word structure.
struct KeyWord_Arc {
  std::array<std::int16_t, kMaxLineStates> state_id{};  // acoustic state of each line state
  std::int16_t state_count = 0;
  std::int16_t name_index = 0;  // entry of the net's name table holding the keyword text
  std::int16_t cm = 0;          // own confidence threshold; 0 or less: the decoder's default
  std::uint8_t absorb = 0;      // an absorbing line may win a search but never wakes up
  std::int16_t pass2cm = 0;     // width of the low-threshold band below the threshold
  std::int16_t id = 0;
  std::array<std::int16_t, kMaxWordMarks> word_begin{};  // first state of each word
  std::int16_t word_count = 0;
  std::array<std::int16_t, kMaxWordMarks> cm_begin{};  // confidence boundaries
  std::int16_t cm_begin_count = 0;
  std::array<SubCmPair, kMaxWordMarks> sub_cm{};
  std::int16_t sub_cm_count = 0;
};

using KeywordName = std::array<char, kKeywordNameBytes>;

// A keyword resource: its lines, the name table they index, and an optional confidence network.
struct StateArcNet {
  std::vector<KeyWord_Arc> lines;
  std::vector<KeywordName> names;
  const void* confidence = nullptr;
};

// The filler resource: n arcs, n being also the width of a score frame. The search reads only the count and
// the weight of the first arc.
struct FillerNet {
  std::int32_t arc_count = 0;
  std::int16_t first_weight = 0;
};

}  // namespace ZUV
