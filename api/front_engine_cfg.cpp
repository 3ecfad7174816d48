#include "api/front_engine_cfg.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "api/log.h"
#include "api/result_codes.h"
#include "common/file_util.h"
#include "front/kob_config.h"

namespace qel::api {
namespace {

constexpr const char* kSection = "kobEngine";

const char* Switch(int on) { return on != 0 ? "true" : "false"; }

// Makes the directory and every missing level above it (mode 0775); an existing one is fine.
bool MakeDirectories(const std::string& dir) {
  std::filesystem::path made;
  for (const auto& part : std::filesystem::path(dir)) {
    made /= part;
    if (mkdir(made.c_str(), 0775) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  errno = ENOTDIR;
  return false;
}

}  // namespace

int GenerateFrontEngineCfg(CIniFile& ini, FrontEngineCfg& cfg) {
  auto read = [&](const char* key, int& member) { member = ini.ReadInt(kSection, key, member); };
  read("mic_num", cfg.mic_num);
  read("ref_num", cfg.ref_num);
  read("aec_on", cfg.aec_on);
  read("aec_level", cfg.aec_level);
  read("agc_on", cfg.agc_on);
  read("der_on", cfg.der_on);
  read("post_on", cfg.post_on);
  read("aes_on", cfg.aes_on);
  read("debug_on", cfg.debug_on);
  read("partition_delay_on", cfg.partition_delay_on);
  read("gevd_on", cfg.gevd_on);
  read("gsc_rec_on", cfg.gsc_rec_on);
  cfg.debug_dir = ini.ReadString(kSection, "debug_dir", cfg.debug_dir.c_str());

  int mic_dist_mm = ini.ReadInt(kSection, "mic_dist_mm", 0);
  if (mic_dist_mm == 0) mic_dist_mm = static_cast<int>(ini.ReadDouble(kSection, "nMicDist", 0.0) * 1000.0);
  if (mic_dist_mm != 0) cfg.mic_dist_mm = mic_dist_mm;

  const std::string coef_path = ini.ReadString(kSection, "aec_coef_path", "");
  cfg.aec_coef = !coef_path.empty() ? coef_path : std::string(ini.ReadString(kSection, "aec_coef", ""));

  if (cfg.gevd_on == 1 && cfg.gsc_rec_on == 1) {
    cfg.gsc_rec_on = 0;
    QEL_LOG(kLogWarn, "Warning: detect gevd_on == 1 AND gsc_rec_on == 1, conflict, reset gsc_rec_on to 0");
  } else if (cfg.gevd_on == 0 && cfg.gsc_rec_on == 0) {
    cfg.gsc_rec_on = 1;
    QEL_LOG(kLogInfo, "detect gevd_on == 0 AND gsc_rec_on == 0, so reset gsc_rec_on to 1");
  }
  return 0;
}

int FrontEngineCfg::ToIni(std::string& text) const {
  const char* dbg = Switch(debug_on);
  char buffer[4096];
  const int length = std::snprintf(
      buffer, sizeof buffer,
      "[kob]\r\nnMicNum = %d\r\n\r\nnRefNum = %d\r\n\r\nnChiefBeam = 5\r\n\r\nnMicDist = %.3f\r\n\r\n"
      "nDerType = 1\r\n\r\nnOutSampleRate = 16000\r\n\r\nnOneshotEnable = false\r\nnOneshotType = 1\r\n\r\n"
      "[delay]\r\ndelay_on = false\r\n\r\n"
      "[aec]\r\naec_on = %s\r\naec_debug = %s\r\naec_level = %d\r\naec_fft_size = 512\r\naec_coef = "
      "%s\r\n\r\n"
      "[der]\r\nder_on = %s\r\nder_debug = %s\r\nnOrder = 20\r\n\r\n"
      "[mab]\r\nmab_debug = %s\r\n\r\n"
      "[post]\r\npost_on = %s\r\npost_debug = %s\r\n\r\n"
      "[agc]\r\nagc_on = %s\r\nagc_debug = %s\r\n\r\n"
      "[mlp]\r\naes_on = %s\r\naes_debug = %s\r\ntd_on = false\r\npartition_delay_on = %s\r\n\r\n",
      mic_num, ref_num, static_cast<double>(static_cast<float>(mic_dist_mm) / 1000.0f), Switch(aec_on), dbg,
      aec_level, aec_coef.c_str(), Switch(der_on), dbg, dbg, Switch(post_on), dbg, Switch(agc_on), dbg,
      Switch(aes_on), dbg, Switch(partition_delay_on));
  if (length <= 0) {
    QEL_LOG(kLogErr, "error on get snprint buf len: %d, is fmt and args ok?", length);
    return 1;
  }
  text.assign(buffer, static_cast<std::size_t>(length));
  return 0;
}

int CheckFrontFile(const std::string& path, const FrontLayout& layout) {
  const char* name = path.c_str();
  // The engine reads a path as a file only when it is a regular one, and anything else as INI text; a
  // name that is meant as a file and is none would run the engine on its defaults.
  if (const FileStatus status = ReadRegularFile(path, kMaxConfigBytes).status; status != FileStatus::kOk) {
    const std::string bound = " (at most " + std::to_string(kMaxConfigBytes) + " bytes)";
    QEL_FAIL(QEL_ERR_CONFIG, "cfg_path [%s] is refused: the file %s%s.", name, FileStatusText(status),
             status == FileStatus::kTooLarge ? bound.c_str() : "");
  }
  qel::front::KOBConfig engine;
  if (!engine.Read(name))
    QEL_FAIL(QEL_ERR_CONFIG, "cfg_path [%s] is refused: it holds no section that the front engine reads.",
             name);
  if (const char* problem = engine.Problem())
    QEL_FAIL(QEL_ERR_CONFIG_VALUE, "cfg_path [%s] is refused: %s.", name, problem);
  if (engine.nRefNum != layout.references)
    QEL_FAIL(QEL_ERR_CONFIG_VALUE, "cfg_path [%s] gives %d reference channels, the frames hold %d.", name,
             engine.nRefNum, layout.references);
  if (engine.nOutNum != layout.outputs)
    QEL_FAIL(QEL_ERR_CONFIG_VALUE,
             "cfg_path [%s] gives %d beam outputs; the wake-up instances and the chief-beam channel need %d.",
             name, engine.nOutNum, layout.outputs);
  // The frames hold the microphones first and the references after them.
  if (engine.n6mic_flag != 0)
    QEL_FAIL(QEL_ERR_CONFIG_VALUE,
             "cfg_path [%s] sets n6mic_flag, a frame layout that the host's frames do not have.", name);
  return 0;
}

int generateKobCfg(CIniFile& ini, std::string& front_text, bool& debug, std::string& debug_dir) {
  FrontEngineCfg cfg;
  GenerateFrontEngineCfg(ini, cfg);
  if (cfg.debug_on != 0 && cfg.debug_dir.empty()) {
    // The dumps would land in the working directory, whatever that is: they need a directory named.
    QEL_LOG(kLogWarn, "debug_on is set without debug_dir: the front engine writes no dumps.");
  } else if (cfg.debug_on != 0) {
    // A directory that cannot be made leaves the dumps unwritten, as the front engine finds no folder.
    if (!MakeDirectories(cfg.debug_dir))
      QEL_LOG(kLogWarn, "debug_dir [%s] cannot be made: %s", cfg.debug_dir.c_str(), std::strerror(errno));
    debug = true;
    debug_dir = cfg.debug_dir;
  }
  std::string text;
  if (cfg.ToIni(text) != 0) {
    QEL_LOG(kLogErr, "failed on generate front ini");
    return 600008;
  }
  front_text = std::move(text);
  return 0;
}

}  // namespace qel::api
