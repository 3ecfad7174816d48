#include "zuv/source/w_vpr/w_vpr_lpcc.h"

#include <algorithm>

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

}  // namespace ZUV
