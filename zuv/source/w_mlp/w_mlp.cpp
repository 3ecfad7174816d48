/*
 * Puts a streaming acoustic scorer behind a C interface: a handle owns one network, takes feature
 * frames one by one and gives back pointers to score frames. Settings live in a process-wide
 * object that each new handle copies, so they belong before wZuvMLPCreate, which picks the network
 * type from them. The handle must then be started with a resource before pushes, flushes, resets
 * or switches have an effect; until then they do nothing. A push decodes at once, and results wait
 * in the network's queue until they are read. frames_pushed and frames_read tie the two sides
 * together, and stopping clears both along with the queue.
 */
#include "zuv/source/w_mlp/w_mlp.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "zuv/include/log/zuv_log.h"
#include "zuv/source/w_mlp/cnn_fix_net.h"
#include "zuv/source/w_mlp/cnn_float_net.h"
#include "zuv/source/w_mlp/dnn_net.h"
#include "zuv/source/w_mlp/lstm_net.h"
#include "zuv/source/w_mlp/shuffle_net.h"

namespace {

constexpr int kDefaultNetworkType = 8;
constexpr int kMaxChannels = 4;  // a batch of 8 frames per channel must fit the 32 task slots

// A value the networks cannot run with: a stride below 1 would queue nothing and divide by zero, and more
// than four channels overflow the task array.
bool UnusableValue(int index, const char* value, CFG_MLP& probe) {
  if (index != CFG_MLP::kFrameStride && index != CFG_MLP::kChannel) return false;
  if (probe.set_value(probe.layout().names[index], value) != spZuv::SetResult::kOk) return false;
  const int v = probe.get_int(index);
  return index == CFG_MLP::kFrameStride ? v < 1 : (v < 1 || v > kMaxChannels);
}

// Logs and hands the code back, so an entry point can refuse an argument in one return statement.
// code_name is only the log text for code, so the two must be kept in step by the caller.
int RefuseNull(const char* what, const char* code_name, int code) {
  ZLOG(ERROR) << what << code_name << "=" << code;
  return code;
}

}  // namespace

// The name table joins two lists: indexes 0 to 7 come from kMlp and 8 to 10 from kMlpSpecial. The
// setters and getters in this file search indexes 1 to 6 only, so a name outside that range has to
// be handled by hand, as the session id is. Both objects are static, so the returned reference
// stays valid after the call.
const spZuv::ParamLayout& CFG_MLP::Layout() {
  static constexpr auto kNames = [] {
    std::array<const char*, 11> names{};
    for (int i = 0; i < 8; ++i) names[i] = spZuv::keys::kMlp[i].key;
    for (int i = 0; i < 3; ++i) names[8 + i] = spZuv::keys::kMlpSpecial[i];
    return names;
  }();
  static const spZuv::ParamLayout layout{spZuv::keys::kMlp, kNames, 1, 6, 1, 6, 6, "mlp", true};
  return layout;
}

CFG_MLP& CFG_MLP::get_inst() {
  static CFG_MLP inst;
  return inst;
}

namespace ZUV {

// Takes a copy of the process-wide settings, so later changes to them do not reach cfg_ until
// stop() copies them again.
MlpInst::MlpInst() { cfg_ = CFG_MLP::get_inst(); }
// Takes ownership of a ready network in place of the one init() would build; calling init()
// afterwards with a supported type replaces it.
MlpInst::MlpInst(std::unique_ptr<DecoderBase> network) : decoder_(std::move(network)) {
  cfg_ = CFG_MLP::get_inst();
}
MlpInst::~MlpInst() = default;

// The type comes from this instance's copy, the channel count from the process-wide settings. Type
// 1 and values outside 0 to 9 reach the error at the end and leave decoder_ as it was, which is
// null for an instance made without a network, so such an instance must not be started.
int MlpInst::init() {
  const int type = cfg_.get_int(CFG_MLP::kMlpType);
  if (type == kDefaultNetworkType) {
    decoder_ = std::make_unique<DecoderCNNFixShuffleV2>(CFG_MLP::get_inst().get_int(CFG_MLP::kChannel));
    return 0;
  }
  switch (type) {
    case 0:
      decoder_ = std::make_unique<DecoderDNNFloat>();
      return 0;
    case 2:
      decoder_ = std::make_unique<DecoderDNNChar>();
      return 0;
    case 3:
      decoder_ = std::make_unique<DecoderDNNCharSparse>();
      return 0;
    case 4:
      decoder_ = std::make_unique<DecoderCNNFloat>();
      return 0;
    case 5:
      decoder_ = std::make_unique<DecoderCNNFix>();
      return 0;
    case 6:
      decoder_ = std::make_unique<DecoderCNNFloatShuffle>();
      return 0;
    case 7:
      decoder_ = std::make_unique<DecoderCNNFloatShuffleV2>();
      return 0;
    case 9:
      decoder_ = std::make_unique<DecoderLSTMFix>();
      return 0;
    default:
      break;
  }
  ZLOG(ERROR) << "init"
              << ": mlp_type = " << type << " not support!"
              << "\n"
              << " ERROR: ret = " << WMLP_ERROR_INVALID_PARA;
  return WMLP_ERROR_INVALID_PARA;
}

// A second start without a stop in between returns 0 but keeps the model already bound; first is
// ignored then. To change the model, stop first.
int MlpInst::start(const MLP_RES_SET& first) {
  if (started_) {
    ZLOG(ERROR) << "start"
                << " | Already Start! ";
    return 0;
  }
  // The counts are cleared before the network binds its model. If it refuses, started_ stays 0 and
  // pushes remain without effect.
  decoder_->frames_read = decoder_->frames_pushed = decoder_->task_count = 0;
  if (!decoder_->start_imp(first.res)) {
    ZLOG(ERROR) << "start"
                << " | resource is not a model of this network"
                << " ERROR: ret = " << WMLP_ERROR_INVALID_PARA_VALUE;
    return WMLP_ERROR_INVALID_PARA_VALUE;
  }
  frame_index_ = 0;
  started_ = 1;
  ZLOG(INFO) << "start"
             << " | Success, Inst param: " << cfg_.dump();
  return 0;
}

void MlpInst::stop() {
  started_ = 0;
  // Parameters set on this instance last only until here: the process-wide values come back, and
  // the session id returns to its default below. Frames still in the queue are dropped unread.
  cfg_ = CFG_MLP::get_inst();
  decoder_->out_queue.clear();
  decoder_->frames_read = decoder_->frames_pushed = decoder_->task_count = 0;
  decoder_->stop_imp();
  sid_ = "undefined";
}

void MlpInst::reset() {
  if (started_) decoder_->reset_imp();
}

void MlpInst::flush() {
  // The argument 1 marks a flush, where decode() passes 0 after each pushed frame.
  if (started_) decoder_->decode_imp(1);
}

void MlpInst::multiTaskSwitch(int state) {
  if (started_) decoder_->multi_task_imp(state);
}

void MlpInst::decode(const MLPTASK& task) {
  if (!started_) return;
  const int p = decoder_->frames_pushed;
  const int stride = CFG_MLP::get_inst().get_int(CFG_MLP::kFrameStride);
  // Stores one frame in every stride and merely counts the others: with a stride of 3, positions
  // 0, 3 and 6 are stored. The test for stride >= 1 has to come first, as the remainder by zero is
  // undefined. The task keeps the caller's pointer, so the frame's memory must stay valid for as
  // long as the task is held.
  if (stride >= 1 && p % stride == 0 && decoder_->task_count < DecoderBase::kMaxTasks)
    decoder_->tasks[decoder_->task_count++] = task;
  // Counted before decoding, so that the network sees a total that includes this frame.
  decoder_->frames_pushed = p + 1;
  decoder_->decode_imp(0);
}

int MlpInst::read_mlp_fea(const std::int16_t** out, int n) {
  DecoderBase& d = *decoder_;
  int i = 0;
  // Stops at the first of three limits: room in out, frames pushed but not yet read, and entries
  // in the queue. With 8 pushed, 8 queued and n = 5, the first call gives 5 and the next gives 3.
  // Entries beyond the pushed count stay queued. Pointers are passed on without copying the
  // scores, and one pointer may come several times when the stride is above 1.
  while (i < n && d.frames_read < d.frames_pushed && !d.out_queue.empty()) {
    out[i++] = d.out_queue.front();
    d.out_queue.pop_front();
    ++d.frames_read;
  }
  return i;
}

// Returns how many frames are held, not how many were written: with 6 held and n = 4, out gets 4
// pointers and the result is 6. A caller that sees a result above n can ask again with a larger
// array.
int MlpInst::held_frames(const std::int32_t** out, int n) const {
  if (!decoder_) return 0;
  const DecoderBase& d = *decoder_;
  for (int i = 0; i < std::min(n, int(d.task_count)); ++i) out[i] = d.tasks[std::size_t(i)].frame;
  return d.task_count;
}

int MlpInst::set_param(const char* name, const char* value) {
  const int index = cfg_.find(name, 1, 6);
  if (index >= 1) {
    // The value is tried on a scratch object first, so a stride of 0 is refused while cfg_ still
    // has its old value.
    CFG_MLP probe;
    if (UnusableValue(index, value, probe)) return WMLP_ERROR_INVALID_PARA_VALUE;
    return cfg_.set_value(name, value) == spZuv::SetResult::kOk ? 0 : WMLP_ERROR_INVALID_PARA_VALUE;
  }
  ZLOG(INFO) << "set_para_value"
             << " | para not suitable for normal operation, param = " << name;
  const std::string key = name;
  if (key == "wmlp_param_sid") {
    // Cut to 63 characters, so with its terminator the stored text fits in 64 bytes.
    sid_ = std::string(value).substr(0, 63);
    return 0;
  }
  if (key != "wmlp_param_special_none") {
    ZLOG(ERROR) << "set_param"
                << " | invalid param , param = " << name << ", value = " << value
                << " ERROR: ret = " << WMLP_ERROR_INVALID_PARA;
  }
  return WMLP_ERROR_INVALID_PARA;
}

int MlpInst::get_parrm(const char* name, char* buffer, int length) {
  const int index = cfg_.find(name, 1, 6);
  const std::string key = name;
  if (index >= 1) {
    const std::string text = cfg_.text_of(index);
    // length must also cover the terminating zero: the text "10" needs a length of 3. Nothing is
    // written to buffer when it does not fit.
    if (length >= static_cast<int>(text.size()) + 1) {
      std::memcpy(buffer, text.c_str(), text.size() + 1);
      return 0;
    }
    ZLOG(ERROR) << "get_para_value"
                << " | err, param = " << name << ", need buff = " << text.size() + 1 << " ERROR: ret = " << 0;
  } else {
    ZLOG(INFO) << "get_para_value"
               << " | para not suitable for normal operation, param = " << name;
  }
  if (index < 1 && key == "wmlp_param_sid") {
    if (length < static_cast<int>(sid_.size()) + 1) {
      ZLOG(ERROR) << "get_parrm"
                  << " | err, param = " << name << ", need buff = " << length + 1
                  << " ERROR: ret = " << WMLP_ERROR_BUFFER_TOO_SMALL;
      return WMLP_ERROR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, sid_.c_str(), sid_.size() + 1);
    return 0;
  }
  if (index < 1 && key == "wmlp_param_special_none" && length < 1) return WMLP_ERROR_BUFFER_TOO_SMALL;
  ZLOG(ERROR) << "get_parrm"
              << " | invalid para , param = " << name << " ERROR: ret = " << WMLP_ERROR_INVALID_PARA;
  return WMLP_ERROR_INVALID_PARA;
}

}  // namespace ZUV

using ZUV::MlpHandle;

int wZuvMLPInitialize(const char* config) {
  PerfLogRpt trace("wZuvMLPInitialize");
  CFG_MLP& cfg = CFG_MLP::get_inst();
  cfg.init(config);
  ZLOG(INFO) << "wZuvMLPInitialize"
             << " | param: " << cfg.dump();
  return 0;
}

int wZuvMLPUninitialize() {
  PerfLogRpt trace("wZuvMLPUninitialize");
  return 0;
}

// On success the caller owns the handle and gives it back through wZuvMLPDestroy. On failure *out
// is left as it was, and the half-built instance is freed by its unique_ptr.
int wZuvMLPCreate(MlpHandle* out) {
  PerfLogRpt trace("wZuvMLPCreate");
  if (!out)
    return RefuseNull("phHandle handle is NULL. ", "WMLP_ERROR_INVALID_HANDLE", WMLP_ERROR_INVALID_HANDLE);
  auto inst = std::make_unique<ZUV::MlpInst>();
  const int r = inst->init();
  if (r != 0) {
    ZLOG(ERROR) << "mlpInst->init ret = " << r << " ERROR: ret = " << r;
    return r;
  }
  *out = inst.release();
  return 0;
}

void wZuvMLPDestroy(MlpHandle h) {
  PerfLogRpt trace("wZuvMLPDestroy");
  if (!h)
    ZLOG(ERROR) << "wZuvMLPDestroy"
                << " | Inst is NULL";
  // Deletes the instance on return; for a null handle there is nothing to delete, so the call only
  // logs.
  std::unique_ptr<ZUV::MlpInst> owned(h);
}

int wZuvMLPStart(MlpHandle h, const MLP_RES_SET* sets, int count) {
  PerfLogRpt trace("wZuvMLPStart");
  if (!h)
    return RefuseNull("mlpHandle handle is NULL. ", "WMLP_ERROR_INVALID_PARA_VALUE",
                      WMLP_ERROR_INVALID_PARA_VALUE);
  if (!sets)
    return RefuseNull("para pResSet is NULL. ", "WMLP_ERROR_INVALID_PARA_VALUE",
                      WMLP_ERROR_INVALID_PARA_VALUE);
  if (count < 1)
    return RefuseNull("para nResCount > 0 is NULL. ", "WMLP_ERROR_INVALID_PARA_VALUE",
                      WMLP_ERROR_INVALID_PARA_VALUE);
  // Only the first resource set is used, whatever the count.
  return h->start(sets[0]);
}

int wZuvMLPStop(MlpHandle h) {
  PerfLogRpt trace("wZuvMLPStop");
  if (!h)
    return RefuseNull("mlpHandle handle is NULL. ", "WMLP_ERROR_INVALID_PARA_VALUE",
                      WMLP_ERROR_INVALID_PARA_VALUE);
  h->stop();
  return 0;
}

void wZuvMLPReset(MlpHandle h) {
  PerfLogRpt trace("wZuvMLPReset");
  if (!h) {
    ZLOG(ERROR) << "wZuvMLPReset"
                << " | Inst is Null";
    return;
  }
  h->reset();
}

int wZuvMLPParameterSet(MlpHandle h, const char* name, const char* value) {
  PerfLogRpt trace("wZuvMLPParameterSet");
  if (!h)
    return RefuseNull("phHandle handle is NULL. ", "WMLP_ERROR_INVALID_HANDLE", WMLP_ERROR_INVALID_HANDLE);
  if (!name) return RefuseNull("para para is NULL. ", "WMLP_ERROR_INVALID_PARA", WMLP_ERROR_INVALID_PARA);
  if (!value)
    return RefuseNull("para value is NULL. ", "WMLP_ERROR_INVALID_PARA_VALUE", WMLP_ERROR_INVALID_PARA_VALUE);
  const int r = h->set_param(name, value);
  if (r != 0)
    ZLOG(ERROR) << "wZuvMLPParameterSet"
                << " | pMlpInst->set_param ret = " << r << " ERROR: ret = " << r;
  return r;
}

int wZuvMLPParameterGet(MlpHandle h, const char* name, char* buffer, int length) {
  PerfLogRpt trace("wZuvMLPParameterGet");
  if (!h)
    return RefuseNull("phHandle handle is NULL. ", "WMLP_ERROR_INVALID_HANDLE", WMLP_ERROR_INVALID_HANDLE);
  if (!name) return RefuseNull("para para is NULL. ", "WMLP_ERROR_INVALID_PARA", WMLP_ERROR_INVALID_PARA);
  if (!buffer)
    return RefuseNull("para value is NULL. ", "WMLP_ERROR_INVALID_PARA_VALUE", WMLP_ERROR_INVALID_PARA_VALUE);
  const int r = h->get_parrm(name, buffer, length);
  if (r != 0)
    ZLOG(ERROR) << "wZuvMLPParameterGet"
                << " | pMlpInst->get_parrm ret = " << r << " ERROR: ret = " << r;
  return r;
}

int wZuvMLPPushTask(MlpHandle h, const std::int32_t* frame) {
  if (!h)
    return RefuseNull("mlpHandle handle is NULL. ", "WMLP_ERROR_INVALID_HANDLE", WMLP_ERROR_INVALID_HANDLE);
  if (!frame)
    return RefuseNull("para in is NULL. ", "WMLP_ERROR_INVALID_PARA_VALUE", WMLP_ERROR_INVALID_PARA_VALUE);
  // next_index() is called even when the instance is not started and decode() drops the task;
  // start() sets frame_index_ back to 0. The result is 0 in that case too.
  h->decode({h->next_index(), frame});
  return 0;
}

// The result is a number of frames, not an error code, so a null handle looks the same to the
// caller as having nothing to read yet.
int wZuvMLPReadMlpFea(MlpHandle h, const std::int16_t** frames, int n) {
  if (!h) {
    ZLOG(ERROR) << "wZuvMLPReadMlpFea"
                << " |mlpHandle is NULL"
                << " ERROR: ret = " << 0;
    return 0;
  }
  if (!frames || n <= 0) return 0;
  return h->read_mlp_fea(frames, n);
}

// With n = 0 and a non-null array, nothing is written and the call just gives the number of frames
// held.
int wZuvMLPHeldFrames(MlpHandle h, const std::int32_t** frames, int n) {
  if (!h || !frames) return 0;
  return h->held_frames(frames, n);
}

int wZuvMLPFlushTask(MlpHandle h) {
  PerfLogRpt trace("wZuvMLPFlushTask");
  if (!h)
    return RefuseNull("mlpHandle handle is NULL. ", "WMLP_ERROR_INVALID_PARA_VALUE",
                      WMLP_ERROR_INVALID_PARA_VALUE);
  h->flush();
  return 0;
}

int wZuvMLPMultiTaskSwitch(MlpHandle h, int head) {
  PerfLogRpt trace("wZuvMLPMultiTaskSwitch");
  if (!h)
    return RefuseNull("mlpHandle handle is NULL. ", "WMLP_ERROR_INVALID_PARA_VALUE",
                      WMLP_ERROR_INVALID_PARA_VALUE);
  // head is passed to the network as its state. The default network accepts 1 and 2 and logs any
  // other value, yet the result here is 0 either way.
  h->multiTaskSwitch(head);
  return 0;
}

// Changes the process-wide settings. Instances that exist keep their own copy until they are
// stopped, but decode() reads the stride from here at each push, so a new stride also acts on
// running instances. The session id is not accepted, as it belongs to a single instance.
int wZuvMLPParamSet(const char* name, const char* value) {
  PerfLogRpt trace("wZuvMLPParamSet");
  if (!name) return RefuseNull("para param is NULL. ", "WMLP_ERROR_INVALID_PARA", WMLP_ERROR_INVALID_PARA);
  if (!value)
    return RefuseNull("para value is NULL. ", "WMLP_ERROR_INVALID_PARA_VALUE", WMLP_ERROR_INVALID_PARA_VALUE);
  CFG_MLP& cfg = CFG_MLP::get_inst();
  const int index = cfg.find(name, 1, 6);
  if (index < 1) {
    ZLOG(INFO) << "set_para_value"
               << " | para not suitable for normal operation, param = " << name;
    ZLOG(ERROR) << "invalid para , param = " << name << ", value = " << value
                << " ERROR: ret = " << WMLP_ERROR_INVALID_PARA;
    return WMLP_ERROR_INVALID_PARA;
  }
  CFG_MLP probe;
  // The order matters: the short circuit keeps set_value from running on a value that converts but
  // cannot be used, so a channel count of 0 never gets into the shared settings.
  if (UnusableValue(index, value, probe) || cfg.set_value(name, value) != spZuv::SetResult::kOk) {
    ZLOG(ERROR) << "wZuvMLPParamSet"
                << " | value does not convert or cannot be used, param = " << name << ", value = " << value
                << " ERROR: ret = " << WMLP_ERROR_INVALID_PARA_VALUE;
    return WMLP_ERROR_INVALID_PARA_VALUE;
  }
  ZLOG(INFO) << "wZuvMLPParamSet"
             << " | Success  para , param = " << name << ", value = " << value;
  return 0;
}

int wZuvMLPParamGet(const char* name, char* buffer) {
  PerfLogRpt trace("wZuvMLPParamGet");
  if (!name) return RefuseNull("para param is NULL. ", "WMLP_ERROR_INVALID_PARA", WMLP_ERROR_INVALID_PARA);
  if (!buffer)
    return RefuseNull("para value is NULL. ", "WMLP_ERROR_INVALID_PARA_VALUE", WMLP_ERROR_INVALID_PARA_VALUE);
  return 0;
}
