#include "api/kob_proxy.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "api/front_engine_cfg.h"
#include "api/log.h"
#include "api/result_codes.h"
#include "common/file_util.h"

namespace qel::api {
namespace {

constexpr int kInputLimit = 30;
constexpr int kMaxZuvInstances = 3;
// Selected beams of the front engine; with its chief-beam channel they are the work thread's outputs.
constexpr int kFrontOutputs = WorkThread::kOutputChannels - 1;

}  // namespace

KobProxy::~KobProxy() {
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

int KobProxy::createKOB(const CreateArgs& args) {
  if (args.qel_cfg == nullptr || args.sn == nullptr)
    QEL_FAIL(QEL_ERR_CONFIG, "KOBProxy::createKOB parameter error , middleCfg or sn is null !");
  if (!work_) work_ = std::make_unique<WorkThread>();
  work_->setCallbacks(args.callbacks);
  // The start-up's own records are written from level 1 on, on this thread only: the process-wide
  // threshold stays the host's for every other instance and thread, also while this one starts.
  const ThreadLogLevel startup_records(kLogDebug);
  CIniFile ini;
  int ret = QEL_ERR_CONFIG;
  if (ini.OpenIniFile(args.qel_cfg))
    ret = createSteps(args, ini);
  else
    QEL_LOG(kLogErr, "KOBProxy::createKOB open file:[%s] failed. The configuration %s.", args.qel_cfg,
            ini.problem().c_str());
  ini.CloseIniFile();
  return ret;
}

int KobProxy::createSteps(const CreateArgs& args, CIniFile& ini) {
  demo_input_audio_file_ = ini.ReadString("qel_demo_cfg", "demo_input_audio_file", "");
  test_cpu_ = ini.ReadBool("qel_demo_cfg", "test_cpu", 0) != 0;
  insert_wakeup_frame_ = ini.ReadBool("qel_demo_cfg", "insert_wakeup_frame", 0) != 0;
  log_level_ = ini.ReadInt("qel_demo_cfg", "log_level", 2);
  aec_out_on_ = ini.ReadBool("kobEngine", "aec_out_on", 0) != 0;
  save_wakeup_audio_ = ini.ReadBool("zuv", "save_wakeup_audio", 0) != 0;

  zuv_enable_ = ini.ReadBool("zuv", "zuv_enable", 0) != 0;
  if (zuv_enable_) {
    if (const int ret = initZuvEngine(ini, args.callbacks); ret != 0)
      QEL_FAIL(ret, "init zuv engine failed. ret=%d", ret);
  }
  if (const int ret = initGenderEngine(ini); ret != 0 && gender_enable_)
    QEL_FAIL(ret, "init gender engine failed. ret=%d", ret);
  // The voiceprint step and enrolment run over an empty voiceprint engine (api/vpr_train.h).
  vpr_enable_ = ini.ReadBool("vpr", "vpr_enable", 0) != 0;
  vpr_base_ = ini.ReadString("vpr", "deps_res_path", "");
  has_vpr_ = vpr_enable_;
  if (vpr_enable_) {
    std::string resources = ini.ReadString("vpr", "vector_res_list", "");
    if (const int ret = vpr_.init(vpr_base_, resources); ret != 0)
      QEL_FAIL(ret, "init vpr engine failed. ret=%d", ret);
  }
  if (ini.ReadBool("vpr", "vpr_train_enable", 0) != 0) {
    vpr_train_ = std::make_unique<VprTrain>();
    if (const int ret = vpr_train_->init(vpr_base_, 5); ret != 0) {
      QEL_LOG(kLogErr, "init vpr train failed. ret:%d", ret);
      vpr_train_.reset();
    }
  }
  if (const int ret = initGenerWordEngine(ini); ret != 0)
    QEL_FAIL(ret, "init generKeyword engine failed. ret=%d", ret);

  references_ = ini.ReadInt("kobEngine", "ref_num", 2);
  sample_width_ = ini.ReadInt("kob", "input_audio_unit", 4);
  writeLog("readFrontAudioParam", __LINE__, kLogDebug,
           "front audio param : mic_num = %d, ref_num = %d, front_sample = %d, input_audio_unit = %d",
           kMicrophones, references_, kSamplesPerBlock, sample_width_);
  oneshot_enable_ = ini.ReadBool("kob", "oneshot_enable", 0) != 0;
  kob_enable_ = ini.ReadBool("kob", "kob_enable", 1) != 0;
  if (!kob_enable_) {
    // The host writes the wake-up frames themselves: one 16-bit block for each instance.
    block_.assign(static_cast<std::size_t>(kSamplesPerBlock) * 2 * std::max(zuv_num_, 1), 0);
    return 0;
  }

  if (sample_width_ != 2 && sample_width_ != 4)
    QEL_FAIL(QEL_ERR_CONFIG_VALUE, "KOBProxy::createKOB read config input_audio_unit failed.");
  // The block layout and the front engine must agree on the reference channels.
  if (references_ < 0 || references_ > 8)
    QEL_FAIL(QEL_ERR_CONFIG_VALUE, "KOBProxy::createKOB ref_num %d outside 0..8.", references_);
  if (const int ret = initFront(ini); ret != 0) return ret;

  const int beam = oneshot_enable_ ? -1 : ini.ReadInt("kob", "beam", 1);
  const int work_ret =
      work_->init(sample_width_, kInputLimit, kMicrophones, references_, front_.get(), zuv_.get(), ini);
  work_->createMidAudioFileIfNeed(ini.ReadString("kob", "save_audio_path", "."));
  if (work_ret != 0) QEL_FAIL(work_ret, "kob_work_obj_->init failed.");
  work_->setGenderEngine(gender_.get());
  work_->setVprProxy(vpr_enable_ ? &vpr_ : nullptr);
  work_->setVprTrain(vpr_train_.get());
  if (const int ret = setRealBeam(beam); ret != 0) QEL_FAIL(ret, "kob_work_obj_->setRealBeam failed.");
  return startThreads(zuv_enable_);
}

int KobProxy::initGenerWordEngine(CIniFile& ini) {
  if (ini.ReadBool("zuv", "gener_keyword_enable", 0) == 0) return 0;
  gener_word_ = std::make_unique<ZuvGrnerWord>(binding_.zuv_engine);
  if (const int ret = gener_word_->init(ini.ReadString("zuv", "gram_path", "")); ret != 0)
    QEL_FAIL(ret, "initGenerWordEngine failed.");
  return 0;
}

int KobProxy::initGenderEngine(CIniFile& ini) {
  gender_enable_ = ini.ReadBool("gender", "gender_enable", 0) != 0;
  ini.ReadString("gender", "gender_res_path", "");  // the networks are carried inside the library
  ini.ReadString("gender", "age_res_path", "");
  if (!gender_enable_) return 0;
  if (binding_.zuv_engine.initialize == nullptr || binding_.gender_models.gender.empty())
    QEL_FAIL(kErrGenderInit, "init gender and age engine failed. (no wake-up engine in this build)");
  gender_ = std::make_unique<GenderAageProxy>(binding_.zuv_engine, binding_.gender_models);
  if (const int ret = gender_->init(); ret != 0) QEL_FAIL(ret, "init gender and age engine failed.");
  return 0;
}

int KobProxy::initFront(CIniFile& ini) {
  std::string front_text = ini.ReadString("kobEngine", "cfg_path", "");
  bool debug = false;
  std::string debug_dir;
  if (!front_text.empty()) {
    if (const int ret = CheckFrontFile(front_text, {references_, kFrontOutputs}); ret != 0) return ret;
  } else if (generateKobCfg(ini, front_text, debug, debug_dir) != 0) {
    QEL_LOG(kLogErr, "generateKobCfg failed on generate front cfg");
  }
  block_.assign(static_cast<std::size_t>(kSamplesPerBlock) * (kMicrophones + references_) * sample_width_, 0);
  QEL_LOG(kLogDebug, "front param : \n%s", front_text.c_str());
  front_ = std::make_unique<KobFront>(binding_.front, binding_.models);
  if (front_->init(front_text) != 0) QEL_FAIL(QEL_ERR_FRONT_ENGINE, "KOBProxy::createKOB kob engine faild.");
  if (debug) {
    if (const int ret = front_->setKOBParam(KOB_PARAM_DEBUG_DIR, debug_dir.c_str()); ret != 0)
      QEL_FAIL(ret, "KOBProxyBase::setKOBParam faild(%d).", ret);
  }
  return 0;
}

int KobProxy::initZuvEngine(CIniFile& ini, const HostCallbacks& callbacks) {
  ZuvSettings settings;
  remote_free_zuv_ = ini.ReadBool("zuv", "remote_free_zuv", 0) != 0;
  settings.res_path = ini.ReadString("zuv", "res_path", "");
  if (zuv_num_ == 0) zuv_num_ = ini.ReadInt("zuv", "zuv_num", 3);
  settings.zuv_num = zuv_num_;
  settings.work_mode = ini.ReadInt("zuv", "zuv_inst_work_mode", 0);
  QEL_LOG(kLogDebug, "zuv zuv_inst_work_mode = %d", settings.work_mode);
  settings.mlp_path = ini.ReadString("zuv", "mlp_path", "");
  settings.filler_path = ini.ReadString("zuv", "filler_path", "");
  settings.keyword_path = ini.ReadString("zuv", "keyword_path", "");
  settings.zuv_cfg = ini.ReadString("zuv", "zuv_cfg", "");
  if (!settings.zuv_cfg.empty()) {
    // A missing file leaves the engine's defaults; a FIFO, device, folder or huge file is no configuration.
    const FileStatus status = ReadRegularFile(settings.zuv_cfg, kMaxConfigBytes).status;
    if (status != FileStatus::kOk && status != FileStatus::kCannotOpen)
      QEL_FAIL(QEL_ERR_CONFIG_VALUE, "zuv_cfg [%s] %s (at most %zu bytes).", settings.zuv_cfg.c_str(),
               FileStatusText(status), kMaxConfigBytes);
  }
  if (zuv_num_ < 1 || zuv_num_ > kMaxZuvInstances)
    QEL_FAIL(QEL_ERR_CONFIG_VALUE, "KOBProxy::initZuvEngine zuv_num %d outside 1..%d.", zuv_num_,
             kMaxZuvInstances);
  if (settings.res_path.empty() &&
      (settings.mlp_path.empty() || settings.filler_path.empty() || settings.keyword_path.empty()))
    QEL_FAIL(QEL_ERR_CONFIG_VALUE, "KOBProxy::createKOB read zuv resource file path failed.");

  settings.td_mvdr_strategy = ini.ReadInt("zuv", "td_mvdr_strategy", -1);
  if (settings.td_mvdr_strategy == -1) {
    settings.td_mvdr_strategy = 1;
    QEL_LOG(kLogDebug, "no default td_mvdr_strategy_ configurred, use 1(power pk)");
  }
  if (settings.td_mvdr_strategy == 1)
    QEL_LOG(kLogInfo, "please check zuv pk strategy use max_power_strategy!!!");
  else if (settings.td_mvdr_strategy == 2)
    QEL_LOG(kLogInfo, "please check zuv pk strategy use score and power strategy!!!");
  else
    QEL_LOG(kLogInfo, "zuv wakeup wait frame = %d", settings.wait_frames);
  settings.rewake_mode = ini.ReadInt("zuv", "rewake_mode", 1);
  QEL_LOG(kLogDebug, "zuv rewake_mode = %d", settings.rewake_mode);
  if (settings.rewake_mode != 1 && settings.rewake_mode != 2)
    QEL_FAIL(QEL_ERR_SWITCH, "KOBProxy::initZuvEngine rewake_mode invalid! rewake_mode = 1 or 2.");

  if (!binding_.make_zuv) QEL_FAIL(kErrZuvInit, "the wake-up engine is not built into this library.");
  zuv_ = binding_.make_zuv();
  if (callbacks.wakeup != nullptr)
    zuv_callbacks_ = {callbacks.wakeup, nullptr, callbacks.user};
  else if (callbacks.common != nullptr)
    zuv_callbacks_ = {nullptr, callbacks.common, callbacks.user};
  zuv_->setHostCallbacks(zuv_callbacks_);
  if (const int ret = zuv_->init(settings); ret != 0)
    QEL_FAIL(ret, "KOBProxy::createKOB zuv engine init failed.");
  return 0;
}

int KobProxy::startThreads(bool zuv) {
  running_ = true;
  try {
    threads_[0] = std::thread([this] { work_->kobWorkthread(); });
    pthread_setname_np(threads_[0].native_handle(), "qel_front");
    if (zuv) {
      threads_[1] = std::thread([this] { work_->zuvWorkthread(); });
      pthread_setname_np(threads_[1].native_handle(), "qel_back");
    }
  } catch (const std::system_error& error) {  // no exception may reach the host
    QEL_FAIL(QEL_ERR_WORK_INIT, "KOBProxy::createKOB cannot start a worker thread: %s", error.what());
  }
  return 0;
}

int KobProxy::destroyKob() {
  running_ = false;
  if (work_) work_->uinit();
  for (int i = 0; i < 2; ++i) {
    if (!threads_[i].joinable()) continue;
    QEL_LOG(kLogInfo, "kob_work_thread_arr_[%d] start join!", i);
    threads_[i].join();
    QEL_LOG(kLogInfo, "kob_work_thread_arr_[%d] end join!", i);
  }
  if (work_) work_->closeDebugFiles();
  // The wake-up wrapper goes first: ending its engine's stream reports what the engine still held, and
  // those wake-ups are decided and completed while the front engine can still give their beam.
  if (zuv_) zuv_->uinit();
  if (work_) {
    work_->finishWakeUps();
    work_->detachFront();
  }
  if (front_) {
    front_->deleteKOBIns();
    front_.reset();
  }
  zuv_.reset();
  if (work_) {
    work_->setGenderEngine(nullptr);
    work_->setVprProxy(nullptr);
    work_->setVprTrain(nullptr);
  }
  if (gender_) {
    gender_->uinit();
    gender_.reset();
  }
  vpr_.uinit();
  if (vpr_train_) {
    vpr_train_->uinit();
    vpr_train_.reset();
  }
  if (gener_word_) {
    gener_word_->uninit();
    gener_word_.reset();
  }
  work_.reset();
  QEL_LOG(kLogDebug, "KOBProxy::destroyKob write_block_size_=%d", blocks_handed_over_);
  return 0;
}

}  // namespace qel::api
