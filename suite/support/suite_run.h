#pragma once

// One run of a suite program and the case running on each thread: the
// tool under test, the children and sandbox homes the run holds, the watch
// that says so when a tool hangs, and the clean end of an interrupted run.

#include "sandbox_home.h"
#include "process/child_registry.h"
#include "process/process.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace native_kiv::support {

class Transcript;
class SuiteRun;

// The case running on this thread. Cases take no arguments, so the runs they
// make and the homes they set up find it here; only CaseScope sets it.
struct CaseContext {
  // The case's name, as reports and hang notices show it.
  std::string_view name;
  Transcript& transcript;
  // The tool under test: what the case's sandbox homes are set up for, and
  // what its tool commands run. The program that runs the case owns it.
  std::string_view tool;
  // The program run the case belongs to; nullptr outside a suite program
  // (the support tests run cases without one).
  SuiteRun* run = nullptr;
};

// Makes `context` the current case's for the lifetime of the scope.
class CaseScope {
 public:
  explicit CaseScope(CaseContext context) noexcept;
  ~CaseScope();
  CaseScope(const CaseScope&) = delete;
  CaseScope& operator=(const CaseScope&) = delete;

 private:
  CaseContext context_;
  const CaseContext* previous_;
};

// The case running on this thread; nullptr outside a case.
const CaseContext* current_case() noexcept;

// Says so when the suite has waited long for a tool. No run has a time limit,
// and the CTest TIMEOUT that ends a hung case in CI kills the program without
// a word about why; these notices on standard error are what the CI log then
// shows. They change no verdict.
class HangWatch {
 public:
  // A wait this long is first reported, then again after each interval.
  static constexpr std::chrono::seconds kFirstNotice{10};
  static constexpr std::chrono::seconds kNoticeInterval{30};

  // Starts the thread that writes the notices.
  HangWatch();
  // Stops it.
  ~HangWatch();
  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;

  // One wait being watched, from its construction to its end.
  class Wait {
   public:
    Wait() = default;
    Wait(Wait&& other) noexcept;
    Wait& operator=(Wait&&) = delete;
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    ~Wait();

   private:
    friend class HangWatch;
    Wait(HangWatch* watch, std::uint64_t id) noexcept : watch_(watch), id_(id) {}
    HangWatch* watch_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Watches a wait that began at `since` for the process `pid`, running
  // `command_line`, in the case `case_name`.
  Wait watch(std::string_view case_name, process::ProcessId pid,
             const std::vector<std::string>& command_line, std::chrono::steady_clock::time_point since);

 private:
  struct Watched {
    std::string what;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point next_notice;
  };

  void run();
  void end(std::uint64_t id);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Watched> waits_;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

// Writes `line` to standard error in one write, so that lines from here and
// from the harness never interleave.
void write_to_standard_error(std::string_view line) noexcept;

// Watches a wait of the case running on this thread, when it belongs to a
// suite program; an empty Wait otherwise.
HangWatch::Wait watch_for_hang(process::ProcessId pid, const std::vector<std::string>& command_line,
                               std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());

// Ends an interrupted run cleanly: it ends every tool process the program
// started, removes every sandbox home, says so in one line, and then the
// program ends as an interrupted program does.
//
// On POSIX, SIGINT (Ctrl-C), SIGTERM (what CI sends on cancel) and SIGHUP are
// blocked in every thread and taken by one thread of their own, so the
// clean-up runs as ordinary code rather than in a signal handler, and the
// program then ends by the same signal, so that whoever started it sees the
// status that signal conventionally gives. On Windows the console runs a
// handler on a thread of its own for Ctrl-C, Ctrl-Break and the closing of
// the console, and the program ends with STATUS_CONTROL_C_EXIT.
class InterruptHandler {
 public:
  // Must be made before the program starts any other thread, which would
  // otherwise take the signals itself.
  InterruptHandler(process::ChildRegistry& children, SandboxHomes& homes);
  ~InterruptHandler();
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

  // The clean-up of an interrupt named `cause` ("SIGINT", "Ctrl-C"), up to
  // the program's end, which is the platform's to bring about.
  void clear_up(std::string_view cause) noexcept;

 private:
  process::ChildRegistry& children_;
  SandboxHomes& homes_;
#ifndef _WIN32
  void run();

  std::atomic<bool> stopping_{false};
  std::thread thread_;
#endif
};

// Everything one run of a suite program holds from its start to its end: the
// children it starts, its sandbox homes, the watch for hung tools and the
// handling of interrupts. The entry makes one first thing in main, before any
// other thread exists, and hands it to the case table; when it ends, no
// process the run started is left.
class SuiteRun {
 public:
  // A run judging the tool at `tool`, an absolute path fixed when the
  // program was built; it must outlive the run.
  explicit SuiteRun(std::string_view tool);
  SuiteRun(const SuiteRun&) = delete;
  SuiteRun& operator=(const SuiteRun&) = delete;

  std::string_view tool() const noexcept { return tool_; }
  process::ChildRegistry& children() noexcept { return children_; }
  SandboxHomes& homes() noexcept { return homes_; }
  HangWatch& hangs() noexcept { return hangs_; }

 private:
  std::string_view tool_;
  // Declared, and so made, in this order: the interrupt handler blocks its
  // signals before the hang watch starts the first other thread, and stops
  // before the children and the homes it clears up after go; the children
  // end before the homes go, so that a home a process left behind held open
  // (Windows) can be removed then.
  SandboxHomes homes_;
  process::ChildRegistry children_;
  InterruptHandler interrupts_;
  HangWatch hangs_;
};

}  // namespace native_kiv::support
