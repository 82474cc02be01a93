#pragma once

// This process and the others it deals with, as the system shows them: the
// set-up every command starts with, process ids, whether a recorded process
// still runs, random bytes, the environment, and holding off requests to stop.
// os_process_posix.cpp and os_process_windows.cpp implement it.

#ifndef _WIN32
#include <signal.h>
#endif

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kiv {

// Makes the process what every command expects: writes that fail are errors
// to report rather than the end of the process, standard streams carry bytes
// as they are, and the store is private whatever the caller's defaults.
void prepare_process();

long long current_process_id();
// The process that started this one (the agent that runs a command).
long long parent_process_id();
// A pid recorded in a perch record, which anyone may have written: one that
// cannot name a process counts as gone.
bool process_is_running(long long pid);

// Random bits from the system's generator; throws a Failure when there are
// none.
std::uint64_t random_bits();

// The value of an environment variable, in UTF-8; nullopt when it is unset.
std::optional<std::string> environment_variable(const char* name);

// The variables that name the user's home, in the order they are asked.
std::span<const char* const> home_variables();

// Holds off requests to stop the process (SIGINT, SIGTERM, SIGHUP; on
// Windows Ctrl-C, Ctrl-Break and the console closing) for as long as it
// lives; one that arrives meanwhile takes effect when the hold ends. A poller
// holds them while it hands out a message, so that a stop request never comes
// between the write of a frame and the bookkeeping that says the message went
// out. Ending the process outright (SIGKILL, TerminateProcess) cannot be
// held off.
class StopRequestHold {
 public:
  StopRequestHold() noexcept;
  StopRequestHold(const StopRequestHold&) = delete;
  StopRequestHold& operator=(const StopRequestHold&) = delete;
  ~StopRequestHold();

 private:
#ifndef _WIN32
  sigset_t saved_{};  // what was blocked before the hold
#endif
};

}  // namespace kiv
