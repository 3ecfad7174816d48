// The loaders of the filler, keyword and acoustic-model resource kinds.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zuv/include/res_loader/dec_confidence.h"
#include "zuv/include/res_loader/mem_res.h"
#include "zuv/include/res_loader/state_arc_net.h"
#include "zuv/source/w_res/res_loader/res_loader.h"

namespace ZUV {

// A kind that takes no parameters.
class ResLoader_NoParameters : public ResLoader {
 public:
  using ResLoader::ResLoader;
  int set_parameter(Res*, const char*, const char*) override { return RES_MGR_ERROR_INVALID_PARA_VALUE; }
  int get_parameter(Res*, const char*, char*, int) override { return RES_MGR_ERROR_INVALID_PARA_VALUE; }
};

// A kind that only loads: no parameters, no updates, nothing to save.
class ResLoader_LoadOnly : public ResLoader_NoParameters {
 public:
  using ResLoader_NoParameters::ResLoader_NoParameters;
  int update(Res&, std::span<const std::uint8_t>, ResDeps) override { return WRES_ERROR_BAD_DATA; }
  int save(Res&, char*, std::size_t, std::uint32_t&) override { return WRES_ERROR_BAD_DATA; }
};

// "ZUV_FILLER": a tagged, digest-checked text of filler arcs.
class ResLoader_Filler : public ResLoader {
 public:
  using ResLoader::ResLoader;
  int load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set, ResDeps deps,
               int flag) override;
};

// "ZUV_KEYWORD" and "ZUV_SPEECH": keyword lines with thresholds and word structure.
class ResLoader_KeyWord : public ResLoader {
 public:
  using ResLoader::ResLoader;
  int load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set, ResDeps deps,
               int flag) override;
  int set_parameter(Res* res, const char* key, const char* value) override;
  int get_parameter(Res* res, const char* key, char* buf, int len) override;
  // Replaces run-time keyword lines of a "ZUV_SPEECH" net; needs the filler among deps.
  int update(Res& res, std::span<const std::uint8_t> data, ResDeps deps) override;
  int save(Res& res, char* buf, std::size_t len, std::uint32_t& outLen) override;

  // Parses one trimmed line into arc; names and index gain the line's keyword when it is new.
  static int load_arc_info(const std::string& line, KeyWord_Arc& arc, std::vector<std::string>& names,
                           std::map<std::string, int>& index);
  static int load_arc_info_old_type(const std::string& line, KeyWord_Arc& arc,
                                    std::vector<std::string>& names, std::map<std::string, int>& index);
  static bool is_valid_crc(const std::string& line, const std::string& crc_text);

 private:
  template <typename Net>
  int load_res(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set);
  // The container that adds a decoding-confidence network to a keyword net.
  int load_keyword_decConfidence_res(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set);
  // The model block is descrambled in place.
  int load_dnn_decConfidence_res(Res& res, std::span<std::uint8_t> block, const WREC_RES_SET& set);
};

// The 8-bit or float confidence network of a variable table, or null: an unknown kind, a layer count
// outside 1..8, a layer without its weights or bias, or a missing table.
std::unique_ptr<ZuvMemResBase> generate_dnn_decConfidence_res(std::span<const std::uint8_t> table);

// "ZUV_MLP", "ZUV_AGE", "ZUV_GENDER": a packed, digest-checked model block.
class ResLoader_ZuvMlp : public ResLoader_LoadOnly {
 public:
  using ResLoader_LoadOnly::ResLoader_LoadOnly;
  int load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set, ResDeps deps,
               int flag) override;
};

// "ZUV_GENDER_MLP", "ZUV_CNN_AGE", "ZUV_VPR_MLP": the speaker networks, one sub-network per keyword.
// The 8-bit and float ShuffleNet kinds ("MLP_RES_SHUFFLE_FIX", "MLP_RES_SHUFFLE_FLOAT"), the two float
// convolutional kinds ("MLP_RES_CNN_VETOR_FLOAT", "MLP_RES_FULLYCNN_VECTOR") and the 8-bit fully
// convolutional kind ("MLP_RES_FULLYFIXCNN_VECTOR") build a model here; a resource of another kind, or one
// whose layers do not fit together, is refused with 60007.
class ResLoader_ZuvCnnVector : public ResLoader_LoadOnly {
 public:
  using ResLoader_LoadOnly::ResLoader_LoadOnly;
  int load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set, ResDeps deps,
               int flag) override;
};

// The CRC-16 of keyword lines (polynomial 0x1021, initial 0, not reflected).
std::uint16_t get_crc_code(std::string_view bytes);

// The voiceprint back-end model ("ZUV_VID"): its last "VPR_MODEL" sub-block's keyword models, each table
// checked against the feature and i-vector widths. 60005 (empty, digest), 60007 (damaged, mismatched).
class ResLoader_ZuvVpr : public ResLoader_LoadOnly {
 public:
  using ResLoader_LoadOnly::ResLoader_LoadOnly;
  int load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set, ResDeps deps,
               int flag) override;
};

// The enrolled vectors of one speaker ("ZUV_IVECTOR"): an empty resource starts a new set; update adds
// one vector (60005 for another width, 60019 when it is unlike the vectors held); save writes the held
// vectors in the form load reads (60002 with none, 60012 for a short buffer; no buffer: the size + 1).
class ResLoader_ZuvIvec : public ResLoader_NoParameters {
 public:
  using ResLoader_NoParameters::ResLoader_NoParameters;
  int load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set, ResDeps deps,
               int flag) override;
  int update(Res& res, std::span<const std::uint8_t> data, ResDeps deps) override;
  int save(Res& res, char* buf, std::size_t len, std::uint32_t& out_len) override;
};

}  // namespace ZUV
