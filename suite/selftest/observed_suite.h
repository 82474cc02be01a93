#pragma once

// The suite program started as a person or a CI job starts it, so that a
// test can end it from outside the way they do: on POSIX a child process
// that is sent signals; on Windows a process with a console of its own,
// where Ctrl-C and Ctrl-Break arrive. How it is interrupted is each
// platform's own (observed_suite_posix.cpp, observed_suite_windows.cpp).

#include "process/process.h"

#include <optional>
#include <string_view>

namespace native_kiv::selftest {

// The ways a run is interrupted from outside.
enum class Interruption {
  // A user's Ctrl-C: SIGINT, or CTRL_C_EVENT at the console.
  user,
  // A CI job cancelled: SIGTERM, or CTRL_BREAK_EVENT at the console.
  cancellation,
  // The terminal gone: SIGHUP. Windows's form is the console closed, which
  // no program can do to another's.
  hang_up,
};

class ObservedSuite {
 public:
  // Starts `request.program` as `request` says, its standard input empty and
  // both outputs piped to us. Throws std::system_error when it cannot.
  explicit ObservedSuite(const process::SpawnRequest& request);
  // Dropping it ends the suite and everything it started, if it still runs.

  // The suite's process, whose output pipes are the caller's to read.
  process::Child& child() noexcept { return child_; }

  // Blocks until the suite ends.
  process::ExitStatus wait();
  // Without blocking: nullopt while the suite runs.
  std::optional<process::ExitStatus> try_wait();
  // Interrupts the suite as `how` does; false when this system cannot.
  bool interrupt(Interruption how);
  // Kills the suite alone, at once, leaving it no chance to clear up.
  void kill_outright();

 private:
  process::Child child_;
};

// How the suite names `how` in its notice "native_kiv: interrupted by <name>; ...".
std::string_view name_of(Interruption how);

// Whether `status` is how a suite that `how` interrupted ends.
bool ended_by(const process::ExitStatus& status, Interruption how);

// Whether `status` is how a process killed outright ends.
bool killed_outright(const process::ExitStatus& status);

}  // namespace native_kiv::selftest
