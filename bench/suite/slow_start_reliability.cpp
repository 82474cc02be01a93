// How reliably a tool whose every start costs processor time (what an
// interpreter costs: slow_start_kiv) passes the suite: the plain run (its
// cases side by side) beside the cases one at a time, each in a program run
// of its own, as `ctest -j1` runs them. For each start cost, RUNS runs of
// each, and the runs and cases that failed counted. The two poller cases
// give their poller 500 ms to be ready; a start cost near that is where
// cases side by side used to fail where one at a time passed.
// Usage: slow_start_reliability NATIVE_KIV_SLOW_START [RUNS [COST_MS...]]
#include "median.h"
#include "process/process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using native_kiv::process::Child;
using native_kiv::process::SpawnRequest;

struct Outcome {
  bool passed = true;
  int failed_cases = 0;
  double seconds = 0;
};

// Runs `program` with `args`, its start cost `cost_ms`; its output is kept
// to count the failed cases and to list them.
std::pair<bool, std::string> run(const std::string& program, std::vector<std::string> args, int cost_ms) {
  SpawnRequest request{.program = program,
                       .args = std::move(args),
                       .env_edits = {{"KIV_START_COST_MS", std::to_string(cost_ms)}},
                       .pipe_stdin = true};
  Child child = Child::spawn(request);
  const auto output = native_kiv::process::communicate(child, std::nullopt);
  return {output.status.success(), output.out};
}

int failed_cases_in(const std::string& out) {
  int failed = 0;
  for (std::size_t at = out.find("[  FAILED  ] native_kiv."); at != std::string::npos;
       at = out.find("[  FAILED  ] native_kiv.", at + 1)) {
    const std::size_t end = out.find('\n', at);
    // The verdict lines carry the time; the summary's list does not.
    if (out.substr(at, end - at).find(" ms)") != std::string::npos) ++failed;
  }
  return failed;
}

std::vector<std::string> cases_of(const std::string& program) {
  const std::string listing = run(program, {"--gtest_list_tests"}, 0).second;
  std::vector<std::string> names;
  for (std::size_t at = 0; at < listing.size();) {
    std::size_t end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(at, end - at);
    if (line.starts_with("  ")) names.push_back("native_kiv." + line.substr(2));
    at = end + 1;
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: slow_start_reliability NATIVE_KIV_SLOW_START [RUNS [COST_MS...]]\n");
    return 2;
  }
  const std::string program = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<int> costs;
  for (int i = 3; i < argc; ++i) costs.push_back(std::atoi(argv[i]));
  if (costs.empty()) costs = {0, 200, 400};
  const std::vector<std::string> cases = cases_of(program);

  std::printf(
      "start cost | plain run: failed runs, failed cases, median s | one at a time: failed runs, failed "
      "cases, median s\n");
  for (const int cost : costs) {
    std::vector<Outcome> plain, alone;
    for (int round = 0; round < runs; ++round) {
      Outcome side_by_side;
      const auto start = std::chrono::steady_clock::now();
      const auto [passed, out] = run(program, {}, cost);
      side_by_side.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      side_by_side.passed = passed;
      side_by_side.failed_cases = failed_cases_in(out);
      plain.push_back(side_by_side);

      Outcome one_at_a_time;
      const auto alone_start = std::chrono::steady_clock::now();
      for (const std::string& name : cases) {
        const auto [case_passed, case_out] = run(program, {"--gtest_filter=" + name}, cost);
        if (!case_passed) {
          one_at_a_time.passed = false;
          ++one_at_a_time.failed_cases;
        }
      }
      one_at_a_time.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - alone_start).count();
      alone.push_back(one_at_a_time);
    }
    const auto sum_up = [](std::vector<Outcome> outcomes) {
      int failed_runs = 0, failed_cases = 0;
      std::vector<double> seconds;
      for (const Outcome& outcome : outcomes) {
        failed_runs += outcome.passed ? 0 : 1;
        failed_cases += outcome.failed_cases;
        seconds.push_back(outcome.seconds);
      }
      char text[96];
      std::snprintf(text, sizeof text, "%d of %zu, %d, %.2f", failed_runs, outcomes.size(), failed_cases,
                    native_kiv::bench::median(seconds));
      return std::string(text);
    };
    std::printf("%7d ms | %s | %s\n", cost, sum_up(plain).c_str(), sum_up(alone).c_str());
    std::fflush(stdout);
  }
  return 0;
}
