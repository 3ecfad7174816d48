// The speaker-embedding network that voice identification owns, chosen by wvpr_param_nIvectorType.
#pragma once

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

// The network of a type, or null for a type that this build has no network for.
std::unique_ptr<IVectorBase> MakeIVectorNetwork(int type, const CFG_VPR* cfg);

}  // namespace ZUV
