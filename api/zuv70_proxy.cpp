// The wake-up wrapper's set-up: engine, resources, instances, start and stop.
#include "api/zuv70_proxy.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "api/log.h"
#include "common/file_util.h"

namespace qel::api {
namespace {

constexpr int kErrVersion = 600103, kErrEmptyPath = 600123, kErrNoMlp = 600124, kErrNoFiller = 600125,
              kErrNoKeyword = 600126, kErrResource = 600127, kErrCallbackFn = 600133, kErrKeywordAdd = 600603;
// Must not be smaller than kMaxResources (10), or the ids of neighbouring wrappers would overlap.
// The first wrapper gets base 0 and the second base 16.
constexpr int kIdsPerWrapper = 16;

// Every wrapper names its resources with ids of its own, so that two handles, or a reload, never share
// (or silently keep) another wrapper's resources in the process-wide engine.
std::atomic<int> g_next_res_id_base{0};

// Declared ahead because createZuvInst registers it; the body stands at the end of the namespace.
int InstOutCB(void* user, const char* text);

// After an instance refused to start: the bigram filler decoder searches a "WFST" resource, which only
// a file add through the engine's own resource interface provides, never the resource package.
void ExplainStartFailure(Zuv70& zuv, ZuvInstBase* instance, const ZUV_RES_SET* sets, int count) {
  // Only explains the failure in the log and changes no state. It queries the instance, so it must
  // run before the instance is destroyed.
  std::string type;
  if (zuv.getZuvInstParam(instance, "wdec_param_filler_decoder_type", type) != 0 ||
      std::strcmp(type.c_str(), "bigrame") != 0)
    return;
  for (int i = 0; i < count; ++i)
    if (std::strncmp(sets[i].type, "WFST", sizeof sets[i].type) == 0) return;
  QEL_LOG(kLogErr,
          "the filler decoder \"bigrame\" (wdec_param_filler_decoder_type in section \"dec\" of the zuv_cfg "
          "file) "
          "needs a \"WFST\" resource with its TRIPHO2STATEID map, and the resource package adds none; "
          "use \"0grame\" with the package's ZUV_FILLER.");
}

// strncpy fills the rest of the field with zeros, but adds no terminator when the name takes the
// whole field. That is why comparisons on type are bounded by its size.
ZUV_RES_SET MakeSet(int id, const char* type) {
  ZUV_RES_SET set{};
  set.id = id;
  std::strncpy(set.type, type, sizeof set.type);
  return set;
}

// An empty file counts as a failure, like one above the limit. bytes is assigned only on success,
// so the caller's buffer is untouched otherwise.
bool ReadWhole(const std::string& path, std::vector<std::uint8_t>& bytes) {
  FileBytes read = ReadRegularFile(path, kMaxResourceBytes);
  if (read.status == FileStatus::kCannotOpen || read.status == FileStatus::kNotRegular) {
    QEL_LOG(kLogErr, "read zuv resource file error.[%s] %s", path.c_str(), FileStatusText(read.status));
    return false;
  }
  QEL_LOG(kLogInfo, "[%s] file_size=%lld", path.c_str(), static_cast<long long>(read.file_size));
  if (read.status == FileStatus::kTooLarge || (read.status == FileStatus::kOk && read.bytes.empty())) {
    QEL_LOG(kLogErr, "resource file[%s] size exception. size:[%lld], limit [%zu]", path.c_str(),
            static_cast<long long>(read.file_size), kMaxResourceBytes);
    return false;
  }
  if (read.status != FileStatus::kOk) {
    QEL_LOG(kLogErr, "read resource error. file size:[%lld], %s", static_cast<long long>(read.file_size),
            FileStatusText(read.status));
    return false;
  }
  bytes = std::move(read.bytes);
  return true;
}

}  // namespace

Zuv70Proxy::Zuv70Proxy(ZuvEngineEntry entry) : zuv_(entry) {
  res_id_base_ = g_next_res_id_base.fetch_add(kIdsPerWrapper);
}

Zuv70Proxy::~Zuv70Proxy() = default;

// The position in the table fixes both type and id: 0 is the MLP, 1 the filler, and 2 or more a
// keyword. With base 16, entry 3 is keyword resource 19. As the result depends on nothing else,
// uinit and getKeywordInfo can rebuild it.
ZUV_RES_SET Zuv70Proxy::entrySet(int entry) const {
  const char* type = entry == 0 ? "ZUV_MLP" : entry == 1 ? "ZUV_FILLER" : "ZUV_KEYWORD";
  return MakeSet(res_id_base_ + entry, type);
}

// The order matters: the engine must exist before resources are added, and they must be added
// before createZuvInst starts instances on them. A failing step returns without undoing the
// earlier ones; uinit releases what they took.
int Zuv70Proxy::init(const ZuvSettings& settings) {
  decision_pending_ = false;
  settings_ = settings;
  res_num_ = 3;
  res_package_ = !settings.res_path.empty();
  res_set_ = {};
  splitZuvRes(settings.res_path);
  if (res_package_) {
    for (std::size_t j = 0; j < res_paths_.size(); ++j)
      if (const int ret = res_mngr_[j].loadRes(res_paths_[j]); ret != 0)
        QEL_FAIL(ret, "zuv init failed. load res failed. res path:[%s]", res_paths_[j].c_str());
    if (res_paths_.empty()) QEL_FAIL(kErrEmptyPath, "zuv init failed. input param error, res_path:[%s]", "");
  }
  if (const int ret = zuv_.initZuv(settings.zuv_cfg.c_str()); ret != 0)
    QEL_FAIL(ret, "zuv init failed. init zuv engine failed.");
  setZuvEngineParam();
  if (const int ret = addResToZuv(); ret != 0) return ret;
  if (const int ret = createZuvInst(); ret != 0) return ret;
  std::string info;
  const int info_ret = getKeywordInfo(info);
  if (info_ret != 0)
    QEL_LOG(kLogErr, "failed(%d) on get wres_keyword_ncm ", info_ret);
  else
    QEL_LOG(kLogInfo, "zuv keyword info:%s", info.c_str());
  // With packages a failed keyword query is only logged and the version check decides the result.
  // With separate files there is no package version, so the query's result is returned.
  if (res_package_) return compareZuvVer();
  QEL_LOG(kLogDebug, "zuv version :%s", getZuvEngineVer().c_str());
  return info_ret;
}

// Lays out the table as MLP, filler, then one keyword per package. Three packages give res_num_ =
// 5; none gives 3, the layout for separate files. At most eight packages fit beside the first two
// entries.
void Zuv70Proxy::splitZuvRes(const std::string& res_path) {
  res_paths_ = SplitPath(res_path, ',');
  // Keyword entries beyond the table's room are not taken.
  if (res_paths_.size() > kMaxResources - 2) res_paths_.resize(kMaxResources - 2);
  res_mngr_ = std::vector<ZuvResMngr>(std::max<std::size_t>(res_paths_.size(), 1));
  res_num_ = std::max(2 + static_cast<int>(res_paths_.size()), 3);
  for (int e = 0; e < res_num_; ++e) res_set_[e] = entrySet(e);
  // Marks where keywords added by loadKeyWordRes will begin, which getKeywordInfo needs to tell
  // them from those of the packages.
  first_loaded_ = res_num_;
}

// The engine goes on using the bytes after the call, so they must live in res_mngr_ or
// separate_res_ until uinit. added_ is set only on success, so uinit deletes just what the engine
// took.
int Zuv70Proxy::addEntry(int entry, std::span<std::uint8_t> bytes, const char* log) {
  const ZUV_RES_SET set = entrySet(entry);
  if (const int ret = zuv_.addZuvRes(set, reinterpret_cast<const char*>(bytes.data()), ZUV_RES_MEMORY,
                                     static_cast<unsigned>(bytes.size()));
      ret != 0)
    QEL_FAIL(kErrResource, "%s %d", log, ret);
  added_[entry] = true;
  return 0;
}

int Zuv70Proxy::addResToZuv() {
  if (!res_package_) {
    const int ret = addSeparateResToZuv();
    if (ret != 0) QEL_LOG(kLogErr, "load zuv resource,addSeparateResToZuv failed.");
    return ret;
  }
  // MLP and filler come from the first package alone, while every package must supply a keyword
  // block. Keyword j goes to entry 2 + j, matching the table built by splitZuvRes.
  auto mlp = res_mngr_[0].getBlockByType("ZUV_MLP");
  if (mlp.empty()) QEL_FAIL(kErrNoMlp, "find ZUV_MLP resource fail.");
  if (addEntry(0, mlp, "load resource ZUV_MLP fail.") != 0) return kErrResource;
  auto filler = res_mngr_[0].getBlockByType("ZUV_FILLER");
  if (filler.empty()) QEL_FAIL(kErrNoFiller, "find ZUV_FILLER resource failed.");
  if (addEntry(1, filler, "load resource ZUV_60_FILLER failed.") != 0) return kErrResource;
  for (std::size_t j = 0; j < res_paths_.size(); ++j) {
    auto keyword = res_mngr_[j].getBlockByType("ZUV_KEYWORD");
    if (keyword.empty()) QEL_FAIL(kErrNoKeyword, "find ZUV_KEYWORD resource failed.");
    if (addEntry(2 + static_cast<int>(j), keyword, "load resource ZUV_60_KEYWORD failed.") != 0)
      return kErrResource;
  }
  return 0;
}

int Zuv70Proxy::addSeparateResToZuv() {
  const std::string* paths[] = {&settings_.mlp_path, &settings_.filler_path, &settings_.keyword_path};
  const char* logs[] = {"load resource ZUV_MLP failed\uff1a",
                        "load resource ZUV_FILLTER failed:", "load resource ZUV_KEYWORD failed:"};
  // This drops earlier buffers, so the engine must no longer hold resources that point into them.
  separate_res_.assign(3, {});
  for (int e = 0; e < 3; ++e) {
    if (!ReadWhole(*paths[e], separate_res_[e]))
      QEL_FAIL(kErrResource, "zuv file [%s] load fail", paths[e]->c_str());
    if (addEntry(e, separate_res_[e], logs[e]) != 0) return kErrResource;
  }
  return 0;
}

int Zuv70Proxy::setZuvEngineParam() {
  zuv_.setZuvEngineParam("wzuv_param_mode", "0");
  // A set of bits, each switching on its own group of parameters. A mode of 5 is 4 + 1 and sets
  // the confidence and the low-frame groups, but not multitask.
  const int mode = settings_.work_mode;
  if (mode == 0) return 0;
  QEL_LOG(kLogDebug, "zuv zuv_inst_work_mode = %d", mode);
  int ret = 0;
  auto set = [&](const char* name, const char* value) {
    ret = zuv_.setZuvEngineParam(name, value);
    writeLog("setZuvEngineParam", __LINE__, kLogDebug, "Zuv70Proxy::setZuvEngineParam set %s=%s, ret = %d",
             name, value, ret);
  };
  if (mode & 1) {
    QEL_LOG(kLogDebug, "zuv set use confidence param!");
    set("wfea_param_feaType", "4");
    set("wfea_param_isLogFb", "false");
    set("wmlp_param_mlp_type", "8");
    set("wmlp_param_nframe_stride", "1");
  }
  if (mode & 2) {
    QEL_LOG(kLogDebug, "zuv set use multitask param!");
    set("wzuv_param_bUseMultitask", "true");
  }
  if (mode & 4) {
    QEL_LOG(kLogDebug, "zuv set use lowframe param!");
    set("wmlp_param_is_low_frame_rate_version", "true");
    set("wzuv_param_is_low_frame_rate_version", "true");
    set("wfea_param_is_low_frame_rate_version", "true");
  }
  return ret;
}

// Creates, registers and starts one instance per beam. If one fails, it alone is destroyed here;
// those before it stay in zuv_inst_ for uinit. The array is cleared without destroying anything,
// so existing instances must be released first.
int Zuv70Proxy::createZuvInst() {
  zuv_inst_ = {};
  for (int i = 0; i < settings_.zuv_num && i < kMaxInstances; ++i) {
    if (const int ret = zuv_.createInstance(&zuv_inst_[i]); ret != 0) {
      // uinit goes by non-null entries, so a failed creation must not leave a pointer behind.
      zuv_inst_[i] = nullptr;
      QEL_FAIL(ret, "create %d instance failed.", i + 1);
    }
    if (zuv_.setZuvInstParam(zuv_inst_[i], "wzuv_param_mode", "0") != 0)
      QEL_LOG(kLogErr, "zuv71 set param wzuv_param_mode value failed.");
    if (zuv_.setZuvInstParam(zuv_inst_[i], "wzuv_param_sid", "olmar") != 0)
      QEL_LOG(kLogErr, "zuv71 set param wzuv_param_sid value failed.");
    // Each instance has two records, so that the callback can tell wake-up from pre-wake-up:
    // instance 1 uses slots 1 and 4. The engine gets their addresses, so user_data_ must stay in
    // place while instances exist.
    ZuvUserData& wake = user_data_[i];
    wake.index = i;
    wake.proxy = this;
    wake.inst_num = settings_.zuv_num;
    wake.is_wakeup = true;
    ZuvUserData& pre = user_data_[i + kMaxInstances];
    pre.index = i;
    pre.proxy = this;
    pre.inst_num = settings_.zuv_num;
    pre.is_pre_wakeup = true;
    // Both callbacks are registered before the start, and each step runs only if the one before it
    // succeeded. ret therefore keeps the first error.
    int ret = zuv_.regZuvCallBack(zuv_inst_[i], kZuvFuncWakeUp, InstOutCB, &wake);
    if (ret != 0) QEL_LOG(kLogErr, "set %d instance callback failed.", i + 1);
    if (ret == 0 && (ret = zuv_.regZuvCallBack(zuv_inst_[i], kZuvFuncPreWakeup, InstOutCB, &pre)) != 0)
      QEL_LOG(kLogErr, "set %d instance pre wakeup callback failed.", i + 1);
    if (ret == 0 && (ret = zuv_.startZuvInst(zuv_inst_[i], res_set_.data(), res_num_)) != 0)
      QEL_LOG(kLogErr, "start %d instance failed.", i + 1);
    if (ret != 0) ExplainStartFailure(zuv_, zuv_inst_[i], res_set_.data(), res_num_);
    if (ret != 0) {
      zuv_.destroyInstance(zuv_inst_[i]);
      zuv_inst_[i] = nullptr;
      return ret;
    }
  }
  return 0;
}

std::string Zuv70Proxy::getZuvEngineVer() {
  std::string version;
  if (zuv_.getZuvEngineParam("wzuv_param_version", version) != 0) return {};
  return version.c_str();  // without the appended zero
}

// Removes the first 'v' from the package version and compares three characters: "vabcd" matches
// the engine's "abcx" but not "abxd". If the engine's version cannot be read it is empty, which
// counts as a mismatch.
int Zuv70Proxy::compareZuvVer() {
  std::string package = res_mngr_[0].version();
  if (const auto v = package.find('v'); v != std::string::npos) package.erase(v, 1);
  const std::string engine = getZuvEngineVer();
  QEL_LOG(kLogDebug, "zuv version :%s", engine.c_str());
  if (engine.size() < 3 || package.size() < 3 || package.compare(0, 3, engine, 0, 3) != 0) {
    QEL_FAIL(kErrVersion,
             "KOBProxy::createKOB zuv engine version no matching with wakeup word.\nwakeup_word_ver = %s, "
             "zuv_engine_ver = %s",
             package.c_str(), engine.c_str());
  }
  return 0;
}

int Zuv70Proxy::getKeywordInfo(std::string& out) {
  out.clear();
  // The packages' keywords come from the first package only; those loaded later are listed after them.
  for (int e = 2; e < res_num_; ++e) {
    // With three packages and one keyword loaded later, first_loaded_ is 5 and res_num_ is 6:
    // entries 2 and 5 are queried, 3 and 4 skipped.
    if (res_package_ && e > 2 && e < first_loaded_) continue;
    if (const int ret = zuv_.getZuvResParam(entrySet(e), "wres_keyword_ncm", out); ret != 0)
      QEL_FAIL(ret, "Zuv70Proxy::getKeywordInfo fail,ret=%d", ret);
  }
  return 0;
}

// data must point to length readable bytes, needed only during the call. The instances use the new
// keyword from their next start, when res_set_ and the raised res_num_ are passed to the engine.
int Zuv70Proxy::loadKeyWordRes(const char* data, int length) {
  if (res_num_ >= kMaxResources)
    QEL_FAIL(kErrKeywordAdd, "Zuv70Proxy::loadKeyWordRes fail, ret = %d", kErrKeywordAdd);
  const int e = res_num_;
  const ZUV_RES_SET set = entrySet(e);
  // The engine may rewrite a memory resource in place and keeps using it: it gets a copy of its own.
  separate_res_.emplace_back(reinterpret_cast<const std::uint8_t*>(data),
                             reinterpret_cast<const std::uint8_t*>(data) + length);
  // Growing separate_res_ moves the inner vectors but not their heap buffers, so addresses the
  // engine already holds for earlier entries remain valid.
  if (const int ret = zuv_.addZuvRes(set, reinterpret_cast<const char*>(separate_res_.back().data()),
                                     ZUV_RES_MEMORY, static_cast<unsigned>(length));
      ret != 0) {
    separate_res_.pop_back();  // not counted: the instances start again on the resources they had
    QEL_FAIL(kErrKeywordAdd, "Zuv70Proxy::loadKeyWordRes fail, ret = %d", ret);
  }
  res_set_[e] = set;
  added_[e] = true;
  ++res_num_;
  return 0;
}

int Zuv70Proxy::startInst() {
  // With a base of 500 and 200 frames written, the base becomes 700 and the count 0. elapsedFrames
  // still gives 700, and later results are placed after the earlier ones. Adding must come before
  // the count is cleared.
  time_base_frames_ += zuv_process_frames_;  // the timeline goes on across stops
  zuv_process_frames_ = 0;
  inst_frames_ = {};
  int ret = 0;
  for (int i = 0; i < settings_.zuv_num && i < kMaxInstances && ret == 0; ++i) {
    if (zuv_inst_[i] == nullptr) continue;
    if ((ret = zuv_.startZuvInst(zuv_inst_[i], res_set_.data(), res_num_)) != 0)
      QEL_LOG(kLogErr, "start zuv instance %d failed.", i + 1);
  }
  if (const int param = setZuvEngineParam(); param != 0)
    QEL_LOG(kLogErr, "Zuv70Proxy::startInst setZuvEngineParam fail, ret = %d", param);
  return ret;
}

// Ends at the first instance that fails to stop, leaving the rest as they are. The frame counters
// are not touched, because startInst carries them into the base.
int Zuv70Proxy::stopInst() {
  for (int i = 0; i < settings_.zuv_num && i < kMaxInstances; ++i) {
    if (zuv_inst_[i] == nullptr) continue;
    if (const int ret = zuv_.stopZuvInst(zuv_inst_[i]); ret != 0)
      QEL_FAIL(ret, "stop zuv instance %d failed.", i + 1);
  }
  return 0;
}

// Unlike stopInst followed by startInst, this drops the timeline instead of carrying it on.
int Zuv70Proxy::restartInst() {
  for (int i = 0; i < settings_.zuv_num && i < kMaxInstances; ++i) {
    if (const int ret = zuv_.stopZuvInst(zuv_inst_[i]); ret != 0)
      QEL_FAIL(ret, "stop zuv instance %d failed.", i + 1);
    if (const int ret = zuv_.startZuvInst(zuv_inst_[i], res_set_.data(), res_num_); ret != 0)
      QEL_FAIL(ret, "restart zuv instance %d failed.", i + 1);
  }
  // The engine's time starts again at 0: so do the timeline and the repeat memory.
  zuv_process_frames_ = 0;
  time_base_frames_ = 0;
  inst_frames_ = {};
  // If the old mark stayed, say at 90000 ms, a new wake-up at 2000 ms would lie before it and be
  // dropped as a repeat.
  last_wakeup_ = 0;
  last_pre_wakeup_ = 0;
  decision_pending_ = false;
  return 0;
}

// Needs settings_.zuv_num, so init has to come first. Only the wake-up records get the function,
// as parseInstResult returns for pre-wake-ups before using it.
int Zuv70Proxy::setZuvReslutCB(ZuvResultCallback fn, void* user) {
  if (fn == nullptr) QEL_FAIL(kErrCallbackFn, "setZuvReslutCB faile. func_ptr is null.");
  for (int i = 0; i < settings_.zuv_num && i < kMaxInstances; ++i) {
    user_data_[i].callback = fn;
    user_data_[i].user = user;
  }
  return 0;
}

// Releases in reverse order of use: instances first, then the resources they run on, then the
// memory behind those resources, and the engine last. Results of the calls are ignored, so one
// failure does not keep the rest from being released.
int Zuv70Proxy::uinit() {
  usleep(100 * 1000);
  for (ZuvInstBase*& instance : zuv_inst_) {
    if (instance == nullptr) continue;
    zuv_.stopZuvInst(instance);
    zuv_.destroyInstance(instance);
    instance = nullptr;
  }
  // Goes through the whole table instead of res_num_, so resources from an init that failed
  // halfway are deleted too. entrySet rebuilds the same ids that addEntry used.
  for (int e = 0; e < kMaxResources; ++e)
    if (added_[e]) zuv_.deleteZuvRes(entrySet(e));
  added_ = {};
  for (ZuvResMngr& package : res_mngr_) package.freeRes();
  res_mngr_.clear();
  separate_res_.clear();
  res_num_ = first_loaded_ = 3;
  zuv_.uninitZuv();
  return 0;
}

namespace {

// The engine's way back into the object: user is the record registered in createZuvInst, and its
// proxy receives the text. A null text is passed on, since readInstResult rejects it.
int InstOutCB(void* user, const char* text) {
  auto* ud = static_cast<Zuv70Proxy::ZuvUserData*>(user);
  if (ud == nullptr) QEL_FAIL(-1, "instance call callback error, user_data is null ptr.");
  if (ud->proxy == nullptr) QEL_FAIL(-1, "instance call callback error. zuv_proxy is null.");
  // The unsigned comparison covers both ends at once: an index of -1 turns into a huge value and
  // is refused like 3. The index later selects elements of inst_frames_.
  if (static_cast<unsigned>(ud->index) >= static_cast<unsigned>(Zuv70Proxy::kMaxInstances))
    QEL_FAIL(-1, "instance call callback error. beam [%d]  error.", ud->index);
  if (ud->proxy->parseInstResult(ud, text) != 0)
    QEL_FAIL(-1, "instance call callback error. parse result fail. zuv_val:[%s]",
             text != nullptr ? text : "");
  return 0;
}

}  // namespace

}  // namespace qel::api
