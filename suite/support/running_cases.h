#pragma once

// The cases a program run has running, or has run and not yet reported, as
// an interrupt sees them: once an interrupt is taken, no case is reported as
// passed (its tools were ended under it, so what it saw after that says
// nothing of the tool), each case still running has what its tool did so far
// printed before the program ends, and each that ended but whose report was
// still held back (behind a case that hangs, say) its verdict.

#include "transcript.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::support {

class RunningCases {
 public:
  // The case `name`, recording into `transcript`, begins: false once the run
  // has been interrupted, and then the case must not run.
  bool begin(std::string_view name, const Transcript& transcript);
  // The case that records into `transcript` has ended, with `verdict` (one
  // line: "passed", or "failed: " and its message, then its transcript): false
  // when the run was interrupted meanwhile, and then its outcome must not be
  // reported.
  bool end(const Transcript& transcript, std::string verdict);
  // The ended case that recorded into `transcript` is reported, or will not
  // be (it was passed over, its iteration is over): an interrupt now leaves
  // it out.
  void forget(const Transcript& transcript);
  // Takes the interrupt named `cause`: from now on no case begins or ends.
  // Returns, for each case still running, a line naming it and the
  // interrupt, and what its tool did so far; then, for each case ended and
  // not yet reported, a line naming it with its verdict.
  std::string interrupt(std::string_view cause);
  // For a case's thread the interrupt has stopped: waits, never to return,
  // for the interrupt to end the program.
  [[noreturn]] void wait_for_the_end_of_the_program();

 private:
  std::mutex mutex_;
  // Nobody notifies it: see wait_for_the_end_of_the_program.
  std::condition_variable program_end_;
  std::map<const Transcript*, std::string> running_;
  // Each ended case not yet reported: its name, and its verdict. In the
  // order they ended.
  struct Ended {
    const Transcript* transcript;
    std::string name;
    std::string verdict;
  };
  std::vector<Ended> ended_;
  bool interrupted_ = false;
};

}  // namespace native_kiv::support
