// Cost of the front chain's networks per 64 ms period, in CPU time of this thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tests/front/nn/front_nets.h"

namespace qel::nn {
namespace {

using testing::FrontNets;

double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

TEST(CarriedGraphs, BothNetworksAndFourEchoInstancesPerPeriod) {
  FrontNets nets;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(nets.Period());
  // Many short windows, so that the figure is the cost of the code rather than of other work on the machine.
  const int periods = 10;
#if defined(QEL_NN_TIMING_INFORMATIVE)
  const int kWindows = 10;  // emulated or instrumented builds: the figure only informs
#else
  const int kWindows = 200;
#endif
  std::vector<double> windows;
  for (int run = 0; run < kWindows; ++run) {
    const double start = ThreadSeconds();
    for (int i = 0; i < periods; ++i) nets.Period();
    windows.push_back((ThreadSeconds() - start) / periods * 1e3);
  }
  std::sort(windows.begin(), windows.end());
  const double best = windows.front(), median = windows[windows.size() / 2];
  std::printf("CPU per 64 ms period, partition + 4 x echo suppression: best %.4f ms, median %.4f ms\n", best,
              median);
  RecordProperty("cpu_ms_per_period_best", std::to_string(best));
  RecordProperty("cpu_ms_per_period_median", std::to_string(median));
#if !defined(QEL_NN_TIMING_INFORMATIVE)
  // A saturated machine shares this core's caches and pipelines with other work; the figure is then
  // reported but not judged.
  double load = 0;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (getloadavg(&load, 1) == 1 && load > 0.75 * cores) {
    std::printf("load average %.1f on %u cores: figure not judged\n", load, cores);
  } else {
    EXPECT_LT(median, 0.25);
  }
#endif
}

}  // namespace
}  // namespace qel::nn
