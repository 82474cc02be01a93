// Cost of one kiv invocation (`kiv list` in an empty home) against a program
// that does nothing, all spawned the same way, interleaved in one run. A
// second baseline links the standard streams, whose start-up every CLI11 tool
// carries. Two measures: wall time from spawn to reaped, and the CPU time
// (user + system) the child used, which a loaded machine disturbs less.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "run_kiv.h"

namespace {

using kiv::bench::children_cpu_micros;
using kiv::bench::Micros;
using kiv::test_support::CapturedProcess;

struct Samples {
  std::vector<double> wall;
  std::vector<double> cpu;
};

void timed_run(const std::filesystem::path& program, const std::vector<native_kiv::process::EnvEdit>& env,
               Samples& samples) {
  const double cpu_before = children_cpu_micros();
  const auto start = std::chrono::steady_clock::now();
  CapturedProcess child(program, {"list"}, env, {});
  const int exit_code = child.finish().exit_code();
  samples.wall.push_back(Micros(std::chrono::steady_clock::now() - start).count());
  samples.cpu.push_back(children_cpu_micros() - cpu_before);
  if (exit_code != 0) {
    std::fprintf(stderr, "%s exited %d\n", program.c_str(), exit_code);
    std::exit(1);
  }
}

void print_row(const char* name, const std::vector<double>& samples) {
  std::printf("  %-16s median %8.1f us   p90 %8.1f us   mean %8.1f us\n", name, kiv::bench::percentile(samples, 0.5),
              kiv::bench::percentile(samples, 0.9), kiv::bench::mean(samples));
}

void print_ratio(const char* measure, const std::vector<double>& kiv, const std::vector<double>& trivial) {
  std::printf("  ratio kiv/trivial (%s): median %.3f   mean %.3f   (goal: within 1.2)\n", measure,
              kiv::bench::percentile(kiv, 0.5) / kiv::bench::percentile(trivial, 0.5),
              kiv::bench::mean(kiv) / kiv::bench::mean(trivial));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  const kiv::test_support::Sandbox sandbox;
  const std::vector<native_kiv::process::EnvEdit> env = {{"HOME", sandbox.home().string()},
                                                         {"VSK_HOME", sandbox.store().string()}};

  Samples trivial, streams, kiv;
  for (int i = 0; i < rounds; ++i) {
    timed_run(TRIVIAL_PROGRAM, env, trivial);
    timed_run(TRIVIAL_IOSTREAM_PROGRAM, env, streams);
    timed_run(kiv::test_support::kiv_binary(), env, kiv);
  }
  std::printf("%d interleaved runs each\n", rounds);
  struct Measure {
    const char* name;
    const char* title;
    std::vector<double> Samples::*samples;
  };
  for (const Measure& m : {Measure{"wall", "wall time, spawn to reaped", &Samples::wall},
                           Measure{"CPU", "CPU time of the child (user + system)", &Samples::cpu}}) {
    std::printf("%s:\n", m.title);
    print_row("trivial program", trivial.*m.samples);
    print_row("trivial+iostream", streams.*m.samples);
    print_row("kiv list", kiv.*m.samples);
    print_ratio(m.name, kiv.*m.samples, trivial.*m.samples);
    std::printf("  ratio trivial+iostream/trivial (%s): median %.3f\n", m.name,
                kiv::bench::percentile(streams.*m.samples, 0.5) / kiv::bench::percentile(trivial.*m.samples, 0.5));
  }
  return 0;
}
