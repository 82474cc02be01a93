#pragma once

#include "process/process.h"

#include <string>

namespace native_kiv::support {

// What one finished tool run left behind.
struct RunResult {
  process::ExitStatus status;
  // Standard output and standard error, each captured whole from start to end
  // of stream; a stream whose reading failed is empty.
  std::string out;
  std::string err;

  // The exit code, or -1 when the tool ended without one (killed by a signal).
  int exit_code() const noexcept { return status.code; }
};

}  // namespace native_kiv::support
