// Enrolment audio: any bytes through a voiceprint update in engine mode 2, over the designed speaker
// network. Mode byte: bit 0 the slowed and sped-up copies, bit 1 the audio one byte off alignment. Each
// input starts from an empty speaker; the update succeeds, finds no result (10013) or is not the same
// speaker (60019), and anything else is a fault.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/fuzz/fuzz_input.h"
#include "tests/zuv/w_vpr/speaker_files.h"
#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/include/zuv_interface.h"
#include "zuv/source/w_vpr/cfg_vpr.h"

namespace {

ZUV_RES_SET Set(std::int32_t id, const char* type) {
  ZUV_RES_SET s{};
  s.id = id;
  for (int i = 0; type[i] != '\0' && i < 15; ++i) s.type[i] = type[i];
  return s;
}

const ZUV_RES_SET kModel = Set(1, "ZUV_VPR_MLP"), kKeyword = Set(2, "ZUV_KEYWORD"),
                  kSpeaker = Set(3, "ZUV_IVECTOR");

int Add(ZuvInterface* mgr, const ZUV_RES_SET& s, const std::vector<std::uint8_t>& b) {
  return mgr->wZuvResourceAdd(s, reinterpret_cast<const char*>(b.data()), ZUV_RES_MEMORY, unsigned(b.size()),
                              nullptr, 0, 0);
}

ZuvInterface* Engine() {
  static ZuvInterface* mgr = [] {
    ZuvInterface* m = nullptr;
    if (wZuvInitialize(&m, "/nonexistent/zuv_g.cfg") != 0) std::abort();
    CFG_VPR::get_inst()->set_para_value("wvpr_param_nIvectorType", "1");
    CFG_RES::get_inst().set_para_value("wres_param_convert_wav_num", "0");
    if (m->wZuvSetParam("wzuv_param_mode", "2") != 0) std::abort();
    if (Add(m, kModel, vpr_files::TextureModel(std::vector<float>(vpr_files::kTextureDim, 0.0f))) != 0 ||
        Add(m, kKeyword, vpr_files::KeywordResource("computer")) != 0)
      std::abort();
    return m;
  }();
  return mgr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ZuvInterface* mgr = Engine();
  auto [mode, payload] = qel::fuzz::Split(data, size);
  if (payload.empty()) return 0;
  if (mgr->wZuvSetParam("wzuv_param_bUseRegisSimulation", mode & 1 ? "true" : "false") != 0) std::abort();
  std::vector<char> audio(payload.size() + 1);
  char* at = audio.data() + (mode & 2 ? 1 : 0);
  std::copy(payload.begin(), payload.end(), at);
  if (Add(mgr, kSpeaker, {}) != 0) std::abort();
  const ZUV_RES_SET deps[] = {kModel, kKeyword};
  const int r = mgr->wZuvResourceUpdate(kSpeaker, at, unsigned(payload.size()), deps, 2);
  if (r != 0 && r != WZUV_ERROR_NO_RESULT && r != 60019) std::abort();
  if (mgr->wZuvResourceDelete(kSpeaker) != 0) std::abort();
  return 0;
}
