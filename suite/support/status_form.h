#pragma once

#include "process/process.h"

#include <string>

namespace native_kiv::support {

// How a failure message shows the way a child ended: "exit status: <code>"
// for a child that exited, and "signal: <number>" for one ended by a signal,
// whose exit code (-1) would say nothing about what ended it.
std::string status_form(const process::ExitStatus& status);

}  // namespace native_kiv::support
