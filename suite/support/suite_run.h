#pragma once

// One run of a suite program: the tool under test, the children and sandbox
// homes the run holds, the watch that says so when a tool hangs, and the
// clean end of an interrupted run.

#include "case_context.h"
#include "hang_watch.h"
#include "process/child_registry.h"
#include "program_output.h"
#include "run_homes.h"
#include "running_cases.h"
#include "tool_starts.h"
#include "transcript.h"

#include <atomic>
#include <string_view>
#include <thread>

namespace native_kiv::support {

// Ends an interrupted run cleanly: it ends every tool process the program
// started, removes every sandbox home, says so in one line after the transcript
// of each case still running, and then the program ends as an interrupted
// program does.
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
  InterruptHandler(process::ChildRegistry& children, RunHomes& homes, RunningCases& cases, ProgramOutput& output);
  ~InterruptHandler();
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

  // The clean-up of an interrupt named `cause` ("SIGINT", "Ctrl-C"), up to
  // the program's end, which is the platform's to bring about.
  void clear_up(std::string_view cause) noexcept;

 private:
  process::ChildRegistry& children_;
  RunHomes& homes_;
  RunningCases& cases_;
  ProgramOutput& output_;
#ifndef _WIN32
  void run();

  std::atomic<bool> stopping_{false};
  std::thread thread_;
#endif
};

// An interrupt that comes while the run ends, after its handler has stopped:
// on POSIX the signals stay blocked to the run's very end, so that its
// children and homes still go as at any end; then a pending one ends the
// program, as it would have a moment earlier, and a later one ends it the
// usual way. Nothing on Windows, where the console's own handler ends the
// program once ours has gone.
class LateInterrupts {
 public:
  LateInterrupts() = default;
  ~LateInterrupts();
  LateInterrupts(const LateInterrupts&) = delete;
  LateInterrupts& operator=(const LateInterrupts&) = delete;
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
  RunningCases& cases() noexcept { return cases_; }
  // Where reports, notices and the interrupt's word take turns.
  ProgramOutput& output() noexcept { return output_; }
  RunHomes& homes() noexcept { return homes_; }
  // What a case named `name` of this run, recording into `transcript`, runs in.
  CaseContext context_for(std::string_view name, Transcript& transcript) noexcept {
    return CaseContext{name, transcript, tool_, &homes_, &hangs_, &starts_};
  }

 private:
  std::string_view tool_;
  // Declared, and so made, in this order: the interrupt handler blocks its
  // signals before the hang watch starts the first other thread, and stops
  // before the children and the homes it clears up after go; the children
  // end before the homes go, so that a home a process left behind held open
  // (Windows) can be removed then; the output outlives both its writers; an
  // interrupt that comes after the handler stopped waits for all of them.
  LateInterrupts late_interrupts_;
  RunHomes homes_;
  process::ChildRegistry children_;
  RunningCases cases_;
  ProgramOutput output_;
  InterruptHandler interrupts_{children_, homes_, cases_, output_};
  HangWatch hangs_{output_};
  ToolStarts starts_;
};

// Stops the program for a debugger, on this thread (SIGTRAP on POSIX,
// DebugBreak on Windows): without one the program ends there, as GoogleTest's
// own stop at a failure ends it.
void stop_for_a_debugger() noexcept;

}  // namespace native_kiv::support
