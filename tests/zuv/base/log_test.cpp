/*
 * Runs the engine log against real files and reads back what was written. The OpenLog guard sets
 * up the process-wide settings, opens the log and closes it at the end of a scope; most tests read
 * the file after that, when nothing is left in a buffer. They cover level filtering, reopening,
 * line length, scope traces, and rotation with its deletion of old files. As settings and log
 * state are shared by the process, these tests depend on the log being closed between them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <new>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/fixtures/alloc_counter.h"
#include "tests/zuv/base/test_files.h"
#include "zuv/include/log/zuv_log.h"

namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged, and gives an empty string when the file cannot be opened, so a
// missing log shows up as a failed search.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Opens the log on a file inside dir with the given level; closes it at the end of the scope.
struct OpenLog {
  // The settings are first put back to their defaults, so that nothing carries over from an
  // earlier test. Opening comes last because the fields have to be filled in by then.
  OpenLog(const zuv_test::ScratchDir& dir, int level, int count = 10) {
    CFG_GLOG& cfg = *CFG_GLOG::get_inst();
    cfg = CFG_GLOG();
    cfg.loglevel = level;
    cfg.logfile = dir.file("log/zuv.log");
    cfg.logcount = count;
    cfg.logmaxsize = 1;
    sglog_open();
  }
  ~OpenLog() { sglog_close(); }
};

int g_evaluated = 0;
int Evaluate() { return ++g_evaluated; }

TEST(ZuvLog, LevelChoosesWhatReachesTheFile) {
  zuv_test::ScratchDir dir("zlog");
  {
    OpenLog log(dir, 2);
    // Level 2 lets only ERROR through. The operand has a side effect, so the counter shows whether
    // a suppressed statement still evaluates its arguments.
    ZLOG(INFO) << "info " << Evaluate();
    ZLOG(WARNING) << "warning";
    ZLOG(ERROR) << "wZuvStart"
                << " | ret = " << 7 << " ERROR: ret = " << 7;
    EXPECT_EQ(g_evaluated, 0);  // a statement below the level evaluates nothing
    const std::string text = ReadAll(dir.file("log/zuv.log"));  // ERROR lines are flushed at once
    EXPECT_NE(text.find("Log file created at: "), std::string::npos);
    EXPECT_NE(text.find("Running on machine: "), std::string::npos);
    EXPECT_EQ(text.find("info"), std::string::npos);
    EXPECT_EQ(text.find("warning"), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(\n\[ERROR\]\[\d{4}/\d\d/\d\d-\d\d:\d\d:\d\d \d{3}\]\[Tx\d{5,}\] )"
                         R"(wZuvStart \| ret = 7 ERROR: ret = 7\n)")));
  }
  zuv_test::ScratchDir quiet("zlog_off");
  {
    OpenLog log(quiet, 4);
    ZLOG(ERROR) << "nothing";
  }
  EXPECT_FALSE(fs::exists(quiet.file("log")));  // level 4 makes neither file nor directory
}

// An engine that is shut down and started again in one process opens its log again on the same file.
TEST(ZuvLog, ALogOpenedAgainWritesItsFirstLine) {
  zuv_test::ScratchDir dir("zlog_again");
  for (const char* text : {"first opening", "second opening"}) {
    // The guard lives for one pass of the loop, so the log is closed before the second pass opens
    // it on the same path.
    OpenLog log(dir, 2);
    ZLOG(ERROR) << text;
  }
  const std::string text = ReadAll(dir.file("log/zuv.log"));
  EXPECT_NE(text.find("first opening"), std::string::npos) << text;
  EXPECT_NE(text.find("second opening"), std::string::npos) << text;
}

TEST(ZuvLog, LongLinesAreCutAndStillEndWithANewline) {
  zuv_test::ScratchDir dir("zlog_long");
  {
    OpenLog log(dir, 0);
    ZLOG(WARNING) << std::string(5000, 'x');
  }
  const std::string text = ReadAll(dir.file("log/zuv.log"));
  const auto start = text.find("[WARNING]");
  ASSERT_NE(start, std::string::npos);
  const std::string line = text.substr(start, text.find('\n', start) - start);
  // The limit covers the prefix as well as the message, so fewer than 2998 of the 5000 characters
  // survive. The newline is not part of this count.
  EXPECT_EQ(line.size(), 2998u);
}

TEST(ZuvLog, ScopeTracesCostNothingWhileTheLogIsOff) {
  // The measurement means something only with the log closed; an open one would write the traces
  // and allocate.
  ASSERT_FALSE(sglog_started());
  const long before = qel::test::Allocations();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000000; ++i) {
    PerfLogRpt trace("wZuvWrite");
    ZLOG(INFO) << "x" << i;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(qel::test::Allocations(), before);
  EXPECT_LT(ms, 1000.0);  // a million traces: a few loads each (about 1 ns natively), no clock, no formatting
}

TEST(ZuvLog, ScopeTraceLinesWhenInfoIsOn) {
  zuv_test::ScratchDir dir("zlog_trace");
  {
    OpenLog log(dir, 0);
    // Declared after the log guard and so destroyed before it: the leave line is written while the
    // log is still open.
    PerfLogRpt trace("start");
  }
  const std::string text = ReadAll(dir.file("log/zuv.log"));
  EXPECT_NE(text.find("] start | enter.\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\] start \| leave\.Elapsed time: \d+ms\.\n)")));
}

TEST(ZuvLog, LinesOfSeveralThreadsStayWholeThroughRotation) {
  zuv_test::ScratchDir dir("zlog_rot");
  fs::create_directories(dir.file("log/zuv-20000101-000000-1.log"));  // a directory of the rotated form
  std::ofstream(dir.file("log/zuv-notes.log")) << "mine";             // not of the rotated form
  constexpr int kThreads = 4, kLines = 2500;
  const std::string payload(400, 'p');
  {
    // The count is set far above the files this run makes, so rotation deletes none of them and a
    // missing line can only mean a lost one.
    OpenLog log(dir, 1, /*count=*/100);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) ZLOG(ERROR) << "thread " << t << " line " << i << " " << payload;
      });
    }
    for (auto& th : threads) th.join();
  }
  std::vector<std::vector<int>> seen(kThreads);
  int files = 0;
  const std::regex line_re(R"(\[ERROR\]\[[^\]]+\]\[Tx\d+\] thread (\d) line (\d+) (p+))");
  for (const auto& e : fs::directory_iterator(dir.file("log"))) {
    if (!e.is_regular_file() || e.path().filename() == "zuv-notes.log") continue;
    ++files;
    std::istringstream in(ReadAll(e.path()));
    // The order starts afresh for each file because a directory is listed in no particular order,
    // so line numbers may go back from one file to the next.
    std::vector<int> last(kThreads, -1);
    for (std::string line; std::getline(in, line);) {
      // Skips the header lines at the top of a file; log lines begin with a bracket.
      if (line.empty() || line[0] != '[') continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_re)) << line.substr(0, 80);
      ASSERT_EQ(m[3].length(), 400);
      const int t = std::stoi(m[1]), i = std::stoi(m[2]);
      EXPECT_GT(i, last[t]);  // each thread's lines in order within a file
      last[t] = i;
      seen[t].push_back(i);
    }
  }
  // 4 threads times 2500 lines of 400 payload characters are 4000000 bytes, and the prefixes of
  // roughly 60 bytes lift that above 4 MiB.
  EXPECT_GE(files, 4);                  // about 4 MiB at 1 MiB a file
  for (int t = 0; t < kThreads; ++t) {  // none lost, none doubled
    // After sorting, the list must equal 0 to 2499. A lost line would change the size, and a lost
    // one hidden by a double would shift the values.
    std::sort(seen[t].begin(), seen[t].end());
    ASSERT_EQ(seen[t].size(), std::size_t(kLines));
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen[t][i], i);
  }
  EXPECT_TRUE(fs::is_directory(dir.file("log/zuv-20000101-000000-1.log")));
  EXPECT_EQ(ReadAll(dir.file("log/zuv-notes.log")), "mine");
}

TEST(ZuvLog, RotationKeepsTheOldestAndDeletesTheSecondOldest) {
  zuv_test::ScratchDir dir("zlog_count");
  fs::create_directories(dir.file("log"));
  for (const char* old :
       {"zuv-20000101-000000-1.log", "zuv-20000102-000000-1.log", "zuv-20000103-000000-1.log"})
    std::ofstream(dir.file(std::string("log/") + old)) << "old";
  {
    // The three files made above already reach the count of 3, so a single rotation has to delete
    // one, and the first of them is spared.
    OpenLog log(dir, 2, /*count=*/3);
    const std::string payload(1000, 'q');
    for (int i = 0; i < 1100; ++i) ZLOG(ERROR) << payload;  // a little over 1 MiB: one rotation
  }
  EXPECT_TRUE(fs::exists(dir.file("log/zuv-20000101-000000-1.log")));
  EXPECT_FALSE(fs::exists(dir.file("log/zuv-20000102-000000-1.log")));
  EXPECT_TRUE(fs::exists(dir.file("log/zuv-20000103-000000-1.log")));
}

}  // namespace
