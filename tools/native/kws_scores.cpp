// The acoustic model of a model file run over feature frames as the wake-up engine runs it: loaded by
// the resource manager, scored by the 8-bit network, pushed frame by frame and flushed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/res_loader/res_set.h"
#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_mlp/shuffle_executor.h"
#include "zuv/source/w_mlp/shuffle_net.h"
#include "zuv/source/w_mlp/w_mlp.h"

namespace {

// Loads a model file through a resource manager of its own with the softmax set as asked and hands the
// bound model to run(bound, res), which returns the result; -1 when the file does not load, -2 when the
// setting is refused.
template <class Run>
int WithModel(const std::uint8_t* model, std::size_t length, bool softmax, Run run) {
  if (wZuvMLPParamSet("wmlp_param_do_softmax", softmax ? "1" : "0") != 0) return -2;
  ZUV::IRes_mgr* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
  const ZUV::WREC_RES_SET set = ZUV::MakeResSet(1, "ZUV_MLP");
  int result = -1;
  if (mgr->Res_addM(set, model, length, nullptr, 0, 0) == 0) {
    if (ZUV::Res* res = mgr->Res_acquire(set)) {
      const MLP_RES_SET bound{res->built<ZUV::ResObject>(), 3};
      result = run(bound, *res);
      res->dec_ref_count();
    }
  }
  ZUV::destroyResMgr(mgr);
  return result;
}

}  // namespace

// Writes frames x states scores (256 ln(posterior / prior) with softmax, else the raw scores times 256)
// into out; returns the frames scored, or a negative code: -1 the model does not load, -2 it does not
// start, -3 the state count differs.
extern "C" int qel_kws_scores(const std::uint8_t* model, std::size_t length, const std::int32_t* features,
                              int frames, int bands, int softmax, std::int16_t* out, int states) {
  return WithModel(model, length, softmax != 0, [&](const MLP_RES_SET& bound, const ZUV::Res& res) {
    int result = -2;
    ZUV::MlpInst inst(std::make_unique<ZUV::DecoderCNNFixShuffleV2>(1));
    if (inst.start(bound) == 0) {
      const auto* net = res.built<ZUV::CNNMemResFix>();
      result = net == nullptr || net->outdim != states || net->fea_dim != bands ? -3 : 0;
      const std::int16_t* got[64];
      auto take = [&] {
        for (int n; result >= 0 && (n = inst.read_mlp_fea(got, 64)) > 0;) {
          for (int i = 0; i < n && result < frames; ++i, ++result)
            for (int j = 0; j < states; ++j)
              out[static_cast<std::ptrdiff_t>(result) * states + j] = got[i][j];
        }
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
    return result;
  });
}

namespace {

// The executor with every unit's output copied aside after each pass: the input block before unit 0, the
// map a unit leaves in its output buffer after the others (the unit's channels before the shuffle; 8 rows
// of 32-bit scores after the exit). For tracing an export against a record-by-record emulation.
class UnitRecorder final : public ZUV::ShuffleExecutor {
 public:
  UnitRecorder(const int* bytes, std::uint8_t* out, std::int32_t* sizes, int passes)
      : bytes_(bytes), out_(out), sizes_(sizes), passes_(passes) {
    for (int u = 0; u < kUnits; ++u) stride_ += bytes[u];
  }
  bool start(const ZUV::CNNMemResFix* res, int nChannel) override { return inner_.start(res, nChannel); }
  void try_alloc_mem(int& bytes) override { inner_.try_alloc_mem(bytes); }
  void reset() override { inner_.reset(); }
  void reset_index() override {
    inner_.reset_index();
    ++pass_;
  }
  void convolution(void* in, void* out, int unit, int& layer, int& rows, int& cols) override {
    if (unit == 0) keep(unit, in, rows, cols);
    inner_.convolution(in, out, unit, layer, rows, cols);
    if (unit > 0) keep(unit, out, rows, cols);
  }
  void multitask_calc(void* out, int which) override { inner_.multitask_calc(out, which); }
  void set_multitask_state(MULTITASK_LEVEL_STATE state) override { inner_.set_multitask_state(state); }
  bool has_multitask_head() const override { return inner_.has_multitask_head(); }
  int passes() const { return pass_; }

 private:
  void keep(int unit, const void* from, int rows, int cols) {
    if (pass_ < 1 || pass_ > passes_) return;
    std::size_t at = 0;
    for (int u = 0; u < unit; ++u) at += bytes_[u];
    std::memcpy(out_ + static_cast<std::size_t>(pass_ - 1) * stride_ + at, from, bytes_[unit]);
    sizes_[((pass_ - 1) * kUnits + unit) * 2] = rows;
    sizes_[((pass_ - 1) * kUnits + unit) * 2 + 1] = cols;
  }
  ZUV::CNNShuffleV2ConvFunc inner_;
  const int* bytes_;
  std::uint8_t* out_;
  std::int32_t* sizes_;
  int passes_;
  std::size_t stride_ = 0;
  int pass_ = 0;
};

}  // namespace

// Runs a model file over feature frames as qel_kws_scores does and copies, for each of the first `passes`
// passes, bytes[u] bytes of unit u's map (see UnitRecorder) into out (pass after pass, unit after unit)
// and the sizes the unit reported into sizes (pass, unit, rows and cols; untouched for units the pass did
// not reach). Returns the passes run, or a negative code as qel_kws_scores.
extern "C" int qel_kws_unit_maps(const std::uint8_t* model, std::size_t length, const std::int32_t* features,
                                 int frames, int bands, const int* bytes, std::uint8_t* out,
                                 std::int32_t* sizes, int passes) {
  return WithModel(model, length, true, [&](const MLP_RES_SET& bound, const ZUV::Res&) {
    int result = -2;
    auto recorder = std::make_unique<UnitRecorder>(bytes, out, sizes, passes);
    UnitRecorder* seen = recorder.get();
    ZUV::MlpInst inst(std::make_unique<ZUV::DecoderCNNFixShuffleV2>(1, std::move(recorder)));
    if (inst.start(bound) == 0) {
      const std::int16_t* got[64];
      for (int t = 0; t < frames; ++t) {
        inst.decode({0, features + static_cast<std::ptrdiff_t>(t) * bands});
        while (inst.read_mlp_fea(got, 64) > 0) {
        }
      }
      inst.flush();
      while (inst.read_mlp_fea(got, 64) > 0) {
      }
      result = seen->passes();
      inst.stop();
    }
    return result;
  });
}
