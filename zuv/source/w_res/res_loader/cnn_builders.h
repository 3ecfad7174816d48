// The convolutional acoustic models: from a container with the sub-blocks "ENN_PARAM" (the variables)
// and "ENN_MODEL" (the layer text) to a CNNMemResFloat or CNNMemResFix.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "zuv/include/res_loader/mem_res.h"

namespace ZUV {

// The model record, or null when a sub-block is missing, the kind is unknown, the record cannot hold
// the layers or a table it needs is missing or damaged.
std::unique_ptr<ZuvMemResBase> generate_res_cnn(std::span<const std::uint8_t> container);

}  // namespace ZUV
