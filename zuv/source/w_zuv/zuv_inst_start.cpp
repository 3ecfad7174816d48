// Engine instance: start, stop and resource binding.
#include <cstring>

#include "zuv/include/log/zuv_log.h"
#include "zuv/include/res_loader/mem_res.h"
#include "zuv/include/util/auto_clean.h"
#include "zuv/source/w_zuv/zuv_inst.h"
#include "zuv/source/w_zuv/zuv_log_util.h"

namespace ZUV {
namespace {

struct KnownType {
  const char* name;
  int count;  // ZuvResParser::Count, or -1 for a type that is refused
  bool read_lock;
};
constexpr KnownType kTypes[] = {
    {"ZUV_FILLER", ZuvResParser::kFiller, false},
    {"ZUV_MLP", ZuvResParser::kAcoustic, false},
    {"ZUV_KEYWORD", ZuvResParser::kKeyword, false},
    {"ZUV_VID", ZuvResParser::kSpeaker, false},
    {"ZUV_IVECTOR", ZuvResParser::kIvector, true},
    {"ZUV_AGE", ZuvResParser::kAgeSex, false},
    {"ZUV_GENDER", ZuvResParser::kAgeSex, false},
    {"ZUV_GENDER_MLP", ZuvResParser::kAgeSex, false},
    {"ZUV_CNN_AGE", ZuvResParser::kAgeSex, false},
    {"ZUV_SPEECH", ZuvResParser::kKeyword, true},
    {"ZUV_GRAM", -1, false},
    {"ZUV_CONTENT", ZuvResParser::kKeyword, true},
    {"ZUV_VPR_MLP", ZuvResParser::kSpeaker, false},
    {"WFST", ZuvResParser::kWfst, false},
};
// Minimum counts per mode: filler (or WFST), acoustic model, keyword, speaker network, i-vector, age/sex.
constexpr int kMinimum[5][6] = {
    {1, 1, 1, 0, 0, 0}, {1, 1, 1, 1, 1, 0}, {0, 0, 1, 1, 1, 0}, {0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0}};
constexpr const char* kMinimumText[6] = {
    ", nFillerRes= ", ", nHMMRes= ", ", nKeyWordRes= ", ", nVidRes= ", ", nIvectorRes= ", ", nAgeSexRes= "};

const char* TypeOf(const Res* r) { return r->get_res_set().szResType_; }
void* Built(const Res* r) { return r->built<ResObject>(); }

template <typename Set>
Set MakeSet(void* object, const char* type, std::int32_t id) {
  Set s{};
  s.res = object;
  const std::size_t n = strnlen(type, 15);
  std::memcpy(s.type, type, n);
  s.id = id;
  return s;
}

}  // namespace

Res* ZuvResParser::first_of(const char* type) const {
  for (Res* r : res_)
    if (std::strcmp(TypeOf(r), type) == 0) return r;
  return nullptr;
}

int ZuvResParser::start(const ZUV_RES_SET* list, int count, int mode) {
  int counts[kCountKinds] = {};
  for (int i = 0; i < count; ++i) {
    const ZUV_RES_SET& e = list[i];
    char type[16] = {};
    std::memcpy(type, e.type, 15);
    const KnownType* known = nullptr;
    for (const auto& k : kTypes)
      if (std::strcmp(k.name, type) == 0) known = &k;
    if (known == nullptr || known->count < 0) {
      ZLOG(ERROR) << "Parse RES fail, ResType: " << type << ", ResId: " << e.id;
      continue;
    }
    ++counts[known->count];
    WREC_RES_SET key;
    key.nResID_ = e.id;
    std::memcpy(key.szResType_, type, 16);
    // Looked up and referenced in one step, so that a delete on another thread cannot come between.
    Res* res = pGlobalResMgr != nullptr ? pGlobalResMgr->Res_acquire(key) : nullptr;
    if (res == nullptr) return ZUV_FAIL(WZUV_ERROR_RES_FAIL, "szResType_ = " << type << " can't found.");
    if (int(res_.size()) + 1 >= kMaxRes) {
      res->dec_ref_count();
      return ZUV_FAIL(WZUV_ERROR_INVALID_PARA, "GeneralRes Number exceed the limit num(" << kMaxRes << ")");
    }
    if (known->read_lock) {
      if (!res->user_lock().try_lock_shared()) {
        res->dec_ref_count();
        return ZUV_FAIL(WZUV_ERROR_RES_BUSY, "pResLink->try_read_lock error.");
      }
      locks_.push_back(&res->user_lock());
    }
    res_.push_back(res);  // stop() gives the reference and the lock back
  }
  // Several WFST nets cannot be laid out for the decoder, which takes one net and its one map.
  if (counts[kWfst] > 1)
    return ZUV_FAIL(WZUV_ERROR_INVALID_PARA,
                    "Mode: " << mode << ", nWfstRes= " << counts[kWfst] << " (at most 1)");
  counts[kFiller] = std::max(counts[kFiller], counts[kWfst]);
  for (int c = 0; c < 6; ++c)
    if (counts[c] < kMinimum[mode][c])
      return ZUV_FAIL(WZUV_ERROR_INVALID_PARA, "Mode: " << mode << kMinimumText[c] << counts[c]);
  return 0;
}

int ZuvResParser::stop() {
  for (spZuv::CountedRwLock* l : locks_) l->unlock_shared();
  locks_.clear();
  for (auto it = res_.rbegin(); it != res_.rend(); ++it)
    if ((*it)->dec_ref_count() < 0) ZLOG(ERROR) << "decRefCount ret = " << 10005 << " ERROR: ret = " << 10005;
  res_.clear();
  return 0;
}

int ZuvInst::build_dec_res(std::array<tagDecResSet, 16>& out, int& count) {
  constexpr int c = 16;
  const auto& res = parser_.resources();
  auto count_of = [&](const char* t) {
    int n = 0;
    for (Res* r : res) n += std::strcmp(TypeOf(r), t) == 0;
    return n;
  };
  int k = count_of("ZUV_KEYWORD");
  int room = 0;
  if (k >= c) {
    ZLOG(WARNING) << "build_dec_res | KeyWordResNum=" << k << " ,which should be less equl " << c - 1;
    k = c - 1;
  } else {
    room = c - 1 - k;
  }
  auto take = [&](const char* t, const char* label) {
    const int n = count_of(t), got = std::min(n, room);
    if (got < n) ZLOG(WARNING) << "build_dec_res | " << label << n << " ,which should be less equl " << room;
    room -= got;
    return got;
  };
  const int s = take("ZUV_SPEECH", "nSpeechNum="), cn = take("ZUV_CONTENT", "nContentNum=");
  const int w = take("WFST", "nWfstNum="), f = take("ZUV_FILLER", "nFillerNum=");
  count = 0;
  auto fill = [&](const char* t, int n) {
    for (Res* r : res) {
      if (n > 0 && std::strcmp(TypeOf(r), t) == 0) {
        out[std::size_t(count++)] = MakeSet<tagDecResSet>(Built(r), t, r->get_res_set().nResID_);
        --n;
      }
    }
  };
  fill("ZUV_KEYWORD", k);
  fill("ZUV_SPEECH", s);
  fill("ZUV_FILLER", f);
  fill("ZUV_CONTENT", cn);
  if (w > 0) {
    Res* wfst = parser_.first_of("WFST");
    Res* map = nullptr;
    for (int i = 0; i < wfst->linked_count; ++i) {
      if (wfst->linked[std::size_t(i)] &&
          std::strcmp(TypeOf(wfst->linked[std::size_t(i)]), "TRIPHO2STATEID") == 0)
        map = wfst->linked[std::size_t(i)];
    }
    if (map == nullptr) return ZUV_FAIL(WZUV_ERROR_RES_EMPTY, "Map res must not be empty");
    out[std::size_t(count++)] = MakeSet<tagDecResSet>(Built(wfst), "WFST_NET", 0);
    out[std::size_t(count++)] = MakeSet<tagDecResSet>(Built(map), "RES_MAP", 0);
  }
  return 0;
}

int ZuvInst::build_vpr_res(std::vector<ZUV_VPR_SET>& out, int capacity) {
  PerfLogRpt trace("build_vpr_res");
  const auto& res = parser_.resources();
  auto add_all = [&](const char* t, int limit) {
    for (Res* r : res)
      if (int(out.size()) < limit && std::strcmp(TypeOf(r), t) == 0)
        out.push_back(MakeSet<ZUV_VPR_SET>(Built(r), t, r->get_res_set().nResID_));
  };
  for (const char* t : {"ZUV_AGE", "ZUV_GENDER", "ZUV_GENDER_MLP", "ZUV_CNN_AGE"}) add_all(t, capacity);
  const char* net = vpr_type_ != 0 ? "ZUV_VPR_MLP" : "ZUV_VID";
  int nets = 0;
  for (Res* r : res) nets += std::strcmp(TypeOf(r), net) == 0;
  if (nets == 1) {
    add_all(net, capacity);
    add_all("ZUV_KEYWORD", capacity);
    add_all("ZUV_IVECTOR", capacity);
  }
  return int(out.size());
}

int ZuvInst::start_features(bool with_model, const char* type) {
  tagZUV_FEA_SET set{};
  int n = 0;
  if (with_model) {
    if (Res* r = parser_.first_of(type)) {
      set = MakeSet<tagZUV_FEA_SET>(Built(r), "MLP_DNN", r->get_res_set().nResID_);
      n = 1;
    }
  }
  return g_fea.wZuvFeaStart_(fea_, &set, n);
}

// The start sequence of both layouts: resources, speech detection, features, decoder, voiceprint. One
// channel starts its own detector and decoder; several channels start a detector each and decode on the
// first channel's decoder, with the features of a voiceprint model in mode 2 too.
int ZuvInst::start_modules(const ZUV_RES_SET* list, int count, const StartLayout& layout) {
  PerfLogRpt trace(layout.name);
  spZuv::AutoClean clean;
  const int m = mode();
  int r = parser_.start(list, count, m);
  clean.add([this] { parser_.stop(); });
  if (r != 0) return ZUV_FAIL(r, layout.name << " | pRes_parse_->start error ret = " << r);
  if (flag(CFG_ZUV::kVadOn)) {
    for (VadHandle v : layout.vads) {
      r = g_vad.wZuvVadStart_(v);
      clean.add([v] { g_vad.wZuvVadStop_(v); });
      if (r != 0) return ZUV_FAIL(r, layout.name << " |wVadStart ret = " << r);
    }
  }
  if (m == 2 && vpr_type_ != 0) g_fea.wZuvFeaSetParameter_(fea_, "wfea_param_isLogFb", "1");
  r = start_features(m <= layout.last_model_mode, "ZUV_MLP");
  clean.add([this] { g_fea.wZuvFeaStop_(fea_); });
  if (r != 0) return ZUV_FAIL(r, layout.name << " | wFeaStart ret = " << r);
  if (m <= 1) {
    std::array<tagDecResSet, 16> records{};
    int n = 0;
    if ((r = build_dec_res(records, n)) != 0) return r;
    DecInst* dec = layout.dec;
    if (dec == nullptr) return ZUV_FAIL(WZUV_ERROR_RES_FAIL, layout.name << " | no decoder");
    r = dec->wDecStart(records.data(), n);
    clean.add([dec] { dec->wDecStop(); });
    if (r != 0) return ZUV_FAIL(r, layout.name << " | wDecStart ret = " << r);
  }
  if (m >= 1) {
    std::vector<ZUV_VPR_SET> records;
    if (build_vpr_res(records, count) == 0) return ZUV_FAIL(WZUV_ERROR_RES_FAIL, "build_vpr_res fail.");
    r = g_vpr.wZuvVprStart_(vpr_, records.data(), int(records.size()));
    clean.add([this] { g_vpr.wZuvVprStop_(vpr_); });
    if (r != 0) return ZUV_FAIL(r, layout.name << " | wVprStart fail.");
  }
  if (layout.dump_settings && flag(CFG_ZUV::kDebugOn))
    ZLOG(INFO) << layout.name << " | param: " << cfg_.dump();
  clean.release();
  return 0;
}

int ZuvInst::start_single(const ZUV_RES_SET* list, int count) {
  return start_modules(list, count, {"start", std::span<VadHandle>(&vad_, 1), 1, dec_, true});
}

int ZuvInst::start_multi(const ZUV_RES_SET* list, int count) {
  return start_modules(
      list, count, {"start_multiChannel", ch_vad_, 2, ch_dec_.empty() ? nullptr : ch_dec_.front(), false});
}

void ZuvInst::reset_run_state() {
  ch_points_.assign(ch_vad_.size(), VadReadStatus{-1, -1});
  frame_counter_ = 0;
  second_level_ = false;
  second_write_count_ = 0;
  decoding_enabled_ = true;
  start_offset_ = 0;
  mt_state_ = 0;
  mt_count_ = 0;
  mt_head_active_ = false;
  rest_.fill = 0;
}

int ZuvInst::wZuvStart(const ZUV_RES_SET* resources, int count) {
  PerfLogRpt trace("wZuvStart");
  if (resources == nullptr) return ZUV_NULL_ARG("resSet", WZUV_ERROR_NULL_HANDLE);
  if (count <= 0) return ZUV_NULL_ARG("(nRes > 0)", WZUV_ERROR_NULL_HANDLE);
  if (started_)
    return ZUV_FAIL(WZUV_ERROR_ALREADY_START,
                    "Engine hasn't init. WZUV_ERROR_ALREADY_START=" << int(WZUV_ERROR_ALREADY_START));
  if (mode() < 0 || mode() > 4)
    return ZUV_FAIL(WZUV_ERROR_INVALID_PARA_VALUE,
                    "wZuvStart | wzuv_param_mode = " << mode() << " not in 0..4");
  if (mode() >= 1 && vpr_ == nullptr)
    return ZUV_FAIL(WZUV_ERROR_NOT_INIT, "wZuvStart | mode " << mode() << " needs the voiceprint module");
  if (CFG_ZUV::get_inst()->get_bool(CFG_ZUV::kMd5On)) md5_.init();
  count = std::min(count, 18);
  const int r = multichannel_ ? start_multi(resources, count) : start_single(resources, count);
  if (r != 0) return ZUV_FAIL(r, "wZuvStart | ret = " << r);
  reset_run_state();
  // The dumps read at most as many score values as the model gives.
  dump_dim_ = std::max(cfg_.get_int(CFG_ZUV::kMlpDim), 0);
  if (Res* mlp = parser_.first_of("ZUV_MLP"))
    if (const auto* model = mlp->built<ZuvMemResBase>()) dump_dim_ = std::min(dump_dim_, model->get_outdim());
  if (flag(CFG_ZUV::kDumpMlpOut)) mlp_text_.clear();
  if (flag(CFG_ZUV::kDumpBinMlpOut)) mlp_values_.assign(std::size_t(dump_dim_), 0);
  if (flag(CFG_ZUV::kDumpFtrHtkOut)) {
    ftr_dump_.assign(1024 * 40, 0.0f);
    ftr_count_ = 0;
  }
  started_ = true;
  ZLOG(INFO) << "wZuvStart | Success, Inst param: " << cfg_.dump();
  return 0;
}

void ZuvInst::stop_quietly() {
  if (flag(CFG_ZUV::kVadOn)) {
    if (vad_ && !multichannel_) g_vad.wZuvVadStop_(vad_);
    for (VadHandle v : ch_vad_) g_vad.wZuvVadStop_(v);
  }
  g_fea.wZuvFeaStop_(fea_);
  if (mode() <= 1) (multichannel_ ? ch_dec_.front() : dec_)->wDecStop();
  if (mode() >= 1) g_vpr.wZuvVprStop_(vpr_);
  parser_.stop();
  started_ = false;
}

int ZuvInst::wZuvStop() {
  PerfLogRpt trace("wZuvStop");
  if (!started_)
    return ZUV_FAIL(WZUV_ERROR_NOT_START,
                    "Engine hasn't init. WZUV_ERROR_NOT_START=" << int(WZUV_ERROR_NOT_START));
  if (CFG_ZUV::get_inst()->get_bool(CFG_ZUV::kMd5On)) {
    md5_.finalize();
    ZLOG(INFO) << md5_.hexdigest();
  }
  int r = 0;
  if (flag(CFG_ZUV::kVadOn)) {
    if (!multichannel_) {
      if ((r = g_vad.wZuvVadFlush_(vad_)) != 0) return ZUV_FAIL(r, "wZuvStop |wVadFlust ret = " << r);
      if ((r = drain_vad()) != 0) return ZUV_FAIL(r, "wZuvStop |vZuvReadWriteFeaVad ret = " << r);
    } else {
      for (VadHandle v : ch_vad_)
        if ((r = g_vad.wZuvVadFlush_(v)) != 0) return ZUV_FAIL(r, "wZuvStop |wVadFlust ret = " << r);
    }
  }
  multichannel_ ? flush_multi() : flush();
  if (flag(CFG_ZUV::kVadOn)) {
    if (!multichannel_ && (r = g_vad.wZuvVadStop_(vad_)) != 0)
      return ZUV_FAIL(r, "wZuvStop |wVadStop ret = " << r);
    for (VadHandle v : ch_vad_)
      if ((r = g_vad.wZuvVadStop_(v)) != 0) return ZUV_FAIL(r, "wZuvStop |wVadStop ret = " << r);
  }
  if ((r = g_fea.wZuvFeaStop_(fea_)) != 0) return ZUV_FAIL(r, "wZuvStop |wFeaStop ret = " << r);
  if (mode() <= 1) (multichannel_ ? ch_dec_.front() : dec_)->wDecStop();
  if (mode() >= 1 && (r = g_vpr.wZuvVprStop_(vpr_)) != 0)
    return ZUV_FAIL(r, "wZuvStop |wVprInst ret = " << r);
  parser_.stop();
  cfg_ = *CFG_ZUV::get_inst();
  reset_run_state();
  started_ = false;
  write_dumps_at_stop();
  return 0;
}

}  // namespace ZUV
