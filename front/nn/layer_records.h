// The older model format: back-to-back layer records, each a 188-byte header and its data.
//   header: 12 bytes unread, 40-byte NUL-terminated name, int32 parameter count (<= 8), int32 kind[8],
//   int32 element type[8] (0..9: sizes 1, 1, 2, 2, 4, 4, 8, 8, 4, 8 bytes), int32 count[8], 32 bytes unread,
//   int32 data length; parameter j starts after the counts times sizes of parameters 0 .. j - 1.
// A layer named "lstm_g<group>_<rest>" (group 1 or 2) is also entered as "lstm_<rest>" in its group's map.
// A layer whose kind-0 parameter has one element borrows the kind-0 data of the layer that element names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qel::nn {

struct NNLayerSlot {
  const std::uint8_t* header = nullptr;
  const std::uint8_t* data = nullptr;
  std::map<std::int32_t, std::pair<const std::uint8_t*, int>> params;  // kind -> (data, parameter index)
  bool valid = false;
  bool has_kind1 = false;
  bool borrows_kind0 = false;
};

struct NNResInfo {
  std::vector<std::uint8_t> copy;  // the loader's copy of the blob, when asked for one
  const std::uint8_t* blob = nullptr;
  std::int32_t layer_count = 0;
  std::map<std::string, int> names;
  std::vector<std::map<std::string, int>> recurrent_groups;  // exactly two
  std::vector<NNLayerSlot> layers;
};

// Reads every layer of blob into info: from a copy of blob with copy set, else from info->blob (which
// the caller set to blob's bytes, kept alive). 0, or -1 (as uint32) for a null or empty blob or record and
// for any record that is truncated or malformed; info is then left as it was.
std::uint32_t LoadNNResource(const void* blob, std::size_t size, NNResInfo* info, bool copy);

}  // namespace qel::nn
