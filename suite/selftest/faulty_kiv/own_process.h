#pragma once

// What faulty_kiv does with its own process beside running the real tool
// (which goes through the process layer): its arguments and standard
// streams, the processes a run leaves behind, and the ways a broken tool
// ends. Each platform's way is in a file of its own (own_process_posix.cpp,
// own_process_windows.cpp), which the build picks.

#include "faulty_kiv/fault_table.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::selftest {

// Our arguments after the program's name, as UTF-8.
std::vector<std::string> arguments_after_program(int argc, char** argv);

// The value of the environment variable `name`, as UTF-8; nullopt when unset.
std::optional<std::string> environment_variable(const char* name);

enum class OwnStream { out, err };

// Writes all of `bytes` to our `stream`. A caller that has stopped reading is
// not an error: the rest is dropped, as the caller would never see it anyway.
void write_all(OwnStream stream, std::string_view bytes);

// Reads our standard input to its end, or to the first error, and drops it.
void drain_own_input();

// Returns once the reader of our standard error has closed its end; when
// standard error is no pipe, only being killed ends the wait.
void wait_until_released();

// Starts the processes `kind` says a run leaves behind, and returns at once.
void leave_behind(Leftovers kind);

// When `args` are those leave_behind starts a process left behind with (on
// platforms that cannot fork, it is this program started again), plays that
// process to its end and returns its exit code; nullopt for a tool run.
std::optional<int> play_leftover(std::span<const std::string> args);

// Waits until we are killed.
[[noreturn]] void stay_for_ever();

// Ends us the way a process killed from outside ends: by SIGKILL on POSIX.
// Windows has no signals; a process there ends with the exit code whoever
// terminates it gives, and we give the one the suite reports for a killed
// process elsewhere, -1, so that a case judging the exit code fails alike.
[[noreturn]] void end_as_killed();

}  // namespace native_kiv::selftest
