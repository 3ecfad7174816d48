// The feature instances of one wake-up instance. FeaInst owns one front end per audio channel and one
// acoustic-model instance: every frame the front end makes is queued until the model has scored it,
// optionally kept in a 256-frame history (for the two-level wake-up's re-feed) and pushed to the model.
// FeaInstNull serves the side-only feature type 7: no model, one channel, float side frames only.
// One thread, no lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zuv/include/util/fix_containers.h"
#include "zuv/include/zuv_modules.h"
#include "zuv/source/w_fea/cfg_fea.h"
#include "zuv/source/w_fea/fea_front.h"

enum : int {
  WFEA_ERROR_ALREADY_START = 20002,
  WFEA_ERROR_INVALID_PARA = 20003,
  WFEA_ERROR_INVALID_PARA_VALUE = 20004,
  WFEA_ERROR_NULL_HANDLE = 20005,
  WFEA_ERROR_BUFFER_SMALL = 20006,
  WFEA_ERROR_GET_PARAM = 20008,
  WFEA_ERROR_FRAME_SIZE = 20010,    // written feature data is not whole 160-byte frames
  WFEA_ERROR_NO_FEA_INPUT = 20011,  // feature data for an instance without resources or of another type
};

namespace ZUV {

// The acoustic-model module as the feature module reaches it (installed by the initialisation).
MlpTable& fea_mlp_table();

class FeaInstBase {
 public:
  virtual ~FeaInstBase() = default;
  virtual int start(const tagZUV_FEA_SET* sets, int count) = 0;
  virtual int stop() = 0;
  virtual void flush() = 0;
  virtual void reset() = 0;
  virtual void resetMlp() = 0;
  virtual int dataWrite(const char* bytes, int length) = 0;
  virtual int feaWrite(const char* bytes, int length) = 0;
  virtual int readMlpFea(const std::int16_t** out, int n) = 0;
  virtual int readKeloFb(const void** out, const char* type) = 0;
  virtual int setParam(const char* name, const char* value) = 0;
  virtual int getParm(const char* name, char* buffer, int length) = 0;
  virtual int rewriteHistory(int n) = 0;
  virtual int multiTaskSwitch(int head) = 0;
  // 0, or the code of the construction step that failed.
  virtual int init_result() const { return 0; }
};

// Integers a frame for a feature type.
int FrameSize(int fea_type, bool pitch);

class FeaInst final : public FeaInstBase {
 public:
  static constexpr int kMaxRes = 32;
  static constexpr int kQueue = 256;
  static constexpr int kHistory = 256;
  static constexpr int kHoldBack = 4;
  static constexpr int kMaxHeld = 32;  // frames an acoustic model holds at most before it consumes them

  FeaInst();
  ~FeaInst() override;
  int init_result() const override { return init_result_; }

  int start(const tagZUV_FEA_SET* sets, int count) override;
  int stop() override;
  void flush() override;
  void reset() override;
  void resetMlp() override;
  int dataWrite(const char* bytes, int length) override;
  int feaWrite(const char* bytes, int length) override;
  int readMlpFea(const std::int16_t** out, int n) override;
  int readKeloFb(const void** out, const char* type) override;
  int setParam(const char* name, const char* value) override;
  int getParm(const char* name, char* buffer, int length) override;
  int rewriteHistory(int n) override;
  int multiTaskSwitch(int head) override;
  // Whether a frame is still kept in a channel's queue, so not yet back in its pool.
  bool queued(const std::int32_t* frame) const;

 private:
  struct Channel {
    std::unique_ptr<FixElementMemPool<std::int32_t>> pool;
    FixSizeVec<std::int32_t*> queue{kQueue};
    std::unique_ptr<FeaFront> front;
    std::unique_ptr<FixVivaraMemPool<std::int32_t>> history;
    FixSizeVec<std::int32_t*> hold{kHoldBack};
  };
  bool uses_model() const;
  void build_channels();
  void audioWrite(const char* bytes, int length, bool last_block);
  void queue_frame(Channel& c, std::int32_t* frame);
  void pass_frame(Channel& c, int index, std::int32_t* frame);
  void dump(const std::int32_t* frame, int channel);
  bool model_holds(const std::int32_t* frame) const;

  int init_result_ = 0;
  std::array<MLP_RES_SET, kMaxRes> res_{};
  bool started_ = false;
  CFG_FEA cfg_;
  std::string sid_;
  MlpHandle mlp_ = nullptr;
  int built_type_ = -1;
  int frame_size_ = 0;
  int res_count_ = 0;
  bool feature_input_ = false;
  int channels_ = 1;
  std::vector<Channel> ch_;
};

class FeaInstNull final : public FeaInstBase {
 public:
  FeaInstNull();
  int start(const tagZUV_FEA_SET* sets, int count) override;
  int stop() override;
  void flush() override { front_->push_wav_build_fea(nullptr, 0, 1); }
  void reset() override { front_->reset(); }
  void resetMlp() override {}
  int dataWrite(const char* bytes, int length) override;
  int feaWrite(const char*, int) override { return 0; }
  int readMlpFea(const std::int16_t**, int) override { return 0; }
  int readKeloFb(const void** out, const char* type) override;
  int setParam(const char* name, const char* value) override;
  int getParm(const char* name, char* buffer, int length) override;
  int rewriteHistory(int) override { return 0; }
  int multiTaskSwitch(int) override { return 0; }

 private:
  CFG_FEA cfg_;
  bool started_ = false;
  std::unique_ptr<FeaFront> front_;
  std::string sid_;
  int started_type_ = -1;
};

// The instance-side answer to a name that no field holds ("wfea_param_sid" and the other special names).
int GetSpecialParam(const CFG_FEA& cfg, const std::string& sid, const char* name, char* buffer, int length);

}  // namespace ZUV
