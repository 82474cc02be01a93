#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "process/process.h"

namespace kiv::test_support {

// A throw-away home directory, removed with everything in it on destruction.
class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox();

  const std::filesystem::path& home() const noexcept { return home_; }
  std::filesystem::path store() const { return home_ / ".vsk"; }
  std::filesystem::path perch(const std::string& id) const { return store() / "kivery" / id; }

 private:
  std::filesystem::path home_;
};

// Lays out a perch by hand, the way another tool (or an older kiv) leaves it:
// ready marker, info.json with exactly `info_json`, an empty inbox, and
// nothing else.
void write_perch(const Sandbox& sandbox, const std::string& id, const std::string& info_json);

// What the tool left on disk, as the tests look at it.
std::string read_file(const std::filesystem::path& path);  // empty when it cannot be read
// The names in `dir`; none when it is not a directory.
std::vector<std::string> names_in(const std::filesystem::path& dir);
#ifndef _WIN32
// The permission bits (including set-id and sticky) of `path` itself, not of
// what a link points to. Throws std::system_error when it cannot be examined.
// Windows has none: its access rules are lists, not bits.
mode_t permissions(const std::filesystem::path& path);
#endif

struct RunOptions {
  std::string input{};                                     // standard input, then end of input
  bool close_stdin = false;                                // run with no standard input at all
  std::vector<std::pair<std::string, std::string>> env{};  // set on top of the sandbox's
  std::vector<std::string> unset{};                        // removed from the sandbox's
  // Where standard output goes instead of the pipe we read: a file (or
  // device such as /dev/full) opened for writing.
  std::optional<std::filesystem::path> stdout_file{};
  bool stdout_reader_gone = false;  // a pipe whose reading end is closed before the start
  // The child's end of the pipe is O_NONBLOCK. POSIX only: Windows' anonymous
  // pipes have no such mode.
  bool nonblocking_stdin = false;
  bool nonblocking_stdout = false;
  std::optional<std::filesystem::path> working_directory{};
};

// How a CapturedProcess ended, with all it wrote: a child run to its end, as
// the process layer captures one. Its exit code is -1 when it was ended by a
// signal; see kKilledExitCode.
using CapturedRun = native_kiv::process::Captured;

// A started child with its standard streams as RunOptions asks: its input is
// fed and both outputs are collected as they arrive, so that the child never
// blocks on a full pipe while we wait on another.
class CapturedProcess {
 public:
  // Starts `program` with `args` and our environment edited by `env`.
  CapturedProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                  std::vector<native_kiv::process::EnvEdit> env, const RunOptions& options);
  CapturedProcess(const CapturedProcess&) = delete;
  CapturedProcess& operator=(const CapturedProcess&) = delete;
  ~CapturedProcess() = default;  // a child still running is killed and reaped

  const std::string& out() const noexcept { return out_; }
  const std::string& err() const noexcept { return err_; }

  // Feeds input and collects output until `done()` holds, both outputs have
  // ended, or `bound` has passed. Returns done().
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound);
  // Pumps until standard error holds `token` (a status line such as
  // POLLING:<id>); false if it never came.
  bool await_err(std::string_view token, std::chrono::milliseconds bound);
#ifndef _WIN32
  // Sends `signal` to the child alone: a request to stop, or SIGKILL.
  void kill(int signal) { child_.send_signal(signal); }
#endif
  // Ends the child at once, as SIGKILL does (on Windows TerminateProcess):
  // it gets no chance to finish anything.
  void kill_outright() { child_.kill(); }
  // Whether the child has ended; reaps it when it has.
  bool ended() { return child_.try_wait().has_value(); }
  // Waits until the child has ended, reading none of its output meanwhile
  // (a reader that has stalled); false if it has not ended within `bound`.
  bool await_end_unread(std::chrono::milliseconds bound);
  // Drains both outputs to their end and reaps the child.
  CapturedRun finish();

 private:
  native_kiv::process::Child child_;
  std::string input_;
  std::string out_, err_;
  std::error_code out_error_, err_error_;  // not looked at: a test judges what arrived
  native_kiv::process::StringSink out_sink_{out_, out_error_};
  native_kiv::process::StringSink err_sink_{err_, err_error_};
  native_kiv::process::Pump pump_;
};

// The exit code of a child ended outright: no code of its own on POSIX, and
// on Windows the code the process layer terminates it with.
#ifdef _WIN32
inline constexpr int kKilledExitCode = 1;
#else
inline constexpr int kKilledExitCode = -1;
#endif

// Where the built kiv binary is.
std::filesystem::path kiv_binary();

// The built kiv binary, started in `sandbox` (HOME and VSK_HOME point into it,
// KIV_SESSION_ID is removed unless options.env sets it).
std::unique_ptr<CapturedProcess> start_kiv(const Sandbox& sandbox, const std::vector<std::string>& args,
                                           const RunOptions& options = {});
CapturedRun run_kiv(const Sandbox& sandbox, const std::vector<std::string>& args, const RunOptions& options = {});

// `program` started in `sandbox` as start_kiv starts kiv: for a program that
// runs kiv itself, such as a shell.
std::unique_ptr<CapturedProcess> start_in_sandbox(const Sandbox& sandbox, const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, const RunOptions& options = {});

// Runs kiv, or `program`, to its end, but a run still going after `bound` is
// killed (exit code -1): for commands that a fault would make wait for ever.
CapturedRun run_kiv_within(const Sandbox& sandbox, const std::vector<std::string>& args,
                           std::chrono::milliseconds bound, const RunOptions& options = {});
CapturedRun run_in_sandbox_within(const Sandbox& sandbox, const std::filesystem::path& program,
                                  const std::vector<std::string>& args, std::chrono::milliseconds bound,
                                  const RunOptions& options = {});

// Waits, within kPatience, until the inbox of perch `id` is empty: a running
// poller has claimed everything.
bool inbox_emptied(const Sandbox& sandbox, const std::string& id);

// Holds the tests' build of the tool (kiv_paused) still at one pause point
// (or at any of several, their names joined with commas), each time it comes
// there, until release(): the way to make a race between two commands happen
// every time. Give options() to the command to hold.
class PausePoint {
 public:
  PausePoint(const Sandbox& sandbox, std::string name);

  RunOptions options(RunOptions base = {}) const;
  // Waits until a command has come to the point and is holding there; false
  // when none came within `bound`.
  bool await_reached(CapturedProcess& paused, std::chrono::milliseconds bound);
  // Lets the command holding there go on.
  void release();

 private:
  std::string name_;
  std::filesystem::path flag_;
};

// The tests' build of the tool, started like start_kiv, with `pause` in force.
std::unique_ptr<CapturedProcess> start_paused_kiv(const Sandbox& sandbox, const std::vector<std::string>& args,
                                                  const PausePoint& pause, const RunOptions& options = {});

// A generous bound for anything a test waits for: long enough for sanitizer
// builds on a loaded machine, short enough to end a hung test.
inline constexpr std::chrono::milliseconds kPatience{60'000};
// For a command that ends by itself at once when the tool is right, and would
// wait for ever when it is wrong: long enough for sanitizer builds on a loaded
// machine, short enough to fail without holding up the run.
inline constexpr std::chrono::milliseconds kHangBound{20'000};

}  // namespace kiv::test_support
