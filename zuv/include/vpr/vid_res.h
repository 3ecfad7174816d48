// The voiceprint back-end model ("ZUV_VID") of the i-vector network (type 0): up to five keyword models,
// each with its keyword, threshold, the extractor's tables and optionally a PLDA back end. The record
// never owns the arrays it points to; the resource that built it does.
#pragma once

#include <cstdint>

#include "zuv/include/res_loader/res_object.h"
#include "zuv/include/vpr/vpr_shuffle_res.h"

namespace ZUV {

struct VidSubModel {
  const char* name = nullptr;  // the keyword text
  float threshold = 0.0f;
  std::int32_t components = 0;           // G: one component per distinct state of the keyword
  const float* weight = nullptr;         // G
  const float* mean = nullptr;           // G x Fd, component-major
  const float* var = nullptr;            // G x Fd
  const float* t = nullptr;              // G x Fd x D
  const float* t_var = nullptr;          // G blocks of D x Fd: T' Sigma^-1 of the component
  const float* t_var_t_trans = nullptr;  // G blocks of D x D: T' Sigma^-1 T of the component
  PldaRes plda;                          // mat0 null: no PLDA back end
};

struct VidResZuv : ResObject {
  static constexpr int kMaxModels = 5;
  std::int32_t fea_dim = 0;   // Fd
  std::int32_t count = 0;     // keyword models in use
  std::int32_t ivec_dim = 0;  // D
  VidSubModel models[kMaxModels];
  AlignedBlock block;
};

inline const VidResZuv* AsVidModel(const void* res) {
  return dynamic_cast<const VidResZuv*>(static_cast<const ResObject*>(res));
}

}  // namespace ZUV
