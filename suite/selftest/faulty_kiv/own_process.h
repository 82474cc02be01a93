#pragma once

// What faulty_kiv does with its own process beside running the bundled tool
// inside it: its arguments and standard streams, the processes a run leaves
// behind, and the ways a broken tool ends. Each platform's way is in a file
// of its own (own_process_posix.cpp, own_process_windows.cpp), which the
// build picks.

#include "faulty_kiv/fault_table.h"
#include "process/unique_handle.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::selftest {

// What the program's entry gets its arguments in: on Windows UTF-16, as the
// tool's own entry (wmain) gets them; elsewhere bytes.
#ifdef _WIN32
using ProgramChar = wchar_t;
#else
using ProgramChar = char;
#endif

// Our arguments after the program's name, as UTF-8.
std::vector<std::string> arguments_after_program(int argc, ProgramChar** argv);

// The value of the environment variable `name`, as UTF-8; nullopt when unset.
std::optional<std::string> environment_variable(const char* name);

enum class OwnStream { out, err };

// Our `stream` as it is now.
process::NativeHandle own_stream(OwnStream stream);

// Writes all of `bytes` to `stream`. A reader that has stopped reading is not
// an error: the rest is dropped, as the reader would never see it anyway.
void write_all(process::NativeHandle stream, std::string_view bytes);
inline void write_all(OwnStream stream, std::string_view bytes) { write_all(own_stream(stream), bytes); }

// Our standard stream `number` (0 input, 1 output, 2 error, as the C library
// counts them) as a handle of its own, which no child inherits; invalid when
// there is none.
process::UniqueHandle copy_of_standard_stream(int number);

// Makes our standard stream `number`, for the C library and the system alike,
// a copy of `stream`; closes it when `stream` is invalid.
void make_standard_stream(int number, process::NativeHandle stream);

// Runs `start`, which starts threads; no signal sent to this process is
// delivered to those threads, so that each reaches the thread it is meant
// to interrupt (POSIX; Windows has no signals).
void start_without_signals(const std::function<void()>& start);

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
