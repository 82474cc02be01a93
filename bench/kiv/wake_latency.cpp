// Wake latency: from the moment `kiv send` has returned to the moment the
// waiting poller's frame for that message has been read, over many sends.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "poll_frames.h"
#include "run_kiv.h"

namespace {

// The p99 target in microseconds; the printed ratio is p99 divided by it, so a value below 1 meets
// it.
constexpr double kGoalP99Micros = 5000;

}  // namespace

int main(int argc, char** argv) {
  using kiv::bench::Micros;
  using kiv::test_support::kPatience;
  const int sends = argc > 1 ? std::atoi(argv[1]) : 300;
  const kiv::test_support::Sandbox sandbox;
  // --setup creates the perch with this poller as its owner, so no separate setup run is needed;
  // sends begin only once POLLING:lat shows on its stderr.
  auto poller = kiv::test_support::start_kiv(sandbox, {"poll", "lat", "--setup"});
  if (!poller->await_err("POLLING:lat", kPatience)) {
    std::fprintf(stderr, "poller did not start: %s\n", poller->err().c_str());
    return 1;
  }

  std::vector<double> latencies;
  for (int i = 0; i < sends; ++i) {
    const auto sent = kiv::test_support::run_kiv(sandbox, {"send", "lat", "bench"}, {.input = std::to_string(i)});
    // Timed from the moment send returns, so the send process's own cost is left out.
    const auto returned = std::chrono::steady_clock::now();
    if (sent.exit_code() != 0) {
      std::fprintf(stderr, "send failed: %s\n", sent.err.c_str());
      return 1;
    }
    const auto arrived = [&] {
      // Frames accumulate in the poller's output, so message i has arrived once more than i frames
      // parse; the first send, for example, needs one.
      return kiv::test_support::parse_frames(poller->out()).size() > static_cast<std::size_t>(i);
    };
    if (!poller->pump_until(arrived, kPatience)) {
      std::fprintf(stderr, "message %d never arrived\n", i);
      return 1;
    }
    latencies.push_back(Micros(std::chrono::steady_clock::now() - returned).count());
  }
  const double p50 = kiv::bench::percentile(latencies, 0.5);
  const double p99 = kiv::bench::percentile(latencies, 0.99);
  std::printf("wake latency over %d sends: p50 %.1f us   p99 %.1f us   max %.1f us\n", sends, p50, p99,
              kiv::bench::percentile(latencies, 1.0));
  std::printf("ratio p99/goal (5 ms): %.3f\n", p99 / kGoalP99Micros);
  return 0;
}
