#include "zuv/source/w_res/res_loader/cnn_text.h"

#include <cstdlib>
#include <map>

#include "zuv/source/w_res/util/text_split.h"

namespace ZUV {

namespace {

std::uint8_t Byte(const std::string& t) {
  return static_cast<std::uint8_t>(std::strtol(t.c_str(), nullptr, 10));
}
std::int32_t Int(const std::string& t) {
  return static_cast<std::int32_t>(std::strtol(t.c_str(), nullptr, 10));
}

// The byte of a geometry key, or null.
std::uint8_t* Geometry(Tnet& d, const std::string& key, bool substring) {
  const std::pair<const char*, std::uint8_t Tnet::*> kKeys[] = {
      {"pad_h", &Tnet::pad_h},       {"pad_w", &Tnet::pad_w},       {"kernel_h", &Tnet::kernel_h},
      {"kernel_w", &Tnet::kernel_w}, {"stride_h", &Tnet::stride_h}, {"stride_w", &Tnet::stride_w}};
  for (const auto& [name, member] : kKeys)
    if (substring ? key.find(name) != std::string::npos : key == name) return &(d.*member);
  return nullptr;
}

Tnet First() {
  Tnet d;
  d.name.clear();
  d.in_channels = d.num_output = 1;
  return d;
}

Tnet Next(const Tnet& previous) {
  Tnet d;
  d.slice_point = previous.slice_point;  // kept until a slice_point key sets it
  return d;
}

std::vector<std::string> Tokens(std::string_view text) { return SplitBytes(text, " {:\"}\r\n"); }

}  // namespace

std::vector<Tnet> parser_TNet(std::string_view text) {
  const auto tokens = Tokens(text);
  std::vector<Tnet> layers;
  Tnet d = First();
  std::int32_t running = 1;
  auto value = [&](std::size_t i) { return i + 1 < tokens.size() ? tokens[i + 1] : std::string(); };
  for (std::size_t i = 0; i < tokens.size();) {
    const std::string& t = tokens[i];
    if (t == "layer") {
      if (!d.name.empty()) layers.push_back(d), d = Next(d);
      i += 1;
    } else if (t == "name") {
      d.name = value(i), i += 2;
    } else if (auto* g = Geometry(d, t, false)) {
      *g = Byte(value(i)), i += 2;
    } else if (t == "dilation_w_right") {
      d.right_context = Byte(value(i)), i += 2;
    } else if (t == "num_output") {
      d.in_channels = running;
      running = d.num_output = Int(value(i));
      i += 2;
    } else {
      i += 1;
    }
  }
  if (!d.name.empty()) layers.push_back(d);
  return layers;
}

std::vector<Tnet> parser_shuffle_TNet(std::string_view text) {
  const auto tokens = Tokens(text);
  std::vector<Tnet> layers;
  std::map<std::string, std::int32_t> outputs = {{"label", 0}};
  std::vector<std::string> bottoms;
  Tnet d = First();
  auto value = [&](std::size_t i) { return i + 1 < tokens.size() ? tokens[i + 1] : std::string(); };
  auto has = [](const std::string& t, const char* key) { return t.find(key) != std::string::npos; };
  for (std::size_t i = 0; i < tokens.size();) {
    const std::string& t = tokens[i];
    if (has(t, "layer") && !d.name.empty()) {
      if (d.in_channels == -1) {
        d.in_channels = 0;
        for (std::size_t b = 0; b < bottoms.size() && (b == 0 || !has(d.name, "sum")); ++b)
          d.in_channels += outputs.emplace(bottoms[b], 0).first->second;
      }
      if (d.num_output == -1) {
        d.num_output = d.in_channels;
        outputs.emplace(d.name, d.num_output);
      }
      layers.push_back(d);
      d = Next(d);
      bottoms.clear();
      i += 1;
    } else if (has(t, "name")) {
      d.name = value(i), i += 1;
    } else if (has(t, "bottom")) {
      bottoms.push_back(value(i)), i += 2;
    } else if (has(t, "DeepWiseConvolution")) {
      d.depthwise = 1, i += 1;
    } else if (has(t, "group")) {
      d.group = Byte(value(i)), i += 2;
    } else if (auto* g = Geometry(d, t, true)) {
      *g = Byte(value(i)), i += 2;
    } else if (has(t, "num_output")) {
      d.num_output = Int(value(i));
      outputs.emplace(d.name, d.num_output);
      i += 2;
    } else if (has(t, "right_context")) {
      d.right_context = Byte(value(i)), i += 2;
    } else if (has(t, "slice_point")) {
      d.slice_point = Int(value(i)), i += 2;
    } else {
      i += 1;
    }
  }
  if (!d.name.empty()) layers.push_back(d);
  return layers;
}

}  // namespace ZUV
