#include "program_output.h"

#include "standard_error.h"

#include <system_error>

namespace native_kiv::support {

std::unique_lock<std::timed_mutex> ProgramOutput::hold() { return std::unique_lock(mutex_); }

void ProgramOutput::open_report(std::string_view name, const std::function<void()>& print) {
  const std::lock_guard lock(mutex_);
  print();
  open_.emplace(name);
  open_case_named_ = false;
}

void ProgramOutput::close_report(const std::function<void()>& print) {
  const std::lock_guard lock(mutex_);
  print();
  open_.reset();
  if (!waiting_.empty()) write_to_standard_error(waiting_);
  waiting_.clear();
}

void ProgramOutput::notice(std::string_view text, std::string_view about) noexcept {
  try {
    const std::lock_guard lock(mutex_);
    if (open_ && *open_ != about && !open_case_named_) {
      waiting_.append(text);
      return;
    }
    write_to_standard_error(text);
    if (open_ && *open_ == about) {
      open_case_named_ = true;
      if (!waiting_.empty()) write_to_standard_error(waiting_);
      waiting_.clear();
    }
  } catch (const std::exception&) {
    // The lock could not be taken, or the notice kept: it goes out all the same.
    write_to_standard_error(text);
  }
}

void ProgramOutput::last_word(std::string_view text) noexcept {
  // Never given back: see the header. Notices still waiting are about cases
  // the last word gives with their transcripts.
  [[maybe_unused]] const bool held = mutex_.try_lock_for(kLastWordPatience);
  write_to_standard_error(text);
}

}  // namespace native_kiv::support
