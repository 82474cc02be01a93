// `kiv poll --once` handing out 10,000 and then 100,000 waiting messages:
// wall time and peak memory of the poller, and how both grow with the count.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "peak_memory.h"
#include "planted_messages.h"
#include "poll_frames.h"
#include "run_kiv.h"

namespace {

struct DrainFigures {
  double seconds;
  long peak_kib;
};

DrainFigures drain(int count) {
  const kiv::test_support::Sandbox sandbox;
  if (kiv::test_support::run_kiv(sandbox, {"setup", "drain"}).exit_code() != 0) std::exit(1);
  kiv::bench::plant_messages(sandbox.perch("drain") / "inbox", count);
  // One sync for them all: the poller finds its messages on disk, as it
  // always does, and the set-up stays quick.
  ::sync();

  const auto start = std::chrono::steady_clock::now();
  const auto polled = kiv::test_support::run_kiv(sandbox, {"poll", "drain", "--once"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto handed_out = kiv::test_support::parse_frames(polled.out).size();
  if (polled.exit_code() != 0 || handed_out != static_cast<std::size_t>(count)) {
    std::fprintf(stderr, "poll handed out %zu of %d: %s\n", handed_out, count, polled.err.c_str());
    std::exit(1);
  }
  // The largest child so far; runs go from small to large, so it is this one.
  return {seconds, native_kiv::bench::children_peak_resident_kib()};
}

}  // namespace

int main() {
  const int small_count = 10'000;
  const int large_count = 100'000;
  const DrainFigures small = drain(small_count);
  const DrainFigures large = drain(large_count);
  for (const auto& [count, figures] : {std::pair{small_count, small}, std::pair{large_count, large}}) {
    std::printf("poll --once, %6d messages: %7.3f s (%5.1f us/message), peak RSS %6ld KiB\n", count, figures.seconds,
                figures.seconds * 1e6 / count, figures.peak_kib);
  }
  std::printf("time ratio 100k/10k: %.2f (linear: 10)   per-message time ratio: %.2f (linear: 1)\n",
              large.seconds / small.seconds, (large.seconds / large_count) / (small.seconds / small_count));
  std::printf("peak RSS ratio 100k/10k: %.2f (at most linear: <= 10)\n",
              static_cast<double>(large.peak_kib) / static_cast<double>(small.peak_kib));
  return 0;
}
