// Engine instance: construction, parameters, callbacks and result slots.
#include "zuv/source/w_zuv/zuv_inst.h"

#include <cstring>

#include "zuv/include/log/zuv_log.h"
#include "zuv/include/util/auto_clean.h"
#include "zuv/include/util/ini_section.h"
#include "zuv/source/w_zuv/zuv_interface_imp.h"
#include "zuv/source/w_zuv/zuv_log_util.h"

namespace ZUV {
namespace {

// Creates and owns the handles of one engine instance (cipher, speech detection, features,
// voiceprint and decoders) and implements the host calls that set parameters, register callbacks
// and fetch results. Construction either acquires everything or rolls back, and its code is kept
// for the caller to query. Parameter names are turned into an index and routed to the module that
// owns them, and are accepted only while the instance is stopped. Results pass through deliver,
// which can store the text in a slot for later polling and then calls the registered function.
constexpr const char* kCallBackNames[8] = {"func_wake_up",    "func_warm_up", "func_dec_state",
                                           "func_vad_begin",  "func_vpr_rlt", "func_log_pcm",
                                           "func_pre_wakeup", "func_vad_end"};
// Both name tables are indexed by position: entry i here must match value i of Slot and entry i of
// kResultSizes, just as the callback names must follow the Callback enum. Reordering one alone
// would send results to the wrong slot.
constexpr const char* kResultKeys[7] = {"rlt_warm_up",   "rlt_wake_up", "rlt_vpr_ivec",  "rlt_vpr_score",
                                        "rlt_dec_state", "rlt_log_pcm", "rlt_pre_wakeup"};
constexpr int kResultSizes[7] = {1024, 1024, 4096, 1024, 1024, 1024, 1024};

// Linear, case-sensitive search whose return value is used directly as an enum value. n has to
// equal the table's length, and name must not be null because strcmp reads it; callers test for
// null first.
int IndexOf(const char* const* table, int n, const char* name) {
  for (int i = 0; i < n; ++i)
    if (std::strcmp(table[i], name) == 0) return i;
  return -1;
}

// Where a parameter name goes, by its place in zuv_param_str.
enum Target { kNone, kSelf, kFea, kVad, kDec, kVpr, kSid, kLocation };

}  // namespace

// The shared configuration is copied, so later parameter calls change this instance's copy and not
// the common one. A constructor cannot return a code, hence init_result_.
ZuvInst::ZuvInst() : cfg_(*CFG_ZUV::get_inst()) {
  PerfLogRpt trace("ZuvInst");
  init_result_ = construct();
}

int ZuvInst::construct() {
  // Done before the first early return, so every slot has a non-empty buffer even when
  // construction fails; process_rlt_str computes buf.size() - 1 and relies on that.
  for (int i = 0; i < 7; ++i) slots_[std::size_t(i)].buf.assign(std::size_t(kResultSizes[i]), '\0');
  spZuv::AutoClean clean;
  if (pGlobalDecMgr == nullptr || g_fea.wZuvFeaCreateInst_ == nullptr)
    return ZUV_FAIL(WZUV_ERROR_NOT_INIT, "ZuvInst | the engine is not initialised");
  int r = g_aes.wAesCreateInst_(&aes_);
  if (r != 0) return ZUV_FAIL(r, "ZuvInst | wAesCreateInst ret = " << r);
  // Each undo step is registered only after its create call succeeded, and it also nulls the
  // handle. The destructor still runs on an instance whose construct failed, and the null keeps it
  // from destroying the same handle twice.
  clean.add([this] { g_aes.wAesDestroyInst_(aes_), aes_ = nullptr; });
  if ((r = g_vad.wZuvVadCreateInst_(&vad_)) != 0) return ZUV_FAIL(r, "ZuvInst |wVadCreateInst ret = " << r);
  clean.add([this] { g_vad.wZuvVadDestroyInst_(vad_), vad_ = nullptr; });
  if ((r = g_fea.wZuvFeaCreateInst_(&fea_)) != 0) return ZUV_FAIL(r, "ZuvInst |wFeaCreateInst ret = " << r);
  clean.add([this] { g_fea.wZuvFeaDestroyInst_(fea_), fea_ = nullptr; });
  if (g_vpr.wZuvVprCreateInst_ != nullptr) {  // absent when the voiceprint module is not linked
    if ((r = g_vpr.wZuvVprCreateInst_(&vpr_)) != 0) return ZUV_FAIL(r, "ZuvInst |wVprCreateInst ret = " << r);
    clean.add([this] { g_vpr.wZuvVprDestroyInst_(vpr_), vpr_ = nullptr; });
  }
  // A return of 0 with a null decoder also counts as failure. In that case r cannot be passed on,
  // since 0 would read as success, so WZUV_ERROR_NULL_HANDLE takes its place.
  if ((r = pGlobalDecMgr->wDecCreate(&dec_)) != 0 || dec_ == nullptr)
    return ZUV_FAIL(r ? r : int(WZUV_ERROR_NULL_HANDLE), "ZuvInst | wDecCreate ret = " << r);
  clean.add([this] { pGlobalDecMgr->wDecDestroy(dec_), dec_ = nullptr; });

  char type[128] = {};
  if (vpr_ != nullptr) g_vpr.wZuvVprGetParameter_(vpr_, "wvpr_param_nIvectorType", type, sizeof type);
  // The type number is read once here; front_frame_name and push later use it to choose the kind
  // of front frame and the voiceprint path.
  vpr_type_ = spZuv::strtoT<int>(type);

  const int n = cfg_.get_int(CFG_ZUV::kChannel);
  // A channel setting of 0 or 1 gives the single-channel layout with channels_ = 1; 2 or more
  // switches to one detector and one decoder per channel.
  multichannel_ = n >= 2;
  channels_ = multichannel_ ? n : 1;
  // Keeps the last two chunks of raw audio. A row holds kChunk bytes per channel, so with two
  // channels a row is 640 bytes. Other input types leave the ring empty, which write_chunk and
  // write_multi test before writing.
  if (flag(CFG_ZUV::kUseSecondConfirm) && cfg_.get_int(CFG_ZUV::kInputDataType) == 0)
    confirm_audio_.init(2, kChunk * channels_);
  if (multichannel_) {
    ch_vad_buf_.resize(std::size_t(channels_));
    // Registered before the loop so that a partial set is covered: if the third channel fails, the
    // first two are already in the lists and get destroyed. This is also why each handle is pushed
    // straight after its creation.
    clean.add([this] { destroy_modules(); });
    for (int c = 0; c < channels_; ++c) {
      VadHandle v = nullptr;
      if ((r = g_vad.wZuvVadCreateInst_(&v)) != 0) return ZUV_FAIL(r, "ZuvInst | wVadCreateInst ret = " << r);
      ch_vad_.push_back(v);
      DecInst* d = nullptr;
      if ((r = pGlobalDecMgr->wDecCreate(&d)) != 0 || d == nullptr)
        return ZUV_FAIL(r ? r : int(WZUV_ERROR_NULL_HANDLE), "ZuvInst | wDecCreateInst ret = " << r);
      ch_dec_.push_back(d);
    }
    location_.init(512, channels_);
  }
  resetCallBack();
  // Cancels the undo steps; from here the destructor is responsible for the handles. Any step that
  // can fail has to come before this line.
  clean.release();
  return 0;
}

// Errors are logged and the loop goes on, so one failing detector does not keep the rest alive.
// Clearing both lists makes a second call harmless.
void ZuvInst::destroy_modules() {
  for (VadHandle v : ch_vad_)
    if (const int r = g_vad.wZuvVadDestroyInst_(v); r != 0)
      ZLOG(ERROR) << "~ZuvInst | wVadDestroyInst ret = " << r;
  for (DecInst* d : ch_dec_)
    if (pGlobalDecMgr != nullptr) pGlobalDecMgr->wDecDestroy(d);
  ch_vad_.clear();
  ch_dec_.clear();
}

ZuvInst::~ZuvInst() {
  PerfLogRpt trace("~ZuvInst");
  // A started instance gives its resources back; otherwise they would stay locked for ever.
  if (started_) stop_quietly();
  auto check = [](int r, const char* text) {
    if (r != 0) ZLOG(ERROR) << "~ZuvInst" << text << r;
  };
  if (aes_ != nullptr) check(g_aes.wAesDestroyInst_(aes_), " |wAesDestroyInst ret = ");
  if (vad_ != nullptr) check(g_vad.wZuvVadDestroyInst_(vad_), " |wVadDestroyInst ret = ");
  if (vpr_ != nullptr) check(g_vpr.wZuvVprDestroyInst_(vpr_), " |wVprDestroyInst ret = ");
  if (fea_ != nullptr) check(g_fea.wZuvFeaDestroyInst_(fea_), " | wFeaDestroyInst ret = ");
  // An instance outliving the engine cannot reach the decoder factory any more: its decoders are left
  // rather than destroyed through a dangling factory.
  if (dec_ != nullptr && pGlobalDecMgr == nullptr)
    ZLOG(ERROR) << "~ZuvInst | destroyed after wZuvUninitialize; its decoder is not released";
  if (dec_ != nullptr && pGlobalDecMgr != nullptr)
    check(pGlobalDecMgr->wDecDestroy(dec_), " | wDecDestroy ret = ");
  // After a failed construction the undo steps have already emptied the channel lists, so this is
  // needed only for an instance that was fully built.
  if (init_result_ == 0) destroy_modules();
}

// Every entry gets a real function, which is what lets deliver call through funcs_ without a null
// test. Wake-up has a default of its own; the other seven share the one that does nothing.
void ZuvInst::resetCallBack() {
  PerfLogRpt trace("resetCallBack");
  funcs_.fill(&ZuvInterfaceImp::DefaultDoNothingCallBack);
  funcs_[kCbWakeUp] = &ZuvInterfaceImp::DefaultWakeUpCallBack;
  users_.fill(nullptr);
}

// Overwrites whatever the slot still held, read or not. Text that is too long is cut to leave room
// for the terminator: a 1024-byte slot keeps at most 1023 characters.
void ZuvInst::process_rlt_str(int slot, const char* text) {
  ResultSlot& s = slots_[std::size_t(slot)];
  const std::size_t n = strnlen(text, s.buf.size() - 1);
  std::memcpy(s.buf.data(), text, n);
  s.buf[n] = '\0';
  s.length = int(n);
}

// The slot is filled before the callback runs, so the host can already fetch the result from
// inside it. A negative slot means callback only, used for events without a slot and for text that
// already sits in its slot.
void ZuvInst::deliver(int slot, int callback, const char* text) {
  if (slot >= 0) process_rlt_str(slot, text);
  funcs_[std::size_t(callback)](users_[std::size_t(callback)], text);
}

// Hands out a stored result once. The output is set to an empty string and length 0 before the key
// is looked up, so the caller has defined values after an unknown key or a buffer that is too
// small.
int ZuvInst::wZuvGetResult(const char* key, char* buffer, int length, int& out_length) {
  PerfLogRpt trace("wZuvGetResult");
  if (buffer == nullptr) return ZUV_NULL_ARG("pRlt", WZUV_ERROR_NULL_HANDLE);
  if (length <= 0) return ZUV_NULL_ARG("nLen", WZUV_ERROR_INVALID_PARA_VALUE);
  buffer[0] = '\0';
  out_length = 0;
  const int i = key ? IndexOf(kResultKeys, 7, key) : -1;
  if (i < 0)
    return ZUV_FAIL(WZUV_ERROR_INVALID_PARA, "wZuvGetResult | invalid para , param = " << (key ? key : ""));
  ResultSlot& s = slots_[std::size_t(i)];
  // Equality is refused as well because the terminator needs a byte: a result of 20 characters
  // requires length 21 or more. The slot stays unread, so the host can retry with a larger buffer.
  if (s.length >= length) {
    return ZUV_FAIL(WZUV_ERROR_BUFFER_SMALL,
                    "wZuvGetResult | invalid para , param = " << key << ", rlt_buf length = " << s.length
                                                              << ", nLen = " << length);
  }
  std::memcpy(buffer, s.buf.data(), std::size_t(s.length));
  buffer[s.length] = '\0';
  out_length = s.length;
  // Marks the slot as read. Asking again before a new result arrives succeeds with an empty string
  // and out_length 0.
  s.length = 0;
  return 0;
}

// Replaces any earlier function of that type; user is stored beside it and handed back as the
// first argument of each call. A null function is rejected, which keeps funcs_ callable at all
// times.
int ZuvInst::wZuvRegisterCallBacks(const char* type, ZuvCallBackFunc func, void* user) {
  PerfLogRpt trace("wZuvRegisterCallBacks");
  if (func == nullptr) return ZUV_NULL_ARG("pFunc", WZUV_ERROR_NULL_HANDLE);
  if (type == nullptr) return ZUV_NULL_ARG("szFuncType", WZUV_ERROR_NULL_HANDLE);
  const int i = IndexOf(kCallBackNames, 8, type);
  if (i < 0)
    return ZUV_FAIL(WZUV_ERROR_INVALID_PARA, "wZuvRegisterCallBacks | Donot support function type:" << type);
  funcs_[std::size_t(i)] = func;
  users_[std::size_t(i)] = user;
  return 0;
}

int ZuvInst::wZuvUnRegisterCallBacks(const char* type) {
  PerfLogRpt trace("wZuvUnRegisterCallBacks");
  if (type == nullptr) return ZUV_NULL_ARG("szFuncType", WZUV_ERROR_NULL_HANDLE);
  const int i = IndexOf(kCallBackNames, 8, type);
  if (i < 0)
    return ZUV_FAIL(WZUV_ERROR_INVALID_PARA,
                    "wZuvUnRegisterCallBacks | Donot support function type:" << type);
  funcs_[std::size_t(i)] =
      i == kCbWakeUp ? &ZuvInterfaceImp::DefaultWakeUpCallBack : &ZuvInterfaceImp::DefaultDoNothingCallBack;
  return 0;
}

// Looks the name up among keys 0 to 125 and classifies it by index. Indices up to kVersion belong
// to the instance itself; above that the literal ranges decide, so 30 lies in 24 to 43 and gives
// kFea. The numbers depend on the order of the key list: inserting a key in the middle shifts
// names to another module.
int ZuvInst::route(const char* name) const {
  const int i = cfg_.find(name, 0, 125);
  if (i < 0) return kNone;
  if (i <= CFG_ZUV::kVersion) return kSelf;
  if ((i >= 24 && i <= 43) || (i >= 110 && i <= 113)) return kFea;
  if ((i >= 46 && i <= 51) || i == 116) return kVad;
  if ((i >= 54 && i <= 80) || i == 119 || i == 120) return kDec;
  if ((i >= 97 && i <= 103) || i == 125) return kVpr;
  if (i == CFG_ZUV::kSid) return kSid;
  if (i == CFG_ZUV::kSoundLocation) return kLocation;
  return kNone;
}

// The session id goes to every module that names its files or log lines after it.
int ZuvInst::set_sid(const char* value) {
  int r = 0;
  // Only the instance's own copy is limited to 1023 characters; the modules receive the value as
  // passed.
  sid_.assign(value, strnlen(value, 1023));
  dec_->wDecSetParameter("wdec_param_sid", value);
  for (DecInst* d : ch_dec_) d->wDecSetParameter("wdec_param_sid", value);
  if ((r = g_fea.wZuvFeaSetParameter_(fea_, "wfea_param_sid", value)) != 0)
    return ZUV_FAIL(r, "wZuvSetParameter |wFeaSetparameter wfeaparam_sid = " << value << ", ret = " << r);
  // The detectors are told only while speech detection is on, and the voiceprint module only in a
  // non-zero mode. Set those parameters before the sid, or this call skips the modules.
  if (flag(CFG_ZUV::kVadOn)) {
    if ((r = g_vad.wZuvVadSetParameter_(vad_, "wvad_param_sid", value)) != 0)
      return ZUV_FAIL(r, "wZuvSetParameter |wVadSetParameter wvad_param_sid = " << value << ", ret = " << r);
    for (VadHandle v : ch_vad_)
      if ((r = g_vad.wZuvVadSetParameter_(v, "wvad_param_sid", value)) != 0) return r;
  }
  if (mode() != 0 && vpr_ != nullptr && (r = g_vpr.wZuvVprSetParameter_(vpr_, "wvpr_param_sid", value)) != 0)
    return ZUV_FAIL(r, "wZuvSetParameter |wVprSetParameter wvad_param_sid = " << value << ", ret = " << r);
  return 0;
}

// Refused while started. Otherwise route picks the owner, and in multichannel mode detector and
// decoder keys go to every channel so that all channels stay alike. A failure part way leaves the
// channels before it with the new value.
int ZuvInst::wZuvSetParameter(const char* name, const char* value) {
  PerfLogRpt trace("wZuvSetParameter");
  if (name == nullptr) return ZUV_NULL_ARG("param", WZUV_ERROR_NULL_HANDLE);
  if (value == nullptr) return ZUV_NULL_ARG("paramValue", WZUV_ERROR_NULL_HANDLE);
  if (started_)
    return ZUV_FAIL(WZUV_ERROR_ALREADY_START,
                    "Engine hasn't init. WZUV_ERROR_ALREADY_START=" << int(WZUV_ERROR_ALREADY_START));
  int r = 0;
  switch (route(name)) {
    case kSelf:
      switch (cfg_.set_value(name, value)) {
        case spZuv::SetResult::kOk:
          // This key lives in the instance's configuration, where the audio path reads it, but the
          // decoders need it as well, so it is forwarded at once.
          if (cfg_.find(name) == CFG_ZUV::kDecModeType) {
            r = dec_->wDecSetParameter("wdec_param_nDecModeType", value);
            // Or-ing the codes lets every decoder be tried before the check. A non-zero r only
            // tells that at least one refused; with several failures it is a mix of their codes.
            for (DecInst* d : ch_dec_) r |= d->wDecSetParameter("wdec_param_nDecModeType", value);
            if (r != 0)
              return ZUV_FAIL(r, "wDecSetParameter set: wdec_param_nDecModeType to " << value << " fail.");
          }
          break;
        case spZuv::SetResult::kBadValue:
          return ZUV_FAIL(WZUV_ERROR_INVALID_PARA_VALUE,
                          "wZuvSetParameter | invalid value , param = " << name << ", value = " << value);
        case spZuv::SetResult::kUnknownKey:
          return ZUV_FAIL(WZUV_ERROR_INVALID_PARA,
                          "wZuvSetParameter | invalid para , param = " << name << ", value = " << value);
      }
      break;
    case kSid:
      if ((r = set_sid(value)) != 0) return r;
      break;
    case kFea:
      if ((r = g_fea.wZuvFeaSetParameter_(fea_, name, value)) != 0)
        return ZUV_FAIL(r, "wZuvSetParameter | wFeaSetParameter err, param = " << name << ", ret = " << r);
      break;
    case kVad:
      if (!multichannel_ && vad_ != nullptr && (r = g_vad.wZuvVadSetParameter_(vad_, name, value)) != 0)
        return ZUV_FAIL(r, "wZuvSetParameter | wVadSetParameter err, param = " << name << ", ret = " << r);
      for (VadHandle v : ch_vad_)
        if ((r = g_vad.wZuvVadSetParameter_(v, name, value)) != 0)
          return ZUV_FAIL(r, "wZuvSetParameter | wVadSetParameter err, param = " << name << ", ret = " << r);
      break;
    case kDec:
      // The decoder's answer is passed on: a refused key must not look like success.
      if (!multichannel_ && (r = dec_->wDecSetParameter(name, value)) != 0)
        return ZUV_FAIL(r, "wZuvSetParameter | wDecSetParameter err, param = " << name << ", ret = " << r);
      for (DecInst* d : ch_dec_)
        if ((r = d->wDecSetParameter(name, value)) != 0)
          return ZUV_FAIL(r, "wZuvSetParameter | wDecSetParameter err, param = " << name << ", ret = " << r);
      break;
    case kVpr:
      if (vpr_ == nullptr)
        return ZUV_FAIL(WZUV_ERROR_NOT_INIT, "wZuvSetParameter | voiceprint module not linked");
      if ((r = g_vpr.wZuvVprSetParameter_(vpr_, name, value)) != 0)
        return ZUV_FAIL(r, "wVprSetParameter err, param = " << name << ", ret = " << r);
      break;
    // The sound location ends up here too: kLocation has no case in this switch because it can
    // only be read.
    default:
      return ZUV_FAIL(WZUV_ERROR_INVALID_PARA,
                      "wZuvSetParameter | invalid para , param = " << name << ", value = " << value);
  }
  ZLOG(INFO) << "wZuvSetParameter | Success , param = " << name << ", value = " << value;
  return 0;
}

int ZuvInst::wZuvGetParameter(const char* name, char* buffer, int length) {
  PerfLogRpt trace("wZuvGetParameter");
  if (name == nullptr) return ZUV_NULL_ARG("param", WZUV_ERROR_INVALID_PARA);
  if (buffer == nullptr) return ZUV_NULL_ARG("paramValue", WZUV_ERROR_INVALID_PARA_VALUE);
  // A negative length becomes 0 room; a plain conversion to unsigned would turn it into a huge
  // size.
  const unsigned room = length > 0 ? unsigned(length) : 0u;
  int r = 0;
  std::string text;
  switch (route(name)) {
    case kSelf:
      if (!cfg_.get_para_value(name, buffer, room))
        return ZUV_FAIL(WZUV_ERROR_INVALID_PARA, "wZuvGetParameter | invalid para , param = " << name);
      break;
    case kSid:
    case kLocation:
      if (route(name) == kSid) {
        text = sid_;
      } else {
        if (!multichannel_)
          return ZUV_FAIL(WZUV_ERROR_INVALID_PARA, "wZuvGetParameter | invalid para , param = " << name);
        // For the sound location the buffer is input as well as output: the host puts a duration
        // in it as decimal text. It is copied out, bounded by room, before the answer overwrites
        // it.
        const std::string duration(buffer, strnlen(buffer, room));
        text = std::to_string(sound_location_index(spZuv::strtoT<int>(duration.c_str())));
      }
      if (text.size() + 1 > room)
        return ZUV_FAIL(WZUV_ERROR_BUFFER_SMALL,
                        "wZuvGetParameter | err, param = " << name << ", need buff = " << text.size() + 1);
      std::memcpy(buffer, text.c_str(), text.size() + 1);
      break;
    case kFea:
      if ((r = g_fea.wZuvFeaGetParameter_(fea_, name, buffer, length)) != 0)
        return ZUV_FAIL(r, "wZuvGetParameter | wFeaGetParameter err, param = " << name << ", ret = " << r);
      break;
    case kVad: {
      // The first channel answers for all of them, since wZuvSetParameter gives every channel the
      // same value.
      VadHandle v = multichannel_ ? ch_vad_.front() : vad_;
      if (v != nullptr && (r = g_vad.wZuvVadGetParameter_(v, name, buffer, length)) != 0)
        return ZUV_FAIL(r, "wZuvGetParameter | wVadGetParameter err, param = " << name << ", ret = " << r);
      break;
    }
    case kDec: {
      DecInst* d = multichannel_ ? ch_dec_.front() : dec_;
      if ((r = d->wDecGetParameter(name, buffer, length)) != 0)
        return ZUV_FAIL(r, "wZuvGetParameter | wDecGetParameter err, param = " << name << ", ret = " << r);
      break;
    }
    case kVpr:
      if (vpr_ == nullptr)
        return ZUV_FAIL(WZUV_ERROR_NOT_INIT, "wZuvGetParameter | voiceprint module not linked");
      if ((r = g_vpr.wZuvVprGetParameter_(vpr_, name, buffer, length)) != 0)
        return ZUV_FAIL(r, "wZuvGetParameter | wVprGetParameter err, param = " << name << ", ret = " << r);
      break;
    default:
      return ZUV_FAIL(WZUV_ERROR_INVALID_PARA, "wZuvGetParameter | invalid para , param = " << name);
  }
  ZLOG(INFO) << "wZuvGetParameter | Success , param = " << name << ", value = " << buffer;
  return 0;
}

}  // namespace ZUV
