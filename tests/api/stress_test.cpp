// A seeded stress run through the exports: several handles take random requests while audio flows (the
// real front engine, the real wake-up engine with the sample wake word, and fake engines that decide a
// wake-up every 40 frames), with a slow host callback, hostile parameter and keyword texts, dump and log
// folders that cannot be made and a full disk. Nothing may crash, hang or leak (the sanitizer builds
// check the last two), and afterwards every handle still gives output audio and the fake engines'
// wake-ups still arrive. The periodic rebuild comes every 200 blocks instead of after 14 days, in the
// middle of it all. QEL_STRESS_SECONDS sets the length (default 4; `make stress` runs a long one under
// both sanitizers).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/kob_api.h"
#include "include/qel/qel_vuv6_vivara.h"
#include "tests/api/fakes.h"

namespace qel::api::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Host {
  std::atomic<int> wakeups{0}, outputs{0};
  bool slow = false;
};

int OnEvent(qel_common_callback_type_e kind, void*, int, void*, int, void* user) {
  auto* host = static_cast<Host*>(user);
  if (kind == QEL_CB_WAKEUP_RESULT) {
    ++host->wakeups;
    if (host->slow) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  } else if (kind == QEL_CB_OUTPUT_AUDIO) {
    if (++host->outputs % 8 == 0 && host->slow) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

// The library's log, kept for the end: the records of the check after the run explain a failure.
std::mutex g_log_mutex;
std::string g_log;
void KeepLog(const char* text, int length) {
  std::lock_guard lock(g_log_mutex);
  g_log.append(text, static_cast<std::size_t>(length));
  if (g_log.size() > (1u << 20)) g_log.erase(0, g_log.size() - (1u << 19));
}

double StressSeconds() {
  const char* text = std::getenv("QEL_STRESS_SECONDS");
  return text != nullptr ? std::atof(text) : 4.0;
}

// The process's file-size limit, lowered for the run: every write beyond it fails as on a full disk.
class FullDisk {
 public:
  explicit FullDisk(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit low = saved_;
    low.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &low);
  }
  ~FullDisk() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

// One handle and the thread that owns it: it writes audio in random pieces and, between the pieces,
// sends random requests, now and then destroying the handle and creating it again.
class Player {
 public:
  Player(std::string config, unsigned seed, bool recreate, std::string reload_path = "x")
      : config_(std::move(config)), rng_(seed), recreate_(recreate), reload_path_(std::move(reload_path)) {}
  ~Player() {
    if (handle_ != nullptr) Destroy();
  }
  bool Create() { return KOBNewModern(&handle_, config_.c_str(), "", OnEvent, &host) == 0; }
  int Destroy() { return KOBDestroy(std::exchange(handle_, nullptr)); }
  void* handle() const { return handle_; }

  void Step(const std::vector<char>& audio) {
    const int op = static_cast<int>(rng_() % 100);
    char buffer[64];
    int length = 0;
    if (op < 70) {
      const std::size_t n = 1 + rng_() % 20000, at = rng_() % (audio.size() - n);
      Check(KOBAudioWrite(handle_, audio.data() + at, static_cast<unsigned>(n)));
    } else if (op < 74) {
      Check(KOBRestart(handle_));
    } else if (op < 77) {
      Check(KOBReloadResource(handle_, rng_() % 2 ? reload_path_.c_str() : nullptr));
    } else if (op < 81) {
      Check(KOBSetRealBeam(handle_, static_cast<int>(rng_() % 7) - 3));
    } else if (op < 84) {
      // The library's own ids and the front engine's, with texts that are no payload of theirs.
      static constexpr int kFrontIds[] = {0x2000004, 0x10000001, 0x10000003, 0x10000006, 0x10000009};
      static const char* const kValues[] = {nullptr, "", "1", "1,2,3", "-1", "x", "99999999999"};
      const int id = rng_() % 2 ? static_cast<int>(rng_() % 12) : kFrontIds[rng_() % std::size(kFrontIds)];
      Check(KOBSetParameter(handle_, id, kValues[rng_() % std::size(kValues)]));
    } else if (op < 88) {
      Check(KOBGetParameter(handle_, 10001 + static_cast<int>(rng_() % 12), buffer,
                            static_cast<unsigned>(rng_() % sizeof buffer)));
    } else if (op < 90) {
      KOBGetFrameSize(handle_);
      Check(KOBGetGenderResult(handle_, buffer, sizeof buffer, &length));
      Check(VprReloadResource(handle_, "voiceprints.bin"));
      Check(KOBGetVprResult(handle_, buffer, sizeof buffer, &length));
    } else if (op < 92) {
      Check(KOBResetEng(handle_));
    } else if (op < 94) {
      const std::string keyword(rng_() % 40, static_cast<char>('a' + rng_() % 26));
      Check(KOBAddKeywordRes(handle_, keyword.data(), static_cast<int>(keyword.size())));
      // Keyword texts as a careless host sends them: long, many words, any bytes, short buffers.
      const std::string text = rng_() % 2 ? "computer" : RandomText();
      std::vector<char> out(rng_() % 2 ? 64 : 16384);
      length = static_cast<int>(out.size());
      const int made = KOBGenerKeyword(handle_, text.c_str(), rng_() % 2 ? static_cast<int>(text.size()) : 0,
                                       out.data(), &length);
      Check(made);
      if (made == 0) Check(KOBAddKeywordRes(handle_, out.data(), length));
    } else if (op < 95 && recreate_) {
      ASSERT_EQ(Destroy(), 0);
      ASSERT_TRUE(Create());
    }
  }

  Host host;

 private:
  std::string RandomText() {
    static constexpr char kBytes[] = "abcdefghijklmnopqrstuvwxyz ,,,;:0123456789\xB0\xA1\xE5";
    std::string text(rng_() % 6000, ' ');
    for (char& c : text) c = kBytes[rng_() % (sizeof kBytes - 1)];
    return text;
  }

  // Every request gives a code of the library's ranges; none may throw or end the process.
  static void Check(int code) { EXPECT_TRUE(code == 0 || (code >= 600002 && code <= 600603)) << code; }

  std::string config_;
  std::mt19937 rng_;
  bool recreate_;
  std::string reload_path_;
  void* handle_ = nullptr;
};

TEST(Stress, RandomRequestsWhileAudioFlowsLeaveEveryHandleWorking) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("qel_stress_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "full");
  std::ofstream(dir / "file") << "a file where a folder is expected\n";
  const std::string unmakeable = (dir / "file" / "dumps").string();  // its parent is a file: never made
  ResLogCB(KeepLog);
  SetRebuildPolicy({100, 100, [] { return 3; }, 0.0});

  // The real front engine, dumping into a folder that cannot be made and saving audio onto a full disk.
  std::vector<std::unique_ptr<Player>> players;
  players.push_back(std::make_unique<Player>(
      Config("save_audio=1\nsave_audio_path=" + (dir / "full").string() + "/", "",
             "debug_on=1\ndebug_dir=" + unmakeable + "\naec_coef=" + (dir / "full" / "eccoef.bin").string()),
      1, false));
  ASSERT_TRUE(players[0]->Create());

  // The real wake-up engine with the sample wake word, its log file in a folder that cannot be made.
  const std::string sample = std::string(QEL_SOURCE_DIR) + "/resources/sample/";
  std::ofstream(dir / "zuv.cfg") << "[fea]\nwfea_param_feaType = 8\n[log]\nwlog_loglevel = 0\nwlog_logfile = "
                                 << unmakeable << "/zuv.log\n";
  players.push_back(
      std::make_unique<Player>(Config("", "zuv_enable=1\nzuv_num=3\nres_path=" + sample +
                                              "wake.pkg\nzuv_cfg=" + (dir / "zuv.cfg").string() +
                                              "\ngener_keyword_enable=1\ngram_path=" + sample + "gram.bin"),
                               6, false, sample + "wake.pkg"));
  ASSERT_TRUE(players[1]->Create());
  const std::size_t fakes_from = players.size();

  // Wake-ups over the fake engines, one host with a slow callback.
  FakeBinding fakes(true);
  fakes.decide_every = 40;
  fakes.decision.beam = 1;
  fakes.decision.score = 1500.0f;
  fakes.decision.keyword = "computer";
  for (unsigned seed : {2u, 3u, 4u}) {
    players.push_back(
        std::make_unique<Player>(Config(seed == 3 ? "process_data_strategy=2" : "",
                                        "zuv_enable=1\nres_path=x\nremote_free_zuv=1\nsave_wakeup_audio=1"),
                                 seed, true));
    players.back()->host.slow = seed == 2;
    ASSERT_TRUE(players.back()->Create());
  }

  // Creations that name what no configuration can be must fail at once while the others run.
  const std::string fifo = (dir / "fifo").string(), huge = (dir / "huge.ini").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(huge) << "[kob]\n";
  std::filesystem::resize_file(huge, std::uintmax_t{8} << 30);  // sparse
  const std::string hostile[] = {fifo,
                                 huge,
                                 "/dev/zero",
                                 dir.string(),
                                 Config("", "zuv_enable=1\nres_path=x\nzuv_cfg=/dev/urandom"),
                                 Config("", "zuv_enable=1\nres_path=x\nzuv_cfg=" + fifo),
                                 Config("", "", "cfg_path=" + fifo),
                                 Config("", "", "ref_num=4294967298")};
  const auto audio = Encode(Samples(40, 9), 4);
  {
    FullDisk full(64 * 1024);
    const auto end = Clock::now() + std::chrono::duration<double>(StressSeconds());
    std::vector<std::thread> threads;
    threads.reserve(players.size());
    for (auto& p : players) {
      threads.emplace_back([&, player = p.get()] {
        while (Clock::now() < end && !::testing::Test::HasFatalFailure()) player->Step(audio);
      });
    }
    std::mt19937 rng(5);
    while (Clock::now() < end) {  // process-wide requests from yet another thread
      KOBSetShowLog(1 + static_cast<int>(rng() % 5));
      void* refused = nullptr;
      const std::string& config = hostile[rng() % std::size(hostile)];
      EXPECT_NE(KOBNewModern(&refused, config.c_str(), "", OnEvent, nullptr), 0) << config;
      EXPECT_EQ(refused, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& t : threads) t.join();
  }
  KOBSetShowLog(QEL_LOG_DEBUG);
  {
    std::lock_guard lock(g_log_mutex);
    g_log.clear();
  }

  // Afterwards every handle still works: output audio from all, wake-ups from the wake-up handles.
  const auto blocks = Encode(Samples(200, 11), 4);
  for (std::size_t i = 0; i < players.size(); ++i) {
    Player& p = *players[i];
    const int outputs = p.host.outputs, wakeups = p.host.wakeups;
    {
      std::lock_guard lock(g_log_mutex);
      g_log.clear();
    }
    // The random requests may have switched the wake-up feed or its output off.
    ASSERT_EQ(KOBSetParameter(p.handle(), QEL_SET_OUTPUT_FREE_ON, nullptr), 0);
    ASSERT_EQ(KOBSetParameter(p.handle(), QEL_SET_ZUV_FEED_ON, nullptr), 0);
    ASSERT_EQ(KOBAudioWrite(p.handle(), blocks.data(), static_cast<unsigned>(blocks.size())), 0);
    ASSERT_EQ(p.Destroy(), 0);
    EXPECT_GT(p.host.outputs, outputs) << "handle " << i;
    if (i >= fakes_from) {
      EXPECT_GT(p.host.wakeups, wakeups) << "handle " << i;
    }
    if (::testing::Test::HasFailure()) {
      std::lock_guard lock(g_log_mutex);
      std::fprintf(stderr, "the library's log for handle %zu after the run:\n%s\n", i,
                   g_log.substr(g_log.size() > 20000 ? g_log.size() - 20000 : 0).c_str());
      break;
    }
  }
  KOBSetShowLog(QEL_LOG_INFO);
  players.clear();
  SetRebuildPolicy({});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::api::testing
