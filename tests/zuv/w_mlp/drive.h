// Streams feature frames through a network instance as the engine does and collects its score frames.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/res_loader/res_set.h"
#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_mlp/cfg_mlp.h"
#include "zuv/source/w_mlp/w_mlp.h"

namespace ZUV::test {

using FeatureFrames = std::vector<std::vector<std::int32_t>>;
using ScoreFrames = std::vector<std::vector<std::int16_t>>;

// `count` frames of `features` values drawn evenly from [-limit, limit], row by row.
inline FeatureFrames SeededFrames(int count, unsigned seed, int features, std::int32_t limit) {
  std::mt19937 g(seed);
  std::uniform_int_distribution<std::int32_t> d(-limit, limit);
  FeatureFrames f(count, std::vector<std::int32_t>(features));
  for (auto& row : f)
    for (auto& v : row) v = d(g);
  return f;
}

// Pushes every frame, reading the score frames (of `states` values) after each push, then flushes when
// asked and reads what is left.
inline ScoreFrames Drive(MlpInst& inst, const FeatureFrames& frames, int states, bool flush = true) {
  ScoreFrames out;
  const std::int16_t* got[64];
  auto drain = [&] {
    for (int n; (n = inst.read_mlp_fea(got, 64)) > 0;)
      for (int i = 0; i < n; ++i) out.emplace_back(got[i], got[i] + states);
  };
  for (const auto& f : frames) {
    inst.decode({inst.next_index(), f.data()});
    drain();
  }
  if (flush) inst.flush();
  drain();
  return out;
}

// An initialised instance of network `type`; an instance takes the type when it is made, and the setting
// goes back to the default network (8) at once so that it reaches no other instance.
inline std::unique_ptr<MlpInst> MakeInstance(int type) {
  EXPECT_EQ(wZuvMLPParamSet("wmlp_param_mlp_type", std::to_string(type).c_str()), 0);
  auto inst = std::make_unique<MlpInst>();
  wZuvMLPParamSet("wmlp_param_mlp_type", "8");
  EXPECT_EQ(inst->init(), 0);
  return inst;
}

// One network instance with the softmax on, and the models it runs, each read from its resource file
// through a resource manager under an id of its own, as the engine loads them. `Res` is the model that
// the type's loader builds. The network settings go back to their defaults afterwards.
template <class Res>
class Rig {
 public:
  Rig(int type, int states) : states_(states) {
    EXPECT_EQ(wZuvMLPParamSet("wmlp_param_do_softmax", "1"), 0);
    inst_ = MakeInstance(type);
  }
  ~Rig() {
    inst_.reset();
    destroyResMgr(mgr_);
    CFG_MLP::get_inst().reset_defaults();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // The model the loader built from `file`; null when the manager refuses the file.
  const Res* Load(const std::vector<std::uint8_t>& file) {
    const WREC_RES_SET set = MakeResSet(next_id_++, "ZUV_MLP");
    if (mgr_->Res_addM(set, file.data(), file.size(), nullptr, 0, 0) != 0) return nullptr;
    return mgr_->Res_query(set)->template built<Res>();
  }
  // Stops the instance and starts it on `res`: 0, or the start's code.
  int Restart(const Res* res) {
    inst_->stop();
    const MLP_RES_SET set{const_cast<Res*>(res), 1};
    return inst_->start(set);
  }
  ScoreFrames Drive(const FeatureFrames& frames, bool flush = true) {
    return test::Drive(*inst_, frames, states_, flush);
  }
  MlpInst& inst() { return *inst_; }

 private:
  int states_;
  IRes_mgr* mgr_ = createResMgr("/nonexistent/zuv_g.cfg");
  int next_id_ = 1;
  std::unique_ptr<MlpInst> inst_;
};

// A frame's scores as the engine gives them with the softmax on, in double precision:
// 256 * (ln softmax(logits)[s] + prior[s]).
template <class Priors>
std::vector<double> SoftmaxScores(std::vector<double> logits, const Priors& prior) {
  const double top = *std::max_element(logits.begin(), logits.end());
  double sum = 0;
  for (double v : logits) sum += std::exp(v - top);
  for (std::size_t s = 0; s < logits.size(); ++s)
    logits[s] = (logits[s] - top - std::log(sum) + prior[s]) * 256;
  return logits;
}

// How far scores lie from a reference evaluation, and how far the reference's own scores move from its
// first frame (which shows that the scores follow the input).
struct ScoreGap {
  double worst = 0, spread = 0;
};
template <class Want>
ScoreGap Gap(const ScoreFrames& got, const Want& want) {
  ScoreGap gap;
  for (std::size_t t = 0; t < got.size() && t < want.size(); ++t) {
    for (std::size_t s = 0; s < got[t].size(); ++s) {
      gap.worst = std::max(gap.worst, std::abs(got[t][s] - double(want[t][s])));
      gap.spread = std::max(gap.spread, std::abs(double(want[t][s]) - double(want[0][s])));
    }
  }
  return gap;
}

}  // namespace ZUV::test
