// Cost of the whole library through its exports on a room scene: a talker across the room while music
// plays on the loudspeaker. Reports the CPU time a block (mean, 99.9th percentile and worst, the worker
// threads summed), the resident memory an instance adds and how much it grows after the first minute, the
// start-up time, the CPU of an idle instance and what four instances at once cost against one.
//   qel_library_bench [--minutes M] [--scene FILE] [--single] [PRODUCT_CONFIG]
// Without a configuration the front chain runs alone ("zuv_enable" 0); give one that names wake-up
// resources to include the wake-up engine. --scene keeps the rendered scene in FILE and reads it from there
// on later runs; --single measures one instance only (both for runs under an instruction counter, where
// rendering the room and the four-instance pass dominate). Exits non-zero when a figure misses its goal.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/qel/qel_vuv6_vivara.h"
#include "tests/fixtures/room.h"
#include "tests/fixtures/speech.h"

namespace {

constexpr int kBlock = 512, kChannels = 8;
constexpr double kGoalMeanMs = 0.8, kGoalP999Ms = 4.0, kGoalStartMs = 150.0, kGoalResidentMb = 40.0;

double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return 1e3 * static_cast<double>(ts.tv_sec) + 1e-6 * static_cast<double>(ts.tv_nsec);
}

double ProcessCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return 1e3 * static_cast<double>(ts.tv_sec) + 1e-6 * static_cast<double>(ts.tv_nsec);
}

double ResidentMb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// 20 s of the scene as interleaved 32-bit samples (16-bit values in the upper half).
std::vector<std::int32_t> Scene() {
  using namespace qel::test;
  constexpr double kSeconds = 20.0;
  const std::size_t n = static_cast<std::size_t>(kSeconds * kRate);
  auto speech = TestSpeech(2, kSeconds, 6000.0f);
  if (speech.empty()) speech = WhiteNoise(n, 1500.0, 3);  // no synthesiser: a noise talker costs the same
  speech.resize(n, 0.0f);
  // Music: chords of decaying harmonic notes, a new chord every half second.
  std::vector<float> music(n, 0.0f);
  const double notes[] = {220.0, 261.6, 329.6, 392.0, 440.0, 523.3};
  for (std::size_t t = 0; t < n; ++t) {
    const std::size_t chord = t / 8000;
    const double age = static_cast<double>(t % 8000) / kRate;
    double v = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double f = notes[(chord * 2 + static_cast<std::size_t>(k) * 3) % 6];
      for (int h = 1; h <= 4; ++h) v += std::sin(2.0 * M_PI * f * h * static_cast<double>(t) / kRate) / h;
    }
    music[t] = static_cast<float>(2500.0 * v * std::exp(-2.0 * age));
  }
  const Room room{{6.0, 5.0, 3.0}, 0.35};
  const Vec3 centre{3.0, 2.5, 1.0};
  const auto mics = RingMicrophones(centre);
  Channels in = Render(speech, RoomImpulseResponses(room, PointAt(centre, 60.0, 1.5), mics, 4096));
  Mix(in, Render(music, RoomImpulseResponses(room, PointAt(centre, 180.0, 0.08, -30.0), mics, 4096)));
  std::vector<std::int32_t> out(n * kChannels);
  for (std::size_t t = 0; t < n; ++t) {
    for (int c = 0; c < kChannels; ++c) {
      const float v =
          c < 6 ? in[static_cast<std::size_t>(c)][t] + static_cast<float>((t * 7 + c) % 5) - 2.0f : music[t];
      const auto s = static_cast<std::int32_t>(std::clamp(v, -32768.0f, 32767.0f));
      out[t * kChannels + static_cast<std::size_t>(c)] =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(s) << 16);
    }
  }
  return out;
}

// The scene from `path` when it holds one, else rendered and written there (an empty path renders only).
std::vector<std::int32_t> CachedScene(const std::string& path) {
  std::vector<std::int32_t> scene;
  if (!path.empty()) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (in && in.tellg() > 0) {
      scene.resize(static_cast<std::size_t>(in.tellg()) / sizeof(std::int32_t));
      in.seekg(0);
      in.read(reinterpret_cast<char*>(scene.data()), static_cast<std::streamsize>(scene.size() * 4));
      if (in && scene.size() % (kBlock * kChannels) == 0 && !scene.empty()) return scene;
    }
  }
  scene = Scene();
  if (!path.empty()) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(scene.data()), static_cast<std::streamsize>(scene.size() * 4));
  }
  return scene;
}

// CPU time of each block on the worker threads, read inside the callbacks that close a block on them.
struct Meter {
  std::mutex mutex;
  std::vector<double> front, back;
  double front_last = -1.0, back_last = -1.0;
  std::atomic<long> outputs{0}, wakeups{0};
  // Room for every block's times, written once so that it is resident before the memory is read: the
  // bench's own records must not count as memory the instance adds.
  void Reserve(long blocks) {
    for (auto* v : {&front, &back}) {
      v->assign(static_cast<std::size_t>(blocks), 0.0);
      v->clear();
    }
  }
};

int OnEvent(qel_common_callback_type_e kind, void*, int, void*, int, void* user) {
  auto* meter = static_cast<Meter*>(user);
  if (kind == QEL_CB_WAKEUP_RESULT) ++meter->wakeups;
  if (kind != QEL_CB_OUTPUT_AUDIO && kind != QEL_CB_ZUV_AUDIO) return 0;
  const double now = ThreadCpuMs();
  std::lock_guard lock(meter->mutex);
  double& last = kind == QEL_CB_OUTPUT_AUDIO ? meter->front_last : meter->back_last;
  auto& blocks = kind == QEL_CB_OUTPUT_AUDIO ? meter->front : meter->back;
  if (last >= 0.0) blocks.push_back(now - last);
  last = now;
  if (kind == QEL_CB_OUTPUT_AUDIO) ++meter->outputs;
  return 0;
}

void Quiet(const char*, int) {}

struct Run {
  double start_ms = 0.0, process_cpu_ms = 0.0;
  double resident_after_minute_mb = 0.0;  // the process's resident memory after the first minute of audio
  long blocks = 0;
};

// Writes `blocks` blocks of the scene into a new instance in pieces of two blocks.
Run Play(const std::string& config, const std::vector<std::int32_t>& scene, long blocks, Meter& meter,
         void** keep = nullptr) {
  Run run;
  void* handle = nullptr;
  const auto t0 = std::chrono::steady_clock::now();
  if (KOBNewModern(&handle, config.c_str(), "", OnEvent, &meter) != 0) {
    std::fprintf(stderr, "the library did not start with this configuration\n");
    std::exit(2);
  }
  run.start_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const std::size_t scene_blocks = scene.size() / (kBlock * kChannels);
  const double cpu0 = ProcessCpuMs();
  constexpr long kMinute = 60 * 1000 / 32 / 2 * 2;
  for (long b = 0; b < blocks; b += 2) {
    const std::size_t at = (static_cast<std::size_t>(b) % (scene_blocks - 1)) * kBlock * kChannels;
    KOBAudioWrite(handle, scene.data() + at, 2 * kBlock * kChannels * 4);
    if (b + 2 == kMinute) run.resident_after_minute_mb = ResidentMb();
  }
  if (keep != nullptr) {
    *keep = handle;
  } else {
    KOBDestroy(handle);
  }
  run.process_cpu_ms = ProcessCpuMs() - cpu0;
  run.blocks = blocks;
  return run;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The threads' CPU time of each block, the wake-up side added to the front side, without the first
// second, in which the engines warm up.
std::vector<double> PerBlockMs(Meter& meter) {
  std::vector<double> per_block;
  {
    std::lock_guard lock(meter.mutex);
    per_block = meter.front;
    for (std::size_t i = 0; i < per_block.size() && i < meter.back.size(); ++i) per_block[i] += meter.back[i];
  }
  if (per_block.size() > 40) per_block.erase(per_block.begin(), per_block.begin() + 31);
  return per_block;
}

// The process's CPU time for four instances at once, each written by its own thread, against one alone.
double FourAgainstOne(const std::string& config, const std::vector<std::int32_t>& scene, long blocks) {
  Meter meters[4];
  std::vector<std::thread> writers;
  const double four0 = ProcessCpuMs();
  for (Meter& m : meters) writers.emplace_back([&] { Play(config, scene, blocks, m); });
  for (auto& w : writers) w.join();
  const double four_ms = ProcessCpuMs() - four0;
  Meter alone;
  const double single0 = ProcessCpuMs();
  Play(config, scene, blocks, alone);
  return four_ms / (ProcessCpuMs() - single0);
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 1.0;
  bool single = false;
  std::string config = "[kob]\nkob_enable = 1\n[zuv]\nzuv_enable = 0\n", scene_path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) {
      minutes = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--scene") == 0 && i + 1 < argc) {
      scene_path = argv[++i];
    } else if (std::strcmp(argv[i], "--single") == 0) {
      single = true;
    } else {
      config = argv[i];
    }
  }
  ResLogCB(Quiet);
  KOBSetShowLog(QEL_LOG_ERR);
  const auto scene = CachedScene(scene_path);
  const long blocks = static_cast<long>(minutes * 60.0 * 1000.0 / 32.0) / 2 * 2;  // written two at a time

  // One instance: per-block cost, memory, start-up, idle cost.
  Meter meter;
  meter.Reserve(blocks);
  const double rss0 = ResidentMb();
  void* handle = nullptr;
  const Run one = Play(config, scene, blocks, meter, &handle);
  const double rss_running = ResidentMb();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the queues drain
  const double idle0 = ProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle_ms_per_s = (ProcessCpuMs() - idle0) / 2.0;
  KOBDestroy(handle);
  const std::vector<double> per_block = PerBlockMs(meter);
  double mean = 0.0;
  for (double v : per_block) mean += v;
  mean /= std::max<std::size_t>(per_block.size(), 1);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);

  const double four_times = single ? 0.0 : FourAgainstOne(config, scene, std::min(blocks, 1875L));

  std::printf("%s\n", KOBGetVersion());
  std::printf("blocks written           %ld (%.1f minutes of audio), %ld output blocks, %ld wake-ups\n",
              blocks, minutes, meter.outputs.load(), meter.wakeups.load());
  std::printf("CPU a block, threads     mean %.3f ms, 99.9%% %.3f ms, worst %.3f ms (goals %.1f, %.1f)\n",
              mean, Percentile(per_block, 0.999), Percentile(per_block, 1.0), kGoalMeanMs, kGoalP999Ms);
  std::printf("CPU a block, process     %.3f ms (the host's writing thread included)\n",
              one.process_cpu_ms / static_cast<double>(one.blocks));
  std::printf("resident memory          +%.1f MB while running (peak of the process %.1f MB; goal %.0f)\n",
              rss_running - rss0, static_cast<double>(usage.ru_maxrss) / 1024.0, kGoalResidentMb);
  if (one.resident_after_minute_mb > 0.0 && blocks > 2 * 1875)
    std::printf("resident growth          %+.1f MB from the first minute to the end\n",
                rss_running - one.resident_after_minute_mb);
  std::printf("start-up (KOBNewModern)  %.1f ms (goal %.0f)\n", one.start_ms, kGoalStartMs);
  std::printf("idle instance            %.3f ms of CPU a second\n", idle_ms_per_s);
  if (!single) std::printf("four instances at once   %.2f times one instance (goal 4.4)\n", four_times);
  const bool met = mean <= kGoalMeanMs && Percentile(per_block, 0.999) <= kGoalP999Ms &&
                   one.start_ms <= kGoalStartMs && rss_running - rss0 <= kGoalResidentMb && four_times <= 4.4;
  std::printf("%s\n", met ? "all goals met" : "some goals missed");
  return met ? 0 : 1;
}
