#pragma once

// This process and the others it deals with, as the system shows them: the
// set-up every command starts with, process ids, whether a recorded process
// still runs, random bytes, the environment, and holding off requests to stop.
// os_process_posix.cpp and os_process_windows.cpp implement it.

#ifndef _WIN32
#include <signal.h>
#endif

#include <chrono>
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

// How a poller takes requests to stop the process (SIGINT, SIGTERM, SIGHUP;
// on Windows Ctrl-C, Ctrl-Break and the console closing): made once, for as
// long as it runs. A request ends the process as it does by default, except
// while a StopRequestHold lives. A request the caller had the process ignore
// (nohup ignores SIGHUP) stays ignored.
class StopRequestWatch {
 public:
  StopRequestWatch();
  StopRequestWatch(const StopRequestWatch&) = delete;
  StopRequestWatch& operator=(const StopRequestWatch&) = delete;
  ~StopRequestWatch();

 private:
#ifndef _WIN32
  // The dispositions before: of SIGINT, SIGTERM and SIGHUP, and of SIGALRM.
  struct sigaction saved_stops_[3]{};
  struct sigaction saved_alarm_ {};
#endif
};

// Holds off requests to stop the process for as long as it lives. A poller
// holds them while it hands out a message, so that a stop request never
// comes between the write of a frame and the bookkeeping that says the
// message went out. One that arrives meanwhile is recorded
// (stop_requested()), interrupts a write that is blocked (the write fails
// with EINTR; on Windows it is cancelled, and again every
// kInterruptInterval), and takes effect when the hold ends, as it would
// have by default. Ending the process outright (SIGKILL, TerminateProcess)
// cannot be held off.
class StopRequestHold {
 public:
  explicit StopRequestHold(const StopRequestWatch& watch) noexcept;
  StopRequestHold(const StopRequestHold&) = delete;
  StopRequestHold& operator=(const StopRequestHold&) = delete;
  ~StopRequestHold();

  bool stop_requested() const noexcept;
};

// How often a call that blocks is interrupted while a BlockedCallInterrupts
// lives.
inline constexpr std::chrono::milliseconds kInterruptInterval{250};

// While it lives, a call blocked for long (a write to a reader that has
// stalled) is interrupted every kInterruptInterval: it fails with EINTR, or
// returns what it did so far, and its caller can look whether to go on (a
// poller: whether its perch is still in place). POSIX only: on Windows only
// a request to stop interrupts a blocked write (StopRequestHold).
class BlockedCallInterrupts {
 public:
  explicit BlockedCallInterrupts(const StopRequestWatch& watch) noexcept;
  BlockedCallInterrupts(const BlockedCallInterrupts&) = delete;
  BlockedCallInterrupts& operator=(const BlockedCallInterrupts&) = delete;
  ~BlockedCallInterrupts();
};

}  // namespace kiv
