/*
 * Keeps, under one mutex, the running cases keyed by transcript address and the ended but
 * unreported ones in end order; begin adds to the first, end moves a case to the second, forget
 * drops it once reported. After interrupt sets its flag, begin and end return false, so no outcome
 * follows the report it builds.
 */
#include "running_cases.h"

namespace native_kiv::support {

bool RunningCases::begin(std::string_view name, const Transcript& transcript) {
  std::lock_guard lock(mutex_);
  // Checked under the lock interrupt takes, so a case is either listed by it or never begins.
  if (interrupted_) return false;
  running_.emplace(&transcript, std::string(name));
  return true;
}

bool RunningCases::end(const Transcript& transcript, std::string verdict) {
  std::lock_guard lock(mutex_);
  if (interrupted_) return false;
  const auto running = running_.find(&transcript);
  // A transcript never begun records nothing, yet still returns true.
  if (running != running_.end()) {
    ended_.push_back({&transcript, std::move(running->second), std::move(verdict)});
    running_.erase(running);
  }
  return true;
}

void RunningCases::forget(const Transcript& transcript) {
  std::lock_guard lock(mutex_);
  std::erase_if(ended_, [&](const Ended& ended) { return ended.transcript == &transcript; });
}

std::string RunningCases::interrupt(std::string_view cause) {
  std::lock_guard lock(mutex_);
  interrupted_ = true;
  std::string report;
  for (const auto& [transcript, name] : running_) {
    report += "native_kiv: case " + name + " was still running when the run was interrupted by " + std::string(cause) +
              "; it is not judged. What its tool did so far:\n" + transcript->render();
  }
  for (const Ended& ended : ended_) {
    report += "native_kiv: case " + ended.name +
              " had ended, and was not yet reported, when the run was interrupted by " + std::string(cause) + "; it " +
              ended.verdict;
    if (!report.ends_with('\n')) report += '\n';
  }
  return report;
}

void RunningCases::wait_for_the_end_of_the_program() {
  std::unique_lock lock(mutex_);
  // Nothing notifies, so spurious wakeups just loop and it never returns.
  for (;;) program_end_.wait(lock);
}

}  // namespace native_kiv::support
