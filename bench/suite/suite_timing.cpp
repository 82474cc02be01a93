// The suite's wall time against its floor: the pauses its cases must make
// whatever the tool does. The plain run (the program without options) runs
// its cases side by side, each on a thread of its own, as ctest -j runs them
// side by side, each in a process of its own; either way the floor is the
// longest case's pauses, and the plain run is set beside that case run alone.
// Usage: suite_timing NATIVE_KIV BUILD_DIR [ROUNDS]
#include "median.h"
#include "peak_memory.h"
#include "process/process.h"
#include "scenarios/deferred_send.h"
#include "scenarios/poll_and_spool.h"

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
constexpr Seconds kSideBySideFloor = std::max<Seconds>(cases::kPollReadyPause, kDeferredSendPauses);
// The case whose pauses are the floor.
constexpr const char* kLongestCase = "native_kiv.deferred_send_does_not_wake_idle_poll";

struct Timing {
  double seconds;
  bool passed;
};

Timing timed(const SpawnRequest& request) {
  auto start = std::chrono::steady_clock::now();
  Child child = Child::spawn(request);
  bool passed = native_kiv::process::communicate(child, std::nullopt).status.success();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), passed};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: suite_timing NATIVE_KIV BUILD_DIR [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const SpawnRequest plain{.program = argv[1], .pipe_stdin = true};
  const SpawnRequest longest_alone{
      .program = argv[1], .args = {std::string("--gtest_filter=") + kLongestCase}, .pipe_stdin = true};
  const SpawnRequest side_by_side{
      .program = "/usr/bin/ctest", .args = {"--test-dir", argv[2], "-L", "suite", "-j", "22"}, .pipe_stdin = true};
  // Before ctest has run: RUSAGE_CHILDREN then covers one suite program and
  // the tool runs it waited for, the largest of which is the suite program.
  bool all_passed = timed(plain).passed;
  const long peak_kib = native_kiv::bench::children_peak_resident_kib();
  std::vector<double> plain_times, longest_times, parallel_times;
  for (int i = 0; i < rounds; ++i) {
    Timing p = timed(plain);
    Timing l = timed(longest_alone);
    Timing c = timed(side_by_side);
    plain_times.push_back(p.seconds);
    longest_times.push_back(l.seconds);
    parallel_times.push_back(c.seconds);
    all_passed = all_passed && p.passed && l.passed && c.passed;
  }
  const double plain_median = median(plain_times), longest_median = median(longest_times),
               parallel_median = median(parallel_times);
  const double floor_seconds = kSideBySideFloor.count();
  std::printf("plain run (native_kiv):  median %.3f s, floor %.1f s, ratio %.3f\n", plain_median, floor_seconds,
              plain_median / floor_seconds);
  std::printf("its longest case alone:  median %.3f s; the plain run takes %.3fx as long\n", longest_median,
              plain_median / longest_median);
  std::printf("side by side (ctest -j): median %.3f s, floor %.1f s, ratio %.3f\n", parallel_median, floor_seconds,
              parallel_median / floor_seconds);
  std::printf("peak resident memory of native_kiv over a full run: %ld KiB\n", peak_kib);
  std::printf("%d rounds; every run passed: %s\n", rounds, all_passed ? "yes" : "NO");
  return all_passed ? 0 : 1;
}
