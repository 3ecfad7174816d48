/*
 * Loads a recognition network from a file made of a main header followed by headed sub-blocks.
 * Opening the file leads to a walk over the blocks: a network block is expanded, checked and
 * copied into the network object, while a state-map block is handed to the resource manager and
 * linked to this resource with a counted reference. Unloading gives those references back. The
 * state-map loader at the end expands its own packed data and widens 16-bit entries to 32 bits.
 */
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/include/wfst/wfst_net.h"
#include "zuv/source/w_res/res_loader/loaders_wfst.h"
#include "zuv/source/w_res/res_log.h"
#include "zuv/source/w_res/res_mgr/res_mgr.h"
#include "zuv/source/w_res/util/packed.h"

namespace ZUV {
namespace {

// The node table starts at this offset in the expanded image, so a shorter image is refused before
// its head is read.
constexpr std::size_t kImageHead = 544;
constexpr std::size_t kUnzipMargin = 4096;

// unique_ptr does not call its deleter on a null pointer, so a failed open needs no special case.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Does no bounds check of its own; the caller must have checked that at + 4 bytes exist.
std::int32_t Get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::int32_t>(WfstLoad32(b.data() + at));
}

// Consumes exactly kSize bytes, which leaves the file at the start of the block's data. A short
// read gives false.
bool ReadHeader(std::FILE* f, Res_Header_V3& h) {
  std::uint8_t raw[Res_Header_V3::kSize];
  if (std::fread(raw, 1, sizeof raw, f) != sizeof raw) return false;
  qel::ByteReader reader(raw);
  return h.Read(reader);
}

// Expands a packed block of at most size_hint + 4096 bytes and undoes the substitution.
std::optional<std::vector<std::uint8_t>> Expand(std::span<const std::uint8_t> packed,
                                                std::uint64_t size_hint) {
  auto out = ZuvUnzip(packed, static_cast<std::size_t>(size_hint) + kUnzipMargin, true);
  if (!out || out->empty()) return std::nullopt;
  for (std::uint8_t& b : *out) b = kSubstitution.decrypt[b];
  return out;
}

// The network from its expanded image: every table must lie inside the image.
int BuildNet(std::vector<std::uint8_t> image, const Res_Header_V3& h, WfstNet& net) {
  // The digest is taken over the expanded and decoded image, not the packed bytes, and is compared
  // as 32 hex characters. It is checked only when the configuration asks for it.
  if (CFG_RES::get_inst().get_bool(CFG_RES::kIsCalcMd5)) {
    char md5[40] = {};
    STDMD5::MD5(image.data(), image.size()).hexdigest(md5);
    if (h.md5.size() < 32 || std::memcmp(md5, h.md5.data(), 32) != 0)
      return reslog::Fail("wLoadWfstNetResNew", WRES_ERROR_WFST_LOAD,
                          "Unzip wfst resource failed, check md5 failed");
  }
  if (image.size() < kImageHead || static_cast<std::int16_t>(WfstLoad16(image.data())) != 1000)
    return reslog::Fail("wLoadWfstNetResNew", WRES_ERROR_WFST_LOAD,
                        "wfst head version not matched, please check your resource");
  // The counts are widened to 64 bits so that the products below cannot overflow 32 bits with
  // large counts.
  const std::int64_t nodes = Get32(image, 16);
  const std::int64_t finals = Get32(image, 20);
  const std::int64_t arcs = Get32(image, 24);
  // Nodes take 8 bytes, finals 4 and arcs 10, packed one table after the other. With 10 nodes and
  // 3 finals the arcs start at 544 + 80 + 12 = 636, and 20 arcs then need an image of at least 836
  // bytes.
  const std::int64_t arc_at = static_cast<std::int64_t>(kImageHead) + 8 * nodes + 4 * finals;
  if (nodes < 0 || finals < 0 || arcs < 0 || arc_at + 10 * arcs > static_cast<std::int64_t>(image.size()))
    return reslog::Fail("wLoadWfstNetResNew", WRES_ERROR_WFST_LOAD, "wfst tables exceed the image");
  // The table pointers set below point into this copy, so they are valid only as long as net.image
  // is kept.
  net.image = std::make_unique<std::uint8_t[]>(image.size());
  std::memcpy(net.image.get(), image.data(), image.size());
  net.pNodes = net.image.get() + kImageHead;
  net.nNodeNum = static_cast<std::int32_t>(nodes);
  net.pFinals = net.pNodes + 8 * nodes;
  net.nFinalNum = static_cast<std::int32_t>(finals);
  net.nMaxLevel = static_cast<std::int16_t>(WfstLoad16(image.data() + 28));
  net.pArcs = net.image.get() + arc_at;
  net.nArcNum = static_cast<std::int32_t>(arcs);
  return 0;
}

}  // namespace

// Does nothing with data in memory; the network is read from a path by load.
int ResLoader_Wfst::load_imp(Res&, std::span<const std::uint8_t>, const WREC_RES_SET&, ResDeps, int) {
  return 0;
}

// The function-level try turns an exception from the walk, such as a failed allocation, into an
// error code; the file is closed by then.
int ResLoader_Wfst::load(Res& res, const char* path, int len, const WREC_RES_SET&, ResDeps, const char*) try {
  if (len < 1 || path == nullptr || *path == '\0')
    return reslog::Fail("ResLoader_Wfst::load", WRES_ERROR_WFST_LOAD,
                        "the length of the file to be read should be greater than 0");
  qel::FileStatus status = qel::FileStatus::kOk;
  File f(qel::OpenRegularFile(path, &status));  // a FIFO or device is refused, never waited on
  if (!f)
    return reslog::Fail("ResLoader_Wfst::load", WRES_ERROR_WFST_LOAD, "open file failed, file_url = ", path,
                        ", the file ", qel::FileStatusText(status));
  if (const int r = walk(res, f.get()); r != 0)
    return reslog::Fail("ResLoader_Wfst::load", r, "wLoadWfstNet failed");
  return 0;
} catch (const std::exception& e) {
  return reslog::Fail("ResLoader_Wfst::load", WRES_ERROR_WFST_LOAD, "failed to map file, file_url = ", path,
                      ", exception = ", e.what());
}

int ResLoader_Wfst::walk(Res& res, std::FILE* f) {
  std::fseek(f, 0, SEEK_END);
  const long file_size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  // Blocks are allocated by the sizes their headers give; those lie inside the file, and so below this.
  if (file_size < 0 || static_cast<unsigned long>(file_size) > qel::kMaxResourceBytes)
    return reslog::Fail("wLoadWfstResNew", WRES_ERROR_WFST_LOAD, "wfst file of ", file_size,
                        " bytes is larger than ", qel::kMaxResourceBytes);
  Res_Header_V3 main;
  if (!ReadHeader(f, main) || main.name != "WfstRes") return WRES_ERROR_WFST_LOAD;
  if (main.md5.size() >= 32) res.set_md5(main.md5.c_str());
  auto net = std::make_unique<WfstNet>();
  for (int i = 0; i < main.sub_blocks; ++i) {
    Res_Header_V3 h;
    if (!ReadHeader(f, h) || h.maker != "morvane")
      return reslog::Fail("wLoadWfstResNew", WRES_ERROR_WFST_LOAD, "wLoadWfstRes error, res format error");
    if (h.name == "G2P") continue;  // its data is read as the next header
    const long at = std::ftell(f);
    // Block data is padded to a multiple of four: a length of 10 advances by 12. The sum may wrap
    // for a huge length, but the check below returns before the result is used.
    const std::uint64_t padded = (h.data_length + 3) / 4 * 4;
    if (at < 0 || h.data_length > static_cast<std::uint64_t>(file_size - at))
      return reslog::Fail("wLoadWfstResNew", WRES_ERROR_WFST_LOAD, "wLoadWfstRes error, res format error");
    const bool net_block = h.name == "WFSTNETRES";
    if (net_block || h.name == "TRIPHO2STATEID") {
      std::vector<std::uint8_t> packed(static_cast<std::size_t>(h.data_length));
      if (std::fread(packed.data(), 1, packed.size(), f) != packed.size())
        return reslog::Fail("wLoadWfstResNew", WRES_ERROR_WFST_LOAD, "wLoadWfstRes error, res format error");
      if (net_block) {
        // A second network block would replace the tables of the first, since both are built into
        // the same object.
        auto image = Expand(packed, h.size_hint);
        const int r = image ? BuildNet(std::move(*image), h, *net)
                            : reslog::Fail("wLoadWfstNetResNew", WRES_ERROR_WFST_LOAD,
                                           "Unzip wfst resource failed, data length is 0");
        if (r != 0)
          return reslog::Fail("wLoadWfstResNew", r, "resLoader_wfst::wLoadWfstNetResNew | load net err");
      } else {
        const WREC_RES_SET key = MakeResSet(11, "TRIPHO2STATEID");
        if (const int r = mgr_->Res_addM(key, packed.data(), packed.size(), nullptr, 0, 0); r != 0)
          return reslog::Fail("wLoadWfstResNew", r, "Load mapping res failed, ret = ", r);
        // The link holds a reference, so the map stays while any network that lists it is loaded.
        Res* map = mgr_->Res_acquire(key);
        // A null map is passed over without an error, and the load goes on.
        if (map && res.linked_count < Res::kMaxLinked) {
          res.linked[static_cast<std::size_t>(res.linked_count++)] = map;
        } else if (map) {
          // With no free link slot, the reference just acquired must be given back here, since
          // unload releases only linked maps.
          map->dec_ref_count();
        }
      }
    }
    // Seeking from the remembered start steps over the padding and over blocks with other names.
    // Padding absent at the end of the file does no harm, as a seek past the end is allowed and
    // only a further header read would fail.
    if (std::fseek(f, at + static_cast<long>(padded), SEEK_SET) != 0)
      return reslog::Fail("wLoadWfstResNew", WRES_ERROR_WFST_LOAD, "fseek failed, offset = ", at);
  }
  // The network is handed over only once the whole walk has succeeded; on an earlier return the
  // unique_ptr frees it.
  res.set_built(std::move(net));
  return 0;
}

void ResLoader_Wfst::unload(Res& res) {
  for (int i = 0; i < res.linked_count; ++i) {
    Res* sub = res.linked[static_cast<std::size_t>(i)];
    if (!sub) continue;
    // The key is taken while the reference is still held, because sub may not be used once it is
    // given up. The reference has to go before the delete, which would otherwise be refused on its
    // account.
    const WREC_RES_SET key = sub->get_res_set();
    sub->dec_ref_count();
    mgr_->Res_delete(key);  // refused while another network still holds it
    res.linked[static_cast<std::size_t>(i)] = nullptr;
  }
  // With the slots cleared and the count at zero, a second unload finds nothing to release.
  res.linked_count = 0;
}

int ResLoader_TriPhone2StateId::load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET&,
                                         ResDeps, int flag) {
  const std::size_t skip = flag > 0 && static_cast<std::size_t>(flag) <= data.size() ? flag : 0;
  auto bytes = ZuvUnzip(data.subspan(skip));
  if (!bytes)
    return reslog::Fail("ResLoader_TriPhone2StateId::load_imp", WRES_ERROR_WFST_LOAD, "unzip failed");
  for (std::uint8_t& b : *bytes) b = kSubstitution.decrypt[b];
  auto map = std::make_unique<Tripho2StateMap>();
  // An odd last byte is dropped: 7 bytes give 3 entries.
  map->nCount = bytes->size() / 2;
  map->store = std::make_unique<std::int32_t[]>(map->nCount ? map->nCount : 1);
  // Entries are sign-extended, so the bytes FF FF become -1 and not 65535.
  for (std::size_t i = 0; i < map->nCount; ++i)
    map->store[i] = static_cast<std::int16_t>(WfstLoad16(bytes->data() + 2 * i));
  // Points into store, which the map owns, so both go together.
  map->pStateId = map->store.get();
  res.set_built(std::move(map));
  return 0;
}

}  // namespace ZUV
