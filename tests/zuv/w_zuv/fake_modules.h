// Small fake modules for the engine tests: a feature module that turns each 10 ms chunk into one score
// frame marked with its number and with the generation of the feature start that made it, a scripted
// decoder, a voiceprint stub, a resource manager over in-memory links and a cipher stub. Every call is
// traced, and any step can be made to fail once.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/zuv_modules.h"

namespace fake {

// Front frames ("fb_40", "fb_64") are handed out once the model has scored them, as by a model that
// holds its frames until then. The voiceprint's result text is "vpr of " and the text of its last flush.
// A score frame: [0] the feature frame's number since the start, [1] the generation, [2] 1 when it was
// re-fed from the history.
using Score = std::array<std::int16_t, 16>;  // room for a location frame of up to 4 channels

struct DecodedFrame {
  int number, generation;
  bool refed;
};

struct World {
  std::vector<std::string> trace;                   // "fea.init", "vad.start", ... in call order
  std::string fail;                                 // the step that fails (once), e.g. "fea.start"
  std::function<void(const std::string&)> on_step;  // called after each traced step, on its thread
  int fail_code = 777;
  int generation = 0;                       // grows at every feature start
  std::vector<DecodedFrame> decoded;        // what the decoder saw, in order
  std::vector<int> rewrites;                // history requests, in order
  std::vector<std::string> fea_params;      // process-wide feature settings "key=value"
  int live_instances = 0;                   // module instances not destroyed
  bool record = true;                       // off: the fakes allocate nothing per frame
  std::vector<std::string> events;          // "a<first sample>" per chunk the features got, callback texts
  int vpr_type = 0;                         // the voiceprint module's "wvpr_param_nIvectorType"
  std::vector<int> vpr_fronts;              // the number of each front frame the voiceprint got; -1: none
  std::vector<std::string> vpr_flushes;     // the wake-up texts the voiceprint was flushed with ("" for none)
  std::vector<std::string> dec_params;      // decoder settings "key=value", in call order
  std::string dec_state = "{\"state\":1}";  // the decoder's state text; empty: it has none
  // The decoder's script: called after each decoded frame with the frames decoded so far; returns the
  // pending results as {kind, text}.
  std::function<std::vector<std::pair<int, std::string>>(const DecodedFrame&, int count)> script;
};
World& world();
void reset_world();

// All tables of the fake modules.
ZUV::ModuleSet modules();

// The fake resource manager's loaded links.
class FakeResMgr final : public ZUV::IRes_mgr {
 public:
  ZUV::Res* add(int id, const char* type);
  int Res_add(const ZUV::WREC_RES_SET&, const char*, int, const ZUV::WREC_RES_SET*, int) override {
    return 0;
  }
  int Res_addM(const ZUV::WREC_RES_SET&, const void*, std::size_t, const ZUV::WREC_RES_SET*, int,
               int) override {
    return 0;
  }
  int Res_addCarried(const ZUV::WREC_RES_SET&, const void*, std::size_t) override { return 0; }
  // Records each update: "type id: data (n dependencies)".
  int Res_update(const ZUV::WREC_RES_SET& set, const void* data, std::size_t n, const ZUV::WREC_RES_SET*,
                 int deps) override {
    updates.push_back(std::string(set.szResType_) + " " + std::to_string(set.nResID_) + ": " +
                      std::string(static_cast<const char*>(data), n) + " (" + std::to_string(deps) + ")");
    return 0;
  }
  int Res_save(const ZUV::WREC_RES_SET&, char*, std::size_t, std::uint32_t&) override { return 0; }
  int Res_setParam(const ZUV::WREC_RES_SET&, const char*, const char*) override { return 0; }
  int Res_getParam(const ZUV::WREC_RES_SET&, const char*, char*, int) override { return 0; }
  int Res_setParam(const char*, const char*) override { return 0; }
  int Res_getParam(const char*, char*, int) override { return 0; }
  ZUV::Res* Res_query(const ZUV::WREC_RES_SET& set) override;
  int Res_delete(const ZUV::WREC_RES_SET&) override { return 0; }
  std::vector<std::unique_ptr<ZUV::GeneralResourceLink>> links;
  std::vector<std::string> updates;
};
FakeResMgr* res_mgr();  // the manager made by the last initialisation

}  // namespace fake
