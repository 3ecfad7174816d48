// The resource manager that the resource fuzz targets load into: one for the process, as in the engine.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zuv/include/iRes_mgr/iRes_mgr.h"

namespace qel::fuzz {

inline ZUV::IRes_mgr& Manager() {
  static ZUV::IRes_mgr* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
  return *mgr;
}

// Adds the bytes as a resource of the kind: refused with a resource code, or loaded and deleted again.
// Anything else is a fault, reported by aborting so that the fuzzer keeps the input.
inline void AddAndDelete(const char* type, const std::vector<std::uint8_t>& bytes) {
  const auto set = ZUV::MakeResSet(1, type);
  const int r = Manager().Res_addM(set, bytes.data(), bytes.size(), nullptr, 0, 0);
  if (r != 0 && !(r >= 60001 && r <= 60022)) std::abort();
  if (r == 0 && Manager().Res_delete(set) != 0) std::abort();
  if (Manager().Res_query(set) != nullptr) std::abort();
}

}  // namespace qel::fuzz
