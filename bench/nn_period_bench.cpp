// Cost of the front chain's networks per 64 ms period: the partition network once and the echo-suppression
// network once for four channels, in CPU time of this thread. A benchmark rather than a test: the figure
// depends on what else the machine is doing, so it is run alone (`make bench`) and not inside the test suite.
// Exits non-zero when the median misses the goal of 0.25 ms.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "tests/front/nn/front_nets.h"

namespace {

constexpr double kGoalMs = 0.25;

double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

}  // namespace

int main() {
  qel::nn::testing::FrontNets nets;
  for (int i = 0; i < 20; ++i) {
    if (!nets.Period()) {
      std::fprintf(stderr, "the carried networks did not run\n");
      return 2;
    }
  }
  // Many short windows, so that the figure is the cost of the code rather than of other work.
  constexpr int kPeriods = 10, kWindows = 200;
  std::vector<double> windows;
  for (int run = 0; run < kWindows; ++run) {
    const double start = ThreadSeconds();
    for (int i = 0; i < kPeriods; ++i) nets.Period();
    windows.push_back((ThreadSeconds() - start) / kPeriods * 1e3);
  }
  std::sort(windows.begin(), windows.end());
  const double best = windows.front(), median = windows[windows.size() / 2];
  std::printf(
      "front networks, partition + echo suppression of 4 channels per 64 ms period: best %.4f ms, median "
      "%.4f ms "
      "(goal %.2f ms)\n",
      best, median, kGoalMs);
  return median < kGoalMs ? 0 : 1;
}
