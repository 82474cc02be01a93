#pragma once

#include <chrono>
#include <vector>

namespace kiv::bench {

using Micros = std::chrono::duration<double, std::micro>;

// The value below which `fraction` of the samples lie (nearest rank).
double percentile(std::vector<double> samples, double fraction);

double mean(const std::vector<double>& samples);

// CPU time (user + system) of the children this process has reaped so far.
double children_cpu_micros();

}  // namespace kiv::bench
