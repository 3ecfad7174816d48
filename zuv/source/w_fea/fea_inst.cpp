/*
 * Runs feature instances from audio or ready-made features to model scores. In FeaInst a write
 * takes frames from each channel's pool, queues them and, with a model, pushes the same pointers
 * to it; readMlpFea later returns frames to the pool once the model no longer holds them.
 * Parameters are set before start, and flush follows the last write. Queue, pool and model share a
 * frame by pointer, so a change to when a frame is freed affects all three. FeaInstNull drives a
 * single front end and reads out its side frames.
 */
#include "zuv/source/w_fea/fea_inst.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/diag.h"
#include "zuv/include/log/zuv_log.h"
#include "zuv/include/res_loader/mem_res.h"
#include "zuv/include/util/ini_section.h"

namespace ZUV {
namespace {

constexpr int kSliceBytes = 1024;  // 512 samples: at most 4 frames a push, far below every ring

}  // namespace

MlpTable& fea_mlp_table() {
  static MlpTable t;
  return t;
}

// The window of types 1 and 2 fills 11 * 72 = 792 of the 800 integers. Type 7 makes no model
// frames, hence 0. Types with no front end fall to the default, and FeaInst::start refuses them.
int FrameSize(int fea_type, bool pitch) {
  switch (fea_type) {
    case 4:
    case 5:
      return 40;
    case 7:
      return 0;
    case 8:
      return 64;
    case 1:
    case 2:
      return pitch ? 11 * 75 : 800;  // with pitch slots a window needs 825 values
    default:
      return 800;
  }
}

// Only kSid has an answer here. An unknown name gives WFEA_ERROR_INVALID_PARA, and so does any
// other special name, unless the length is not positive, which gives WFEA_ERROR_BUFFER_SMALL.
int GetSpecialParam(const CFG_FEA& cfg, const std::string& sid, const char* name, char* buffer, int length) {
  const int i = cfg.find(name, CFG_FEA::kSpecialNone, CFG_FEA::kMlpSpecialCount);
  if (i < 0) {
    ZLOG(ERROR) << "getParm"
                << " | invalid para , param = " << name << " ERROR: ret = " << WFEA_ERROR_INVALID_PARA;
    return WFEA_ERROR_INVALID_PARA;
  }
  if (i == CFG_FEA::kSid) {
    if (length < int(sid.size()) + 1) {
      ZLOG(ERROR) << "getParm"
                  << " | err, param = " << name << ", need buff = " << sid.size() + 1
                  << " ERROR: ret = " << WFEA_ERROR_BUFFER_SMALL;
      return WFEA_ERROR_BUFFER_SMALL;
    }
    std::memcpy(buffer, sid.c_str(), sid.size() + 1);
    return 0;
  }
  return length > 0 ? int(WFEA_ERROR_INVALID_PARA) : int(WFEA_ERROR_BUFFER_SMALL);
}

// If the model cannot be created, mlp_ stays null, ch_ stays empty and the code is kept for
// init_result(); start and setParam then refuse to work.
FeaInst::FeaInst() : cfg_(*CFG_FEA::get_inst()) {
  PerfLogRpt trace("FeaInst");
  MlpTable& mlp = fea_mlp_table();
  const int r = mlp.wZuvMLPCreate_ ? mlp.wZuvMLPCreate_(&mlp_) : int(WFEA_ERROR_INVALID_PARA_VALUE);
  if (r != 0 || mlp_ == nullptr) {
    ZLOG(ERROR) << "FeaInst"
                << " | wMLPCreate_ err ret = " << r;
    init_result_ = r != 0 ? r : int(WFEA_ERROR_INVALID_PARA_VALUE);
    mlp_ = nullptr;
    return;
  }
  // The input kind and the channel count are fixed here for the life of the instance: stop()
  // copies the settings afresh but changes neither.
  feature_input_ = cfg_.get_int(CFG_FEA::kInputDataType) != 0;
  channels_ = std::max(cfg_.get_int(CFG_FEA::kChannel), 1);
  ch_.resize(std::size_t(channels_));
}

FeaInst::~FeaInst() {
  PerfLogRpt trace("~FeaInst");
  if (mlp_ != nullptr) fea_mlp_table().wZuvMLPDestroy_(mlp_);
}

// Type 7 has no frames for a model, so start() leaves the model unstarted even when resources are
// given; stop and reset rely on the same test.
bool FeaInst::uses_model() const { return res_count_ > 0 && built_type_ != 7; }

// Replaces each channel's pool and front end when the type changes. The queues are emptied because
// their pointers belong to the pool just replaced. The front ends keep the address of cfg_, so
// cfg_ must be assigned in place; it is declared before ch_ and therefore destroyed after it.
void FeaInst::build_channels() {
  built_type_ = cfg_.feaType();
  frame_size_ = FrameSize(built_type_, cfg_.get_bool(CFG_FEA::kIsPitch));
  for (Channel& c : ch_) {
    c.pool = std::make_unique<FixElementMemPool<std::int32_t>>(64 * std::size_t(frame_size_), frame_size_);
    c.front = std::make_unique<FeaFront>(&cfg_);
    if (cfg_.get_bool(CFG_FEA::kStoreHistory))
      c.history = std::make_unique<FixVivaraMemPool<std::int32_t>>(kHistory, frame_size_);
    c.queue.clear();
    c.hold.clear();
  }
}

int FeaInst::start(const tagZUV_FEA_SET* sets, int count) {
  PerfLogRpt trace("start");
  if (started_) return ZUV_NULL_ARG("!bStart_", WFEA_ERROR_ALREADY_START);
  if (count > kMaxRes) return ZUV_NULL_ARG("nRes <= MAX_DEEP_RES_NUM", WFEA_ERROR_INVALID_PARA_VALUE);
  if (mlp_ == nullptr) return ZUV_NULL_ARG("mlpHandle_", WFEA_ERROR_INVALID_PARA_VALUE);
  const int type = cfg_.feaType();
  // built_type_ starts at -1, so a setting of -1 would look already built and skip build_channels,
  // leaving null front ends to be dereferenced below.
  if (type < 1) {
    ZLOG(ERROR) << "start"
                << " | wfea_param_feaType = " << type << " builds no front end"
                << " ERROR: ret = " << WFEA_ERROR_INVALID_PARA_VALUE;
    return WFEA_ERROR_INVALID_PARA_VALUE;
  }
  if (type != built_type_) build_channels();
  for (Channel& c : ch_) {
    // Types 3, 6 and those outside 1 .. 8 build no front end: audio would flow and nothing ever wake.
    if (c.front->empty()) {
      ZLOG(ERROR) << "start"
                  << " | wfea_param_feaType = " << type << " builds no front end"
                  << " ERROR: ret = " << WFEA_ERROR_INVALID_PARA_VALUE;
      return WFEA_ERROR_INVALID_PARA_VALUE;
    }
    if (!c.front->usable()) {
      ZLOG(ERROR) << "start"
                  << " | the front end cannot normalise these frames"
                  << " ERROR: ret = " << WFEA_ERROR_INVALID_PARA_VALUE;
      return WFEA_ERROR_INVALID_PARA_VALUE;
    }
  }
  res_count_ = std::max(count, 0);
  if (res_count_ > 0 && type != 7) {
    for (int i = 0; i < res_count_; ++i) {
      res_[std::size_t(i)] = {sets[i].res, sets[i].id};
      // A model that reads more of each frame than the frame holds (a wider frame, or a window of several
      // frames where this feature type makes one) would read past it into other frames.
      if (const auto* model = static_cast<ResObject*>(sets[i].res)
                                  ? dynamic_cast<const ZuvMemResBase*>(static_cast<ResObject*>(sets[i].res))
                                  : nullptr;
          model != nullptr && model->get_frame_width() > frame_size_) {
        ZLOG(ERROR) << "start"
                    << " | model reads " << model->get_frame_width()
                    << " values a frame, more than the frame of " << frame_size_
                    << " ERROR: ret = " << WFEA_ERROR_INVALID_PARA_VALUE;
        // The engine log is usually off: the host's log must say what to change.
        QEL_DIAG(
            "the acoustic model reads %d values a frame, but wfea_param_feaType = %d makes frames of %d: "
            "set the model's feature type in section \"fea\" of the wake-up engine configuration",
            model->get_frame_width(), type, frame_size_);
        return WFEA_ERROR_INVALID_PARA_VALUE;
      }
    }
    // The front ends start and started_ is set only after the model has accepted its resources, so
    // after a failure here start can be called again.
    if (const int r = fea_mlp_table().wZuvMLPStart_(mlp_, res_.data(), res_count_); r != 0) {
      ZLOG(ERROR) << "wMLPStart_ err ret = " << r << " ERROR: ret = " << r;
      return r;
    }
  }
  for (Channel& c : ch_) c.front->start();
  started_ = true;
  ZLOG(INFO) << "start"
             << " | Success, Inst param: " << cfg_.dump();
  return 0;
}

// The model stops before the pools take their frames back, as it may still hold pointers into
// them. If it fails to stop, the method returns early with started_ still true and the queues
// intact, so stop can be called again.
int FeaInst::stop() {
  PerfLogRpt trace("stop");
  if (!started_) return ZUV_NULL_ARG("bStart_", WFEA_ERROR_ALREADY_START);
  for (Channel& c : ch_) c.front->stop();
  if (uses_model()) {
    if (const int r = fea_mlp_table().wZuvMLPStop_(mlp_); r != 0) {
      ZLOG(ERROR) << "stop"
                  << " | wMLPStop err ret = " << r << " ERROR: ret = " << r;
      return r;
    }
  }
  // Field values set through setParam last for one run only: the shared settings replace them
  // here.
  cfg_ = *CFG_FEA::get_inst();
  started_ = false;
  for (Channel& c : ch_) {
    c.pool->reset();
    c.queue.clear();
    c.hold.clear();
  }
  return 0;
}

// Leaves the queues and the held-back feature frames alone, so frames made earlier can still be
// read. Before the first start the front ends are null, hence the check.
void FeaInst::reset() {
  if (uses_model()) fea_mlp_table().wZuvMLPReset_(mlp_);
  for (Channel& c : ch_)
    if (c.front) c.front->reset();
}

void FeaInst::resetMlp() {
  if (uses_model()) fea_mlp_table().wZuvMLPReset_(mlp_);
}

int FeaInst::multiTaskSwitch(int head) {
  return mlp_ ? fea_mlp_table().wZuvMLPMultiTaskSwitch_(mlp_, head) : int(WFEA_ERROR_INVALID_PARA_VALUE);
}

// A queue holds frames until they are scored or read; when nobody reads them the oldest gives way.
void FeaInst::queue_frame(Channel& c, std::int32_t* frame) {
  if (c.queue.full()) {
    c.pool->Free(c.queue.front());
    c.queue.pop_front();
  }
  c.queue.push_back(frame);
}

// Appends one line with at most the first 40 values. For a base of x, channel 1 of two writes to
// x_ftr.txt, which all channels share, and to xftr_1.txt. A file that cannot be opened is skipped.
void FeaInst::dump(const std::int32_t* frame, int channel) {
  std::string line;
  for (int i = 0; i < std::min(frame_size_, 40); ++i) {
    line += std::to_string(frame[i]);
    line += ' ';
  }
  line += '\n';
  const std::string base = spZuv::pathname_to_noextname(sid_.c_str());
  auto append = [&line](const std::string& path) {
    if (std::FILE* f = std::fopen(path.c_str(), "a")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  };
  append(base + "_ftr.txt");
  if (channels_ > 1) append(base + "ftr_" + std::to_string(channel) + ".txt");
}

// The model gets the bare pointer and may read the frame later, so the frame is queued as well as
// pushed: the queue keeps it out of the pool until a read releases it.
void FeaInst::pass_frame(Channel& c, int index, std::int32_t* frame) {
  if (cfg_.get_bool(CFG_FEA::kIsDumpFtr) && (built_type_ == 4 || built_type_ == 5)) dump(frame, index);
  queue_frame(c, frame);
  if (c.history) c.history->write(frame);
  fea_mlp_table().wZuvMLPPushTask_(mlp_, frame);
}

// The channels advance slice by slice, and their frames go to the model interleaved by time (step t of
// channel 0, of channel 1, ...), which is how a model of several channels reads its tasks.
void FeaInst::audioWrite(const char* bytes, int length, bool last_block) {
  // Channels lie one after another, not interleaved: 4096 bytes for two channels give a share of
  // 2048, with channel 1 starting at byte 2048. Bytes left over by the division are ignored.
  const int share = channels_ > 1 ? length / channels_ : length;
  const bool to_model = uses_model() && !cfg_.get_bool(CFG_FEA::kIsLogFb);
  auto live = [this](int ci) { return ch_[std::size_t(ci)].front && !ch_[std::size_t(ci)].front->empty(); };
  // A last block carries no audio of its own; the loop runs once with n = 0 so that the front ends
  // release what they hold back.
  int done = 0, left = last_block ? 0 : share;
  do {
    // Large writes go in slices, each read out before the next, so no ring ever overflows.
    const int n = std::min(left, kSliceBytes);
    for (int ci = 0; ci < channels_; ++ci) {
      if (live(ci))
        ch_[std::size_t(ci)].front->push_wav_build_fea(bytes + std::ptrdiff_t(ci) * share + done, n,
                                                       last_block ? 1 : 0);
    }
    done += n;
    left -= n;
    for (bool any = true; any;) {
      any = false;
      for (int ci = 0; ci < channels_; ++ci) {
        if (!live(ci)) continue;
        Channel& c = ch_[std::size_t(ci)];
        // The front end writes straight into pool memory, so a frame is taken before it is known
        // whether one is ready, and returned if not.
        std::int32_t* frame = c.pool->Malloc();
        if (!c.front->read_front_fea(frame, last_block ? 1 : 0)) {
          c.pool->Free(frame);
          continue;
        }
        to_model ? pass_frame(c, ci, frame) : queue_frame(c, frame);
        any = true;
      }
    }
  } while (left > 0);
}

int FeaInst::dataWrite(const char* bytes, int length) {
  if (feature_input_) return feaWrite(bytes, length);
  audioWrite(bytes, std::max(length, 0), false);
  return 0;
}

// Accepts frames of type 4 only, 40 integers of 4 bytes each. The first kHoldBack frames of a
// channel are merely held; the fifth sends the first one on, which gives the same four-frame delay
// as audio of this type.
int FeaInst::feaWrite(const char* bytes, int length) {
  constexpr int kFrameBytes = 40 * 4;
  if (res_count_ <= 0 || built_type_ != 4) return WFEA_ERROR_NO_FEA_INPUT;
  const int share = channels_ > 1 ? length / channels_ : length;
  if (share < 0 || share % kFrameBytes != 0) return WFEA_ERROR_FRAME_SIZE;
  // Frame by frame, each frame of every channel in turn, as in an audio write.
  for (int off = 0; off < share; off += kFrameBytes) {
    for (int ci = 0; ci < channels_; ++ci) {
      Channel& c = ch_[std::size_t(ci)];
      std::int32_t* frame = c.pool->Malloc();
      std::memcpy(frame, bytes + std::ptrdiff_t(ci) * share + off, kFrameBytes);
      if (c.hold.size() < kHoldBack) {
        c.hold.push_back(frame);
        continue;
      }
      // The ring has room for exactly kHoldBack pointers, so the oldest has to leave before the
      // new one enters.
      std::int32_t* out = c.hold.front();
      c.hold.pop_front();
      c.hold.push_back(frame);
      pass_frame(c, ci, out);
    }
  }
  return 0;
}

// Feature input has no front end to drain: the held frames go out one per channel in each round,
// then the model is told to flush its tasks. Audio input gets there through a last block. The
// instance stays started.
void FeaInst::flush() {
  PerfLogRpt trace("flush");
  if (!started_) return;
  if (feature_input_) {
    for (bool any = true; any;) {
      any = false;
      for (int ci = 0; ci < channels_; ++ci) {
        Channel& c = ch_[std::size_t(ci)];
        if (c.hold.empty()) continue;
        std::int32_t* f = c.hold.front();
        c.hold.pop_front();
        pass_frame(c, ci, f);
        any = true;
      }
    }
    if (res_count_ > 0 && !cfg_.get_bool(CFG_FEA::kIsLogFb)) fea_mlp_table().wZuvMLPFlushTask_(mlp_);
    return;
  }
  audioWrite(nullptr, 0, true);
  if (uses_model() && !cfg_.get_bool(CFG_FEA::kIsLogFb)) fea_mlp_table().wZuvMLPFlushTask_(mlp_);
}

int FeaInst::readMlpFea(const std::int16_t** out, int n) {
  if (mlp_ == nullptr) return 0;
  const int m = fea_mlp_table().wZuvMLPReadMlpFea_(mlp_, out, n);
  if (m <= 0 || cfg_.get_bool(CFG_FEA::kIsLogFb)) return m;
  // Each score read releases the oldest frame of every channel, but never one the network has still to
  // read: a read need not stand for a consumed frame (a block of several channels also hands out its
  // location record), and the frames of an unfinished block must stay untouched until it completes.
  std::array<const std::int32_t*, kMaxHeld> held{};
  const int h = fea_mlp_table().wZuvMLPHeldFrames_(mlp_, held.data(), kMaxHeld);
  if (h > kMaxHeld) return m;  // not all of them known: release nothing now, the queue gives way later
  const auto first = held.begin(), last = held.begin() + h;
  for (Channel& c : ch_) {
    // With m = 2, a queue of A, B, C and B still held, A is freed and the loop stops at B,
    // although a second release was allowed.
    for (int k = 0; k < m && !c.queue.empty() && std::find(first, last, c.queue.front()) == last; ++k) {
      c.pool->Free(c.queue.front());  // the frame keeps its values until the pool hands it out again
      c.queue.pop_front();
    }
  }
  return m;
}

// A frame the network still reads must stay out of the pool until it is consumed; when the network holds
// more than can be listed, every frame counts as held.
bool FeaInst::model_holds(const std::int32_t* frame) const {
  if (!uses_model() || cfg_.get_bool(CFG_FEA::kIsLogFb)) return false;
  std::array<const std::int32_t*, kMaxHeld> held{};
  const int h = fea_mlp_table().wZuvMLPHeldFrames_(mlp_, held.data(), kMaxHeld);
  // The size test must come first: it keeps an h beyond kMaxHeld from moving the iterator past the
  // array. A negative h counts as an empty list.
  return h > kMaxHeld ||
         std::find(held.begin(), held.begin() + std::max(h, 0), frame) != held.begin() + std::max(h, 0);
}

bool FeaInst::queued(const std::int32_t* frame) const {
  for (const Channel& c : ch_)
    for (std::int64_t p = c.queue.head(); p < c.queue.tail(); ++p)
      if (c.queue.at(p) == frame) return true;
  return false;
}

int FeaInst::readKeloFb(const void** out, const char* type) {
  if (channels_ > 1 || ch_.empty() || !ch_[0].front) return 0;
  Channel& c = ch_[0];
  if (std::strcmp(type, "zt_fb24") == 0) {
    float* f = nullptr;
    const int r = c.front->read_kelo_fb(&f);
    *out = f;
    return r;
  }
  if (std::strcmp(type, "fb_40") == 0 || std::strcmp(type, "fb_64") == 0) {
    if (c.queue.empty() || model_holds(c.queue.front())) return 0;
    *out = c.queue.front();
    // Freed before the caller has read it: the values last until the pool hands the frame out
    // again, so the caller must be done with it by the next write.
    c.pool->Free(c.queue.front());
    c.queue.pop_front();
    return 1;
  }
  ZLOG(ERROR) << "readKeloFb"
              << " | pFrontFeatype " << type << " not Found"
              << " ERROR: ret = " << 0;
  return 0;
}

// Pushes one stored frame per channel, the one back(n) yields, not the last n frames. It does not
// pass through the queue, so there is no extra frame to release for it later.
int FeaInst::rewriteHistory(int n) {
  if (n > kHistory) return WFEA_ERROR_BUFFER_SMALL;
  if (n < 1 || channels_ < 1) return 0;
  const bool dump = cfg_.get_bool(CFG_FEA::kIsDumpFtr) && (built_type_ == 4 || built_type_ == 5);
  for (int ci = 0; ci < channels_; ++ci) {
    Channel& c = ch_[std::size_t(ci)];
    if (!c.history) return WFEA_ERROR_NULL_HANDLE;
    const std::int32_t* frame = c.history->back(n);
    if (dump) this->dump(frame, ci);
    fea_mlp_table().wZuvMLPPushTask_(mlp_, frame);
  }
  return 0;
}

// The index from find() decides where a value goes: 1 to 12 into cfg_, kSid into sid_ and the
// model, 14 to 19 and kMlpSid to the model alone. A known name with any other index is refused
// like an unknown one.
int FeaInst::setParam(const char* name, const char* value) {
  if (started_) return ZUV_NULL_ARG("!bStart_", WFEA_ERROR_ALREADY_START);
  if (mlp_ == nullptr) return ZUV_NULL_ARG("mlpHandle_", WFEA_ERROR_INVALID_PARA_VALUE);
  const int i = cfg_.find(name, 0, CFG_FEA::kMlpSpecialCount);
  if (i >= 1 && i <= 12) return cfg_.set_para_value(name, value) ? 0 : int(WFEA_ERROR_INVALID_PARA_VALUE);
  if (i < 0) {
    ZLOG(ERROR) << "setParam"
                << " | invalid param , param = " << name << ", value = " << value
                << " ERROR: ret = " << WFEA_ERROR_INVALID_PARA;
    return WFEA_ERROR_INVALID_PARA;
  }
  MlpTable& mlp = fea_mlp_table();
  if (i == CFG_FEA::kSid) {
    sid_.assign(value, strnlen(value, 1023));
    const int r = mlp.wZuvMLPParameterSet_(mlp_, "wmlp_param_sid", value);
    if (r != 0)
      ZLOG(ERROR) << "setParam"
                  << " | invalid para , param = " << name << ", value = " << value;
    return r;
  }
  if ((i >= 14 && i <= 19) || i == CFG_FEA::kMlpSid) {
    const int r = mlp.wZuvMLPParameterSet_(mlp_, name, value);
    if (r != 0)
      ZLOG(ERROR) << "wFeaSetParameter err, param = " << name << ", ret = " << r << " ERROR: ret = " << r;
    return r;
  }
  ZLOG(ERROR) << "setParam"
              << " | invalid para , param = " << name << ", value = " << value;
  return WFEA_ERROR_INVALID_PARA;
}

int FeaInst::getParm(const char* name, char* buffer, int length) {
  // A negative length becomes 0, since a plain conversion to unsigned would claim a huge buffer.
  if (cfg_.get_para_value(name, buffer, length > 0 ? unsigned(length) : 0u)) return 0;
  return GetSpecialParam(cfg_, sid_, name, buffer, length);
}

// ---- Side-only instance -----------------------------------------------------------------------------

FeaInstNull::FeaInstNull() : cfg_(*CFG_FEA::get_inst()), front_(std::make_unique<FeaFront>(&cfg_)) {}

int FeaInstNull::start(const tagZUV_FEA_SET*, int count) {
  if (started_) return ZUV_NULL_ARG("!bStart_", WFEA_ERROR_ALREADY_START);
  if (count != 0) return ZUV_NULL_ARG("0==nRes", WFEA_ERROR_INVALID_PARA_VALUE);
  started_type_ = cfg_.feaType();
  if (started_type_ != 7) {
    ZLOG(ERROR) << "start err fail."
                << " ERROR: ret = " << WFEA_ERROR_INVALID_PARA_VALUE;
    return WFEA_ERROR_INVALID_PARA_VALUE;
  }
  front_->start();
  started_ = true;
  return 0;
}

// Unlike FeaInst::stop, this keeps cfg_, so values set earlier still hold at the next start.
int FeaInstNull::stop() {
  if (!started_) return ZUV_NULL_ARG("bStart_", WFEA_ERROR_ALREADY_START);
  front_->stop();
  started_ = false;
  return 0;
}

// 2500 bytes go in as 1024, 1024 and 452. As kSliceBytes is even, no sample is split between
// slices. A length of 0 or less does nothing.
int FeaInstNull::dataWrite(const char* bytes, int length) {
  for (int done = 0; done < length; done += kSliceBytes)
    front_->push_wav_build_fea(bytes + done, std::min(kSliceBytes, length - done), 0);
  return 0;
}

int FeaInstNull::readKeloFb(const void** out, const char*) {
  float* f = nullptr;
  const int r = front_->read_kelo_fb(&f);
  *out = f;
  return r;
}

// Accepts indices 1 to 12 and kSid as FeaInst does; names meant for a model are refused with
// WFEA_ERROR_INVALID_PARA, as this instance has none.
int FeaInstNull::setParam(const char* name, const char* value) {
  if (started_) return ZUV_NULL_ARG("!bStart_", WFEA_ERROR_ALREADY_START);
  const int i = cfg_.find(name, 0, CFG_FEA::kMlpSpecialCount);
  if (i >= 1 && i <= 12) return cfg_.set_para_value(name, value) ? 0 : int(WFEA_ERROR_INVALID_PARA_VALUE);
  if (i < 0) {
    ZLOG(ERROR) << "setParam"
                << " | invalid param , param = " << name << ", value = " << value
                << " ERROR: ret = " << WFEA_ERROR_INVALID_PARA;
    return WFEA_ERROR_INVALID_PARA;
  }
  if (i == CFG_FEA::kSid) {
    sid_.assign(value, strnlen(value, 1023));
    return 0;
  }
  ZLOG(ERROR) << "setParam"
              << " | invalid para , param = " << name << ", value = " << value;
  return WFEA_ERROR_INVALID_PARA;
}

int FeaInstNull::getParm(const char* name, char* buffer, int length) {
  if (cfg_.get_para_value(name, buffer, length > 0 ? unsigned(length) : 0u)) return 0;
  return GetSpecialParam(cfg_, sid_, name, buffer, length);
}

}  // namespace ZUV
