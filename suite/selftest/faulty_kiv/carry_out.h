#pragma once

#include "fault_table.h"

#include <span>
#include <string>

namespace native_kiv::selftest {

// Runs the command line `args` as `plan` says, in place of the real tool, and
// returns the exit code to end with.
int carry_out(const Plan& plan, std::span<const std::string> args);

}  // namespace native_kiv::selftest
