#include "program_output.h"

#include "standard_error.h"

#include <system_error>

namespace native_kiv::support {

std::unique_lock<std::timed_mutex> ProgramOutput::hold() { return std::unique_lock(mutex_); }

void ProgramOutput::notice(std::string_view text) noexcept {
  try {
    const std::lock_guard lock(mutex_);
    write_to_standard_error(text);
  } catch (const std::system_error&) {
    // The lock could not be taken: the notice goes out all the same.
    write_to_standard_error(text);
  }
}

void ProgramOutput::last_word(std::string_view text) noexcept {
  // Never given back: see the header.
  [[maybe_unused]] const bool held = mutex_.try_lock_for(kLastWordPatience);
  write_to_standard_error(text);
}

}  // namespace native_kiv::support
