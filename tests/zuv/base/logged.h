// The engine log's text while a piece of test code runs with it open at information level.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zuv/include/log/zuv_log.h"

namespace zuv_test {

// Opens the log in a fresh folder under the temporary directory, runs body, closes the log, puts the log
// settings back and returns everything written (all rotated files).
template <class Body>
std::string Logged(Body body) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qel_zuv_log_" + std::to_string(getpid()));
  fs::remove_all(dir);
  auto& log = *CFG_GLOG::get_inst();
  const CFG_GLOG saved = log;
  log.loglevel = 0;
  log.logfile = (dir / "zuv.log").string();
  sglog_open();
  body();
  sglog_close();
  log = saved;
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::stringstream text;
    text << std::ifstream(entry.path()).rdbuf();
    all += text.str();
  }
  fs::remove_all(dir);
  return all;
}

}  // namespace zuv_test
