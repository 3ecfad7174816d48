// The LSTM acoustic model: from a container whose "ENN_PARAM" sub-block holds, 104 bytes in, the variable
// table (13400-byte header, then the variables' elements) to a BLSTMMemResFix.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "zuv/include/res_loader/lstm_res.h"

namespace ZUV {

// The model record, or null when the sub-block is missing, the table is damaged or a table falls short of
// what the fixed shapes read.
std::unique_ptr<ZuvMemResBase> generate_res_lstm(std::span<const std::uint8_t> container);

}  // namespace ZUV
