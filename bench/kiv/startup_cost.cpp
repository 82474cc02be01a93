// Cost of one kiv invocation (`kiv list` in an empty home) against a program
// that does nothing, both spawned the same way, interleaved in one run.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "run_kiv.h"

namespace {

using kiv::bench::Micros;
using kiv::testing::Child;

double timed_run(const std::filesystem::path& program, const std::vector<std::string>& env) {
  const auto start = std::chrono::steady_clock::now();
  Child child(program, {"list"}, env, {});
  const int exit_code = child.finish().exit_code;
  const auto elapsed = Micros(std::chrono::steady_clock::now() - start).count();
  if (exit_code != 0) {
    std::fprintf(stderr, "%s exited %d\n", program.c_str(), exit_code);
    std::exit(1);
  }
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  const kiv::testing::Sandbox sandbox;
  const std::vector<std::string> env = {"HOME=" + sandbox.home().string(), "VSK_HOME=" + sandbox.store().string()};

  std::vector<double> trivial, kiv;
  for (int i = 0; i < rounds; ++i) {
    trivial.push_back(timed_run(TRIVIAL_PROGRAM, env));
    kiv.push_back(timed_run(kiv::testing::kiv_binary(), env));
  }
  for (const auto& [name, samples] : {std::pair{"trivial program", &trivial}, std::pair{"kiv list", &kiv}}) {
    std::printf("%-16s median %7.1f us   p90 %7.1f us   mean %7.1f us   (%d runs)\n", name,
                kiv::bench::percentile(*samples, 0.5), kiv::bench::percentile(*samples, 0.9), kiv::bench::mean(*samples),
                rounds);
  }
  std::printf("ratio kiv/trivial: median %.3f   mean %.3f   (goal: within 1.2)\n",
              kiv::bench::percentile(kiv, 0.5) / kiv::bench::percentile(trivial, 0.5),
              kiv::bench::mean(kiv) / kiv::bench::mean(trivial));
  return 0;
}
