// The loader framework: one small stateless loader class per resource kind, made fresh for every
// operation of the resource manager. The shared entry points read a file whole (load) or take a memory
// block (loadm), descramble the kinds that are stored scrambled, set the resource's digest text and hand
// the bytes to the kind's load_imp, which builds the resource's object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "zuv/include/iRes_mgr/iRes_mgr.h"

namespace ZUV {

class Res_mgr;
using ResDeps = std::span<Res* const>;

class ResLoader {
 public:
  explicit ResLoader(Res_mgr* mgr) : mgr_(mgr) {}
  virtual ~ResLoader() = default;

  // Reads the file whole and continues as loadm. `len` is the length the caller gave for the file; only
  // a loader that reads its file piece by piece looks at it.
  virtual int load(Res& res, const char* path, int len, const WREC_RES_SET& set, ResDeps deps,
                   const char* password);
  // Parameters of one resource; a kind without any checks its arguments and returns 0.
  virtual int set_parameter(Res* res, const char* key, const char* value);
  virtual int get_parameter(Res* res, const char* key, char* buf, int len);
  // Work before the resource is destroyed (the built object goes with the resource).
  virtual void unload(Res& /*res*/) {}
  virtual int update(Res& /*res*/, std::span<const std::uint8_t> /*data*/, ResDeps /*deps*/) { return 0; }
  virtual int save(Res& /*res*/, char* /*buf*/, std::size_t /*len*/, std::uint32_t& /*outLen*/) { return 0; }
  // Builds the resource's object from the (descrambled) bytes.
  virtual int load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set, ResDeps deps,
                       int flag) = 0;

  // The memory entry point. data is not changed: scrambled kinds are descrambled in a copy.
  int loadm(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set, ResDeps deps, int flag,
            const char* password);

 protected:
  Res_mgr* mgr_;
};

// A loader for the kind id, or null when the kind has none.
std::unique_ptr<ResLoader> Create_ResLoader(int type, Res_mgr* mgr);

// True for the kinds whose blocks are stored scrambled with the resource password.
bool IsScrambledType(const char* type);

}  // namespace ZUV
