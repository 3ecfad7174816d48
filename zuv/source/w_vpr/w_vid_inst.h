// Voice identification: one speaker-embedding network and up to ten enrolled speakers. At each wake-up
// the network's embedding of the keyword segment is scored against every enrolled vector (cosine, or
// PLDA when wvpr_param_plda is set) and the best match is kept until its verdict is written.
#pragma once

#include <memory>
#include <vector>

#include "zuv/include/vpr/ivec_res.h"
#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_vpr/cfg_vpr.h"
#include "zuv/source/w_vpr/ivector_base.h"

namespace ZUV {

class wVidInst {
 public:
  static constexpr int kMaxEnrolled = 10;

  // cfg is the voiceprint instance's parameter copy; it is overwritten with the process-wide values.
  explicit wVidInst(CFG_VPR* cfg);

  // 0, the network's code, or 90008 when this build has no network of the configured type.
  int start(const ZUV_VPR_SET* sets, int count);
  int enroll_ivector(const ZUV_VPR_SET* sets, int count);
  int push(const std::int16_t* scores);
  int flush(const VprLPCC* store, const char* keyword, int keyword_length, int first, int end);
  // width * 4 bytes of raw floats and a zero byte, or length 0 when the last flush computed no embedding;
  // 90007 when the capacity holds less.
  int read_ivector(char* buffer, int capacity, int* length);
  // The next read gives no embedding until a flush computes one.
  void forget_embedding() { computed_ = false; }
  // 1 when the ",{"vid":[...]}" piece was written; clears the best match either way.
  int is_wakeup(char* text, int capacity);
  void get_rlt(char* text, int capacity) const;
  int reset();
  int stop();

 private:
  void clear_match();
  void cal_similary(const float* x);
  void make_rlt(const float* e, const float* x, int keyword, int entry, int reg, int conv);
  float plda_score(const PldaRes& p, const float* e, const float* x) const;

  std::unique_ptr<IVectorBase> net_;
  std::vector<ZUV_VPR_SET> enrolled_;
  CFG_VPR* cfg_;
  bool started_ = false;
  int width_ = 0;
  int index_ = -1;         // keyword model of the current flush
  bool computed_ = false;  // the last flush computed an embedding
  std::vector<float> reported_, current_;
  float best_score_ = -500.0f, dynamic_score_ = -500.0f;
  int best_keyword_ = -1, best_enrolled_ = -1, best_reg_ = -1, best_conv_ = -1;
};

}  // namespace ZUV
