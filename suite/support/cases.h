#pragma once

// The case table and the checks. A case is a function that passes by
// returning and fails by throwing CaseFailure; the checks compose the exact
// failure messages the reports promise, and the registry hands the cases to
// GoogleTest, turning whatever escapes a case into that case's failure.

#include <exception>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

namespace native_kiv::support {

struct RunResult;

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

// The shared checks. Each returns normally or ends the case with a
// CaseFailure whose message has exactly the shape the reports promise.

// Text of a step failure for a step that has no text of its own.
inline constexpr std::string_view kGenericStepText = "an unexpected error occurred";

// Ends the case with `message` as it stands.
[[noreturn]] void fail(std::string message, std::source_location where = std::source_location::current());

// The error's description as failure messages show it: an operating-system
// error as "<message> (os error <code>)", anything else by its own text.
std::string describe(const std::exception& error);

// "<step text>: <description of error>".
[[noreturn]] void fail_step(std::string_view step_text, const std::exception& error,
                            std::source_location where = std::source_location::current());

// The exit code must equal `expected`; otherwise three lines: the assertion
// line (with ": <text>" when given), "  left: <actual>", " right: <expected>".
void check_exit_code(const RunResult& result, int expected, std::optional<std::string_view> text = std::nullopt,
                     std::source_location where = std::source_location::current());

// `decoded` must contain `token`; otherwise `text` followed by `decoded`.
void check_contains(std::string_view decoded, std::string_view token, std::string_view text,
                    std::source_location where = std::source_location::current());

// `decoded` must not contain `token`; otherwise `text` followed by `decoded`.
void check_not_contains(std::string_view decoded, std::string_view token, std::string_view text,
                        std::source_location where = std::source_location::current());

// `decoded` must contain `first` or, that failing, `second`; otherwise `text`
// followed by `decoded`.
void check_contains_either(std::string_view decoded, std::string_view first, std::string_view second,
                           std::string_view text, std::source_location where = std::source_location::current());

// `condition` must hold; otherwise `text` alone.
void require(bool condition, std::string_view text, std::source_location where = std::source_location::current());

// `condition` must hold; otherwise "assertion failed: " and the condition's text.
void require_expression(bool condition, std::string_view expression,
                        std::source_location where = std::source_location::current());

class SuiteRun;

// A case passes by returning and fails by throwing CaseFailure.
using CaseFunction = void (*)();

// One entry of the case table.
struct CaseEntry {
  std::string_view name;
  CaseFunction function;
  // Where the entry stands; reports show it as the case's location.
  std::source_location where = std::source_location::current();
};

// The name under which every case appears in filters and reports.
inline constexpr const char* kSuiteName = "native_kiv";

// Hands the cases to GoogleTest in table order, to run within `run`. Call
// between testing::InitGoogleTest and RUN_ALL_TESTS.
void register_cases(std::span<const CaseEntry> cases, SuiteRun& run);

// Runs one case and turns whatever escapes it into a GoogleTest failure of
// that case: a CaseFailure with its exact message at the failed check's
// location, any other exception with its text. On failure, the case's
// transcript follows on standard output. `tool` is the tool under test;
// `run` is nullptr outside a suite program.
void run_case(std::string_view name, CaseFunction function, std::string_view tool, SuiteRun* run = nullptr);

}  // namespace native_kiv::support
