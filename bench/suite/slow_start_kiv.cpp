// The bundled kiv behind a start that costs processor time, as an
// interpreted tool's does: it keeps a processor busy for
// KIV_START_COST_MS milliseconds of its own CPU time (none when unset),
// then becomes the real kiv with the same arguments.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double cpu_milliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

int main(int /*argc*/, char** argv) {
  const char* cost = std::getenv("KIV_START_COST_MS");
  const double milliseconds = cost != nullptr ? std::atof(cost) : 0.0;
  const double until = cpu_milliseconds() + milliseconds;
  // Work the optimiser cannot drop.
  volatile unsigned spin = 0;
  while (cpu_milliseconds() < until) {
    for (int i = 0; i < 10000; ++i) spin = spin + 1;
  }
  argv[0] = const_cast<char*>(KIV_REAL_TOOL);
  ::execv(KIV_REAL_TOOL, argv);
  std::fprintf(stderr, "slow_start_kiv: cannot run %s: %s\n", KIV_REAL_TOOL, std::strerror(errno));
  return 127;
}
