#include "case_failure.h"

#include <system_error>

namespace native_kiv::support {

void fail(std::string message, std::source_location where) { throw CaseFailure(std::move(message), where); }

std::string describe(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    // "(os error <code>)" is the suite's published form, kept verbatim
    // because tool developers match on it.
    return system->code().message() + " (os error " + std::to_string(system->code().value()) + ")";
  }
  return error.what();
}

void fail_step(std::string_view step_text, const std::exception& error, std::source_location where) {
  fail(std::string(step_text) + ": " + describe(error), where);
}

}  // namespace native_kiv::support
