#pragma once

// Processes found by a mark in their environment. Every process a run of the
// suite starts inherits the environment given to the suite, so a process
// still carrying the run's mark after the run is one the suite left alive,
// wherever it has gone (another session, another job). Each platform reads
// other processes' environments its own way (marked_processes_posix.cpp,
// marked_processes_windows.cpp).

#include "process/process.h"

#include <string_view>
#include <vector>

namespace native_kiv::selftest {

// The processes whose environment holds `entry` ("NAME=value") exactly.
std::vector<process::ProcessId> processes_with_environment_entry(std::string_view entry);

// Ends the process `pid` at once; one that has gone already is no error.
void kill_process(process::ProcessId pid) noexcept;

}  // namespace native_kiv::selftest
