#pragma once

// Processes found by a mark in their environment. Every process a run of the
// suite starts inherits the environment given to the suite, so a process
// still carrying the run's mark after the run is one the suite left alive,
// wherever it has gone (another session, another job). Each platform reads
// other processes' environments its own way (marked_processes_posix.cpp,
// marked_processes_windows.cpp).

#include "process/process.h"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::selftest {

struct MarkedProcess {
  process::ProcessId pid;
  // The program's name, as the system lists it: what a report shows.
  std::string program;

  bool operator==(const MarkedProcess&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const MarkedProcess& process) {
  return out << process.pid << " (" << process.program << ")";
}

// Whether this system shows other processes' environments (Linux in /proc,
// Windows in each process's memory). POSIX has no call for it: where it
// cannot be done, processes_with_environment_entry finds none.
bool marked_processes_can_be_found();

// The processes whose environment holds `entry` ("NAME=value") exactly.
std::vector<MarkedProcess> processes_with_environment_entry(std::string_view entry);

// Ends the process `pid` at once; one that has gone already is no error.
void kill_process(process::ProcessId pid) noexcept;

}  // namespace native_kiv::selftest
