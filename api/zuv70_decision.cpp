// The wake-up wrapper's audio and decision: one slice per instance, the engine's result texts, repeat
// suppression, the early event and the choice of the winning beam.
#include <rapidjson/document.h>

#include <cmath>
#include <cstdio>

#include "api/log.h"
#include "api/work_thread.h"
#include "api/zuv70_proxy.h"

namespace qel::api {
namespace {

// Both repeat checks share this gap but treat its edge differently: isAbandonWake keeps a wake-up
// exactly 600 ms after the last one, while acceptDecision needs more than 600 ms.
constexpr std::uint64_t kRepeatMs = 600;
// Unit of istart, startOffset and iduration. It is separate from settings_.frame_ms, which is the
// length on the timeline of one writeAudio call.
constexpr int kEngineFrameMs = 10;
constexpr int kErrUnreadable = 600128, kErrNoStart = 600129, kErrNoDuration = 600130, kErrAudio = 600133,
              kErrNoDecision = 600134;
constexpr std::size_t kMaxKeyword = 63;

// A missing member, a string or a fractional number all give the fallback. The caller must have
// checked that the value is an object, because FindMember requires one.
int IntOr(const rapidjson::Value& object, const char* name, int fallback) {
  const auto it = object.FindMember(name);
  return it != object.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : fallback;
}

// The record copy rule: every field but no_beam.
void CopyRecord(WakeUpInfo& to, const WakeUpInfo& from) {
  const bool no_beam = to.no_beam;
  to = from;
  to.no_beam = no_beam;
}

}  // namespace

// True means drop. With last = 1000, a wake-up at 1600 is kept and one at 1599 is dropped, as is
// one at 900, which lies before the last. A last of 0 stands for no earlier wake-up, so everything
// passes.
bool isAbandonWake(std::uint64_t cur, std::uint64_t last) {
  if (cur >= last && (last == 0 || cur - last >= kRepeatMs)) return false;
  QEL_LOG(kLogDebug, "decision drop!!!, last_wakeup = %llu, cur_wakeup = %llu",
          static_cast<unsigned long long>(last), static_cast<unsigned long long>(cur));
  return true;
}

// The buffer holds one block of 16-bit samples per instance, one after the other. With 160 samples
// and 3 instances it must be 960 bytes, and instance 2 reads bytes 640 to 959.
int Zuv70Proxy::writeAudio(const char* frame, int bytes, int samples) {
  const int zuv_num = settings_.zuv_num;
  if (bytes != samples * zuv_num * 2)
    QEL_FAIL(kErrAudio, "write zuv audio data error, data len error. data_len:[%d] != [%d]", bytes,
             samples * zuv_num * 2);
  // Counted once per call, even for instances that are skipped below. The difference to
  // inst_frames_ is the lag that readInstResult adds in rewake mode 2.
  ++zuv_process_frames_;
  const int slice = samples * 2;
  for (int i = 0; i < zuv_num && i < kMaxInstances; ++i) {
    const bool feed = zuv_num < 2 || settings_.rewake_mode != 2 || !select_inst_valid_ || i == select_inst_;
    if (!feed) continue;
    // The score texts are fetched before the write because the result callback runs inside it, and
    // scoreStep then reads score_str_. A failed fetch is only logged, so the audio still reaches
    // the engine.
    if (settings_.td_mvdr_strategy == 2)
      if (const int ret = getZuvScoreStr(); ret != 0) QEL_LOG(kLogErr, "getZuvScoreStr fail, ret = %d", ret);
    ++inst_frames_[i];
    if (zuv_.writeZuvAudio(zuv_inst_[i], frame + i * slice, slice, 0) != 0)
      QEL_FAIL(kErrAudio, "instance %d write audio data failed.", i);
  }
  return 0;
}

int Zuv70Proxy::getZuvScoreStr() {
  int ret = 0;
  for (int i = 0; i < settings_.zuv_num && i < kMaxInstances; ++i) {
    score_str_[i].clear();
    if ((ret = zuv_.getZuvInstParam(zuv_inst_[i], "wdec_param_keyword_score", score_str_[i])) != 0)
      QEL_LOG(kLogErr, "Zuv70Proxy::getZuvScoreStr getZuvInstParam fail, ret = %d", ret);
  }
  return ret;
}

// Only the first entry of "rlt" is read. The record is filled only when ncm is 0 or more; with a
// negative ncm the method returns 0 early and parseInstResult ends without an event.
int Zuv70Proxy::readInstResult(const ZuvUserData& ud, const char* text, WakeUpInfo& record, int& ncm) {
  rapidjson::Document doc;
  if (text == nullptr || doc.Parse(text).HasParseError())
    QEL_FAIL(kErrUnreadable, "instance out null or is not json string.");
  if (!doc.IsObject() || !doc.HasMember("rlt") || !doc["rlt"].IsArray() || doc["rlt"].Empty() ||
      !doc["rlt"][0].IsObject())
    return kErrUnreadable;
  const rapidjson::Value& hit = doc["rlt"][0];
  if (!hit.HasMember("istart") || !hit["istart"].IsInt())
    QEL_FAIL(kErrNoStart, "get istart value error, inst out string error.");
  if (!hit.HasMember("iduration") || !hit["iduration"].IsInt())
    QEL_FAIL(kErrNoDuration, "get iduration value error, inst out string error.");
  ncm = IntOr(hit, "ncm", 0);
  if (ncm < 0) return 0;
  // After a level switch the engine reports where the confirmed stretch began.
  const std::int64_t start = static_cast<std::int64_t>(hit["istart"].GetInt()) + IntOr(hit, "startOffset", 0);
  const std::int64_t duration = hit["iduration"].GetInt();
  const std::uint64_t base = time_base_frames_ * static_cast<std::uint64_t>(settings_.frame_ms);
  // With time_base_frames_ = 500, frame_ms = 10, istart = 120, startOffset = 5 and iduration = 80,
  // the base is 5000 ms, the start 5000 + 1250 = 6250 ms and the end 5000 + 2050 = 7050 ms.
  record.start_ms = base + static_cast<std::uint64_t>(start * kEngineFrameMs);
  record.end_ms = base + static_cast<std::uint64_t>((start + duration) * kEngineFrameMs);
  record.beam = ud.index;
  record.ncm_thresh = IntOr(hit, "ncmThresh", 0);
  record.score = static_cast<float>(ncm);
  if (hit.HasMember("keyword") && hit["keyword"].IsString())
    record.keyword = std::string(hit["keyword"].GetString()).substr(0, kMaxKeyword);
  // These two identify the resource entry that fired. scoreStep uses them to find the same entry
  // in the score texts of the other instances; a result without them keeps the previous values.
  last_res_index_ = IntOr(hit, "iresIndex", last_res_index_);
  last_res_id_ = IntOr(hit, "iresid", last_res_id_);
  // An instance that was not fed has an engine clock that stands still. If 300 frames were written
  // and this instance got 250, then at 10 ms a frame its times move 500 ms later, back onto the
  // common timeline.
  if (settings_.rewake_mode == 2) {
    // The reporting instance's own lag behind the frames written.
    const std::uint64_t shift = (zuv_process_frames_ - inst_frames_[ud.index]) * settings_.frame_ms;
    record.start_ms += shift;
    record.end_ms += shift;
  }
  return 0;
}

int Zuv70Proxy::parseInstResult(ZuvUserData* ud, const char* text) {
  WakeUpInfo record;
  int ncm = 0;
  if (const int ret = readInstResult(*ud, text, record, ncm); ret != 0 || ncm < 0) return ret;
  // Pre-wake-ups have their own repeat memory and ready flag. They return here, so they neither
  // open a decision nor change last_wakeup_.
  if (ud->is_pre_wakeup) {
    QEL_LOG(kLogInfo, "prewakeup callback instance[%d], zuv_process_frames = %llu, msg = %s", ud->index,
            static_cast<unsigned long long>(zuv_process_frames_), text);
    if (isAbandonWake(record.start_ms, last_pre_wakeup_)) {
      QEL_LOG(kLogInfo, "prewakeup callback abandon!");
    } else {
      CopyRecord(pre_wakeup_info_, record);
      last_pre_wakeup_ = record.start_ms;
      pre_wakeup_ready_ = true;
    }
    return 0;
  }
  QEL_LOG(kLogInfo, "zuv wakeup callback, instance[%d], zuv_process_frames = %llu, msg = %s", ud->index,
          static_cast<unsigned long long>(zuv_process_frames_), text);
  const int zuv_num = settings_.zuv_num;
  // With a strategy other than 0 the first report settles the beam by itself, so reports from
  // other instances are dropped while a decision waits. Strategy 0 lets them through, because
  // zuvDataPk compares them.
  if (settings_.td_mvdr_strategy != 0 && zuv_num > 1 &&
      (decision_pending_ || isAbandonWake(record.start_ms, last_wakeup_))) {
    QEL_LOG(kLogInfo, "wakeup callback abandon!");
    return 0;
  }
  // With several instances only the report that opens a decision sends the early event; later ones
  // find decision_pending_ set. This must stay ahead of zuvDataPk, which sets that flag.
  if (((host_.wakeup != nullptr || host_.common != nullptr) && !decision_pending_) || zuv_num == 1)
    outputWakeupRes(record);
  if (ud->callback != nullptr) {
    if (settings_.td_mvdr_strategy != 0) {
      if (const int ret = getMaxBeamAndPower(ud, record); ret != 0)
        QEL_FAIL(ret, "getMaxBeamAndPower failed, ret = %d", ret);
      if (settings_.td_mvdr_strategy == 2) scoreStep(record);
    } else if (ud->callback(record, ud->user) != 0) {
      QEL_FAIL(kErrAudio, "kob process zuv result failed.");
    }
  }
  QEL_LOG(kLogDebug, "start_ms = %llu, end_ms = %llu, beam=%d,  angle:%d, score = %d",
          static_cast<unsigned long long>(record.start_ms), static_cast<unsigned long long>(record.end_ms),
          record.beam, record.angle, static_cast<int>(record.score));
  zuvDataPk(record);
  return 0;
}

// Runs the host callback once for each beam and reads physical and power back from the record. The
// maximum starts at 0 and the test is strict, so powers 0.5, 0.9, 0.9 choose beam 1, and all zeros
// leave beam -1. A failing callback ends the loop, and parseInstResult then gives up the result.
int Zuv70Proxy::getMaxBeamAndPower(ZuvUserData* ud, WakeUpInfo& record) {
  inst_power_ = {};
  inst_physical_ = {};
  max_power_ = 0.0f;
  max_power_beam_ = max_power_physical_ = -1;
  if (ud->inst_num <= 0) {
    record.beam = record.physical = -1;
    record.power = 0.0f;
    return 0;
  }
  int ret = 0;
  for (int i = 0; i < ud->inst_num && i < kMaxInstances; ++i) {
    record.beam = i;
    if (ud->callback(record, ud->user) != 0) {
      QEL_LOG(kLogErr, "kob process zuv result failed.");
      ret = kErrAudio;
      break;
    }
    inst_physical_[i] = record.physical;
    inst_power_[i] = record.power;
    if (record.power > max_power_) {
      max_power_ = record.power;
      max_power_beam_ = i;
      max_power_physical_ = record.physical;
    }
  }
  record.beam = max_power_beam_;
  record.physical = max_power_physical_;
  record.power = max_power_;
  return ret;
}

// Weighs the best-scoring beam against the loudest one. If they are the same, or one of them is
// missing, the record keeps the power beam that getMaxBeamAndPower put there.
void Zuv70Proxy::scoreStep(WakeUpInfo& record) {
  getMaxScoreAndBeam(last_res_index_, last_res_id_);
  const int sb = max_score_beam_, pb = max_power_beam_;
  if (sb != pb && sb != -1 && pb != -1) {
    record.beam = sb;
    record.physical = inst_physical_[sb];
    record.score = static_cast<float>(max_score_);
    const double similar = static_cast<double>(inst_score_[pb]) / (max_score_ != 0 ? max_score_ : 1);
    auto take_power_beam = [&] {
      record.beam = pb;
      record.physical = inst_physical_[pb];
      record.score = static_cast<float>(inst_score_[pb]);
    };
    // Take a score beam with score 1000 and power 1.0. A power beam with 950 and 1.2 wins here;
    // one with 850 and 3.0 loses in the next branch; one with 500 and 2.5 wins in the third.
    if (inst_score_[pb] > 0.9 * max_score_ && inst_power_[pb] > 1.0 * inst_power_[sb]) {
      take_power_beam();
      QEL_LOG(kLogDebug, "PK WAY 1, beam = %d, similar = %f, power = %.3f", pb, similar, max_power_);
    } else if (inst_score_[pb] > 0.8 * max_score_ && inst_power_[pb] > 0.8 * inst_power_[sb]) {
      // Nothing is reassigned, as the record already names the score beam. The branch still
      // matters: it keeps a power beam with over 80% of the score from reaching the third test.
      QEL_LOG(kLogDebug, "PK WAY 2, beam = %d, similar = %f, power = %.3f", sb, similar, max_power_);
    } else if (static_cast<float>(inst_score_[pb]) > 0.4f * static_cast<float>(max_score_) &&
               inst_power_[pb] > 2.0f * inst_power_[sb]) {
      take_power_beam();
      QEL_LOG(kLogDebug, "PK WAY 3, beam = %d, similar = %f, power = %.3f", pb, similar, max_power_);
    }
    record.power = max_power_;
  }
  max_score_ = 0;
}

// Scans the texts stored by getZuvScoreStr. scoreStep does not look at the return value; if a text
// is unreadable before any score was found, max_score_beam_ stays -1 and the power beam stands.
int Zuv70Proxy::getMaxScoreAndBeam(int res_index, int res_id) {
  inst_score_ = {};
  max_score_ = 0;
  max_score_beam_ = -1;
  for (int j = 0; j < settings_.zuv_num && j < kMaxInstances; ++j) {
    rapidjson::Document doc;
    if (doc.Parse(score_str_[j].c_str()).HasParseError())
      QEL_FAIL(kErrUnreadable, "instance out null or is not json string.");
    if (!doc.IsObject() || !doc.HasMember("rlt") || !doc["rlt"].IsArray()) return kErrUnreadable;
    for (const rapidjson::Value& hit : doc["rlt"].GetArray()) {
      // Scores are comparable only for the same resource entry, so hits for other entries are
      // passed over. The fallback -1 makes a hit without ids fail the match against ids of 0 or
      // more.
      if (!hit.IsObject() || IntOr(hit, "iresIndex", -1) != res_index || IntOr(hit, "iresid", -1) != res_id)
        continue;
      const int score = IntOr(hit, "ncm", 0);
      QEL_LOG(kLogDebug, "zuv[%d] score = %d", j, score);
      if (score <= 0) continue;
      inst_score_[j] = score;
      if (score > max_score_) {
        max_score_ = score;
        max_score_beam_ = j;
      }
    }
  }
  return 0;
}

// The first record opens the decision and seeds select_info_. With strategy 0 and several
// instances, later records compete separately for best score and best power until getSelectFrame
// chooses; on a tie the earlier one stays.
void Zuv70Proxy::zuvDataPk(const WakeUpInfo& record) {
  if (!decision_pending_) {
    decision_pending_ = true;
    CopyRecord(select_info_, record);
  }
  if (settings_.td_mvdr_strategy == 0) {
    if (settings_.zuv_num > 1) {
      if (record.score > max_score_info_.score) CopyRecord(max_score_info_, record);
      if (record.power > max_power_info_.power) CopyRecord(max_power_info_, record);
    } else {
      CopyRecord(select_info_, record);
    }
  }
  QEL_LOG(kLogDebug, "zuv instance %d pk end.", record.beam);
}

// Moves last_wakeup_ only on acceptance, so a run of dropped repeats does not extend the blocked
// time. With last = 1000, 1600 is refused and 1601 accepted.
bool Zuv70Proxy::acceptDecision(const WakeUpInfo& out) {
  const std::uint64_t cur = out.start_ms, last = last_wakeup_;
  if (last == 0 || (cur > last && cur - last > kRepeatMs)) {
    last_wakeup_ = cur;
    return true;
  }
  QEL_LOG(kLogInfo, "wakeup decision drop!!!, last_wakeup = %llu, cur_wakeup = %llu",
          static_cast<unsigned long long>(last), static_cast<unsigned long long>(cur));
  return false;
}

int Zuv70Proxy::getPreSelectFrame(WakeUpInfo& out) {
  if (!pre_wakeup_ready_) return kErrNoDecision;
  CopyRecord(out, pre_wakeup_info_);
  pre_wakeup_ready_ = false;
  return 0;
}

// Returns kErrNoDecision both when nothing waits and when the choice is a repeat. A refused repeat
// is used up as well, since decision_pending_ is cleared either way.
int Zuv70Proxy::getSelectFrame(WakeUpInfo& out, bool) {
  if (!decision_pending_) return kErrNoDecision;
  int ret = 0;
  const int strategy = settings_.td_mvdr_strategy;
  if (strategy == 0 && settings_.zuv_num > 1) {
    // Gives slower instances time to report. With wait_frames = 5 the first five calls return
    // kErrNoDecision and the sixth decides.
    if (++frame_wait_ <= settings_.wait_frames) return kErrNoDecision;
    const WakeUpInfo& s = max_score_info_;
    const WakeUpInfo& p = max_power_info_;
    // The score record wins only if it leads by more than about 13% in score and trails by less
    // than about 19% in power. Scores 1000 and 800 give 0.20; powers 0.85 and 1.0 give 0.15, so it
    // wins. At power 0.7 the second value is 0.28 and the power record wins.
    if (std::abs((s.score + 0.01f - p.score) / (s.score + 0.1f)) > 0.13f &&
        std::abs((p.power + 0.01f - s.power) / (p.power + 0.1f)) < 0.19f) {
      CopyRecord(select_info_, s);
      QEL_LOG(kLogInfo, "select max_score_wakeup_");
    } else {
      CopyRecord(select_info_, p);
      QEL_LOG(kLogInfo, "selected max_power_wakeup_");
    }
    CopyRecord(out, select_info_);
    ret = acceptDecision(out) ? 0 : kErrNoDecision;
    frame_wait_ = 0;
    // Without this reset the old maxima would outlast the decision and block weaker records of the
    // next one. At -1 even a score or power of 0 gets in.
    for (WakeUpInfo* record : {&max_score_info_, &max_power_info_}) {
      record->beam = -1;
      record->score = -1.0f;
      record->power = -1.0f;
    }
  } else {
    CopyRecord(out, select_info_);
    if (strategy != 0) ret = acceptDecision(out) ? 0 : kErrNoDecision;
  }
  decision_pending_ = false;
  // Rewake mode 2 feeds only the winning instance from now on; a decision without beam changes nothing.
  if (settings_.rewake_mode != 1 && out.beam >= 0 && out.beam < kMaxInstances) {
    select_inst_ = out.beam;
    select_inst_valid_ = true;
  }
  return ret;
}

// The dedicated wake-up callback takes precedence over the common one. The text lives in a local
// string, so the pointer given to the host is valid only during the call.
void Zuv70Proxy::outputWakeupRes(const WakeUpInfo& record) {
  if (host_.wakeup == nullptr && host_.common == nullptr) return;
  WakeUpInfo early = record;
  early.no_beam = true;
  std::string json = parseZuvEngineResult(early);
  if (host_.wakeup != nullptr)
    host_.wakeup(json.c_str(), static_cast<int>(json.size()), host_.user);
  else
    host_.common(QEL_CB_WAKEUP_RESULT, json.data(), static_cast<int>(json.size()), nullptr, 0, host_.user);
}

}  // namespace qel::api
