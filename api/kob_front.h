// The front engine wrapper: one per instance, the only way the orchestration reaches the front engine.
//
// The engine is called from "qel_front" (blocks), "qel_back" (queries after a wake-up) and the host's
// thread (requests); one mutex serialises the calls, held for one engine call at a time. Results are the
// engine's codes unchanged, 3 when the wrapper has no handle or a pointer is missing.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "front/kob_engine_api.h"

namespace qel::api {

// The front engine's entry points, so that tests can run the orchestration over a fake engine.
struct KobEngineTable {
  int (*create)(void** handle, const char* config);
  int (*add_resource)(void* handle, ResType kind, const char* data, unsigned size);
  int (*append_audio)(void* handle, const void* data, short frames);
  int (*run_step)(void* handle, short** out, short* lengths, short* channels);
  int (*set_param)(void* handle, unsigned id, const void* value);
  int (*get_param)(void* handle, unsigned id, void* buffer, unsigned length);
  int (*del)(void* handle);
  int (*angle_beam)(void* handle, int* angle, int* beam);
  int (*beam_power)(void* handle, int beam, float* sum, float* last);
  int (*beam_status)(void* handle, tagBeamInfor* info, int beam);
  int (*angle_by_wakeup)(void* handle, tagKOBInforDOA* info);
};

// The two network models that the library hands to every new front engine (empty when not built in).
struct CarriedModels {
  std::span<const std::uint8_t> aes;  // echo-suppression network, resource kind 0
  std::span<const std::uint8_t> pt6;  // beam partition network, resource kind 2
  bool embedded = false;              // both are the library's embedded data (released once parsed)
};

class KobFront {
 public:
  KobFront(const KobEngineTable* table, CarriedModels models) : table_(table), models_(models) {}
  KobFront(const KobFront&) = delete;
  KobFront& operator=(const KobFront&) = delete;

  // Creates the engine from the front text and adds the carried models. 0, 600005, or the result of
  // the version query.
  int init(const std::string& front_text);
  int deleteKOBIns();
  int appendAudioData(const float* block, short frames);
  // *output: channels x lengths[0] 16-bit samples, channel by channel, valid until the next step.
  int procStepAudioData(short** output, short* lengths, short* channels);
  int setKOBParam(unsigned id, const void* value);
  int getKOBParam(unsigned id, void* buffer, unsigned length);
  int addKOBRes(ResType kind, const char* data, unsigned size);
  // Direct beam and direction queries. Nothing in the library calls them: the direction, the chosen
  // beam and its energy are read as parameters.
  int getAngleBeam(int* angle, int* beam);
  int getBeamPower(int beam, float* sum, float* last);
  int getBeamInfo(tagBeamInfor* info, int beam);
  int getAngleByWakeUp(tagKOBInforDOA* info);

 private:
  int loadKOBRes();
  // A query under the mutex: 3 without a handle or a required pointer, else the engine's code unchanged.
  template <class Entry, class... Args>
  int query(const char* name, bool pointers_ok, Entry entry, Args... args);

  const KobEngineTable* table_;
  CarriedModels models_;
  void* handle_ = nullptr;
  std::mutex mutex_;
};

}  // namespace qel::api
