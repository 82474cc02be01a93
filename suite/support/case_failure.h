#pragma once

// How a case fails: CaseFailure ends it at once with a message that is judged
// byte for byte, and the helpers here compose the shapes of a step that could
// not be carried out. Everything else in the support layer builds on this.

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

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

// What a failure does where it is checked, before it is thrown: nothing,
// unless whoever runs the case on this thread asked for more for the case's
// life (a stop for a debugger, --gtest_break_on_failure), with the check's
// frames still on the stack. A scope, as the running case is.
using FailureStop = std::function<void(const std::string& message, const std::source_location& where)>;

class StopAtFailures {
 public:
  // `stop` must outlive the scope.
  explicit StopAtFailures(const FailureStop& stop) noexcept
      : previous_(std::exchange(of_this_thread(), stop ? &stop : nullptr)) {}
  ~StopAtFailures() { of_this_thread() = previous_; }
  StopAtFailures(const StopAtFailures&) = delete;
  StopAtFailures& operator=(const StopAtFailures&) = delete;

  // The stop in force on this thread; nullptr for none. A plain pointer: a
  // thread-local object with a destructor of its own is not safe to end at
  // a thread's exit with every C++ runtime (MinGW's crashed there).
  static const FailureStop*& of_this_thread() noexcept {
    thread_local const FailureStop* stop = nullptr;
    return stop;
  }

 private:
  const FailureStop* previous_;
};

// Text of a step failure for a step that has no text of its own.
inline constexpr std::string_view kGenericStepText = "an unexpected error occurred";

// Ends the case with `message` as it stands.
[[noreturn]] inline void fail(std::string message, std::source_location where = std::source_location::current()) {
  if (const FailureStop* stop = StopAtFailures::of_this_thread()) (*stop)(message, where);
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
