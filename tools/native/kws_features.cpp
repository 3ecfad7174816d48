#include "tools/native/kws_features.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "zuv/source/w_fea/static_fb.h"

namespace {

template <typename Main>
int Run(const int16_t* pcm, int samples, int32_t* out, int max_frames) {
  const CFG_FEA defaults;  // no mean normalisation, as the keyword models are trained
  ZUV::FeaStaticFB<Main, ZUV::StaticFeatureNULL> fb(&defaults);
  int written = 0;
  // Blocks of 160 samples, so that the 128-frame ring never holds an unread frame for long.
  for (int start = 0; start < samples; start += 160) {
    fb.push_wav(pcm + start, std::min(160, samples - start));
    for (; written < fb.get_frame_num(); ++written) {
      if (written < max_frames) {
        std::memcpy(out + static_cast<std::ptrdiff_t>(written) * Main::kBands, fb.get_static_ftr_at(written),
                    sizeof(int32_t) * Main::kBands);
      }
      fb.pop_frame();
    }
  }
  return written;
}

}  // namespace

extern "C" int qel_kws_log_mel(const int16_t* pcm, int samples, int bands, int32_t* out, int max_frames) {
  switch (bands) {
    case 24:
      return Run<ZUV::StaticFeatureFB24>(pcm, samples, out, max_frames);
    case 40:
      return Run<ZUV::StaticFeatureFB40>(pcm, samples, out, max_frames);
    case 64:
      return Run<ZUV::StaticFeatureFB64>(pcm, samples, out, max_frames);
    default:
      return -1;
  }
}
