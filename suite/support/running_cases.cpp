#include "running_cases.h"

namespace native_kiv::support {

bool RunningCases::begin(std::string_view name, const Transcript& transcript) {
  std::lock_guard lock(mutex_);
  if (interrupted_) return false;
  running_.emplace(&transcript, std::string(name));
  return true;
}

bool RunningCases::end(const Transcript& transcript) {
  std::lock_guard lock(mutex_);
  if (interrupted_) return false;
  running_.erase(&transcript);
  return true;
}

std::string RunningCases::interrupt(std::string_view cause) {
  std::lock_guard lock(mutex_);
  interrupted_ = true;
  std::string report;
  for (const auto& [transcript, name] : running_) {
    report += "native_kiv: case " + name + " was still running when the run was interrupted by " + std::string(cause) +
              "; it is not judged. What its tool did so far:\n" + transcript->render();
  }
  return report;
}

void RunningCases::wait_for_the_end_of_the_program() {
  std::unique_lock lock(mutex_);
  for (;;) program_end_.wait(lock);
}

}  // namespace native_kiv::support
