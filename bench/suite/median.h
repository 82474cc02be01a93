#pragma once

// The median of a benchmark's samples: what its figures report, since a
// shared machine's outliers would move a mean.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace native_kiv::bench {

// The middle sample (the upper one of an even count); `samples` must not be empty.
inline double median(std::vector<double> samples) {
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

}  // namespace native_kiv::bench
