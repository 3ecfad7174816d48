// The keyword bookkeeping that the speaker networks share: a model holds `subnet_count` sub-networks,
// each named by `keyword[k]` with its score threshold `thresh[k]`; the "ZUV_KEYWORD" lines bound at start
// choose the sub-networks that a flush without a keyword runs.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zuv/include/log/zuv_log.h"
#include "zuv/include/res_loader/state_arc_net.h"
#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_vpr/ivector_base.h"
#include "zuv/source/w_vpr/vpr_codes.h"

namespace ZUV {

// Appends each arc line of the first `max_entries` "ZUV_KEYWORD" entries that names a sub-network of
// `model`, at most one name a sub-network; a null entry is logged and skipped.
template <class Model>
void CollectKeywordArcs(const ZUV_VPR_SET* sets, int count, int max_entries, const Model& model,
                        std::vector<std::string>* arc_names) {
  const auto subnets = std::size_t(model.subnet_count);
  int keyword_entries = 0;
  for (int i = 0; i < count && keyword_entries < max_entries && arc_names->size() < subnets; ++i) {
    if (!TypeIs(sets[i], "ZUV_KEYWORD")) continue;
    ++keyword_entries;
    const auto* net = dynamic_cast<const KeywordNet*>(static_cast<const ResObject*>(sets[i].res));
    if (net == nullptr) {
      ZLOG(WARNING) << "Keyword Res is NULL, strType: " << sets[i].type << ", nId: " << sets[i].id;
      continue;
    }
    for (int a = 0; a < net->nArcNum && a < int(net->pArc.size()); ++a) {
      const char* line = net->name(net->pArc[std::size_t(a)].nNameIdx);
      for (std::size_t j = 0; j < subnets && arc_names->size() < subnets; ++j)
        if (std::strcmp(model.keyword[j], line) == 0) arc_names->emplace_back(line);
    }
  }
}

// The largest `emb_dim` over the sub-networks; 0 without a model.
template <class Model>
int MaxEmbeddingDim(const Model* model) {
  int d = 0;
  for (int k = 0; model != nullptr && k < model->subnet_count; ++k)
    d = std::max(d, model->subnets[k].emb_dim);
  return d;
}

// Name and threshold of sub-network `index`; both are left as they are for no model or a bad index.
template <class Model>
void KeywordInfo(const Model* model, int index, const char** name, float* threshold) {
  if (model == nullptr || index < 0 || index >= model->subnet_count) return;
  *name = model->keyword[index];
  *threshold = model->thresh[index];
}

// Runs the sub-network named by the keyword text, or (no text, or "undefine") every sub-network that a
// keyword line named, stopping at the first failure. `run(k)` computes sub-network k's embedding and
// gives 0 or an error code. *index is the last sub-network run (-1 for none), so the embedding left in the
// buffer is its own.
template <class Model, class Run>
int RunKeywordSubnets(const Model& model, const std::vector<std::string>& arc_names, const char* keyword,
                      int keyword_length, int* index, Run run) {
  *index = -1;
  auto call = [&](int k, const char* name) {
    const int r = run(k);
    if (r != 0) ZLOG(ERROR) << "calculate i-vector fail, keyword = " << name << " ERROR: ret = " << r;
    return r;
  };
  const std::string text =
      keyword != nullptr && keyword_length > 0 ? std::string(keyword, std::size_t(keyword_length)) : "";
  if (!text.empty() && text != "undefine") {
    for (int k = 0; k < model.subnet_count; ++k) {
      if (text != model.keyword[k]) continue;
      *index = k;
      return call(k, text.c_str());
    }
    ZLOG(INFO) << "WARNING: VPR RES is NOT found for \"" << text << "\" INFO: ret = " << 0;
    return 0;
  }
  for (int k = 0; k < model.subnet_count; ++k) {
    const char* name = model.keyword[k];
    if (std::find(arc_names.begin(), arc_names.end(), name) == arc_names.end()) continue;
    *index = k;
    if (const int r = call(k, name); r != 0) return r;
  }
  return 0;
}

// A speaker network whose model, bound from the set's "ZUV_VPR_MLP" entry, is a set of keyword
// sub-networks of `Subnet` without heads or PLDA back end: the binding, the keyword lines, the embedding
// size, the keyword info and the choice of sub-network at a flush. The network computes one
// sub-network's embedding.
template <class ModelRes, class Subnet>
class KeywordSubnetNetwork : public IVectorBase {
 public:
  int stop() override {
    PerfLogRpt trace("stop");
    model_ = nullptr;
    arc_names_.clear();
    return WVPR_SUCCESS;
  }
  int push(const std::int16_t*) override { return 0; }
  int reset() override { return 0; }
  // 0, or the sub-network's code (90013 when the segment holds no frame).
  int flush(const VprLPCC* store, const char* keyword, int keyword_length, int first, int end, int* index,
            float* embedding) override {
    PerfLogRpt trace("flush");
    if (store == nullptr || index == nullptr || embedding == nullptr) {
      ZLOG(ERROR) << "para pLPCC is NULL. WVPR_ERROR_INVALID_PARA_VALUE=" << WVPR_ERROR_INVALID_PARA_VALUE;
      return WVPR_ERROR_INVALID_PARA_VALUE;
    }
    if (model_ == nullptr) return WVPR_SUCCESS;
    return RunKeywordSubnets(*model_, arc_names_, keyword, keyword_length, index, [&](int k) {
      return calculate_ivector(model_->subnets[k], *store, first, end, embedding);
    });
  }
  int get_dim() const override { return MaxEmbeddingDim(model_); }
  void get_plda_res(const PldaRes**, int) const override {}
  void get_keyword_info(int index, const char** name, float* threshold) const override {
    KeywordInfo(model_, index, name, threshold);
  }
  int get_age_gender_rlt(char*, int) const override { return 0; }

  virtual int calculate_ivector(const Subnet& net, const VprLPCC& store, int first, int end, float* out) = 0;

 protected:
  // Binds the model of the last "ZUV_VPR_MLP" entry (`as` gives its record, or null for another kind)
  // when `fits` takes every sub-network, and the keyword lines that name them; 0, or 90008 for a
  // missing, null or mismatched model.
  template <class As, class Fits>
  int BindModel(const ZUV_VPR_SET* sets, int count, As as, Fits fits) {
    stop();
    bool found = false;
    for (int i = 0; i < count; ++i) {
      if (!TypeIs(sets[i], "ZUV_VPR_MLP")) continue;
      if (sets[i].res == nullptr) return Refuse("VID Res is NULL");
      model_ = as(sets[i].res);
      found = true;
    }
    if (!found) return Refuse("start | CNNVector Res is NULL");
    bool ok = model_ != nullptr && model_->subnet_count >= 0 && model_->subnet_count <= ModelRes::kMaxSubnets;
    for (int k = 0; ok && k < model_->subnet_count; ++k) ok = fits(model_->subnets[k]);
    if (!ok) {
      model_ = nullptr;
      return Refuse("start | the speaker model does not fit this network");
    }
    // The keyword lines name the sub-networks that a flush without a keyword runs.
    CollectKeywordArcs(sets, count, count - 2, *model_, &arc_names_);
    return WVPR_SUCCESS;
  }

  const ModelRes* model_ = nullptr;
  std::vector<std::string> arc_names_;

 private:
  static int Refuse(const char* what) {
    ZLOG(ERROR) << what << " ERROR: ret = " << WVPR_ERROR_START_FAIL;
    return WVPR_ERROR_START_FAIL;
  }
};

}  // namespace ZUV
