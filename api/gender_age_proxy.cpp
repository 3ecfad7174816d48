#include "api/gender_age_proxy.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "api/log.h"

namespace qel::api {
namespace {

constexpr int kPiece = 320;  // 10 ms of 16-bit samples
constexpr int kResultCapacity = 4096;

// Ids 1 and 2 for the first wrapper of the process, then 3 and 4, and so on.
std::int32_t NextIds() {
  static std::atomic<std::int32_t> next{1};
  return next.fetch_add(2);
}

ZUV_RES_SET MakeSet(std::int32_t id, const char* type) {
  ZUV_RES_SET s{};
  s.id = id;
  std::strncpy(s.type, type, sizeof s.type - 1);
  return s;
}

}  // namespace

GenderAageProxy::GenderAageProxy(ZuvEngineEntry entry, GenderAgeModels models)
    : zuv_(entry), models_(models) {
  const std::int32_t id = NextIds();
  sets_[0] = MakeSet(id, "ZUV_GENDER_MLP");
  sets_[1] = MakeSet(id + 1, "ZUV_CNN_AGE");
}

GenderAageProxy::~GenderAageProxy() { uinit(); }

int GenderAageProxy::init() {
  if (const int ret = zuv_.initZuv(nullptr); ret != 0) QEL_FAIL(ret, "init zuv engine failed.");
  engine_ = true;
  const std::span<const std::uint8_t> blobs[2] = {models_.gender, models_.age};
  for (; added_ < 2; ++added_) {
    // The loader may unpack in place: it gets a copy, which is freed once the engine has its own.
    std::vector<char> copy(blobs[added_].begin(), blobs[added_].end());
    if (copy.empty() ||
        zuv_.addZuvRes(sets_[added_], copy.data(), ZUV_RES_MEMORY, unsigned(copy.size())) != 0) {
      QEL_LOG(kLogErr, added_ == 0 ? "load gender resource failed." : "load age resource failed.");
      const int code = added_ == 0 ? kErrGenderModel : kErrAgeModel;
      for (; added_ > 0; --added_) zuv_.deleteZuvRes(sets_[added_ - 1]);  // no half-loaded pair stays
      return code;
    }
  }
  if (inst_ != nullptr) {
    QEL_LOG(kLogErr, "zuv instance is not null.");
    zuv_.stopZuvInst(inst_);
    zuv_.destroyInstance(inst_);
    inst_ = nullptr;
  }
  if (const int ret = zuv_.createInstance(&inst_); ret != 0) {
    inst_ = nullptr;
    QEL_LOG(kLogErr, "create zuv instance failed.");
    QEL_FAIL(ret, "create zuv instance failed. ret:%d", ret);
  }
  return 0;
}

int GenderAageProxy::setEngineParam() {
  if (const int ret = zuv_.setZuvInstParam(inst_, "wzuv_param_mode", "3"); ret != 0)
    QEL_FAIL(ret, "set zuv engine param failed.");
  return zuv_.setZuvInstParam(inst_, "wzuv_param_sid", "gender_age_check");
}

int GenderAageProxy::startInst() {
  if (inst_ == nullptr) QEL_FAIL(kErrGenderStart, "zuv instance handle is null.");
  if (started_) QEL_FAIL(kErrGenderStart, "zuv instance alread start.");
  if (const int ret = setEngineParam(); ret != 0)
    QEL_FAIL(kErrGenderParam, "set zuv gender engine param error,ret:%d.", ret);
  if (zuv_.startZuvInst(inst_, sets_, 2) != 0) QEL_FAIL(kErrGenderStart, "start zuv instance failed.");
  started_ = true;
  return 0;
}

int GenderAageProxy::stopInst() {
  if (inst_ == nullptr) QEL_FAIL(kErrGenderStop, "zuv instance handle is null.");
  if (!started_) QEL_FAIL(kErrGenderStop, "zuv instance no start.");
  if (const int ret = zuv_.stopZuvInst(inst_); ret != 0)
    QEL_FAIL(kErrGenderStop, "stop zuv instance failed. ret:%d", ret);
  started_ = false;
  return 0;
}

int GenderAageProxy::writeData(const char* audio, int length) {
  if (audio == nullptr || length < 1) return kErrGenderAudio;
  // Whole pieces, then the rest as it is: a zero-padded piece would put silence inside the speech
  // whenever the caller writes in blocks that are not a multiple of the piece.
  int ret = 0;
  for (int at = 0; at < length; at += kPiece) {
    const int n = std::min(kPiece, length - at);
    if (zuv_.writeZuvAudio(inst_, audio + at, n, 0) != 0) {
      QEL_LOG(kLogErr, "zuv_inst_->wZuvWrite failed.");
      if (n < kPiece) ret = -1;
    }
  }
  return ret;
}

int GenderAageProxy::getVprResult(std::string& text) {
  if (inst_ == nullptr) QEL_FAIL(kErrGenderStop, "zuv instance handle is null.");
  std::vector<char> buffer(kResultCapacity, 0);
  int length = 0;
  if (const int ret = inst_->wZuvGetResult("rlt_vpr_score", buffer.data(), kResultCapacity, length); ret != 0)
    QEL_FAIL(ret, "get rlt_vpr_score error. ret:%d", ret);
  text.assign(buffer.data(), std::size_t(std::clamp(length, 0, kResultCapacity)));
  return 0;
}

int GenderAageProxy::uinit() {
  if (inst_ != nullptr) {
    if (started_) zuv_.stopZuvInst(inst_);
    started_ = false;
    zuv_.destroyInstance(inst_);
    inst_ = nullptr;
  }
  // Only the models this wrapper added, so another handle's stay loaded.
  for (; added_ > 0; --added_) zuv_.deleteZuvRes(sets_[added_ - 1]);
  if (engine_) zuv_.uninitZuv();
  engine_ = false;
  return 0;
}

}  // namespace qel::api
