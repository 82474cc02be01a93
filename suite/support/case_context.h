#pragma once

// The case running on this thread. Cases take no arguments, so the runs they
// make and the homes they set up find here the transcript that records them,
// the tool under test, and, in a suite program, the run's homes and its watch
// for hung tools.

#include "hang_watch.h"
#include "process/process.h"
#include "tool_starts.h"
#include "transcript.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace native_kiv::support {

class RunHomes;

struct CaseContext {
  // The case's name, as reports and hang notices show it.
  std::string_view name;
  Transcript& transcript;
  // The tool under test: what the case's sandbox homes are set up for, and
  // what its tool commands run. The program that runs the case owns it.
  std::string_view tool;
  // The homes and the hang watch of the program run the case belongs to;
  // nullptr outside a suite program (the support tests run cases without one).
  RunHomes* homes = nullptr;
  HangWatch* hangs = nullptr;
  // The tool starts of the run's cases; nullptr outside a suite program.
  ToolStarts* starts = nullptr;
  // Where the case's waits for another case's poller to get ready add up:
  // time that is not the case's own (see CaseOutcome::duration); nullptr
  // where nobody counts them.
  std::chrono::steady_clock::duration* held_back = nullptr;
};

// Makes `context` the current case's for the lifetime of the scope; only the
// registry, and tests standing in for it, make one.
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

// The run record of a run of `request` that is starting now; part of the case's
// transcript when a case is running on this thread, else of nothing.
std::shared_ptr<RunRecord> record_run(const process::SpawnRequest& request, std::optional<std::string> input,
                                      bool background);

// Waits, when the case running on this thread belongs to a suite program,
// while another case's poller gets ready (see ToolStarts), and counts the
// wait as the case's time held back; then a tool may be started.
void wait_for_tool_start_turn();

// Holds the tool starts of the other cases of the suite program the case
// running on this thread belongs to, for `length` from now, or until the
// window goes; an empty Window elsewhere.
ToolStarts::Window hold_other_tool_starts_for(std::chrono::steady_clock::duration length);

// Adds `sentence` to the transcript of the case running on this thread, if any.
void note_in_record(std::string sentence);

// Watches a wait of the case running on this thread, when it belongs to a
// suite program; an empty Wait otherwise.
HangWatch::Wait watch_for_hang(process::ProcessId pid, const RunRecord& run,
                               std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());

}  // namespace native_kiv::support
