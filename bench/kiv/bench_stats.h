#pragma once

#include <chrono>
#include <vector>

namespace kiv::bench {

using Micros = std::chrono::duration<double, std::micro>;

// The value below which `fraction` of the samples lie (nearest rank).
double percentile(std::vector<double> samples, double fraction);

double mean(const std::vector<double>& samples);

}  // namespace kiv::bench
