// The speaker-embedding network that voice identification owns, chosen by wvpr_param_nIvectorType.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "zuv/include/vpr/vpr_shuffle_res.h"
#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_vpr/w_vpr_lpcc.h"

class CFG_VPR;

namespace ZUV {

class IVectorBase {
 public:
  virtual ~IVectorBase() = default;
  // Binds the network's resources by type name; 0 or a voiceprint code.
  virtual int start(const ZUV_VPR_SET* sets, int count) = 0;
  virtual int stop() = 0;
  // One acoustic-model frame (or null) per feature frame.
  virtual int push(const std::int16_t* scores) = 0;
  // The embedding of frames [first, end) by the keyword's model into embedding (get_dim floats); index
  // gets the model that computed it, -1 when none did.
  virtual int flush(const VprLPCC* store, const char* keyword, int keyword_length, int first, int end,
                    int* index, float* embedding) = 0;
  virtual int get_dim() const = 0;
  // Leaves *plda as it is when the network has no PLDA parameters.
  virtual void get_plda_res(const PldaRes** plda, int index) const = 0;
  virtual int reset() = 0;
  virtual void get_keyword_info(int index, const char** name, float* threshold) const = 0;
  // Appends the age and gender pieces of the last flush at text; 0.
  virtual int get_age_gender_rlt(char* text, int capacity) const = 0;
};

// Whether a bound resource has the type name given (compared over the 16 bytes of the name).
inline bool TypeIs(const ZUV_VPR_SET& e, const char* type) { return std::strncmp(e.type, type, 16) == 0; }

// The age and gender heads' table softmax: a class weighs e^(k - 10), k = trunc(logit + 11) held to
// 0..20, as the table gives it to four places (0 for k below 4); a logit that is not a number weighs 0.
inline float HeadWeight(float logit) {
  static constexpr float kTable[21] = {0,        0,         0,         0,       0.0025f, 0.0067f, 0.0183f,
                                       0.0498f,  0.1353f,   0.3679f,   1,       2.7183f, 7.3891f, 20.0855f,
                                       54.5982f, 148.4132f, 403.4288f, 1096.6f, 2981,    8103.1f, 22026};
  if (std::isnan(logit)) return 0.0f;
  return kTable[static_cast<int>(std::clamp(std::trunc(logit + 11.0f), 0.0f, 20.0f))];
}

// The network of a type, or null for a type that this build has no network for.
std::unique_ptr<IVectorBase> MakeIVectorNetwork(int type, const CFG_VPR* cfg);

}  // namespace ZUV
