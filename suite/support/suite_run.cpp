#include "suite_run.h"

#include "process/process.h"
#include "standard_error.h"

#include <string>

namespace native_kiv::support {

void InterruptHandler::clear_up(std::string_view cause) noexcept {
  // Before the tools are ended under them: from here on no case is reported
  // as passed, and the record of each case still running shows its tool as
  // the interrupt found it.
  try {
    write_to_standard_error(cases_.interrupt(cause));
  } catch (...) {
    // The records only help to read the interrupt; the clean-up goes on.
  }
  // Processes first: a tool still running could write into a home again.
  children_.end_all_for_good();
  const std::size_t homes = homes_.remove_all_for_good();
  write_to_standard_error("native_kiv: interrupted by " + std::string(cause) +
                          "; ended the tool's processes and removed " + std::to_string(homes) +
                          (homes == 1 ? " sandbox home\n" : " sandbox homes\n"));
}

SuiteRun::SuiteRun(std::string_view tool) : tool_(tool), interrupts_(children_, homes_, cases_) {
  process::ignore_broken_pipe_signal();
}

}  // namespace native_kiv::support
