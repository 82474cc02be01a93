#pragma once

// The peak resident memory of a process's waited-for children, in KiB on
// every system. getrusage's ru_maxrss is in KiB on Linux and the BSDs but in
// bytes on macOS; the build finds out which by running a program that
// touches a known amount of memory (bench/CMakeLists.txt), and this is the
// one place that converts.

#include <sys/resource.h>

namespace native_kiv::bench {

inline long children_peak_resident_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
#if BENCH_MAXRSS_IN_BYTES
  return usage.ru_maxrss / 1024;
#else
  return usage.ru_maxrss;
#endif
}

}  // namespace native_kiv::bench
