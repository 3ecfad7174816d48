// The engine log's text while a piece of test code runs with it open at information level.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// The trace lines of a log in order, each cut to "name | enter." or "name | leave.".
inline std::vector<std::string> Traces(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::size_t head = line.find("] ");
    if (head == std::string::npos) continue;
    const std::string text = line.substr(head + 2);
    const std::size_t leave = text.find(" | leave.Elapsed time: ");
    if (text.ends_with(" | enter.")) {
      out.push_back(text);
    } else if (leave != std::string::npos && text.ends_with("ms.")) {
      out.push_back(text.substr(0, leave) + " | leave.");
    }
  }
  return out;
}

}  // namespace zuv_test
