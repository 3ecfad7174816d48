// The fully connected acoustic models: from a variable table (13400-byte header, then the variables'
// elements) to a DNNMemResZuv or DNNMemResZuvFix.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "zuv/include/res_loader/dnn_res.h"

namespace ZUV {

// The model record, or null when the table is damaged, its kind is unknown, its layer count does not fit
// the record or a table a layer needs is missing.
std::unique_ptr<ZuvMemResBase> generate_res_dnn(std::span<const std::uint8_t> table);

}  // namespace ZUV
