#pragma once

// How a case fails: CaseFailure ends it at once with a message that is judged
// byte for byte, and the helpers here compose the shapes of a step that could
// not be carried out. Everything else in the support layer builds on this.

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

namespace native_kiv::support {

// Raised by a failed check or step; ends the case at once. The message is
// judged byte for byte, so it carries nothing but the text the check composed;
// read it through message(), which keeps bytes that what() would cut short
// (a tool's output may hold NUL bytes).
class CaseFailure : public std::exception {
 public:
  CaseFailure(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}

  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Text of a step failure for a step that has no text of its own.
inline constexpr std::string_view kGenericStepText = "an unexpected error occurred";

// Ends the case with `message` as it stands.
[[noreturn]] inline void fail(std::string message, std::source_location where = std::source_location::current()) {
  throw CaseFailure(std::move(message), where);
}

// The error's description as failure messages show it: an operating-system
// error as "<message> (os error <code>)", anything else by its own text.
inline std::string describe(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    // "(os error <code>)" is the suite's published form, kept verbatim
    // because tool developers match on it.
    return system->code().message() + " (os error " + std::to_string(system->code().value()) + ")";
  }
  return error.what();
}

// "<step text>: <description of error>".
[[noreturn]] inline void fail_step(std::string_view step_text, const std::exception& error,
                                   std::source_location where = std::source_location::current()) {
  fail(std::string(step_text) + ": " + describe(error), where);
}

}  // namespace native_kiv::support
