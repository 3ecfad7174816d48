// The acoustic model of a model file run over feature frames as the wake-up engine runs it: loaded by
// the resource manager, scored by the 8-bit network, pushed frame by frame and flushed.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/res_loader/res_set.h"
#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_mlp/shuffle_net.h"
#include "zuv/source/w_mlp/w_mlp.h"

// Writes frames x states scores (256 ln(posterior / prior) with softmax, else the raw scores times 256)
// into out; returns the frames scored, or a negative code: -1 the model does not load, -2 it does not
// start, -3 the state count differs.
extern "C" int qel_kws_scores(const std::uint8_t* model, std::size_t length, const std::int32_t* features,
                              int frames, int bands, int softmax, std::int16_t* out, int states) {
  if (wZuvMLPParamSet("wmlp_param_do_softmax", softmax ? "1" : "0") != 0) return -2;
  ZUV::IRes_mgr* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
  const ZUV::WREC_RES_SET set = ZUV::MakeResSet(1, "ZUV_MLP");
  int result = -1;
  if (mgr->Res_addM(set, model, length, nullptr, 0, 0) == 0) {
    if (ZUV::Res* res = mgr->Res_acquire(set)) {
      result = -2;
      const MLP_RES_SET bound{res->built<ZUV::ResObject>(), 3};
      ZUV::MlpInst inst(std::make_unique<ZUV::DecoderCNNFixShuffleV2>(1));
      if (inst.start(&bound, 1) == 0) {
        const auto* net = res->built<ZUV::CNNMemResFix>();
        result = net == nullptr || net->outdim != states || net->fea_dim != bands ? -3 : 0;
        const std::int16_t* got[64];
        auto take = [&] {
          for (int n; result >= 0 && (n = inst.read_mlp_fea(got, 64)) > 0;)
            for (int i = 0; i < n && result < frames; ++i, ++result)
              for (int j = 0; j < states; ++j)
                out[static_cast<std::ptrdiff_t>(result) * states + j] = got[i][j];
        };
        for (int t = 0; t < frames && result >= 0; ++t) {
          inst.decode({0, features + static_cast<std::ptrdiff_t>(t) * bands});
          take();
        }
        if (result >= 0) {
          inst.flush();
          take();
        }
        inst.stop();
      }
      res->dec_ref_count();
    }
  }
  ZUV::destroyResMgr(mgr);
  return result;
}
