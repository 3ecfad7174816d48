// The layer text of a convolutional model: per layer its name, geometry, channel counts and inputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ZUV {

// One layer description as the text gives it.
struct Tnet {
  std::string name = "undefine";
  std::uint8_t depthwise = 0;
  std::uint8_t pad_h = 0, pad_w = 0;
  std::uint8_t kernel_w = 1, kernel_h = 1, stride_w = 1, stride_h = 1;
  std::uint8_t dilation_w = 1, dilation_h = 1;
  std::uint8_t right_context = 1;
  std::int32_t in_channels = -1, num_output = -1;  // -1: not resolved
  std::int32_t group = 1;
  std::int32_t slice_point = 0;
};

// Exact keys; each layer's input count is the previous layer's output count.
std::vector<Tnet> parser_TNet(std::string_view text);
// Substring keys, with input counts summed over the layers named as bottoms.
std::vector<Tnet> parser_shuffle_TNet(std::string_view text);

}  // namespace ZUV
