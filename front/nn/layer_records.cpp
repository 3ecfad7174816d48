/*
 * Walks a model blob record by record and builds an index of its layers, whose slots point into
 * the blob and hold no parameter bytes of their own. LoadNNResource picks the bytes to read, then
 * alternates ReadLayer, which checks a header and stops at its data, with a skip over that data.
 * ResolveBorrows runs after the last layer is in, since a layer may name a later one. The result
 * grows in a local object and is moved into info at the end, so a failure leaves the caller's
 * object as it was.
 */
#include "front/nn/layer_records.h"

#include <cstdio>
#include <cstring>

#include "common/byte_reader.h"

namespace qel::nn {

namespace {
// The reads in ReadLayer add up to this: 12 + 40 + 4 + 3 * 32 + 32 + 4 = 188.
constexpr std::size_t kHeaderBytes = 188;
constexpr std::size_t kNameOffset = 12, kNameBytes = 40;
constexpr int kMaxParams = 8;
constexpr std::uint32_t kFailed = static_cast<std::uint32_t>(-1);
constexpr int kElementSize[10] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8};

// The header of the layer record at the reader (its name, its parameters' kinds, element types and
// counts, its data length) into slot, name and length; false when it does not fit the blob.
bool ReadLayer(ByteReader& reader, const std::uint8_t* blob, NNLayerSlot& slot, std::string& name,
               std::size_t& length) {
  const std::size_t start = reader.position();
  ByteReader head = reader.Sub(kHeaderBytes);
  head.Skip(kNameOffset);
  name = head.Text(kNameBytes);
  const auto count = head.Get<std::int32_t>();
  std::int32_t kind[kMaxParams], type[kMaxParams], elements[kMaxParams];
  for (auto& v : kind) v = head.Get<std::int32_t>();
  for (auto& v : type) v = head.Get<std::int32_t>();
  for (auto& v : elements) v = head.Get<std::int32_t>();
  head.Skip(32);
  const auto stated = head.Get<std::int32_t>();
  if (!reader.ok() || !head.ok() || name.size() >= kNameBytes || count < 0 || count > kMaxParams ||
      stated < 0 || static_cast<std::size_t>(stated) > reader.remaining()) {
    return false;
  }
  length = static_cast<std::size_t>(stated);
  slot.header = blob + start;
  slot.data = blob + start + kHeaderBytes;
  std::uint64_t offset = 0;
  for (int j = 0; j < count; ++j) {
    if (type[j] < 0 || type[j] > 9 || elements[j] < 0) return false;
    // Worked out in 64 bits, so a count near the int32 limit times 8 cannot wrap past the check
    // below. Ten elements of type 4 take 40 bytes, and the next parameter starts at offset 40.
    const std::uint64_t bytes = static_cast<std::uint64_t>(elements[j]) * kElementSize[type[j]];
    if (offset + bytes > static_cast<std::uint64_t>(stated)) return false;
    // When a kind repeats within a layer, the later parameter replaces the earlier one.
    slot.params[kind[j]] = {slot.data + offset, j};
    if (kind[j] == 1) slot.has_kind1 = true;
    if (kind[j] == 0 && elements[j] == 1) {
      if (bytes < 4) return false;  // the borrowed layer's index is an int32
      slot.borrows_kind0 = true;
    }
    offset += bytes;
  }
  return true;
}

// A layer whose kind-0 parameter is one int32 borrows that parameter of the layer it names.
bool ResolveBorrows(std::vector<NNLayerSlot>& layers) {
  for (NNLayerSlot& slot : layers) {
    if (!slot.borrows_kind0) continue;
    std::int32_t other;
    // Copied bytewise because parameter data has no guaranteed alignment within the blob.
    std::memcpy(&other, slot.params[0].first, 4);
    if (other < 0 || other >= static_cast<std::int32_t>(layers.size())) return false;
    const auto& lender = layers[other].params;
    const auto it = lender.find(0);
    slot.params[0].first = it == lender.end() ? nullptr : it->second.first;
  }
  return true;
}

}  // namespace

std::uint32_t LoadNNResource(const void* blob, std::size_t size, NNResInfo* info, bool copy) {
  if (blob == nullptr || info == nullptr || size == 0) return kFailed;
  NNResInfo built;
  built.recurrent_groups.resize(2);
  if (copy) {
    const auto* b = static_cast<const std::uint8_t*>(blob);
    built.copy.assign(b, b + size);
    // Slots will point into this buffer; the final move hands the same buffer to info, so those
    // pointers stay good.
    built.blob = built.copy.data();
  } else {
    if (info->blob == nullptr) return kFailed;
    built.blob = info->blob;
  }
  ByteReader reader(built.blob, size);
  while (reader.remaining() > 0) {
    NNLayerSlot slot;
    std::string name;
    std::size_t length = 0;
    if (!ReadLayer(reader, built.blob, slot, name, length)) return kFailed;
    slot.valid = true;
    const int index = static_cast<int>(built.layers.size());
    // A repeated name keeps its last index here, while emplace below keeps the first one in a
    // group's map.
    built.names[name] = index;
    if (name.size() > 4 && name.compare(0, 4, "lstm") == 0) {
      int group = 0;
      char rest[20] = {};
      // "lstm_g2_fw" gives group 2 and rest "fw", entered as "lstm_fw" in the second map; a name
      // that does not match both fields stays in names alone.
      if (std::sscanf(name.c_str(), "lstm_g%d_%19s", &group, rest) == 2) {
        if (group < 1 || group > 2) return kFailed;
        built.recurrent_groups[group - 1].emplace(std::string("lstm_") + rest, index);
      }
    }
    built.layers.push_back(slot);
    reader.Skip(length);
  }
  built.layer_count = static_cast<std::int32_t>(built.layers.size());
  if (!ResolveBorrows(built.layers)) return kFailed;
  *info = std::move(built);
  if (!copy) info->copy.clear();
  return 0;
}

}  // namespace qel::nn
