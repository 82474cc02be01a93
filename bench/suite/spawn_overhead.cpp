// Cost of a run to completion (three pipes, the poll loop, the wait) against
// a bare posix_spawn + waitpid of the same trivial program, interleaved so
// that both see the same machine. Usage: spawn_overhead TRIVIAL [ROUNDS]
#include "median.h"
#include "support/tool_run.h"

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

using native_kiv::bench::median;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double bare_spawn(const char* program) {
  auto start = Clock::now();
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) std::exit(2);
  int status;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return micros(Clock::now() - start);
}

double run_to_completion(const char* program) {
  auto start = Clock::now();
  native_kiv::support::run_to_completion(native_kiv::support::ToolCommand{program});
  return micros(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: spawn_overhead TRIVIAL [ROUNDS]\n");
    return 2;
  }
  const char* program = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
  std::vector<double> bare, ours;
  for (int i = 0; i < 50; ++i) {  // warm the page cache and the allocator
    bare_spawn(program);
    run_to_completion(program);
  }
  for (int i = 0; i < rounds; ++i) {
    bare.push_back(bare_spawn(program));
    ours.push_back(run_to_completion(program));
  }
  double b = median(bare), o = median(ours);
  std::printf("bare posix_spawn+waitpid: median %.1f us\n", b);
  std::printf("run to completion:        median %.1f us\n", o);
  std::printf("ratio: %.3f (%d rounds each, interleaved)\n", o / b, rounds);
  return 0;
}
