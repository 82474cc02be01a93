#include "suite_run.h"

#include "process/process.h"

#include <string>

namespace native_kiv::support {

void InterruptHandler::clear_up(std::string_view cause) noexcept {
  // Taken before the tools are ended under them: from here on no case is
  // reported as passed, and the transcript of each case still running shows its
  // tool as the interrupt found it. Written once the clean-up is done, so
  // that a report being written meanwhile delays nothing but the words.
  std::string last_word;
  try {
    last_word = cases_.interrupt(cause);
  } catch (...) {
    // The transcripts only help to read the interrupt; the clean-up goes on.
  }
  // Processes first: a tool still running could write into a home again.
  children_.end_all_for_good();
  const std::size_t homes = homes_.remove_all_for_good();
  try {
    last_word += "native_kiv: interrupted by " + std::string(cause) + "; ended the tool's processes and removed " +
                 std::to_string(homes) + (homes == 1 ? " sandbox home\n" : " sandbox homes\n");
  } catch (...) {
    // Out of memory: the transcripts, if any, go out alone.
  }
  output_.last_word(last_word);
}

SuiteRun::SuiteRun(std::string_view tool) : tool_(tool) { process::ignore_broken_pipe_signal(); }

}  // namespace native_kiv::support
