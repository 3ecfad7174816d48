/*
 * Runs the keyword search on score frames: a filler decoder scores each frame first, and a keyword
 * decoder then reads the filler's result to judge its lines. An instance holds two such pairs,
 * main and multitask, which share one parameter copy, one flushed flag and one reset. The expected
 * order is initialize, create, set parameters, start, frames with result polls, flush, stop;
 * frames sent before a start are ignored. Polling can itself reset both pairs, once the answer
 * text is in the caller's buffer.
 */
#include "zuv/source/w_dec/w_dec.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "zuv/include/log/zuv_log.h"
#include "zuv/source/w_dec/dec_log.h"
#include "zuv/source/w_dec/dec_res_kinds.h"
#include "zuv/source/w_dec/filler_bigram.h"
#include "zuv/source/w_dec/filler_zerogram.h"
#include "zuv/source/w_dec/keyword_line.h"
#include "zuv/source/w_dec/keyword_lines_decoder.h"

namespace ZUV {
namespace {

// Entries past the 17th are ignored without an error. This also bounds the filler array, whose 20
// places cannot fill up, while 17 keyword entries in a row still exceed the 16 keyword places and
// are refused.
constexpr int kMaxStartEntries = 17;
constexpr int kMaxFillerRes = 20;
constexpr int kMaxKeywordRes = 16;
// Forced alignment reads the silence states 3000 to 3002 of every score frame.
constexpr int kFaFrameWidth = KeyWord_ActiveArc::kFaFirstId + KeyWord_ActiveArc::kFaPad;
// Once the filler score passes this, every path score is lowered by it; decisions use only differences.
constexpr std::int32_t kRebaseScore = 1 << 29;

// The type field may fill its whole array without a terminator, so the length is bounded by the
// field size.
std::string EntryName(const tagDecResSet& e) { return std::string(e.type, strnlen(e.type, sizeof e.type)); }

// Reads the process-wide table, as MakeFiller does, not the instance's copy. The value must be the
// same at construction and at start, because the start checks the resources for the kind of filler
// decoder it names.
bool IsBigram() { return CFG_DEC::get_inst().filler_decoder_type == "bigrame"; }

std::unique_ptr<FillerDecoderBase> MakeFiller(CFG_DEC* cfg) {
  const std::string& type = CFG_DEC::get_inst().filler_decoder_type;
  if (type == "bigrame") return std::make_unique<FillerBIGramDecoder>(cfg);
  // An unknown type is only logged; the instance still gets the zero-gram decoder.
  if (type != "0grame") declog::Error("wdec_param_filler_decoder_type param set error, type = " + type);
  return std::make_unique<FillerNoneGramDecoder>(cfg);
}

// Width of the score frame that a bigram filler's state map reads: one past its highest state.
int MapWidth(const Tripho2StateMap& map) {
  // Starting at -1 makes an empty map give width 0, which no keyword line can fit. States 0, 5 and
  // 2 give top 5 and width 6.
  std::int32_t top = -1;
  for (std::uint64_t i = 0; i < map.nCount; ++i) top = std::max(top, map.pStateId[i]);
  return top + 1;
}

// Every line state must name a score of the frame; forced alignment also needs the silence states.
bool LinesFit(const KeywordNet& net, int dim, bool fa) {
  if (fa && dim < kFaFrameWidth) return false;
  // The count is stored apart from the vector, so it is checked against the real size before it is
  // used as a loop bound.
  if (net.nArcNum < 0 || net.nArcNum > static_cast<int>(net.pArc.size())) return false;
  for (int i = 0; i < net.nArcNum; ++i) {
    const KeyWord_Arc& line = net.pArc[i];
    // The state count is bounded before the states are read, since it limits the index into the
    // fixed state array below. A line without states is refused as well.
    if (line.nStateNum < 1 || line.nStateNum > kKeywordMaxStates) return false;
    for (int s = 0; s < line.nStateNum; ++s)
      if (line.stateId[s] < 0 || line.stateId[s] >= dim) return false;
  }
  return true;
}

// The width of the score frame that the filler resources read, or -1 (logged) when they cannot serve
// the filler decoder: the bigram one needs a WFST and its state map, in that order and consistent, the
// zero-gram one a filler net with arcs.
int FillerWidth(bool bigram, const void* const* fillers, int filler_count, DecResKind first_filler) {
  if (bigram) {
    // The void pointer has to originate from a ResObject pointer for this cast to hold; the
    // dynamic cast then tells which resource it is and gives null for a wrong one.
    const auto* wfst = dynamic_cast<const WfstNet*>(static_cast<const ResObject*>(fillers[0]));
    const auto* map = filler_count > 1
                          ? dynamic_cast<const Tripho2StateMap*>(static_cast<const ResObject*>(fillers[1]))
                          : nullptr;
    if (first_filler != DecResKind::kWfstNet || !wfst || !map || !WfstNetConsistent(*wfst, *map)) {
      declog::Error("wDecStart | bigram filler needs a WFST_NET and its RES_MAP ERROR: ret = 30004");
      return -1;
    }
    return MapWidth(*map);
  }
  const auto* filler_net = static_cast<const FillerNet*>(fillers[0]);
  if (first_filler != DecResKind::kFiller || !filler_net || filler_net->nArcNum < 1 ||
      filler_net->pArc.empty()) {
    declog::Error("wDecStart | first filler res is not a usable ZUV_FILLER ERROR: ret = 30004");
    return -1;
  }
  return filler_net->nArcNum;
}

}  // namespace

DecResParserSingleton& DecResParserSingleton::get_inst() {
  static DecResParserSingleton inst;
  return inst;
}

void DecResParserSingleton::fill() {
  static const std::pair<const char*, DecResKind> kNames[] = {
      {"ZUV_MAP", DecResKind::kMap},         {"ZUV_FILLER", DecResKind::kFiller},
      {"ZUV_KEYWORD", DecResKind::kKeyword}, {"ZUV_SPEECH", DecResKind::kSpeech},
      {"ZUV_CONTENT", DecResKind::kContent}, {"WFST_NET", DecResKind::kWfstNet},
      {"RES_MAP", DecResKind::kResMap},      {"ZUV_UNDEFINE", DecResKind::kUndefined}};
  std::lock_guard lock(mutex_);
  // emplace keeps an entry that is already there, so filling the table a second time changes
  // nothing.
  for (const auto& [name, kind] : kNames) kinds_.emplace(name, kind);
}

void DecResParserSingleton::clear() {
  std::lock_guard lock(mutex_);
  kinds_.clear();
}

DecResKind DecResParserSingleton::parser(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = kinds_.find(name);
  if (it != kinds_.end()) return it->second;
  // An unknown name and the listed ZUV_UNDEFINE both come back as kUndefined, which makes
  // wDecStart refuse the whole list; only the unknown name is logged here.
  declog::Error("parser|parser undefine ResType " + name + " ERROR: ret = 7");
  return DecResKind::kUndefined;
}

int wDecInterfaceMgr::wDecCreate(DecInst** out) {
  if (!out) return WDEC_ERROR_NULL_HANDLE;
  *out = std::make_unique<wDecDecoder>().release();
  return 0;
}

int wDecInterfaceMgr::wDecDestroy(DecInst* inst) {
  // Ownership left the unique_ptr in wDecCreate, so this is where the instance is freed. A null
  // pointer is accepted, as delete ignores it.
  delete inst;
  return 0;
}

// Built in the body, so that the trace holds the building of the decoders.
wDecDecoder::wDecDecoder() {
  PerfLogRpt trace("wDecDecoder");
  // The instance works on its own copy of the process-wide table, taken now: later changes to that
  // table reach it only through wDecStop. All five decoders are handed the address of this copy,
  // so the object must stay in place while they live.
  cfg_ = std::make_unique<CFG_DEC>(CFG_DEC::get_inst());
  filler_ = MakeFiller(cfg_.get());
  multi_filler_ = MakeFiller(cfg_.get());
  lines_ = std::make_unique<KeyWordLinesDecoder>(cfg_.get());
  none_ = std::make_unique<KeyWordNoneDecoder>(cfg_.get());
  multi_lines_ = std::make_unique<KeyWordLinesDecoder>(cfg_.get());
  // A borrowed pointer to the active main keyword decoder, lines_ or none_; wDecStart chooses
  // again.
  keyword_ = lines_.get();
}

wDecDecoder::~wDecDecoder() {
  PerfLogRpt trace("~wDecDecoder");
  keyword_ = nullptr;
  filler_.reset();
  lines_.reset();
  none_.reset();
  multi_filler_.reset();
  multi_lines_.reset();
  // The parameter copy goes last because the decoders destroyed above were given its address.
  cfg_.reset();
}

// Sorts the resource list into fillers and keywords, checks them all, and only then touches a
// decoder, so a refused list leaves the decoders and the started state as they were. The resources
// are borrowed and must outlive the search.
int wDecDecoder::wDecStart(const tagDecResSet* list, int count) {
  PerfLogRpt trace("wDecStart");
  if (count < 2 || !list) {
    declog::Error("wDecStart | Keyword & filler res num = " + std::to_string(count) + " ERROR: ret = 30003");
    return WDEC_ERROR_INVALID_PARA;
  }
  const void* fillers[kMaxFillerRes];
  int filler_count = 0;
  DecResKind first_filler = DecResKind::kUndefined;
  tagDecResSet keywords[kMaxKeywordRes];
  int keyword_count = 0;
  for (int i = 0; i < std::min(count, kMaxStartEntries); ++i) {
    const std::string name = EntryName(list[i]);
    const DecResKind kind = DecResParserSingleton::get_inst().parser(name);
    switch (kind) {
      case DecResKind::kFiller:
      case DecResKind::kWfstNet:
      case DecResKind::kResMap:
        // Only the kind of the first filler entry is kept; FillerWidth uses it to tell whether the
        // list opens with the resource that the configured decoder needs.
        if (filler_count == 0) first_filler = kind;
        if (filler_count < kMaxFillerRes) fillers[filler_count++] = list[i].res;
        break;
      case DecResKind::kKeyword:
      case DecResKind::kSpeech:
      case DecResKind::kContent:
        if (keyword_count == kMaxKeywordRes) {
          declog::Error("wDecStart | nKeywordNum err. too more keyword res" +
                        std::to_string(keyword_count + 1) + " ERROR: ret = 30004");
          return WDEC_ERROR_INVALID_RES;
        }
        keywords[keyword_count++] = list[i];
        break;
      default:
        declog::Error("wDecStart | wDecStart err res type  " + name + " ERROR: ret = 30004");
        return WDEC_ERROR_INVALID_RES;
    }
  }
  if (filler_count == 0) {
    declog::Error("wDecStart | wDecStart err no wfst res  ERROR: ret = 30004");
    return WDEC_ERROR_INVALID_RES;
  }
  const int width = FillerWidth(IsBigram(), fillers, filler_count, first_filler);
  if (width < 0) return WDEC_ERROR_INVALID_RES;
  for (int k = 0; k < keyword_count; ++k) {
    const auto* net = static_cast<const KeywordNet*>(keywords[k].res);
    // A state number indexes the score frame directly, so it is checked once here against the
    // frame width: with width 3000, state 2999 passes and 3000 is refused. A null keyword resource
    // skips the check and is still passed on to start_imp.
    if (net && !LinesFit(*net, width, cfg_->nDecModeType == 1)) {
      declog::Error("wDecStart | keyword states outside the score frame  " + EntryName(keywords[k]) +
                    " ERROR: ret = 30004");
      return WDEC_ERROR_INVALID_RES;
    }
  }
  filler_->frames_decoded = 0;
  // The filler and keyword arrays are locals of this call, so a start_imp may keep the resource
  // pointers inside them but not the address of the array.
  filler_->start_imp(fillers, filler_count);
  multi_filler_->frames_decoded = 0;
  multi_filler_->start_imp(fillers, filler_count);
  // bFillerDec replaces only the main keyword decoder; the multitask pair searches the keyword
  // lines in either case.
  keyword_ = cfg_->bFillerDec ? static_cast<KeyWordDecoderBase*>(none_.get()) : lines_.get();
  // The bigram filler has no frame width of its own: the lines get the one its state map reads.
  const int dim = IsBigram() ? width : filler_->get_dim();
  for (KeyWordDecoderBase* k : {keyword_, static_cast<KeyWordDecoderBase*>(multi_lines_.get())}) {
    k->sid = sid_;
    k->frames_decoded = 0;
    k->dim = dim;
    k->start_imp(keywords, keyword_count);
  }
  started_ = 1;
  first_frame_ = 1;
  flushed_ = 0;
  frames_since_reset_ = 0;
  return 0;
}

// Ends the search on both pairs and copies the process-wide table back over the instance's own, so
// parameters set on this instance, the session id included, must be set again before the next
// start. The table is assigned in place, which keeps the decoders' pointers to it valid. A missing
// flush is logged but does not prevent the stop.
int wDecDecoder::wDecStop() {
  PerfLogRpt trace("wDecStop");
  if (!flushed_) declog::Error("wDecDecoder::wDecStop | not Flush");
  filler_->stop_imp();
  keyword_->stop_imp();
  multi_filler_->stop_imp();
  multi_lines_->stop_imp();
  *cfg_ = CFG_DEC::get_inst();
  std::strcpy(sid_, "undefine");
  started_ = 0;
  return 0;
}

int wDecDecoder::wDecSetParameter(const char* name, const char* value) {
  PerfLogRpt trace("wDecSetParameter");
  if (!name) {
    declog::Error("para param is NULL. WDEC_ERROR_INVALID_PARA=30003");
    return WDEC_ERROR_INVALID_PARA;
  }
  if (!value) {
    declog::Error("para value is NULL. WDEC_ERROR_INVALID_PARA=30003");
    return WDEC_ERROR_INVALID_PARA;
  }
  // Parameters are fixed while a search runs; a change has to wait for wDecStop.
  if (started_) {
    declog::Error("Engine hasn't init. WDEC_ERROR_ALREADY_START=30002");
    return WDEC_ERROR_ALREADY_START;
  }
  const auto index = DecParamIndex(name);
  if (index && *index >= 1 && *index <= 27) {
    // A text that does not convert keeps the parameter and is refused.
    return cfg_->set_para_value(name, value) ? 0 : WDEC_ERROR_INVALID_PARA;
  }
  const std::string key = name;
  // The instance-only keys come after the table has refused the name.
  declog::Info("set_para_value | para not suitable for normal operation, param = " + key);
  if (key == "wdec_param_sid") {
    // A longer id is cut to 1023 bytes. strncpy writes no terminator when the text fills the
    // count, so the next line sets it.
    std::strncpy(sid_, value, sizeof sid_ - 1);
    sid_[sizeof sid_ - 1] = '\0';
    return 0;
  }
  const std::string line = "wDecSetParameter | invalid para , param = " + key + ", value = " + value;
  if (key == "wdec_param_special_none" || key == "wdec_param_keyword_score") {
    declog::Error(line);
  } else {
    declog::Error(line + " ERROR: ret = 30003");
  }
  return WDEC_ERROR_INVALID_PARA;
}

int wDecDecoder::wDecGetParameter(const char* name, char* buf, int len) {
  PerfLogRpt trace("wDecGetParameter");
  if (!buf) {
    declog::Error("value handle is NULL. WDEC_ERROR_NULL_HANDLE=30005");
    return WDEC_ERROR_NULL_HANDLE;
  }
  if (!name) {
    declog::Error("para param is NULL. WDEC_ERROR_NULL_HANDLE=30005");
    return WDEC_ERROR_NULL_HANDLE;
  }
  if (len < 1) return WDEC_ERROR_BUFFER_TOO_SMALL;
  // Clearing the buffer first means that the refusals below leave an empty string, and that an
  // empty text needs no copy.
  std::memset(buf, 0, static_cast<std::size_t>(len));
  if (cfg_->get_para_value(name, buf, len)) return 0;
  const std::string key = name;
  std::string text;
  if (key == "wdec_param_sid") {
    text = sid_;
  } else if (key == "wdec_param_keyword_score") {
    text = keyword_->get_keyword_ncm();
  } else if (key == "wdec_param_special_none") {
    declog::Error("wDecGetParameter | invalid para , param = " + key + ", paramValue = ");
    return WDEC_ERROR_INVALID_PARA;
  } else {
    declog::Error("wDecGetParameter | invalid para , param = " + key + ", paramValue =  ERROR: ret = 30003");
    return WDEC_ERROR_INVALID_PARA;
  }
  // The terminator needs a byte too: the default id "undefine" has 8 characters and needs a buffer
  // of 9.
  if (len < static_cast<int>(text.size()) + 1) {
    declog::Error("wDecGetParameter | err, param = " + key +
                  ", need buff = " + std::to_string(text.size() + 1) + " ERROR: ret = 30006");
    return WDEC_ERROR_BUFFER_TOO_SMALL;
  }
  if (!text.empty()) std::memcpy(buf, text.c_str(), text.size() + 1);
  return 0;
}

void wDecDecoder::guard_scores(FillerDecoderBase& filler, KeyWordDecoderBase& keyword) {
  const std::int32_t start = filler.start_score();
  // The limit is 536870912, about a quarter of the int32 range above zero, which leaves ample room
  // for the scores added before the next check. Both decoders of a pair must be lowered by the
  // same amount, as the keyword paths are weighed against the filler score.
  if (start < kRebaseScore) return;
  filler.rebase_scores(start);
  keyword.rebase_scores(start);
}

int wDecDecoder::wDecProcessFrame(const std::int16_t* frame, int count) {
  if (!started_) return 0;
  if (cfg_->nDecModeType == 1) {
    FillerResultInfo entry;
    // Forced alignment runs without the filler decoder, so the entry score is made here. Only the
    // first frame after a start or reset offers 0; later frames offer EMPTY_SCORE, so that the
    // alignment begins at the start of the utterance.
    entry.score = first_frame_ ? 0 : EMPTY_SCORE;
    first_frame_ = 0;
    keyword_->decode_single_frame(frame, count, &entry);
    return 0;
  }
  filler_->decode_single_frame(frame, count);
  // The filler must have decoded this same frame already, since its result is the score from which
  // keyword paths are entered.
  keyword_->decode_single_frame(frame, count, filler_->get_filler_result());
  guard_scores(*filler_, *keyword_);
  // With reset_frame_num at 1000, the 1000th frame since the last reset is decoded and then both
  // pairs are reset. The argument 0 lets the keyword frame count run on.
  if (++frames_since_reset_ >= cfg_->reset_frame_num) wDecReset(0);
  return 0;
}

int wDecDecoder::wDecGetCallBackResult(int offset, int kind, char* buf, int len) {
  PerfLogRpt trace("wDecGetCallBackResult");
  if (!buf || len < 1) return 0;
  switch (kind) {
    case kDecWarmUp:
      if (!keyword_->get_is_warmup(offset, buf, len, flushed_)) return 0;
      if (cfg_->bWarmup) wDecReset(0);
      return 1;
    case kDecWakeUp: {
      buf[0] = '\0';
      const int answer = keyword_->get_is_wakeup(offset, buf, len, flushed_);
      // The latch is overwritten by each wake-up poll, also with 0, so the caller has to collect
      // it before polling again. It is fetched ahead of the possible reset, which clears the
      // keyword decoder's state.
      low_latch_ = keyword_->get_reset_throw_low_wakeup();
      if (keyword_->get_is_dec_reset()) wDecReset(0);
      return answer;
    }
    case kDecLogPcm: {
      PerfLogRpt log_pcm_trace("wDecGetLogPcm");
      buf[0] = '\0';
      return keyword_->get_log_pcm(offset, buf, len, flushed_) ? 1 : 0;
    }
    case kDecPreWakeup: {
      PerfLogRpt pre_wakeup_trace("wDecGetPreWakeUp");
      buf[0] = '\0';
      return keyword_->get_pre_wakeup(offset, buf, len, flushed_) ? 1 : 0;
    }
    case kDecAlign: {
      buf[0] = '\0';
      const int answer = keyword_->get_fa_result(offset, buf, len, flushed_);
      if (keyword_->get_is_dec_reset()) wDecReset(0);
      return answer;
    }
  }
  declog::Error("wDecGetCallBackResultCallBack Type Error, type = " + std::to_string(kind));
  return 0;
}

int wDecDecoder::wDecFlush() {
  if (started_) {
    if (cfg_->nDecModeType == 1) {
      FillerResultInfo entry;
      // A null frame with count 0 is the end-of-utterance call of the decoders; it is not a score
      // frame.
      keyword_->decode_single_frame(nullptr, 0, &entry);
    } else {
      filler_->decode_single_frame(nullptr, 0);
      keyword_->decode_single_frame(nullptr, 0, filler_->get_filler_result());
    }
  }
  // Set even when nothing is started. The flag is handed to the result methods of both pairs, and
  // a reset clears it.
  flushed_ = 1;
  return 1;
}

// Resets both pairs, whichever one asked for it. The filler counts go back to 0 on each reset,
// while the keyword counts are set to 0 only with restart_time, so that frame positions in later
// results can continue across the resets made during a running stream.
int wDecDecoder::wDecReset(int restart_time) {
  filler_->frames_decoded = 0;
  filler_->reset_imp();
  keyword_->reset_imp();
  if (restart_time) keyword_->frames_decoded = 0;
  multi_filler_->frames_decoded = 0;
  multi_filler_->reset_imp();
  multi_lines_->reset_imp();
  if (restart_time) multi_lines_->frames_decoded = 0;
  flushed_ = 0;
  frames_since_reset_ = 0;
  // A reset starts a new utterance: forced alignment may enter again.
  first_frame_ = 1;
  return 0;
}

int wDecDecoder::wDecGetResult(char* buf, int len) {
  if (!buf) return WDEC_ERROR_NOT_SUPPORTED;
  return filler_->get_text_result()->builder_str_rlt_imp(buf, len, cfg_->speech_door);
}

// Unlike the main pass, this one has no forced-alignment branch and does not count frames towards
// the periodic reset.
int wDecDecoder::wDecProcessFrameMultitask(const std::int16_t* frame, int count) {
  if (!started_) return 0;
  multi_filler_->decode_single_frame(frame, count);
  multi_lines_->decode_single_frame(frame, count, multi_filler_->get_filler_result());
  guard_scores(*multi_filler_, *multi_lines_);
  return 0;
}

int wDecDecoder::wDecGetCallBackResultMultitask(int offset, int kind, char* buf, int len) {
  PerfLogRpt trace("wDecGetCallBackResultMultitask");
  if (!buf || len < 1) return 0;
  if (kind == kDecWakeUp) {
    buf[0] = '\0';
    const int answer = multi_lines_->get_is_wakeup(offset, buf, len, flushed_);
    // This clears the main pair as well, together with the shared flushed flag and frame counter.
    if (multi_lines_->get_is_dec_reset()) wDecReset(0);
    return answer;
  }
  if (kind == kDecLogPcm) {
    PerfLogRpt log_pcm_trace("wDecGetLogPcmMultitask");
    buf[0] = '\0';
    return multi_lines_->get_log_pcm(offset, buf, len, flushed_) ? 1 : 0;
  }
  return 0;
}

int wDecDecoder::wDecFlushMultitask() {
  if (started_) {
    multi_filler_->decode_single_frame(nullptr, 0);
    multi_lines_->decode_single_frame(nullptr, 0, multi_filler_->get_filler_result());
  }
  flushed_ = 1;
  return 1;
}

void wDecDecoder::copyMultitaskTtoT16() {
  // Filler and keyword state must move together: each pair is rebased on its own, so a filler from
  // one pair and keyword paths from the other could carry scores with different offsets.
  multi_filler_->copy_cur_state_imp(filler_.get());
  multi_lines_->copy_cur_state(keyword_);
}

void wDecDecoder::copyMultitaskT16toT() {
  filler_->copy_cur_state_imp(multi_filler_.get());
  keyword_->copy_cur_state(multi_lines_.get());
}

int wDecDecoder::get_reset_throw_low_wake_up() {
  // Reading clears the latch, so one low-threshold event is reported once.
  const int latch = low_latch_;
  low_latch_ = 0;
  return latch;
}

}  // namespace ZUV

int wZuvDecInitialize(ZUV::DecInterface** out, const char* cfg_path) {
  PerfLogRpt trace("wZuvDecInitialize");
  ZUV::CFG_DEC& cfg = ZUV::CFG_DEC::get_inst();
  // The table must be loaded before an instance is created, because the constructor copies it and
  // picks the filler decoder from it.
  cfg.init(cfg_path);
  ZUV::DecResParserSingleton::get_inst().fill();
  // The caller owns the factory until wZuvDecUninitialize. With a null out, the parameters and
  // resource names are still set up.
  if (out) *out = std::make_unique<ZUV::wDecInterfaceMgr>().release();
  ZUV::declog::Info("wZuvDecInitialize | Success, param:" + cfg.dump());
  return 0;
}

int wZuvDecUninitialize(ZUV::DecInterface* factory) {
  PerfLogRpt trace("wZuvDecUninitialize");
  delete factory;
  // The name table is shared by the whole process: once it is empty, each resource name parses as
  // undefined and wDecStart fails until the module is initialized again.
  ZUV::DecResParserSingleton::get_inst().clear();
  return 0;
}
