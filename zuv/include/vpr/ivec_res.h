// An enrolled speaker ("ZUV_IVECTOR") as voice identification reads it: the mean of the stored
// enrolment embeddings and, optionally, of the embeddings gathered since.
#pragma once

#include <cstdint>
#include <vector>

#include "zuv/include/res_loader/res_object.h"

namespace ZUV {

struct IvecResZuv : ResObject {
  std::int32_t nIvecDim = 0;        // floats in each vector below
  std::int32_t registerWavNum = 0;  // 0: one embedding; n: n embeddings of nIvecDim / n floats side by side
  std::vector<const float*> registered;  // entry 0: the mean of the enrolments
  std::vector<const float*> dynamic;     // entry 0: their mean; empty when none
};

}  // namespace ZUV
