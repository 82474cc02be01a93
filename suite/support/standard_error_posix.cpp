/*
 * Writes the line to standard error with a single write call.
 */
#include "standard_error.h"

#include <unistd.h>

namespace native_kiv::support {

void write_to_standard_error(std::string_view line) noexcept {
  // A short or failed write is neither retried nor reported.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace native_kiv::support
