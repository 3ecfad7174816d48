#include "zuv/source/w_vpr/w_vpr_lpcc.h"

#include <algorithm>

#include "zuv/include/log/zuv_log.h"
#include "zuv/source/w_vpr/vpr_codes.h"

namespace ZUV {

void VprLPCC::push(const std::int32_t* frame) {
  std::copy(frame, frame + dim_, ring_.begin() + static_cast<std::ptrdiff_t>(end_ % kKeptFrames) * dim_);
  ++end_;
}

const std::int32_t* VprLPCC::get_fb_frame(int n) const {
  if (end_ == 0) return nullptr;
  n = std::clamp(n, get_fb_begin(), end_ - 1);
  return ring_.data() + static_cast<std::ptrdiff_t>(n % kKeptFrames) * dim_;
}

void VprLPCC::push_plp(const float* frame) {
  std::copy(frame, frame + kPlpSize,
            plp_.begin() + static_cast<std::ptrdiff_t>(plp_end_ % kKeptFrames) * kPlpSize);
  ++plp_end_;
}

const float* VprLPCC::get_plp_at(int n) const {
  if (plp_end_ == 0) return nullptr;
  n = std::clamp(n, get_plp_begin(), plp_end_ - 1);
  return plp_.data() + static_cast<std::ptrdiff_t>(n % kKeptFrames) * kPlpSize;
}

int VprLPCC::remove_int_mean(int columns) {
  const int begin = get_fb_begin();
  const int count = end_ - begin;
  if (count <= 0) {
    ZLOG(ERROR) << "para "
                << "vFeaInput.size()>0"
                << " is NULL. "
                << "WVPR_ERROR_INVALID_PARA"
                << "=" << WVPR_ERROR_INVALID_PARA;
    ZLOG(ERROR) << "build_plp"
                << " | normalize Fb fail."
                << " ERROR: ret = " << WVPR_ERROR_INVALID_PARA;
    return WVPR_ERROR_INVALID_PARA;
  }
  columns = std::min(columns, dim_);
  for (int b = 0; b < columns; ++b) {
    std::int64_t sum = 0;  // 512 frames of any 32-bit value cannot overflow it
    for (int n = begin; n < end_; ++n) sum += ring_[static_cast<std::size_t>(n % kKeptFrames) * dim_ + b];
    const auto mean = static_cast<std::int32_t>(sum / count);
    for (int n = begin; n < end_; ++n) {
      std::int32_t& v = ring_[static_cast<std::size_t>(n % kKeptFrames) * dim_ + b];
      v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(mean));
    }
  }
  return WVPR_SUCCESS;
}

}  // namespace ZUV
