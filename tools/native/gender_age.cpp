// The gender and age networks as the voiceprint module runs them, for the trainer's evaluation (loaded
// with ctypes): a model resource is loaded by the engine's own loader and scored by the engine's own 8-bit
// network over integer 40-band frames, after the feature store's mean removal.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "zuv/include/res_loader/res_set.h"
#include "zuv/source/w_res/res_loader/res_loader.h"
#include "zuv/source/w_vpr/vpr_shuffle_fb40_fix.h"
#include "zuv/source/w_vpr/w_vpr_lpcc.h"

namespace {

struct Head {
  std::unique_ptr<ZUV::GeneralResourceLink> res;
  ZUV::Vpr_ShuffleV2_Fb40_iVector_fix net;
  int key = 0;
};

}  // namespace

extern "C" {

// A head from a stored resource: type "ZUV_GENDER_MLP" or "ZUV_CNN_AGE"; null when it does not load.
void* qel_gender_age_open(const std::uint8_t* data, int length, const char* type, const char* password) {
  const ZUV::WREC_RES_SET set = ZUV::MakeResSet(1, type);
  auto loader = ZUV::Create_ResLoader(ZUV::ResTypeId(type), nullptr);
  if (!loader || length <= 0) return nullptr;
  auto h = std::make_unique<Head>();
  h->res = std::make_unique<ZUV::GeneralResourceLink>(set, "");
  if (const int r = loader->loadm(*h->res, {data, std::size_t(length)}, set, {}, 0, password); r != 0) {
    std::fprintf(stderr, "%s: the resource does not load (%d)\n", type, r);
    return nullptr;
  }
  ZUV_VPR_SET entry{};
  entry.res = h->res->built<ZUV::ResObject>();
  std::strncpy(entry.type, type, sizeof entry.type - 1);
  entry.id = 1;
  if (const int r = h->net.start(&entry, 1); r != 0) {
    std::fprintf(stderr, "%s: the network refuses the model (%d)\n", type, r);
    return nullptr;
  }
  h->key = std::strcmp(type, "ZUV_CNN_AGE") == 0 ? 0 : 1;
  return h.release();
}

// Class scores of one utterance of `count` frames (40 values each); 0 or the network's code.
int qel_gender_age_scores(void* handle, const std::int32_t* frames, int count, float* scores) {
  auto* h = static_cast<Head*>(handle);
  ZUV::VprLPCC store(40);
  for (int i = 0; i < count; ++i) store.push(frames + 40 * i);
  if (const int r = store.remove_int_mean(40); r != 0) return r;
  int index = -1;
  float unused[1];
  const int r = h->net.flush(&store, "", 0, store.get_fb_begin(), store.get_fb_end(), &index, unused);
  const float* s = h->key == 0 ? h->net.age_scores() : h->net.gender_scores();
  std::memcpy(scores, s, sizeof(float) * (h->key == 0 ? 3 : 2));
  return r;
}

void qel_gender_age_close(void* handle) { delete static_cast<Head*>(handle); }
}
