#include "zuv/source/w_vpr/w_vid_inst.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "zuv/include/log/zuv_log.h"
#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/source/w_vpr/dnn_ivector.h"
#include "zuv/source/w_vpr/vpr_cnn_float.h"
#include "zuv/source/w_vpr/vpr_codes.h"
#include "zuv/source/w_vpr/vpr_fully_cnn_fix.h"
#include "zuv/source/w_vpr/vpr_shuffle_fb40_fix.h"
#include "zuv/source/w_vpr/vpr_shuffle_fix.h"
#include "zuv/source/w_vpr/vpr_shuffle_float.h"

namespace ZUV {
namespace {

#define VID_NOT_STARTED() \
  (ZLOG(ERROR) << "para bStart_ is NULL. WVPR_ERROR_NOT_START=" << WVPR_ERROR_NOT_START, WVPR_ERROR_NOT_START)

float Cosine(const float* u, const float* v, int d) {
  if (u == nullptr || v == nullptr) return -1.0f;
  float dot = 0, nu = 0, nv = 0;
  for (int i = 0; i < d; ++i) {
    dot += u[i] * v[i];
    nu += u[i] * u[i];
    nv += v[i] * v[i];
  }
  return dot / (std::sqrt(nu) * std::sqrt(nv));
}

}  // namespace

std::unique_ptr<IVectorBase> MakeIVectorNetwork(int type, const CFG_VPR* cfg) {
  if (type == 0) return std::make_unique<DNN_iVector>();
  if (type == 1) return std::make_unique<Cnn_iVector>();
  if (type == 2) return std::make_unique<FulllyCnn_iVector>(cfg ? cfg->cal_threads() : 1);
  if (type == 3) return std::make_unique<FulllyCnnFix_iVector>(cfg ? cfg->cal_threads() : 1);
  if (type == 4) return std::make_unique<Vpr_ShuffleV2_iVector>();
  if (type == 5) return std::make_unique<Vpr_ShuffleV2_iVector_fix>();
  if (type == 6) return std::make_unique<Vpr_ShuffleV2_Fb40_iVector_fix>(cfg ? cfg->padding_frames() : 0);
  return nullptr;
}

wVidInst::wVidInst(CFG_VPR* cfg) : cfg_(cfg) {
  net_ = MakeIVectorNetwork(CFG_VPR::get_inst()->ivector_type(), CFG_VPR::get_inst());
  if (cfg_ != nullptr) *cfg_ = *CFG_VPR::get_inst();
}

void wVidInst::clear_match() {
  best_score_ = dynamic_score_ = -500.0f;
  best_keyword_ = best_enrolled_ = best_reg_ = best_conv_ = -1;
}

int wVidInst::start(const ZUV_VPR_SET* sets, int count) {
  if (started_) {
    ZLOG(ERROR) << "para bStart_==false is NULL. WVPR_ERROR_ALREADY_START=" << WVPR_ERROR_ALREADY_START;
    return WVPR_ERROR_ALREADY_START;
  }
  if (sets == nullptr) {
    ZLOG(ERROR) << "para pVidResSet is NULL. WVPR_ERROR_NULL_HANDLE=" << WVPR_ERROR_NULL_HANDLE;
    return WVPR_ERROR_NULL_HANDLE;
  }
  started_ = true;
  if (net_ == nullptr) {
    ZLOG(ERROR) << "start | no speaker network of type " << CFG_VPR::get_inst()->ivector_type()
                << " ERROR: ret = " << WVPR_ERROR_START_FAIL;
    return WVPR_ERROR_START_FAIL;
  }
  const int r = net_->start(sets, count);
  if (r != 0) return r;
  if (const int d = net_->get_dim(); d > width_) {
    width_ = d;
    reported_.assign(std::size_t(d), 0.0f);
    current_.assign(std::size_t(d), 0.0f);
  }
  clear_match();
  return 0;
}

int wVidInst::enroll_ivector(const ZUV_VPR_SET* sets, int count) {
  if (!started_) return VID_NOT_STARTED();
  if (sets == nullptr) {
    ZLOG(ERROR) << "para pIvecRes is NULL. WVPR_ERROR_INVALID_PARA=" << WVPR_ERROR_INVALID_PARA;
    return WVPR_ERROR_INVALID_PARA;
  }
  enrolled_.assign(sets, sets + std::clamp(count, 0, kMaxEnrolled));
  ZLOG(INFO) << "nIvecRes= " << count << ", nIvecRes_" << enrolled_.size();
  if (count > kMaxEnrolled) ZLOG(WARNING) << "Count of ZUV_IVECTOR exceeds upper limit " << kMaxEnrolled;
  return 0;
}

int wVidInst::push(const std::int16_t* scores) {
  if (!started_) return VID_NOT_STARTED();
  return net_ ? net_->push(scores) : 0;
}

int wVidInst::flush(const VprLPCC* store, const char* keyword, int keyword_length, int first, int end) {
  if (!started_) return VID_NOT_STARTED();
  if (net_ == nullptr) return WVPR_ERROR_START_FAIL;
  index_ = -1;
  computed_ = false;
  const int r = net_->flush(store, keyword, keyword_length, first, end, &index_, current_.data());
  // Only an embedding that this flush computed is scored or reported.
  if (r != 0 || index_ < 0) return r;
  computed_ = true;
  cal_similary(current_.data());
  if (best_enrolled_ == -1) reported_ = current_;
  return r;
}

void wVidInst::cal_similary(const float* x) {
  const int d = width_;
  for (int i = 0; i < int(enrolled_.size()); ++i) {
    const auto* res = dynamic_cast<const IvecResZuv*>(static_cast<const ResObject*>(enrolled_[i].res));
    if (res == nullptr) continue;
    const int n = res->registerWavNum;
    const float* reg = res->registered.empty() ? nullptr : res->registered[0];
    const float* dyn = res->dynamic.empty() ? nullptr : res->dynamic[0];
    if (n == 0) {
      // A vector of another width is not comparable with this network's embedding.
      if (res->nIvecDim != d) {
        ZLOG(ERROR) << "cal_similary | nIvecDim = " << res->nIvecDim << " differs from nVecDim = " << d;
        continue;
      }
      if (reg != nullptr) make_rlt(reg, x, index_, i, -1, -1);
      if (dyn != nullptr) dynamic_score_ = std::max(dynamic_score_, Cosine(dyn, x, d));
      continue;
    }
    if (std::int64_t(n) * d != res->nIvecDim) {
      ZLOG(ERROR) << "cal_similary | registerWavNum*nVecDim != nIvecDim, regisWav = " << n
                  << " nVecDim = " << d << " nIvecDim = " << res->nIvecDim;
      return;
    }
    if (reg == nullptr) continue;
    for (int j = 0; j < n; ++j) {
      make_rlt(reg + std::size_t(j) * d, x, index_, i, j, j);
      if (dyn != nullptr) make_rlt(dyn + std::size_t(j) * d, x, index_, i, j, j);
    }
  }
}

float wVidInst::plda_score(const PldaRes& p, const float* e, const float* x) const {
  const int d = width_;
  auto transform = [&](const float* v) {
    std::vector<float> y(std::size_t(d), 0.0f);
    float norm = 0;
    for (int r = 0; r < d; ++r) {
      for (int c = 0; c < d; ++c) y[r] += p.vv[r * d + c] * (v[c] - p.mu[c]);
      norm += y[r] * y[r];
    }
    norm = std::sqrt(norm);
    for (int r = 0; r < d; ++r) y[r] = (norm > 0 ? y[r] / norm : 0.0f) - p.pldamean[r];
    return y;
  };
  const auto a = transform(x), b = transform(e);
  auto form = [&](const float* m, const std::vector<float>& u, const std::vector<float>& v) {
    float s = 0;
    for (int r = 0; r < d; ++r)
      for (int c = 0; c < d; ++c) s += u[r] * m[r * d + c] * v[c];
    return s;
  };
  return form(p.Q, a, a) + form(p.Q, b, b) + 2 * form(p.P, b, a);
}

void wVidInst::make_rlt(const float* e, const float* x, int keyword, int entry, int reg, int conv) {
  float s;
  if (!CFG_VPR::get_inst()->get_bool(CFG_VPR::kPlda)) {
    s = Cosine(e, x, width_);
  } else {
    const PldaRes* plda = nullptr;
    net_->get_plda_res(&plda, keyword);
    if (plda == nullptr || plda->mat0 == nullptr) {
      ZLOG(ERROR) << "make_rlt"
                  << "err: have not plda res";
      return;
    }
    // The back end scores vectors of its own size only.
    if (plda->dim != width_) {
      ZLOG(ERROR) << "make_rlt | PLDA of " << plda->dim << " values for embeddings of " << width_;
      return;
    }
    s = plda_score(*plda, e, x);
  }
  if (s > best_score_) {
    best_score_ = s;
    best_keyword_ = keyword;
    best_enrolled_ = entry;
    best_reg_ = reg;
    best_conv_ = conv;
    std::copy(x, x + width_, reported_.begin());
  }
}

int wVidInst::read_ivector(char* buffer, int capacity, int* length) {
  if (!started_) return VID_NOT_STARTED();
  if (buffer == nullptr) {
    ZLOG(ERROR) << "para pValue is NULL. WVPR_ERROR_INVALID_PARA=" << WVPR_ERROR_INVALID_PARA;
    return WVPR_ERROR_INVALID_PARA;
  }
  const int bytes = width_ * int(sizeof(float));
  if (!computed_) {
    *length = 0;
    if (capacity > 0) buffer[0] = 0;
    return 0;
  }
  if (capacity < bytes + 1) return WVPR_ERROR_BUFFER_TOO_SMALL;
  if (bytes > 0) std::memcpy(buffer, reported_.data(), std::size_t(bytes));
  buffer[bytes] = 0;
  *length = bytes;
  return 0;
}

int wVidInst::is_wakeup(char* text, int capacity) {
  if (!started_ || text == nullptr || capacity <= 0) return 0;
  ZLOG(INFO) << "best keyword index: " << best_keyword_ << ", best enrolled index: " << best_enrolled_;
  int written = 0;
  if (best_enrolled_ >= 0 && best_enrolled_ < int(enrolled_.size())) {
    text[0] = '\0';
    const char* name = "";
    float threshold = 0.0f;
    net_->get_keyword_info(best_keyword_, &name, &threshold);
    const int id = enrolled_[std::size_t(best_enrolled_)].id;
    const std::size_t room = std::size_t(capacity) - 1;
    if (best_conv_ != -1) {
      std::snprintf(
          text, room,
          ",{\"vid\":[{\"keyword\":\"%s\",\"ivectorId\":\"%d\",\"score\":\"%.4f\",\"suggest_threshold\":"
          "\"%.4f\",\"regWavId\":\"%d\",\"convertWavId\":\"%d\"}]}",
          name, id, best_score_, threshold, best_reg_, best_conv_);
    } else if (CFG_RES::get_inst().get_int(CFG_RES::kRegisterIvectorWay) != 0) {
      std::snprintf(text, room,
                    ",{\"vid\":[{\"keyword\":\"%s\",\"ivectorId\":\"%d\",\"score\":\"%.4f\",\"dynamicScore\":"
                    "\"%.4f\",\"suggest_threshold\":\"%.4f\"}]}",
                    name, id, best_score_, dynamic_score_, threshold);
    } else {
      std::snprintf(
          text, room,
          ",{\"vid\":[{\"keyword\":\"%s\",\"ivectorId\":\"%d\",\"score\":\"%.4f\",\"suggest_threshold\":"
          "\"%.4f\"}]}",
          name, id, best_score_, threshold);
    }
    ZLOG(INFO) << "keyword: " << name << ", ivectorId: " << id << ", score: " << best_score_;
    written = 1;
  }
  reset();
  return written;
}

void wVidInst::get_rlt(char* text, int capacity) const {
  if (net_ != nullptr) net_->get_age_gender_rlt(text, capacity);
}

int wVidInst::reset() {
  if (!started_) return VID_NOT_STARTED();
  clear_match();
  if (net_) net_->reset();
  return 0;
}

int wVidInst::stop() {
  if (!started_) return VID_NOT_STARTED();
  enrolled_.clear();
  clear_match();
  computed_ = false;
  const int r = net_ ? net_->stop() : 0;
  if (cfg_ != nullptr) *cfg_ = *CFG_VPR::get_inst();
  started_ = false;
  return r;
}

}  // namespace ZUV
