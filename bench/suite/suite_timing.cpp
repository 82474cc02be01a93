// The suite's wall time against its floor: the pauses its cases must make
// whatever the tool does. Serially that is the sum of every case's pauses;
// side by side it is the longest case's.
// Usage: suite_timing NATIVE_KIV BUILD_DIR [ROUNDS]
#include "median.h"
#include "process/process.h"
#include "scenarios/deferred_send.h"
#include "scenarios/poll_and_spool.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using native_kiv::bench::median;
using native_kiv::process::Child;
using native_kiv::process::SpawnRequest;

using Seconds = std::chrono::duration<double>;

namespace cases = native_kiv::scenarios;
constexpr Seconds kDeferredSendPauses = cases::kDeferredSendSettlePause + cases::kDeferredSendQuietPeriod;
constexpr Seconds kSerialFloor = cases::kPollReadyPause + kDeferredSendPauses;
constexpr Seconds kSideBySideFloor = std::max<Seconds>(cases::kPollReadyPause, kDeferredSendPauses);

struct Timing {
  double seconds;
  bool passed;
};

Timing timed(const SpawnRequest& request) {
  auto start = std::chrono::steady_clock::now();
  Child child = Child::spawn(request);
  native_kiv::process::communicate(child, std::nullopt);
  bool passed = child.wait().success();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), passed};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: suite_timing NATIVE_KIV BUILD_DIR [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const SpawnRequest serial{.program = argv[1], .pipe_stdin = true};
  const SpawnRequest side_by_side{
      .program = "/usr/bin/ctest", .args = {"--test-dir", argv[2], "-L", "suite", "-j", "22"}, .pipe_stdin = true};
  // Before ctest has run: RUSAGE_CHILDREN then covers one suite program and
  // the tool runs it waited for, the largest of which is the suite program.
  bool all_passed = timed(serial).passed;
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  std::vector<double> serial_times, parallel_times;
  for (int i = 0; i < rounds; ++i) {
    Timing s = timed(serial);
    Timing p = timed(side_by_side);
    serial_times.push_back(s.seconds);
    parallel_times.push_back(p.seconds);
    all_passed = all_passed && s.passed && p.passed;
  }
  const double serial_median = median(serial_times), parallel_median = median(parallel_times);
  const double serial_floor = kSerialFloor.count(), side_by_side_floor = kSideBySideFloor.count();
  std::printf("serial (native_kiv):    median %.3f s, floor %.1f s, ratio %.3f\n", serial_median, serial_floor,
              serial_median / serial_floor);
  std::printf("side by side (ctest -j): median %.3f s, floor %.1f s, ratio %.3f\n", parallel_median, side_by_side_floor,
              parallel_median / side_by_side_floor);
  std::printf("peak resident memory of native_kiv over a full run: %ld KiB\n", usage.ru_maxrss);
  std::printf("%d rounds; every run passed: %s\n", rounds, all_passed ? "yes" : "NO");
  return all_passed ? 0 : 1;
}
