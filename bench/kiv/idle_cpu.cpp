// Idle cost of a waiting `kiv poll`: its CPU time while nothing arrives, with
// 0, 1,000, 10,000 and 50,000 deferred messages waiting (which only the next
// ordinary message hands out), for one poller of the perch and for two (each
// then looks at the other's claims once a second). A poller's CPU over a long
// wait minus that over a short one leaves out its start-up and first look;
// the ratio against no backlog says whether waiting costs more the more
// waits, which it should not.
// Argument: the kiv to measure (default: this tree's).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "planted_messages.h"
#include "run_kiv.h"
#include "system_features.h"

namespace {

using kiv::test_support::CapturedProcess;
using kiv::test_support::Sandbox;

constexpr std::chrono::milliseconds kShortWait{200};
constexpr std::chrono::milliseconds kLongWait{5200};

void run_to_end(const std::filesystem::path& kiv, const Sandbox& sandbox, const std::vector<std::string>& args) {
  const auto run = kiv::test_support::start_in_sandbox(sandbox, kiv, args)->finish();
  if (run.exit_code() != 0) {
    std::fprintf(stderr, "kiv %s failed: %s\n", args.front().c_str(), run.err.c_str());
    std::exit(1);
  }
}

// CPU microseconds that `pollers` pollers of a perch with `deferred` messages
// waiting use from their start to their end, waiting `wait` meanwhile.
double pollers_cpu(const std::filesystem::path& kiv, int deferred, int pollers, std::chrono::milliseconds wait) {
  const Sandbox sandbox;
  run_to_end(kiv, sandbox, {"setup", "idle"});
  kiv::bench::plant_messages(sandbox.perch("idle") / "deferred", deferred);
  const double before = kiv::bench::children_cpu_micros();
  std::vector<std::unique_ptr<CapturedProcess>> running;
  for (int i = 0; i < pollers; ++i) {
    running.push_back(kiv::test_support::start_in_sandbox(sandbox, kiv, {"poll", "idle"}));
    if (!running.back()->await_err("POLLING:idle", kiv::test_support::kPatience)) {
      std::fprintf(stderr, "poller did not start: %s\n", running.back()->err().c_str());
      std::exit(1);
    }
  }
  running.front()->pump_until([] { return false; }, wait);
  // Ended outright, so that nothing but the wait comes after the first look.
  for (const auto& poller : running) {
    poller->kill_outright();
    poller->finish();
  }
  return kiv::bench::children_cpu_micros() - before;
}

// The share of one core that waiting takes, in percent.
double idle_share(const std::filesystem::path& kiv, int deferred, int pollers) {
  const double extra = pollers_cpu(kiv, deferred, pollers, kLongWait) - pollers_cpu(kiv, deferred, pollers, kShortWait);
  const double waited = static_cast<double>(std::chrono::microseconds(kLongWait - kShortWait).count());
  return 100.0 * extra / waited;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path kiv = argc > 1 ? std::filesystem::path(argv[1]) : kiv::test_support::kiv_binary();
  const char* watcher = HAVE_INOTIFY ? "inotify" : "looking every 50 ms";
  std::printf("idle CPU of waiting pollers, %% of one core over %.1f s (kiv %s, watcher: %s)\n",
              std::chrono::duration<double>(kLongWait - kShortWait).count(), kiv.c_str(), watcher);
  std::printf("  %8s  %10s  %10s\n", "deferred", "1 poller", "2 pollers");
  double none[2] = {0, 0};
  for (const int deferred : {0, 1'000, 10'000, 50'000}) {
    double share[2];
    for (int pollers = 1; pollers <= 2; ++pollers) share[pollers - 1] = idle_share(kiv, deferred, pollers);
    if (deferred == 0) {
      none[0] = share[0];
      none[1] = share[1];
    }
    std::printf("  %8d  %9.2f%%  %9.2f%%", deferred, share[0], share[1]);
    if (deferred != 0) {
      std::printf("   ratio to none deferred: %.1f, %.1f (flat: about 1)", share[0] / none[0], share[1] / none[1]);
    }
    std::printf("\n");
  }
  return 0;
}
