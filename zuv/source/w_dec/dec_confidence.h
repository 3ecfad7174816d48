// The false-wake-up test: the per-segment maxima of the keyword's mean state scores and the segment
// durations, run through the keyword's 8-bit confidence network; a confidence at or below the network's
// threshold drops the wake-up.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zuv/include/res_loader/dec_confidence.h"

namespace ZUV {

inline constexpr int kConfidenceHistoryRows = 256;
inline constexpr int kConfidenceBounds = 86;

// The last 256 score frames, their first `width` values each.
struct ConfidenceHistory {
  std::vector<std::int16_t> rows;
  int width = 0;
  int pos = 0;  // the next row to write
  void start(int w);
  void push(const std::int16_t* frame);
};

// Builds the network input: S segment rows of width D, then the S durations; returns S.
int buildInput_max_state(ConfidenceHistory& h, std::span<const std::uint8_t> durations,
                         const std::int16_t* bounds, std::vector<std::int32_t>& input);

// Runs the network over the input of S segments; the logits of the last layer, or empty when the
// network does not fit the input.
std::vector<std::int32_t> RunConfidenceNet(const DNNMemResDecConfidenceFix& net,
                                           std::vector<std::int32_t> input);

void vec_softmax(const std::int32_t* values, float* out, int count);

// 1 for a false wake-up, 0 otherwise (also when no network judges the keyword); confidence is written only
// when a network runs. Only the 8-bit networks list keywords: a float network in the list judges none.
// dumped, when not null, receives the network input (before normalisation) and its segment count.
int is_false_wakeup(std::span<const ZuvMemResBase* const> nets, const char* keyword, std::int32_t iduration,
                    ConfidenceHistory& h, std::span<const std::uint8_t> durations, const std::int16_t* bounds,
                    float& confidence, std::vector<std::int32_t>* dumped = nullptr, int* segments = nullptr);

// Appends the input of S segments of width d to the file: the rows, then the durations.
void DumpConfidenceInput(const std::string& path, const std::vector<std::int32_t>& input, int segments,
                         int d);

}  // namespace ZUV

namespace spZuv {

bool is_dir_exist(const char* path);
// The path's prefixes at each separator and at its end; -1 for a null or empty path.
int path_to_dir_tree(const char* path, std::vector<std::string>& out);

}  // namespace spZuv
