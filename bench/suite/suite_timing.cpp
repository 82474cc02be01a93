// The suite's wall time against its floor: the pauses its cases must make.
// Serially that is 2.5 s (0.5 s in the live-delivery case, 0.5 s + 1.5 s in
// the deferred-send case); side by side it is the longest case's 2.0 s.
// Usage: suite_timing NATIVE_KIV BUILD_DIR [ROUNDS]
#include "process/process.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using native_kiv::process::Child;
using native_kiv::process::SpawnRequest;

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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: suite_timing NATIVE_KIV BUILD_DIR [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const SpawnRequest serial{argv[1], {}, {}, true};
  const SpawnRequest side_by_side{"/usr/bin/ctest", {"--test-dir", argv[2], "-L", "suite", "-j", "22"}, {}, true};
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
  std::printf("serial (native_kiv):    median %.3f s, floor 2.5 s, ratio %.3f\n", serial_median, serial_median / 2.5);
  std::printf("side by side (ctest -j): median %.3f s, floor 2.0 s, ratio %.3f\n", parallel_median,
              parallel_median / 2.0);
  std::printf("peak resident memory of native_kiv over a full run: %ld KiB\n", usage.ru_maxrss);
  std::printf("%d rounds; every run passed: %s\n", rounds, all_passed ? "yes" : "NO");
  return all_passed ? 0 : 1;
}
