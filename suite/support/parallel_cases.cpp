#include "parallel_cases.h"

#include "case_failure.h"
#include "running_cases.h"
#include "suite_run.h"

#include <system_error>
#include <utility>

namespace native_kiv::support {

ParallelCases::~ParallelCases() { finish(); }

void ParallelCases::start(std::span<const Case> cases, bool fail_fast) {
  finish();
  failure_known_ = false;
  for (const Case& what : cases) {
    Started& started = *started_.emplace_back(std::make_unique<Started>());
    started.what = what;
    try {
      started.thread = std::thread([this, &started, fail_fast] { run(started, fail_fast); });
    } catch (const std::system_error& error) {
      // Reported as the case's failure: the run goes on with the others.
      started.outcome.emplace().escaped =
          CaseOutcome::Escaped{"case could not be started on a thread of its own: " + describe(error), std::nullopt};
    }
  }
}

const ParallelCases::Started* ParallelCases::wait_for(std::string_view name) {
  for (const std::unique_ptr<Started>& started : started_) {
    if (started->what.name != name) continue;
    if (started->thread.joinable()) started->thread.join();
    return started.get();
  }
  return nullptr;
}

void ParallelCases::finish() noexcept {
  for (const std::unique_ptr<Started>& started : started_) {
    if (started->thread.joinable()) started->thread.join();
  }
  started_.clear();
}

void ParallelCases::run(Started& started, bool fail_fast) noexcept {
  if (fail_fast && failure_known_) return;
  RunningCases& gate = run_.cases();
  // Once the run has been interrupted no case runs, and none that ran is
  // reported: the interrupt prints the record of each and ends the program.
  if (!gate.begin(started.what.name, started.transcript)) gate.wait_for_the_end_of_the_program();
  CaseOutcome outcome = run_case(started.what.function, run_.context_for(started.what.name, started.transcript));
  if (!gate.end(started.transcript)) gate.wait_for_the_end_of_the_program();
  // What the case's tools left to us, and has ended, is reaped now: not
  // heaped up as zombies over a long run.
  run_.children().reap_orphans();
  if (outcome.failed()) failure_known_ = true;
  started.outcome = std::move(outcome);
}

}  // namespace native_kiv::support
