// The loaders of the bigram filler's network ("WFST") and its state map ("TRIPHO2STATEID").
#pragma once

#include <cstdio>

#include "zuv/source/w_res/res_loader/res_loader.h"

namespace ZUV {

// "WFST": a container read header by header from its file; it builds the network and adds the state map
// it carries to the manager as a resource of its own, which the network's link holds.
class ResLoader_Wfst : public ResLoader {
 public:
  using ResLoader::ResLoader;
  // A length below 1 is refused; the file is read header by header whatever its length.
  int load(Res& res, const char* path, int len, const WREC_RES_SET& set, ResDeps deps,
           const char* password) override;
  // A network comes only from its file: a memory block is accepted and builds nothing, so that the
  // resource exists without a network (the decoder refuses such a filler at its start).
  int load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set, ResDeps deps,
               int flag) override;
  void unload(Res& res) override;

 private:
  // The container's sub-blocks from the open file: the network, and the state map added and linked.
  int walk(Res& res, std::FILE* f);
};

// "TRIPHO2STATEID": a packed table of 16-bit state ids.
class ResLoader_TriPhone2StateId : public ResLoader {
 public:
  using ResLoader::ResLoader;
  int load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set, ResDeps deps,
               int flag) override;
};

// "TRIPHONESYMS": a packed triphone table and phone names, or the same table as text (see TriphoneSyms).
class ResLoader_Triphone : public ResLoader {
 public:
  using ResLoader::ResLoader;
  int load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set, ResDeps deps,
               int flag) override;
};

// "WORDSYMS": a packed word table; the loaded table keeps the hashes its word index is built from.
class SubResLoader_WordSyms : public ResLoader {
 public:
  using ResLoader::ResLoader;
  int load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set, ResDeps deps,
               int flag) override;
};

}  // namespace ZUV
