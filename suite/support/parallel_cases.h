#pragma once

// The cases of one iteration of a suite program's run, side by side on
// threads of their own: started in the iteration's order when it starts, a
// bounded number at a time, each waited for when its report comes.
//
// The cases mostly wait on their tool (their pauses, the tool's runs), so
// running several at once costs little; but every case starts tool
// processes, and each start takes processor time. Were every case started at
// once, a burst of starts would delay a tool past the pauses its case gives
// it (a poller is to be ready 500 ms after its start), and on a loaded or
// slow machine (a shared CI runner, an emulated system) cases would fail
// that pass alone. So at most `cases_at_once()` run together: twice the
// processors the program may use (usable_processors: its affinity, its CPU
// quota), and never fewer than four. On two cores that is four, and the
// iteration still takes about as long as its longest case, since the others
// together wait less than it does. A case that hangs keeps its place until
// the run is interrupted; the others run on beside it.
//
// Cases share nothing that changes (each has its own sandbox home, tool runs
// and transcript), and what they share of the run (its children, homes, hang
// watch and interrupt gate) is made for any number of threads.

#include "case_failure.h"
#include "case_outcome.h"
#include "transcript.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace native_kiv::support {

class SuiteRun;

// How many cases a suite program runs at once on this machine.
std::size_t cases_at_once() noexcept;

class ParallelCases {
 public:
  // A case to run: its name, as reports and notices show it, and its function.
  struct Case {
    std::string_view name;
    CaseFunction function;
  };

  // One case of the last start.
  struct Started {
    Case the_case;
    // Its transcript, which the hang watch and an interrupt read while it runs.
    Transcript transcript;
    // How it ended, once it has ended; nullopt when it did not begin because
    // another case had failed under fail-fast, or no thread could run it.
    std::optional<CaseOutcome> outcome;
    // Whether it began, and whether it is over (ended or passed over);
    // guarded by the cases' lock.
    bool began = false;
    bool over = false;
    // Whether its test handed its outcome on; only that test's thread uses it.
    bool handed_on = false;
  };

  // Cases that run within `run`, which must outlive this, `at_once` (at
  // least one) at a time.
  ParallelCases(SuiteRun& run, std::size_t at_once) noexcept;
  // Waits for the cases still running.
  ~ParallelCases();
  ParallelCases(const ParallelCases&) = delete;
  ParallelCases& operator=(const ParallelCases&) = delete;

  // How a start runs its cases.
  enum class Running {
    // Each on a thread of its own, a bounded number at a time.
    side_by_side,
    // Each on the thread that waits for it, when it waits, and so one at a
    // time: for a failure that is to throw or stop the program where it is
    // reported, while nothing else of the run goes on. A case that failed
    // has every tool the run started ended before its report.
    one_at_a_time,
  };

  // Starts `cases` in this order, each once a place is free, once the cases
  // of the last start have ended. With `fail_fast`, no case begins once a
  // case of this start is known to have failed. One at a time, each failure
  // of a case first does `stop_at_failure` where it is checked.
  void start(std::span<const Case> cases, bool fail_fast, Running running = Running::side_by_side,
             FailureStop stop_at_failure = {});
  // Waits for the case `name` of the last start to be over (running it
  // here, one at a time), and gives it; nullptr when the last start had no
  // such case.
  Started* wait_for(std::string_view name);
  // The case `name` of the last start, over or not; nullptr when there is none.
  Started* find(std::string_view name) noexcept;
  // Gives up on the cases of the last start still running, which will not be
  // judged: ends every tool the run has started, as often as it takes for
  // them to end, and says so of each. Their homes go as each case ends.
  void give_up_the_running() noexcept;
  // Waits for every case of the last start to be over, and drops them.
  void finish() noexcept;

 private:
  // The body of a worker thread: runs the next case not yet taken, until
  // none is left.
  void work() noexcept;
  // Whether a case not yet begun is passed over: under fail-fast, once a
  // case of this start has failed.
  bool passes_over_the_rest() const noexcept { return fail_fast_ && failure_known_; }
  // Runs `started` on this thread.
  void run(Started& started) noexcept;
  // Marks `started` over and wakes whoever waits for it.
  void mark_over(Started& started) noexcept;

  SuiteRun& run_;
  std::size_t at_once_;
  Running running_ = Running::side_by_side;
  bool fail_fast_ = false;
  FailureStop stop_at_failure_;
  // Each on the heap: the run's watchers hold on to its transcript.
  std::vector<std::unique_ptr<Started>> started_;
  // The index in started_ of the next case to be taken.
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failure_known_{false};
  std::vector<std::thread> workers_;
  std::mutex lock_;
  std::condition_variable over_;
};

}  // namespace native_kiv::support
