// Settings of the dereverberation stage (INI section "DER"), as the engine hands them to it. The engine owns
// the record; the stage keeps a pointer to it.
#pragma once

#include <cstdint>
#include <string>

namespace qel::front {

struct DER_Config {
  bool der_on = true;
  bool der_debug = false;           // dump every output sub-frame as "der"
  std::int32_t nOrder = 20;         // prediction length of the two-microphone variant
  std::int32_t nDerTypeK = 1;       // variant 1, 2 or 3; the engine copies section "KOB" key nDerType here
  std::int32_t der_batch = 1;       // sub-frames per engine block; the engine forces 2
  std::string sRefIndex = "1,6,2";  // read but not used: each variant fixes its microphones
};

}  // namespace qel::front
