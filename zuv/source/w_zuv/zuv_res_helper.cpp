#include "zuv/source/w_zuv/zuv_res_helper.h"

#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zuv/include/log/zuv_log.h"
#include "zuv/include/util/auto_clean.h"
#include "zuv/include/util/cfg_zuv.h"
#include "zuv/source/w_zuv/zuv_log_util.h"

namespace ZUV {
namespace {

// Bytes of one write: 10 ms of audio at the process-wide rate; 0 for a rate too low to cut pieces of.
int PieceBytes() { return std::max(CFG_ZUV::get_inst()->get_int(CFG_ZUV::kSampleRate), 0) / 50; }
int LowRate(const char* fn) {
  return ZUV_FAIL(WZUV_ERROR_INVALID_PARA_VALUE, fn << " | sample rate "
                                                    << CFG_ZUV::get_inst()->get_int(CFG_ZUV::kSampleRate)
                                                    << " too low to cut the audio into 10 ms writes");
}

std::vector<ZUV_RES_SET> StartList(const ZUV_RES_SET& set, const ZUV_RES_SET* dependencies, int count) {
  auto copy = [](const ZUV_RES_SET& s) {
    ZUV_RES_SET c{};
    c.id = s.id;
    std::memcpy(c.type, s.type, strnlen(s.type, sizeof s.type - 1));
    return c;
  };
  std::vector<ZUV_RES_SET> list{copy(set)};
  for (int i = 0; dependencies != nullptr && i < count; ++i) list.push_back(copy(dependencies[i]));
  return list;
}

}  // namespace

std::vector<std::int16_t> ConvertTempo(const std::int16_t* samples, std::size_t count, int sample_rate,
                                       int tempo_percent) {
  soundtouch::SoundTouch st;
  st.setChannels(1);
  st.setSampleRate(unsigned(sample_rate));
  st.setTempoChange(double(tempo_percent));
  // The processor's samples are floats; the 16-bit values go through unscaled.
  constexpr std::size_t kStep = 4096;
  std::vector<float> in(std::min(count, kStep));
  for (std::size_t at = 0; at < count; at += kStep) {
    const std::size_t n = std::min(kStep, count - at);
    for (std::size_t i = 0; i < n; ++i) in[i] = float(samples[at + i]);
    st.putSamples(in.data(), unsigned(n));
  }
  st.flush();
  const std::size_t room = 2 * count;
  std::vector<std::int16_t> out;
  out.reserve(room);
  std::vector<float> got(kStep);
  for (;;) {
    const unsigned n = st.receiveSamples(got.data(), unsigned(kStep));
    if (n == 0) break;
    if (out.size() + n > room) {
      ZLOG(ERROR) << "convertAudio | converted audio data buff not enough";
      break;
    }
    for (unsigned i = 0; i < n; ++i)
      out.push_back(std::int16_t(std::clamp(std::lrint(got[i]), -32768L, 32767L)));
  }
  return out;
}

ZuvResHelperMgr::ZuvResHelperMgr(const char* result_kind)
    : kind_(result_kind, strnlen(result_kind, 15)), buffer_(std::size_t(kBufferSize) + 1, '\0') {}

int ZuvResHelperMgr::processAudio(ZuvInstBase* inst, const ZUV_RES_SET& set, const char* audio,
                                  unsigned long length, int& result_length, const ZUV_RES_SET* dependencies,
                                  int dependency_count) {
  const int piece = PieceBytes();
  if (piece <= 0) return LowRate("processAudio");
  int r = inst->wZuvSetParameter("wzuv_param_sid", "register_wav");
  if (r != 0) return ZUV_FAIL(r, "processAudio | pZuvInst->wZuvSetParameter error, ret= " << r);
  spZuv::AutoClean clean;
  const auto list = StartList(set, dependencies, dependency_count);
  r = inst->wZuvStart(list.data(), int(list.size()));
  clean.add([inst] { inst->wZuvStop(); });
  if (r != 0) return ZUV_FAIL(r, "processAudio | wZuvStart_ error, ret= " << r);
  int written = 0;
  const auto step = static_cast<unsigned long>(piece);
  for (unsigned long at = 0; at < length; at += step)
    written |= inst->wZuvWrite(audio + at, int(std::min(step, length - at)), 0);
  written |= inst->wZuvWrite(audio, 0, 1);
  if (written != 0) return ZUV_FAIL(written, "processAudio | pZuvInst->wZuvWrite fail.");
  result_length = 0;
  std::vector<char> got(std::size_t(kBufferSize) + 1);
  r = inst->wZuvGetResult(kind_.c_str(), got.data(), kBufferSize, result_length);
  if (r != 0) return ZUV_FAIL(r, "processAudio | pZuvInst->wZuvGetResult fail.");
  if (result_length < 1)
    return ZUV_FAIL(WZUV_ERROR_NO_RESULT, "processAudio | pZuvInst->wZuvGetResult fail.");
  if (filled_ + result_length <= kBufferSize) {
    std::memcpy(buffer_.data() + filled_, got.data(), std::size_t(result_length));
    filled_ += result_length;
    buffer_[std::size_t(filled_)] = '\0';
  }
  clean.release();
  if ((r = inst->wZuvStop()) != 0) return ZUV_FAIL(r, "processAudio | pZuvInst->wZuvStop fail, ret = " << r);
  return 0;
}

int ZuvResHelperMgr::process(ZuvInterface* manager, const std::map<std::string, std::string>& params,
                             const ZUV_RES_SET& set, const char* data, unsigned long length, char*& result,
                             int& result_length, const ZUV_RES_SET* dependencies, int dependency_count) {
  if (manager == nullptr) return ZUV_NULL_ARG("pHandle!=NULL", WZUV_ERROR_INVALID_PARA);
  if (data == nullptr) return ZUV_NULL_ARG("data!=NULL", WZUV_ERROR_INVALID_PARA);
  if (length == 0) return ZUV_NULL_ARG("len > 0", WZUV_ERROR_INVALID_PARA);
  result_length = 0;
  filled_ = 0;
  if (PieceBytes() <= 0) return LowRate("process");
  ZuvInstBase* inst = nullptr;
  int r = manager->wZuvCreate(&inst);
  spZuv::AutoClean clean;
  clean.add([manager, &inst] {
    if (inst != nullptr) manager->wZuvDestroy(inst);
  });
  if (r != 0 || inst == nullptr)
    return ZUV_FAIL(r != 0 ? r : WZUV_ERROR_NULL_HANDLE, "process | Create ZUV instance fail, ret = " << r);
  int set_codes = 0;
  for (const auto& [key, value] : params) set_codes |= inst->wZuvSetParameter(key.c_str(), value.c_str());
  if (set_codes != 0)
    return ZUV_FAIL(set_codes, "process | pZuvInst->wZuvSetParameter error, ret= " << set_codes);

  int total = 0, piece = 0;
  if ((r = processAudio(inst, set, data, length, piece, dependencies, dependency_count)) != 0)
    return ZUV_FAIL(r, "process | processAudio fail, ret = " << r);
  total += piece;
  const bool copies = CFG_ZUV::get_inst()->get_bool(CFG_ZUV::kUseRegisSimulation) && kind_ == kZuvRltVprIvec;
  if (copies) {
    // The audio's samples, aligned: the caller's bytes need not be.
    std::vector<std::int16_t> samples(length / 2);
    std::memcpy(samples.data(), data, samples.size() * 2);
    for (const int tempo : convertSpeedArr) {
      const auto copy = ConvertTempo(samples.data(), samples.size(),
                                     CFG_ZUV::get_inst()->get_int(CFG_ZUV::kSampleRate), tempo);
      const auto bytes = reinterpret_cast<const char*>(copy.data());
      if ((r = processAudio(inst, set, bytes, 2 * copy.size(), piece, dependencies, dependency_count)) != 0)
        return ZUV_FAIL(r, "process | processAudio fail, ret = " << r);
      if (total + piece > kBufferSize) {
        ZLOG(ERROR) << "process | need to expand buffer. rltLen + resLen = " << total + piece;
        break;
      }
      total += piece;
    }
  }
  result = buffer_.data();
  result_length = total;
  // Destroyed once: the guard's undo is disarmed first, whatever the destruction returns.
  clean.release();
  if ((r = manager->wZuvDestroy(inst)) != 0)
    return ZUV_FAIL(r, "process | Destroy ZUV instance fail, ret = " << r);
  return 0;
}

int ExtractResource(ZuvInterface* manager, const ZUV_RES_SET& set, const char* audio, unsigned long length,
                    const ZUV_RES_SET* dependencies, int dependency_count, std::vector<char>* data) {
  const std::string type(set.type, strnlen(set.type, sizeof set.type));
  std::map<std::string, std::string> params;
  const char* kind = nullptr;
  if (type == "ZUV_IVECTOR") {
    kind = kZuvRltVprIvec;
  } else if (type == "ZUV_SPEECH") {
    kind = kZuvRltDecState;
    params["wdec_param_bFillerDec"] = "true";
  } else {
    return ZUV_FAIL(WZUV_ERROR_INVALID_PARA, "extract | res type: " << type << " is NOT support.");
  }
  ZuvResHelperMgr helper(kind);
  char* result = nullptr;
  int result_length = 0;
  const int r = helper.process(manager, params, set, audio, length, result, result_length, dependencies,
                               dependency_count);
  if (r != 0) return r;
  data->assign(result, result + result_length);
  return 0;
}

}  // namespace ZUV
