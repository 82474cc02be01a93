#pragma once

// The cases of one iteration of a suite program's run, side by side, each on
// a thread of its own: all started together when the iteration starts, each
// waited for when its report comes.
//
// The cases mostly wait on their tool (their pauses, the tool's runs), so
// the run takes as long as its longest case only when every case of the
// iteration runs at once: the table is fixed at 22, so that is the bound,
// and a machine with two cores runs them all with room to spare. Cases
// share nothing that changes (each has its own sandbox home, tool runs and
// record), and what they share of the run (its children, homes, hang watch
// and interrupt gate) is made for any number of threads.

#include "case_outcome.h"
#include "transcript.h"

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace native_kiv::support {

class SuiteRun;

class ParallelCases {
 public:
  // A case to run: its name, as reports and notices show it, and its function.
  struct Case {
    std::string_view name;
    CaseFunction function;
  };

  // One case of the last start.
  struct Started {
    Case what;
    // Its record, which the hang watch and an interrupt read while it runs.
    Transcript transcript;
    // How it ended, once its thread has been joined; nullopt when it did not
    // begin because another case had failed under fail-fast.
    std::optional<CaseOutcome> outcome;
    std::thread thread;
  };

  // Cases that run within `run`, which must outlive this.
  explicit ParallelCases(SuiteRun& run) noexcept : run_(run) {}
  // Waits for the cases still running.
  ~ParallelCases();
  ParallelCases(const ParallelCases&) = delete;
  ParallelCases& operator=(const ParallelCases&) = delete;

  // Starts each of `cases` on a thread of its own, in this order, once the
  // cases of the last start have ended. With `fail_fast`, a case whose
  // thread finds that another case of this start has failed does not begin.
  void start(std::span<const Case> cases, bool fail_fast);
  // Waits for the case `name` of the last start to end, and gives it;
  // nullptr when the last start had no such case.
  const Started* wait_for(std::string_view name);
  // Waits for every case of the last start to end, and drops them.
  void finish() noexcept;

 private:
  // The body of a case's thread.
  void run(Started& started, bool fail_fast) noexcept;

  SuiteRun& run_;
  // Each on the heap: its thread and the run's watchers hold on to it.
  std::vector<std::unique_ptr<Started>> started_;
  std::atomic<bool> failure_known_{false};
};

}  // namespace native_kiv::support
