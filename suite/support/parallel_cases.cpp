#include "parallel_cases.h"

#include "case_failure.h"
#include "running_cases.h"
#include "suite_run.h"
#include "usable_processors.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace native_kiv::support {

namespace {

// How long a case whose tools were ended is given to see it, before they are
// ended again.
constexpr std::chrono::milliseconds kGiveUpRound{100};

// How `outcome` reads in an interrupt's last word, with what
// `transcript` holds when the case failed.
std::string verdict_of(const CaseOutcome& outcome, const Transcript& transcript) noexcept {
  try {
    if (!outcome.failed()) return "passed";
    std::string message;
    if (outcome.escaped) {
      message = outcome.escaped->message;
    } else {
      for (const testing::TestPartResult& part : outcome.assertions) {
        if (part.failed()) {
          message = part.message();
          break;
        }
      }
    }
    return "failed: " + message + "\nWhat its tool did:\n" + transcript.render();
  } catch (const std::exception&) {
    return "failed";
  }
}

}  // namespace

std::size_t cases_at_once() noexcept { return std::max<std::size_t>(4, 2 * std::size_t{usable_processors()}); }

ParallelCases::ParallelCases(SuiteRun& run, std::size_t at_once) noexcept
    : run_(run), at_once_(std::max<std::size_t>(1, at_once)) {}

ParallelCases::~ParallelCases() { finish(); }

void ParallelCases::start(std::span<const Case> cases, bool fail_fast, Running running, FailureStop stop_at_failure) {
  finish();
  stop_at_failure_ = std::move(stop_at_failure);
  failure_known_ = false;
  next_ = 0;
  running_ = running;
  fail_fast_ = fail_fast;
  for (const Case& the_case : cases) started_.emplace_back(std::make_unique<Started>())->the_case = the_case;
  if (running == Running::one_at_a_time) return;
  const std::size_t workers = std::min(at_once_, started_.size());
  for (std::size_t made = 0; made < workers; ++made) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error& error) {
      // The workers already made run every case; with none, each case is
      // reported as failed, and the run goes on to report them all.
      if (!workers_.empty()) break;
      const std::lock_guard guard(lock_);
      for (const std::unique_ptr<Started>& started : started_) {
        started->outcome.emplace().escaped =
            CaseOutcome::Escaped{"case could not be started on a thread of its own: " + describe(error), std::nullopt};
        started->over = true;
      }
    }
  }
}

ParallelCases::Started* ParallelCases::wait_for(std::string_view name) {
  Started* started = find(name);
  if (started == nullptr) return nullptr;
  if (running_ == Running::one_at_a_time && !started->over) {
    if (!passes_over_the_rest()) {
      const StopAtFailures at_the_check(stop_at_failure_);
      run(*started);
    }
    if (started->outcome && started->outcome->failed()) run_.children().end_all();
    mark_over(*started);
  }
  std::unique_lock guard(lock_);
  over_.wait(guard, [&] { return started->over; });
  return started;
}

ParallelCases::Started* ParallelCases::find(std::string_view name) noexcept {
  for (const std::unique_ptr<Started>& started : started_) {
    if (started->the_case.name == name) return started.get();
  }
  return nullptr;
}

void ParallelCases::give_up_the_running() noexcept {
  std::vector<std::string_view> given_up;
  {
    std::unique_lock guard(lock_);
    for (const std::unique_ptr<Started>& started : started_) {
      if (started->began && !started->over) given_up.push_back(started->the_case.name);
    }
    // A case whose tools were ended may start another before it sees that:
    // each round ends that one too, and a case makes only a few.
    const auto all_over = [&] {
      return std::ranges::all_of(started_, [](const std::unique_ptr<Started>& started) { return started->over; });
    };
    while (!all_over()) {
      guard.unlock();
      run_.children().end_all();
      guard.lock();
      over_.wait_for(guard, kGiveUpRound, all_over);
    }
  }
  for (const std::string_view name : given_up) {
    try {
      run_.output().notice("native_kiv: case " + std::string(name) +
                               " was still running when the iteration ended at its first failure "
                               "(--gtest_fail_fast); its tools were ended, and it is not judged\n",
                           name);
    } catch (const std::exception&) {
      // Only the note is lost.
    }
  }
}

void ParallelCases::finish() noexcept {
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  // Reported or passed over by now: nothing an interrupt still has to tell.
  for (const std::unique_ptr<Started>& started : started_) run_.cases().forget(started->transcript);
  started_.clear();
}

void ParallelCases::work() noexcept {
  for (std::size_t index; (index = next_++) < started_.size();) {
    Started& started = *started_[index];
    if (!passes_over_the_rest()) run(started);
    mark_over(started);
  }
}

void ParallelCases::run(Started& started) noexcept {
  RunningCases& gate = run_.cases();
  // Once the run has been interrupted no case runs, and none that ran is
  // reported: the interrupt prints the transcript of each and ends the program.
  if (!gate.begin(started.the_case.name, started.transcript)) gate.wait_for_the_end_of_the_program();
  {
    const std::lock_guard guard(lock_);
    started.began = true;
  }
  CaseOutcome outcome =
      run_case(started.the_case.function, run_.context_for(started.the_case.name, started.transcript));
  if (!gate.end(started.transcript, verdict_of(outcome, started.transcript))) gate.wait_for_the_end_of_the_program();
  // What the case's tools left to us, and has ended, is reaped now: not
  // heaped up as zombies over a long run.
  run_.children().reap_orphans();
  if (outcome.failed()) failure_known_ = true;
  started.outcome = std::move(outcome);
}

void ParallelCases::mark_over(Started& started) noexcept {
  {
    const std::lock_guard guard(lock_);
    started.over = true;
  }
  over_.notify_all();
}

}  // namespace native_kiv::support
